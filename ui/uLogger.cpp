#include "ui/uLogger.h"

#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uTextCodec.h"
#include "platform/uThreads.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace {
constexpr qint64 cFlushIntervalMs = 100;
} // namespace

void TLogger::EnableLogging(bool aEnabled)
{
    RunOnUiThread([&] { FLoggingEnabled = aEnabled; });
}

void TLogger::Init(QObject* aOutput)
{
    RunOnUiThread([&] {
        FLoggingEnabled = false;
        FTerminal = false;
        FOutput = nullptr;
        FHasPending = false;
        FPending.clear();
        FFailureLines.clear();
        if (auto* memo = qobject_cast<QPlainTextEdit*>(aOutput))
            FMemo = memo;
    });
}

void TLogger::OverwriteLastLine(const QString& aLogtext)
{
    RunOnUiThread([&] {
        if (FTerminal) {
            TerminalWrite(PaneLines(aLogtext), true, FLoggingEnabled);
            return;
        }
        if (!FLoggingEnabled || !FMemo)
            return;
        // The last line and its replacement in one edit of the document.
        QTextCursor cursor(FMemo->document());
        cursor.movePosition(QTextCursor::End);
        cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
        cursor.insertText(PaneLines(aLogtext).join(u'\n'));
    });
}

void TLogger::Write(const QString& aLogtext)
{
    RunOnUiThread([&] {
        if (FTerminal)
            TerminalWrite(PaneLines(aLogtext), false, FLoggingEnabled);
        else if (FLoggingEnabled && FMemo)
            FMemo->appendPlainText(aLogtext);
    });
}

void TLogger::AppendLine(const QString& aLine)
{
    RunOnUiThread([&] {
        if (FTerminal)
            TerminalWrite(PaneLines(aLine), false, true);
        else if (FMemo)
            FMemo->appendPlainText(aLine);
    });
}

void TLogger::UseTerminal(std::FILE* aOutput)
{
    RunOnUiThread([&] {
        FTerminal = true;
        FOutput = aOutput;
        FOutputIsTerminal = IsTerminal(aOutput);
        FSinceFlush.invalidate();
    });
}

void TLogger::Flush()
{
    RunOnUiThread([&] {
        if (FHasPending) {
            FHasPending = false;
            EmitLine(FPending);
            FPending.clear();
        }
        if (FOutput)
            std::fflush(FOutput);
    });
}

QStringList TLogger::TakeFailureLines()
{
    QStringList lines;
    RunOnUiThread([&] {
        lines = FFailureLines;
        FFailureLines.clear();
    });
    return lines;
}

void TLogger::TerminalWrite(const QStringList& aLines, bool aReplaceLast, bool aLogged)
{
    // Kept as written: a reason that the next line replaces (a step's result over a
    // server access's complaint) still belongs to the report of the failure, and so
    // does one written while logging is off.
    for (const QString& line : aLines) {
        if (IsFailureLine(line))
            FFailureLines << line;
    }
    if (!aLogged)
        return;
    if (FHasPending && !aReplaceLast)
        EmitLine(FPending);
    FHasPending = false;
    if (aLines.isEmpty())
        return;
    for (qsizetype i = 0; i + 1 < aLines.size(); ++i)
        EmitLine(aLines.at(i));
    FPending = aLines.last();
    FHasPending = true;
}

void TLogger::EmitLine(const QString& aLine)
{
    if (!FOutput)
        return;
    const QByteArray bytes = EncodeFileName(aLine) + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), FOutput);
    // A reader at a terminal sees each line at once; a file or pipe gets them in
    // batches of at most a tenth of a second, which keeps a run of many small steps
    // as fast as a silent one.
    if (FOutputIsTerminal || !FSinceFlush.isValid() || FSinceFlush.elapsed() >= cFlushIntervalMs) {
        std::fflush(FOutput);
        FSinceFlush.start();
    }
}

bool TLogger::IsFailureLine(const QString& aLine)
{
    const QString line = aLine.trimmed();
    if (line.isEmpty() || line.endsWith(QLatin1String(" - ok")))
        return false;
    static const QLatin1String cStarts[] = {
        QLatin1String("Fehler"),  QLatin1String("Letzter Befehl: "), QLatin1String("Zuletzt in: "),
        QLatin1String("Grund: "), QLatin1String("GetFile-Error"),    QLatin1String("==> "),
    };
    for (const QLatin1String& start : cStarts) {
        if (line.startsWith(start))
            return true;
    }
    static const QString cParts[] = {
        QStringLiteral(" - Fehler"),          QStringLiteral("existiert nicht"),   QStringLiteral("Verbindungsfehler"),
        QStringLiteral("Nicht verbunden"),    QStringLiteral("nicht erfolgreich"), QStringLiteral("nicht vorhanden"),
        QStringLiteral("wurde abgebrochen"),  QStringLiteral("konnte nicht"),      QStringLiteral("ist keine Zahl"),
        QStringLiteral("ist leer"),           QStringLiteral("Fehlercode"),        QStringLiteral("Sonstiger Fehler"),
        QStringLiteral("Zeitüberschreitung"), QStringLiteral("ist älter als"),
    };
    for (const QString& part : cParts) {
        if (line.contains(part))
            return true;
    }
    return false;
}

QStringList TLogger::PaneLines(const QString& aText)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype size = aText.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = aText.at(i);
        if (c != u'\r' && c != u'\n' && c != QChar::ParagraphSeparator)
            continue;
        lines << aText.mid(start, i - start);
        if (c == u'\r' && i + 1 < size && aText.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    lines << aText.mid(start);
    return lines;
}

void Register_uLogger(TContainer& aContainer)
{
    aContainer.RegisterType<TLogger>().Implements<ILogger>().AsSingleton();
}
