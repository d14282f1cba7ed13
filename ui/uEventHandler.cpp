#include "ui/uEventHandler.h"

#include "engine/uDialogs.h"
#include "engine/uInterfaces.h"
#include "platform/uContainer.h"
#include "platform/uSysUtils.h"
#include "platform/uTextCodec.h"

#include <QWidget>

#include <cstdio>

void ReportError(QWidget* aForm, const QString& aMessage)
{
    try {
        if (auto logger = TServiceLocator::GetService<ILogger>())
            logger->Write(aMessage);
    } catch (...) {
        // Without a logger the box alone reports the error.
    }
    try {
        Dialogs()->MessageDlg(aMessage, TMsgDlgType::mtError, mbOK, aForm);
    } catch (...) {
        std::fprintf(stderr, "%s\n", EncodeFileName(aMessage).constData());
        std::fflush(stderr);
    }
}

void Guarded(QWidget* aForm, const std::function<void()>& aHandler)
{
    RunGuarded(aHandler, [aForm](const QString& aMessage) { ReportError(aForm, aMessage); });
}
