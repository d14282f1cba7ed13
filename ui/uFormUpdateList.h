#pragma once
// The server-list window: the text of the server's list of published updates,
// "/UPDATES/UpdateListe.dat". Created hidden at program start with the main window as
// parent; the main window shows it, not modally, only when the list has lines. It is
// filled on its first show with a non-empty list and keeps that text for the rest of
// the run. Closing it only hides it.

#include "engine/uInterfaces.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TFormUpdateList : public QDialog {
    Q_OBJECT
public:
    explicit TFormUpdateList(QWidget* aMainForm = nullptr);
    ~TFormUpdateList() override;

    // Shows the window, not modally, and brings it to the front.
    void Show();

    // Event handlers; aSender is the control that raised the event.
    void FormCreate(QObject* aSender);
    void FormShow(QObject* aSender);
    void ButtonCloseClick(QObject* aSender);

    // The controls, named as their object names.
    QLabel* LabelUpdateList = nullptr;
    QPlainTextEdit* MemoUpdateList = nullptr;
    QPushButton* ButtonClose = nullptr;

protected:
    void showEvent(QShowEvent* aEvent) override;

private:
    std::shared_ptr<ILogger> FLogger;
    std::shared_ptr<IServerUpdateList> FServerUpdateList;
};

// The program's server-list window; set by the program start, cleared when the window
// goes.
extern QPointer<TFormUpdateList> FormUpdateList;
