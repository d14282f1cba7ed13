#include "ui/uDialogsQt.h"

#include "engine/uThreads.h"
#include "platform/uSignals.h"

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

namespace {

struct TButtonInfo {
    TMsgDlgBtn Button;
    QMessageBox::StandardButton Standard;
    const char16_t* Text;
    int ModalResult;
};

const TButtonInfo cButtons[] = {
    {mbYes, QMessageBox::Yes, u"&Ja", mrYes},
    {mbNo, QMessageBox::No, u"&Nein", mrNo},
    {mbOK, QMessageBox::Ok, u"OK", mrOk},
    {mbCancel, QMessageBox::Cancel, u"Abbrechen", mrCancel},
    {mbAbort, QMessageBox::Abort, u"&Abbrechen", mrAbort},
    {mbRetry, QMessageBox::Retry, u"&Wiederholen", mrRetry},
    {mbIgnore, QMessageBox::Ignore, u"&Ignorieren", mrIgnore},
};

QMessageBox::Icon IconOf(TMsgDlgType aType)
{
    switch (aType) {
    case TMsgDlgType::mtWarning:
        return QMessageBox::Warning;
    case TMsgDlgType::mtError:
        return QMessageBox::Critical;
    case TMsgDlgType::mtInformation:
        return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation:
        return QMessageBox::Question;
    case TMsgDlgType::mtCustom:
        break;
    }
    return QMessageBox::NoIcon;
}

// The first of the buttons that the box offers, or none.
QMessageBox::StandardButton FirstOffered(TMsgDlgButtons aButtons, std::initializer_list<TMsgDlgBtn> aCandidates)
{
    for (const TMsgDlgBtn candidate : aCandidates) {
        if (aButtons & candidate) {
            for (const TButtonInfo& info : cButtons) {
                if (info.Button == candidate)
                    return info.Standard;
            }
        }
    }
    return QMessageBox::NoButton;
}

// Shows the box modally and returns its modal result. The box may go with its parent
// window while it is shown; it is deleted here only when it still exists. A box that
// closes without a button (its window went, the program is asked to end) gives the
// safe answer, as nobody had answered it.
int Run(std::unique_ptr<QMessageBox> aBox, TMsgDlgButtons aButtons)
{
    const QPointer<QMessageBox> box = aBox.release();
    box->exec();
    if (!box)
        return SafeAnswer(aButtons);
    const int result = box->clickedButton() ? TDialogsQt::ModalResult(*box) : SafeAnswer(aButtons);
    delete box.data();
    return result;
}

// While the program is asked to end, every modal dialog closes as soon as it is shown:
// its exec loop ends at once.
class TDialogCloser : public QObject {
protected:
    bool eventFilter(QObject* aWatched, QEvent* aEvent) override
    {
        if (aEvent->type() == QEvent::Show && StopRequested()) {
            if (auto* dialog = qobject_cast<QDialog*>(aWatched); dialog && dialog->isModal()) {
                // Queued: the dialog's exec starts its loop only after it is shown.
                QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
            }
        }
        return QObject::eventFilter(aWatched, aEvent);
    }
};

bool HasWidgets()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

// A window of the program that stays in front of the others is on the screen.
bool StayOnTopWindowShown()
{
    for (const QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && (w->windowFlags() & Qt::WindowStaysOnTopHint))
            return true;
    }
    return false;
}

// The box as it is shown: without a parent form it is centred on the screen, also when
// it belongs to a window.
class TMessageBox : public QMessageBox {
public:
    TMessageBox(QWidget* aOwner, bool aCentreOnScreen) : QMessageBox(aOwner), FCentreOnScreen(aCentreOnScreen) {}

protected:
    void showEvent(QShowEvent* aEvent) override
    {
        // The box takes its size here; it is placed before it reaches the screen.
        QMessageBox::showEvent(aEvent);
        if (!FCentreOnScreen || !parentWidget() || aEvent->spontaneous())
            return;
        if (const QScreen* screen = parentWidget()->screen())
            move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }

private:
    const bool FCentreOnScreen;
};

} // namespace

QWidget* TDialogsQt::OwnerWindowFor(QObject* aParentForm)
{
    // The window that the user works in when the box opens: a box or dialog already
    // open, else the active window (the main window, the info window, ...).
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    if (QWidget* active = QApplication::activeWindow(); active && active->isVisible())
        return active;
    // No window of the program is active (another program has the focus): the form's
    // window, else the main window.
    if (auto* form = qobject_cast<QWidget*>(aParentForm); form && form->window()->isVisible())
        return form->window();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMainWindow*>(w) && w->isVisible())
            return w;
    }
    return nullptr;
}

