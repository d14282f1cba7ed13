#pragma once
// The log pane of the main window. Lines written while logging is off are dropped.
// Calls from other threads run on the UI thread; the caller waits until the line
// stands in the pane.
//
// A step's result replaces the step's own "..." line, also when a reason was written
// below it meanwhile (a server access's complaint): the reason stays.
//
// Without a display nobody sees the pane: the logger then leaves it alone (no text is
// laid out) and hands the lines to the terminal instead. Each line reaches the
// terminal once, in its final form: a step's "..." line and what follows it are held
// back until the step's result replaces it, and the last line until it is followed
// or replaced. The lines that report a failure or its reason do not go to the
// terminal's output: they are kept for the caller's report (standard error), so that
// the two streams together hold each line once.
//
// Failure lines written while logging is off are kept as well, in the window too, for
// the caller who has to say why something did not work.

#include "engine/uInterfaces.h"

#include <QElapsedTimer>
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
    static bool IsFailureLine(const QString& aLine);
    // The lines of a text as the pane makes them: split at CR LF, CR, LF and the
    // paragraph separator.
    static QStringList PaneLines(const QString& aText);

    // A step's first line: its message followed by " ...".
    static bool IsStepStart(const QString& aLine);
    // Whether aResult is the result line of the step that aStepStart began.
    static bool IsResultOf(const QString& aResult, const QString& aStepStart);
    // A failure line that belongs to the report rather than to the terminal's output.
    static bool IsReportLine(const QString& aLine);

private:
    void TerminalWrite(const QStringList& aLines, bool aReplaceLast, bool aLogged);
    // Writes out the first aCount held lines.
    void EmitHeld(qsizetype aCount);
    void EmitLine(const QString& aLine);
    void KeepFailureLines(const QStringList& aLines);

    bool FLoggingEnabled = false;
    // Not owned; cleared by Qt when the pane goes.
    QPointer<QPlainTextEdit> FMemo;

    bool FTerminal = false;
    std::FILE* FOutput = nullptr;
    bool FOutputIsTerminal = false;
    QElapsedTimer FSinceFlush;
    // Lines not yet written out; FOpenStep: the index of a step's "..." line among
    // them that waits for its result, or -1.
    QStringList FHeld;
    qsizetype FOpenStep = -1;
    // The pane's line of a step that waits for its result, or -1.
    QString FOpenStepLine;
    int FOpenStepBlock = -1;
    QStringList FFailureLines;
};

void Register_uLogger(TContainer& aContainer);
