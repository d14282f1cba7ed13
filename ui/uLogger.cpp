/*
 * Routes log lines to the main window's pane, to the terminal logger, or only to the failure lines
 * that the logger keeps. Every method runs its body through RunOnUiThread. Once UseTerminal has
 * set FTerminal, everything goes to FConsole. Otherwise lines go to the pane while logging is on
 * and a pane is bound, and only their failure lines are kept when they are not. Write records the
 * line and block of a step's start so that OverwriteLastLine can replace that line later.
 */
#include "ui/uLogger.h"

#include "platform/uContainer.h"
#include "platform/uThreads.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

void TLogger::EnableLogging(bool aEnabled)
{
    RunOnUiThread([&] {
        FLoggingEnabled = aEnabled;
        FConsole.EnableLogging(aEnabled);
    });
}

void TLogger::Init(QObject* aOutput)
{
    RunOnUiThread([&] {
        // Resets logging and terminal mode to off and forgets any open step. FMemo changes only
        // when aOutput is a plain-text edit.
        FLoggingEnabled = false;
        FTerminal = false;
        FConsole.Init(nullptr);
        FOpenStepBlock = -1;
        if (auto* memo = qobject_cast<QPlainTextEdit*>(aOutput))
            FMemo = memo;
    });
}

void TLogger::OverwriteLastLine(const QString& aLogtext)
{
    RunOnUiThread([&] {
        if (FTerminal) {
            FConsole.OverwriteLastLine(aLogtext);
            return;
        }
        // The text may span several lines; they are split here before being kept or inserted.
        const QStringList lines = TConsoleLogger::PaneLines(aLogtext);
        if (!FLoggingEnabled || !FMemo) {
            FConsole.KeepFailureLines(lines);
            return;
        }
        QTextDocument* document = FMemo->document();
        // A step's result replaces the step's own line, also when a reason was written
        // below it meanwhile; anything else replaces the last line.
        QTextBlock block = document->lastBlock();
        // For example, a step line stands in block 3 and a reason in block 4: a one-line result of
        // that step replaces block 3, and block 4 stays. The block's text is compared as well,
        // since the pane may have changed since the step was written.
        if (FOpenStepBlock >= 0 && lines.size() == 1 && TConsoleLogger::IsResultOf(lines.first(), FOpenStepLine)) {
            const QTextBlock open = document->findBlockByNumber(FOpenStepBlock);
            if (open.isValid() && open.text() == FOpenStepLine)
                block = open;
        }
        // Once the open step's block is replaced, whether by its result or as the plain last line,
        // no step is open any more.
        if (block.blockNumber() == FOpenStepBlock)
            FOpenStepBlock = -1;
        // The line and its replacement in one edit of the document.
        QTextCursor cursor(block);
        // Selecting to the block's end and inserting over it keeps the numbers of earlier blocks.
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.insertText(lines.join(u'\n'));
    });
}

void TLogger::Write(const QString& aLogtext)
{
    RunOnUiThread([&] {
        if (FTerminal) {
            FConsole.Write(aLogtext);
        } else if (FLoggingEnabled && FMemo) {
            FMemo->appendPlainText(aLogtext);
            if (TConsoleLogger::IsStepStart(aLogtext)) {
                FOpenStepLine = aLogtext;
                // For a one-line aLogtext, blockCount minus one is the number of the block just
                // appended.
                FOpenStepBlock = FMemo->document()->blockCount() - 1;
            }
        } else {
            FConsole.KeepFailureLines(TConsoleLogger::PaneLines(aLogtext));
        }
    });
}

void TLogger::AppendLine(const QString& aLine)
{
    RunOnUiThread([&] {
        // Unlike Write, this ignores FLoggingEnabled.
        if (FTerminal)
            FConsole.AppendLine(aLine);
        else if (FMemo)
            FMemo->appendPlainText(aLine);
    });
}

void TLogger::UseTerminal(std::FILE* aOutput)
{
    RunOnUiThread([&] {
        FTerminal = true;
        FConsole.UseOutput(aOutput);
    });
}

void TLogger::Flush()
{
    RunOnUiThread([&] { FConsole.Flush(); });
}

QStringList TLogger::TakeFailureLines()
{
    QStringList lines;
    RunOnUiThread([&] { lines = FConsole.TakeFailureLines(); });
    return lines;
}

void Register_uLogger(TContainer& aContainer)
{
    aContainer.RegisterType<TLogger>().Implements<ILogger>().AsSingleton();
}
