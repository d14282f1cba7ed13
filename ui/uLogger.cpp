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
        FHeld.clear();
        FOpenStep = -1;
        FOpenStepBlock = -1;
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
        if (!FLoggingEnabled || !FMemo) {
            KeepFailureLines(PaneLines(aLogtext));
            return;
        }
        QTextDocument* document = FMemo->document();
        const QStringList lines = PaneLines(aLogtext);
        // A step's result replaces the step's own line, also when a reason was written
        // below it meanwhile; anything else replaces the last line.
        QTextBlock block = document->lastBlock();
        if (FOpenStepBlock >= 0 && lines.size() == 1 && IsResultOf(lines.first(), FOpenStepLine)) {
            const QTextBlock open = document->findBlockByNumber(FOpenStepBlock);
            if (open.isValid() && open.text() == FOpenStepLine)
                block = open;
        }
        if (block.blockNumber() == FOpenStepBlock)
            FOpenStepBlock = -1;
        // The line and its replacement in one edit of the document.
        QTextCursor cursor(block);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.insertText(lines.join(u'\n'));
    });
}

void TLogger::Write(const QString& aLogtext)
{
    RunOnUiThread([&] {
        if (FTerminal) {
            TerminalWrite(PaneLines(aLogtext), false, FLoggingEnabled);
        } else if (FLoggingEnabled && FMemo) {
            FMemo->appendPlainText(aLogtext);
            if (IsStepStart(aLogtext)) {
                FOpenStepLine = aLogtext;
                FOpenStepBlock = FMemo->document()->blockCount() - 1;
            }
        } else {
            KeepFailureLines(PaneLines(aLogtext));
        }
    });
}

void TLogger::KeepFailureLines(const QStringList& aLines)
{
    for (const QString& line : aLines) {
        if (IsFailureLine(line))
            FFailureLines << line;
    }
}

bool TLogger::IsStepStart(const QString& aLine)
{
    return aLine.endsWith(QLatin1String(" ...")) && !aLine.contains(u'\n') && !aLine.contains(u'\r');
}

bool TLogger::IsResultOf(const QString& aResult, const QString& aStepStart)
{
    const QString message = aStepStart.chopped(4);
    return aResult == message + QLatin1String(" - ok") || aResult == message + QLatin1String(" - Fehler");
}

bool TLogger::IsReportLine(const QString& aLine)
{
    // A step's line goes with the others, in its final form; what tells of a failure
    // and its reason goes to the report.
    return IsFailureLine(aLine) && !aLine.endsWith(QLatin1String(" - Fehler"));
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
        EmitHeld(FHeld.size());
        FOpenStep = -1;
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
    // The lines that tell of a failure and its reason go to the report, once, whether
    // logging is on or not; the others go out when logging is on. A step's "..." line
    // is held back until its result replaces it, so that the step makes one line.
    QStringList lines;
    for (const QString& line : aLines) {
        if (IsReportLine(line))
            FFailureLines << line;
        else
            lines << line;
    }
    if (!aLogged || lines.isEmpty())
        return;
    qsizetype first = 0;
    // A replacement that went to the report replaces nothing here.
    if (aReplaceLast && !IsReportLine(aLines.first())) {
        first = 1;
        const QString& result = lines.first();
        if (FOpenStep >= 0 && lines.size() == 1 && IsResultOf(result, FHeld.at(FOpenStep))) {
            FHeld[FOpenStep] = result;
            FOpenStep = -1;
        } else if (!FHeld.isEmpty()) {
            if (FOpenStep == FHeld.size() - 1)
                FOpenStep = -1;
            FHeld.last() = result;
        } else {
            FHeld << result;
        }
    }
    for (qsizetype i = first; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        if (IsStepStart(line)) {
            // Everything before a new step is final.
            EmitHeld(FHeld.size());
            FHeld << line;
            FOpenStep = 0;
        } else if (FOpenStep >= 0) {
            FHeld << line;
        } else {
            EmitHeld(FHeld.size());
            FHeld << line;
        }
    }
    // Without an open step only the last line may still be replaced.
    if (FOpenStep < 0)
        EmitHeld(FHeld.size() - 1);
}

void TLogger::EmitHeld(qsizetype aCount)
{
    if (aCount <= 0)
        return;
    for (qsizetype i = 0; i < aCount; ++i)
        EmitLine(FHeld.at(i));
    FHeld.remove(0, aCount);
    if (FOpenStep >= 0)
        FOpenStep = FOpenStep >= aCount ? FOpenStep - aCount : -1;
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
        QStringLiteral(" - Fehler"),         QStringLiteral("existiert nicht"),  QStringLiteral("Verbindungsfehler"),
        QStringLiteral(" kann nicht "),      QStringLiteral("kein Verzeichnis"), QStringLiteral("Nicht verbunden"),
        QStringLiteral("nicht erfolgreich"), QStringLiteral("nicht vorhanden"),  QStringLiteral("wurde abgebrochen"),
        QStringLiteral("konnte nicht"),      QStringLiteral("ist keine Zahl"),   QStringLiteral("ist leer"),
        QStringLiteral("Fehlercode"),        QStringLiteral("Sonstiger Fehler"), QStringLiteral("Zeitüberschreitung"),
        QStringLiteral("ist älter als"),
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
