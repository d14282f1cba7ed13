#pragma once
// The log for a terminal: the batch run without a window writes its log lines here,
// and the log pane hands them here when nobody can see it.
//
// Each line reaches the output once, in its final form: a step's "..." line and what
// follows it are held back until the step's result replaces it, and the last line
// until it is followed or replaced. The lines that report a failure or its reason do
// not go to the output: they are kept for the caller's report (standard error), so
// that the two streams together hold each line once. Lines written while logging is
// off are dropped, apart from the failure lines, which are kept all the same.
//
// Not thread-safe: one thread writes (the log pane hands its calls to the UI thread).

#include "engine/uInterfaces.h"

#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>

class TConsoleLogger : public ILogger {
public:
    void EnableLogging(bool aEnabled) override { FLoggingEnabled = aEnabled; }
    bool LoggingEnabled() const { return FLoggingEnabled; }
    // Starts afresh: logging off, no output, nothing held or kept.
    void Init(QObject* aOutput) override;
    // Replaces whatever line is last at this moment.
    void OverwriteLastLine(const QString& aLogtext) override;
    void Write(const QString& aLogtext) override;

    // A line of the program's own (start line, batch results): written whether logging
    // is on or not.
    void AppendLine(const QString& aLine);
    // Where the lines that logging lets through go from now on (nowhere when null).
    void UseOutput(std::FILE* aOutput);
    // Writes out the held-back last line and whatever the output still buffers.
    void Flush();
    // The failure lines kept since Init or since the last call, in the order written;
    // the list starts afresh.
    QStringList TakeFailureLines();
    // Keeps the failure lines among aLines (lines that a log pane dropped).
    void KeepFailureLines(const QStringList& aLines);

    // Whether a line of the engine, a server access or the window tells of a failure
    // or of its reason (the texts that the program itself writes for them).
    static bool IsFailureLine(const QString& aLine);
    // The lines of a text as the log pane makes them: split at CR LF, CR, LF and the
    // paragraph separator.
    static QStringList PaneLines(const QString& aText);
    // A step's first line: its message followed by " ...".
    static bool IsStepStart(const QString& aLine);
    // Whether aResult is the result line of the step that aStepStart began.
    static bool IsResultOf(const QString& aResult, const QString& aStepStart);
    // A failure line that belongs to the report rather than to the output.
    static bool IsReportLine(const QString& aLine);

private:
    void TerminalWrite(const QStringList& aLines, bool aReplaceLast, bool aLogged);
    // Writes out the first aCount held lines.
    void EmitHeld(qsizetype aCount);
    void EmitLine(const QString& aLine);

    bool FLoggingEnabled = false;
    std::FILE* FOutput = nullptr;
    bool FOutputIsTerminal = false;
    QElapsedTimer FSinceFlush;
    // Lines not yet written out; FOpenStep: the index of a step's "..." line among
    // them that waits for its result, or -1.
    QStringList FHeld;
    qsizetype FOpenStep = -1;
    QStringList FFailureLines;
};
