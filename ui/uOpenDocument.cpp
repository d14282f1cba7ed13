/*
 * Opens a file or another target with the desktop's opener and reports any failure in an error
 * dialog. OpenDocument and OpenTarget both go through Open. Open checks, in order, that a file
 * exists and that an opener is installed, and then starts the opener. CannotOpenText builds every
 * message from the target and a reason.
 */
#include "ui/uOpenDocument.h"

#include "engine/uDialogs.h"
#include "engine/uGlobals.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "platform/uSysErrors.h"
#include "platform/uTextCodec.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

#include <cerrno>

namespace {

void ShowCannotOpen(QWidget* aForm, const QString& aText)
{
    Dialogs()->MessageDlg(aText, TMsgDlgType::mtError, mbOK, aForm);
}

void Open(const QString& aWhat, bool aIsFile, QWidget* aForm)
{
    // Only files are checked for existence; any other target is passed on as it is.
    if (aIsFile && !FileExists(aWhat)) {
        ShowCannotOpen(aForm, CannotOpenText(aWhat, aIsFile, SysErrorMessage(ENOENT)));
        return;
    }
    if (!DesktopOpenerInstalled()) {
        ShowCannotOpen(aForm,
                       CannotOpenText(aWhat, aIsFile,
                                      QStringLiteral("Auf diesem System ist kein Programm zum Öffnen von Dateien und "
                                                     "Adressen eingerichtet (xdg-open fehlt).")));
        return;
    }
    // The opener ends on a thread of its own; its failure is shown on the UI thread,
    // over the window that asked when that still stands.
    const QPointer<QWidget> form(aForm);
    // The callback holds copies of the target and a QPointer rather than aForm itself, so a window
    // deleted in the meantime gives a dialog with no parent. It does nothing once the application
    // object is gone.
    const int rc = OpenWithDesktop(aWhat, [aWhat, aIsFile, form](int aExitCode) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        const QString text = CannotOpenText(aWhat, aIsFile, OpenerFailureMessage(aExitCode));
        QMetaObject::invokeMethod(
            app, [form, text] { ShowCannotOpen(form.data(), text); }, Qt::QueuedConnection);
    });
    // A nonzero rc is read as a system error number for the failed start.
    if (rc != 0)
        ShowCannotOpen(aForm, CannotOpenText(aWhat, aIsFile, SysErrorMessage(rc)));
}

} // namespace

QString CannotOpenText(const QString& aWhat, bool aIsFile, const QString& aReason)
{
    // For a file, the message is its display name in quotes, the fixed sentence, a CRLF, and then
    // the reason on a line of its own. Any other target appears as given.
    return (aIsFile ? QStringLiteral("Die Datei \"") + FileNameForDisplay(aWhat) : QStringLiteral("\"") + aWhat)
           + QStringLiteral("\" kann nicht geöffnet werden.") + cCRLF + aReason;
}

void OpenDocument(const QString& aFilename, QWidget* aForm)
{
    Open(aFilename, true, aForm);
}

void OpenTarget(const QString& aTarget, QWidget* aForm)
{
    Open(aTarget, false, aForm);
}
