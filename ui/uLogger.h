#pragma once
// The log pane of the main window. Lines written while logging is off are dropped.
// Calls from other threads run on the UI thread; the caller waits until the line
// stands in the pane.
//
// A step's result replaces the step's own "..." line, also when a reason was written
// below it meanwhile (a server access's complaint): the reason stays.
//
// Without a display nobody sees the pane: the logger then leaves it alone (no text is
// laid out) and hands the lines to the terminal's log (engine/uConsoleLogger), which
// writes each line once in its final form and keeps the failure lines for the
// caller's report.
//
// Failure lines written while logging is off are kept as well, in the window too, for
// the caller who has to say why something did not work.

#include "engine/uConsoleLogger.h"
#include "engine/uInterfaces.h"

#include <QPointer>
#include <QStringList>

#include <cstdio>

class QPlainTextEdit;
class TContainer;

class TLogger : public ILogger {
public:
    TLogger() = default;

    void EnableLogging(bool aEnabled) override;
    // Switches the output off and back to the pane; binds aOutput when it is a
    // plain-text edit, else keeps the pane bound before.
    void Init(QObject* aOutput) override;
    // Replaces whatever line is last at this moment.
    void OverwriteLastLine(const QString& aLogtext) override;
    void Write(const QString& aLogtext) override;

    // A line of the window's own (start line, batch results): written whether logging
    // is on or not.
    void AppendLine(const QString& aLine);

    // From now on the pane stays untouched: the lines that logging lets through go to
    // aOutput (nowhere when it is null), and every line that reports a failure is kept,
    // whether logging is on or not, until the next Init.
    void UseTerminal(std::FILE* aOutput);
    bool UsesTerminal() const { return FTerminal; }
    // Writes out the held-back last line and whatever the output still buffers.
    void Flush();
    // The failure lines kept since Init or since the last call (those of the terminal,
    // and those that logging dropped), in the order written; the list starts afresh.
    QStringList TakeFailureLines();

    // Whether a line of the engine, a server access or the window tells of a failure
    // or of its reason (the texts that the program itself writes for them).
    static bool IsFailureLine(const QString& aLine) { return TConsoleLogger::IsFailureLine(aLine); }

private:
    bool FLoggingEnabled = false;
    // Not owned; cleared by Qt when the pane goes.
    QPointer<QPlainTextEdit> FMemo;

    // The terminal's side: used for every line once the pane is left alone, and for
    // the failure lines that logging dropped before.
    bool FTerminal = false;
    TConsoleLogger FConsole;
    // The pane's line of a step that waits for its result, or -1.
    QString FOpenStepLine;
    int FOpenStepBlock = -1;
};

void Register_uLogger(TContainer& aContainer);
