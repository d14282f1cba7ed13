/*
 * Reports the errors of window event handlers: ReportError writes the message to the logger, then
 * shows it as an error box, each in its own try, so a failing logger never stops the box; Guarded
 * hands ReportError to RunGuarded as the error callback.
 */
#include "ui/uEventHandler.h"

#include "engine/uDialogs.h"
#include "engine/uInterfaces.h"
#include "platform/uSysUtils.h"
#include "platform/uTextCodec.h"

#include <QWidget>

#include <cstdio>

void ReportError(QWidget* aForm, const std::shared_ptr<ILogger>& aLogger, const QString& aMessage)
{
    try {
        if (aLogger)
            aLogger->Write(aMessage);
    } catch (...) {
        // Without a logger the box alone reports the error.
    }
    try {
        Dialogs()->MessageDlg(aMessage, TMsgDlgType::mtError, mbOK, aForm);
    } catch (...) {
        // Last resort, reached only when the box itself threw: the message is encoded with
        // EncodeFileName and printed.
        std::fprintf(stderr, "%s\n", EncodeFileName(aMessage).constData());
        std::fflush(stderr);
    }
}

void Guarded(QWidget* aForm, const std::shared_ptr<ILogger>& aLogger, const std::function<void()>& aHandler)
{
    RunGuarded(aHandler, [aForm, &aLogger](const QString& aMessage) { ReportError(aForm, aLogger, aMessage); });
}
