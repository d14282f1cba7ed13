#pragma once
// The log pane of the main window. Lines written while logging is off are dropped.
// Calls from other threads run on the UI thread; the caller waits until the line
// stands in the pane.

#include "engine/uInterfaces.h"

#include <QPointer>

class QPlainTextEdit;
class TContainer;

class TLogger : public ILogger {
public:
    TLogger() = default;

    void EnableLogging(bool aEnabled) override;
    // Switches the output off; binds aOutput when it is a plain-text edit, else keeps
    // the pane bound before.
    void Init(QObject* aOutput) override;
    // Replaces whatever line is last at this moment.
    void OverwriteLastLine(const QString& aLogtext) override;
    void Write(const QString& aLogtext) override;

private:
    bool FLoggingEnabled = false;
    // Not owned; cleared by Qt when the pane goes.
    QPointer<QPlainTextEdit> FMemo;
};

void Register_uLogger(TContainer& aContainer);
