#include "ui/uLogger.h"

#include "platform/uContainer.h"
#include "platform/uThreads.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

void TLogger::EnableLogging(bool aEnabled)
{
    RunOnUiThread([&] { FLoggingEnabled = aEnabled; });
}

void TLogger::Init(QObject* aOutput)
{
    RunOnUiThread([&] {
        FLoggingEnabled = false;
        if (auto* memo = qobject_cast<QPlainTextEdit*>(aOutput))
            FMemo = memo;
    });
}

void TLogger::OverwriteLastLine(const QString& aLogtext)
{
    RunOnUiThread([&] {
        if (!FLoggingEnabled || !FMemo)
            return;
        QTextDocument* document = FMemo->document();
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::End);
        cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        // The line break before the removed line goes with it.
        if (document->blockCount() > 1)
            cursor.deletePreviousChar();
        cursor.endEditBlock();
        FMemo->appendPlainText(aLogtext);
    });
}

void TLogger::Write(const QString& aLogtext)
{
    RunOnUiThread([&] {
        if (FLoggingEnabled && FMemo)
            FMemo->appendPlainText(aLogtext);
    });
}

void Register_uLogger(TContainer& aContainer)
{
    aContainer.RegisterType<TLogger>().Implements<ILogger>().AsSingleton();
}
