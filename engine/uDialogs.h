#pragma once
// Message dialogs. The engine asks through this interface; the window layer installs
// the Qt implementation, tests install scripted answers, and without a display every
// question takes its safe answer and its text goes to standard error.

#include <QString>
#include <memory>

class QObject;

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TMsgDlgBtn : unsigned {
    mbYes = 1u << 0,
    mbNo = 1u << 1,
    mbOK = 1u << 2,
    mbCancel = 1u << 3,
    mbAbort = 1u << 4,
    mbRetry = 1u << 5,
    mbIgnore = 1u << 6,
};
using TMsgDlgButtons = unsigned;

// Modal results as the platform numbers them.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrAbort = 3;
constexpr int mrRetry = 4;
constexpr int mrIgnore = 5;
constexpr int mrYes = 6;
constexpr int mrNo = 7;

// German caption of a dialog type: "Warnung", "Fehler", "Informationen", "Bestätigen".
QString DialogCaption(TMsgDlgType aType);
// The answer a question takes when nobody can give one: No, then Cancel, else OK.
int SafeAnswer(TMsgDlgButtons aButtons);

class IDialogs {
public:
    virtual ~IDialogs() = default;
    // A modal message dialog. It belongs to the window that is active when it opens
    // and stands in front of it (and of every window of the program). aParentForm
    // given: centred over that window; otherwise centred on the screen. Returns the
    // modal result.
    virtual int MessageDlg(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons,
                           QObject* aParentForm) = 0;
    // The same with the button that Enter presses, for a question whose default must
    // be its safe answer. Dialogs without a default button ask as MessageDlg does.
    virtual int MessageDlgWithDefault(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons,
                                      QObject* aParentForm, TMsgDlgBtn /*aDefaultButton*/)
    {
        return MessageDlg(aMessage, aType, aButtons, aParentForm);
    }
    // The simple message box with one OK button, centred on the screen; it belongs to
    // the active window as MessageDlg's boxes do.
    virtual void ShowMessage(const QString& aMessage) = 0;
    // Whether a person sees the boxes and can answer them; false where their texts go
    // to standard error and every question takes its safe answer.
    virtual bool CanAsk() const { return true; }
};

// Prints every dialog to standard error and answers with the safe answer.
class THeadlessDialogs : public IDialogs {
public:
    int MessageDlg(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons, QObject* aParentForm) override;
    void ShowMessage(const QString& aMessage) override;
    bool CanAsk() const override { return false; }
};

// While an object of this class lives, Dialogs() gives the headless dialogs: every
// question takes its safe answer and every text goes to standard error. For the work
// that a close, agreed by the user, is ending: its boxes would only hold up the window
// that is closing.
class TQuietDialogs {
public:
    TQuietDialogs();
    ~TQuietDialogs();
    TQuietDialogs(const TQuietDialogs&) = delete;
    TQuietDialogs& operator=(const TQuietDialogs&) = delete;
};

std::shared_ptr<IDialogs> Dialogs();
// Installs the dialogs for the whole program; an empty pointer restores the headless ones.
void SetDialogs(std::shared_ptr<IDialogs> aDialogs);
