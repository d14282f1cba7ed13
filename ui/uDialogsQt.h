#pragma once
// The message dialogs of the window layer: Qt message boxes with the German captions
// and buttons. The program installs them with SetDialogs when it has a display.
// Calls from other threads show the box on the UI thread and wait for the answer.

#include "engine/uDialogs.h"

#include <memory>

class QMessageBox;
class QWidget;

class TDialogsQt : public IDialogs {
public:
    // Shows the box modally and returns the modal result of the button pressed
    // (closing the box counts as its escape button).
    int MessageDlg(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons, QObject* aParentForm) override;
    int MessageDlgWithDefault(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons, QObject* aParentForm,
                              TMsgDlgBtn aDefaultButton) override;
    void ShowMessage(const QString& aMessage) override;
    // Without the widgets (no display), and once the program is asked to end (a
    // signal, the end of the desktop session), the boxes are printed as the headless
    // ones are and every question takes its safe answer.
    bool CanAsk() const override;

    // The box as MessageDlg shows it: caption by type, the buttons asked for with
    // German texts, default button OK, else Yes, else Retry; escape button Cancel,
    // else No, else OK. It belongs to the window that is active (OwnerWindowFor) and
    // stands in front of it, and of a window that stays on top. With a parent form it
    // is centred over that window; without one it is centred on the screen.
    // aDefaultButton, when given and offered, replaces the default button.
    static std::unique_ptr<QMessageBox> CreateMessageDialog(const QString& aMessage, TMsgDlgType aType,
                                                            TMsgDlgButtons aButtons, QObject* aParentForm,
                                                            TMsgDlgButtons aDefaultButton = 0);
    // The modal result of the button with which the box was left.
    static int ModalResult(const QMessageBox& aBox);
    // The window that a box belongs to: the open modal dialog, else the active window;
    // when no window of the program is active, the form's window, else the visible
    // main window; none without a window.
    static QWidget* OwnerWindowFor(QObject* aParentForm);
    // The program is asked to end: every modal dialog and menu that is open closes as
    // its escape would close it (a box gives its safe answer), and so does every
    // modal dialog that opens later while the stop is asked for, as soon as it is
    // shown. The loops of their execs end; the code that opened them goes on.
    static void CloseAllOnStop();
};
