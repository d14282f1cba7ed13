#pragma once
// The log pane of the main window. Lines written while logging is off are dropped.
// Calls from other threads run on the UI thread; the caller waits until the line
// stands in the pane.
//
// Without a display nobody sees the pane: the logger then leaves it alone (no text is
// laid out) and hands the lines to the terminal instead. Each line reaches the
// terminal once, in its final form: the last line is held back until it is followed or
// replaced, so that a step's "..." line and its result make one line there as they do
// in the pane. The lines that report a failure are kept for the caller's report.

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
    // The failure lines kept since the terminal was chosen or since the last call, in
    // the order written; the list starts afresh.
    QStringList TakeFailureLines();

    // Whether a line of the engine, a server access or the window tells of a failure
    // or of its reason (the texts that the program itself writes for them).
    static bool IsFailureLine(const QString& aLine);
    // The lines of a text as the pane makes them: split at CR LF, CR, LF and the
    // paragraph separator.
    static QStringList PaneLines(const QString& aText);

private:
    void TerminalWrite(const QStringList& aLines, bool aReplaceLast, bool aLogged);
    void EmitLine(const QString& aLine);

    bool FLoggingEnabled = false;
    // Not owned; cleared by Qt when the pane goes.
    QPointer<QPlainTextEdit> FMemo;

    bool FTerminal = false;
    std::FILE* FOutput = nullptr;
    bool FOutputIsTerminal = false;
    QElapsedTimer FSinceFlush;
    bool FHasPending = false;
    QString FPending;
    QStringList FFailureLines;
};

void Register_uLogger(TContainer& aContainer);