std::unique_ptr<QMessageBox> TDialogsQt::CreateMessageDialog(const QString& aMessage, TMsgDlgType aType,
                                                             TMsgDlgButtons aButtons, QObject* aParentForm,
                                                             TMsgDlgButtons aDefaultButton)
{
    // The box belongs to the active window, so that it stands in front of it; Qt centres
    // it over that window. Without a parent form it is centred on the screen instead.
    QWidget* owner = OwnerWindowFor(aParentForm);
    auto box = std::make_unique<TMessageBox>(owner, aParentForm == nullptr);
    // A modal box blocks every window: it must not stand behind one that stays in front.
    if (StayOnTopWindowShown())
        box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box->setWindowTitle(DialogCaption(aType));
    box->setIcon(IconOf(aType));
    box->setText(aMessage);
    box->setTextFormat(Qt::PlainText);
    for (const TButtonInfo& info : cButtons) {
        if (aButtons & info.Button) {
            box->addButton(info.Standard);
            box->button(info.Standard)->setText(QString::fromUtf16(info.Text));
        }
    }
    if (box->buttons().isEmpty()) {
        box->addButton(QMessageBox::Ok);
        box->button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
    }
    QMessageBox::StandardButton defaultButton = FirstOffered(aButtons, {mbOK, mbYes, mbRetry});
    for (const TButtonInfo& info : cButtons) {
        if ((aDefaultButton & info.Button) && (aButtons & info.Button))
            defaultButton = info.Standard;
    }
    if (defaultButton != QMessageBox::NoButton)
        box->setDefaultButton(defaultButton);
    const QMessageBox::StandardButton escapeButton = FirstOffered(aButtons, {mbCancel, mbNo, mbOK});
    if (escapeButton != QMessageBox::NoButton)
        box->setEscapeButton(escapeButton);
    return box;
}

int TDialogsQt::ModalResult(const QMessageBox& aBox)
{
    const QMessageBox::StandardButton pressed = aBox.standardButton(aBox.clickedButton());
    for (const TButtonInfo& info : cButtons) {
        if (info.Standard == pressed)
            return info.ModalResult;
    }
    return mrCancel;
}

int TDialogsQt::MessageDlg(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons, QObject* aParentForm)
{
    if (!CanAsk())
        return THeadlessDialogs().MessageDlg(aMessage, aType, aButtons, aParentForm);
    int result = mrCancel;
    RunOnUiThread([&] { result = Run(CreateMessageDialog(aMessage, aType, aButtons, aParentForm), aButtons); });
    return result;
}

int TDialogsQt::MessageDlgWithDefault(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons,
                                      QObject* aParentForm, TMsgDlgBtn aDefaultButton)
{
    if (!CanAsk())
        return THeadlessDialogs().MessageDlg(aMessage, aType, aButtons, aParentForm);
    int result = mrCancel;
    RunOnUiThread(
        [&] { result = Run(CreateMessageDialog(aMessage, aType, aButtons, aParentForm, aDefaultButton), aButtons); });
    return result;
}

bool TDialogsQt::CanAsk() const
{
    // Once the program is asked to end, nobody is asked any more: a box would hold up
    // its end.
    return HasWidgets() && !StopRequested();
}

void TDialogsQt::ShowMessage(const QString& aMessage)
{
    if (!CanAsk()) {
        THeadlessDialogs().ShowMessage(aMessage);
        return;
    }
    RunOnUiThread([&] { Run(CreateMessageDialog(aMessage, TMsgDlgType::mtCustom, mbOK, nullptr), mbOK); });
}

void TDialogsQt::CloseAllOnStop()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    // Those that open from now on close as they are shown.
    static QPointer<TDialogCloser> closer;
    if (!closer) {
        closer = new TDialogCloser;
        closer->setParent(app);
        app->installEventFilter(closer);
    }
    // Open menus (a menu's exec has a loop of its own), then the dialogs.
    while (QWidget* popup = QApplication::activePopupWidget()) {
        if (!popup->close())
            break;
    }
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible() && dialog->isModal())
            dialog->reject();
    }
}
