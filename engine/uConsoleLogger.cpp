#include "engine/uConsoleLogger.h"

#include "platform/uFileHandle.h"
#include "platform/uTextCodec.h"

namespace {
constexpr qint64 cFlushIntervalMs = 100;
} // namespace

void TConsoleLogger::Init(QObject* /*aOutput*/)
{
    FLoggingEnabled = false;
    FOutput = nullptr;
    FHeld.clear();
    FOpenStep = -1;
    FFailureLines.clear();
}

void TConsoleLogger::OverwriteLastLine(const QString& aLogtext)
{
    TerminalWrite(PaneLines(aLogtext), true, FLoggingEnabled);
}

void TConsoleLogger::Write(const QString& aLogtext)
{
    TerminalWrite(PaneLines(aLogtext), false, FLoggingEnabled);
}

void TConsoleLogger::AppendLine(const QString& aLine)
{
    TerminalWrite(PaneLines(aLine), false, true);
}

void TConsoleLogger::UseOutput(std::FILE* aOutput)
{
    FOutput = aOutput;
    FOutputIsTerminal = IsTerminal(aOutput);
    FSinceFlush.invalidate();
}

void TConsoleLogger::Flush()
{
    EmitHeld(FHeld.size());
    FOpenStep = -1;
    if (FOutput)
        std::fflush(FOutput);
}

QStringList TConsoleLogger::TakeFailureLines()
{
    QStringList lines;
    lines.swap(FFailureLines);
    return lines;
}

void TConsoleLogger::KeepFailureLines(const QStringList& aLines)
{
    for (const QString& line : aLines) {
        if (IsFailureLine(line))
            FFailureLines << line;
    }
}

bool TConsoleLogger::IsStepStart(const QString& aLine)
{
    return aLine.endsWith(QLatin1String(" ...")) && !aLine.contains(u'\n') && !aLine.contains(u'\r');
}

bool TConsoleLogger::IsResultOf(const QString& aResult, const QString& aStepStart)
{
    const QString message = aStepStart.chopped(4);
    return aResult == message + QLatin1String(" - ok") || aResult == message + QLatin1String(" - Fehler");
}

bool TConsoleLogger::IsReportLine(const QString& aLine)
{
    // A step's line goes with the others, in its final form; what tells of a failure
    // and its reason goes to the report.
    return IsFailureLine(aLine) && !aLine.endsWith(QLatin1String(" - Fehler"));
}

void TConsoleLogger::TerminalWrite(const QStringList& aLines, bool aReplaceLast, bool aLogged)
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

void TConsoleLogger::EmitHeld(qsizetype aCount)
{
    if (aCount <= 0)
        return;
    for (qsizetype i = 0; i < aCount; ++i)
        EmitLine(FHeld.at(i));
    FHeld.remove(0, aCount);
    if (FOpenStep >= 0)
        FOpenStep = FOpenStep >= aCount ? FOpenStep - aCount : -1;
}

void TConsoleLogger::EmitLine(const QString& aLine)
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

bool TConsoleLogger::IsFailureLine(const QString& aLine)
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
        QStringLiteral(" - Fehler"),         QStringLiteral("existiert nicht"),   QStringLiteral("Verbindungsfehler"),
        QStringLiteral(" kann nicht "),      QStringLiteral("kein Verzeichnis"),  QStringLiteral("Nicht verbunden"),
        QStringLiteral("nicht erfolgreich"), QStringLiteral("nicht vorhanden"),   QStringLiteral("wurde abgebrochen"),
        QStringLiteral("konnte nicht"),      QStringLiteral("ist keine Zahl"),    QStringLiteral("ist leer"),
        QStringLiteral("Fehlercode"),        QStringLiteral("Sonstiger Fehler"),  QStringLiteral("Zeitüberschreitung"),
        QStringLiteral("ist älter als"),     QStringLiteral("nicht vollständig"), QStringLiteral("ist keine Datei"),
    };
    for (const QString& part : cParts) {
        if (line.contains(part))
            return true;
    }
    return false;
}

QStringList TConsoleLogger::PaneLines(const QString& aText)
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
