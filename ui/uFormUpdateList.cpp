/*
 * Builds the server-list window and fills it from the server list when the program shows it. The
 * constructor lays out the controls, wires the close button and then calls FormCreate, which takes
 * the logger and the list service from the container. Each non-spontaneous show event calls
 * FormShow, which copies the list into the memo only while the memo is still empty. Closing hides
 * the window, so the text and the services stay for the next show.
 */
#include "ui/uFormUpdateList.h"
#include "ui/uEventHandler.h"
#include "ui/uShowWindow.h"

#include "engine/uDialogs.h"
#include "engine/uInterfaces.h"
#include "platform/uContainer.h"
#include "platform/uSysUtils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

// A QPointer: it reads as null once the window is destroyed.
QPointer<TFormUpdateList> FormUpdateList;

TFormUpdateList::TFormUpdateList(QWidget* aMainForm)
    : QDialog(aMainForm, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
                             | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("FormUpdateList"));
    setWindowTitle(QStringLiteral("Info"));
    setModal(false);
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    QPalette navy = palette();
    navy.setColor(QPalette::Window, QColor(0, 0, 128));
    setPalette(navy);
    setAutoFillBackground(true);

    LabelUpdateList = new QLabel(QStringLiteral("Liste der Updates auf dem Server:"), this);
    LabelUpdateList->setObjectName(QStringLiteral("LabelUpdateList"));
    LabelUpdateList->setFont(QFont(QStringLiteral("Tahoma"), 11));
    QPalette whiteText = LabelUpdateList->palette();
    whiteText.setColor(QPalette::WindowText, Qt::white);
    LabelUpdateList->setPalette(whiteText);
    LabelUpdateList->setFixedHeight(18);

    MemoUpdateList = new QPlainTextEdit(this);
    MemoUpdateList->setObjectName(QStringLiteral("MemoUpdateList"));
    MemoUpdateList->setReadOnly(true);
    MemoUpdateList->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoUpdateList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoUpdateList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    ButtonClose = new QPushButton(QStringLiteral("Schließen"), this);
    ButtonClose->setObjectName(QStringLiteral("ButtonClose"));
    ButtonClose->setFixedSize(124, 25);
    // Not auto-default, so the button does not become the dialog's default button that Enter
    // presses.
    ButtonClose->setAutoDefault(false);

    // The memo grows with the window; the button keeps to the lower right corner.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 8);
    layout->setSpacing(0);
    layout->addWidget(LabelUpdateList);
    layout->addSpacing(6);
    layout->addWidget(MemoUpdateList, 1);
    layout->addSpacing(8);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ButtonClose);
    layout->addLayout(buttons);

    // The first size is also the smallest size the user can drag the window to.
    setMinimumSize(576, 401);
    resize(576, 401);
    setTabOrder(MemoUpdateList, ButtonClose);

    connect(ButtonClose, &QPushButton::clicked, this, [this] { ButtonCloseClick(ButtonClose); });
    // Called last, once every control exists.
    FormCreate(this);
}

TFormUpdateList::~TFormUpdateList() = default;

void TFormUpdateList::Show()
{
    ShowInFront(this);
}

void TFormUpdateList::FormCreate(QObject* /*aSender*/)
{
    // The window's services, taken once from the program's container.
    Guarded(this, FLogger, [this] {
        FLogger = TServiceLocator::GetService<ILogger>();
        FServerUpdateList = TServiceLocator::GetService<IServerUpdateList>();
    });
}

void TFormUpdateList::FormShow(QObject* /*aSender*/)
{
    // The memo is filled once. A memo that already has text keeps it, even if the server list has
    // changed since.
    if (!MemoUpdateList->document()->isEmpty())
        return;
    Guarded(this, FLogger, [this] {
        // An unset service or an empty list leaves the memo empty, so the next show tries again.
        if (FServerUpdateList && FServerUpdateList->GetListCount() > 0) {
            FServerUpdateList->CopyListIntoMemo(MemoUpdateList);
            // Back to the first line and column.
            MemoUpdateList->moveCursor(QTextCursor::Start);
            MemoUpdateList->verticalScrollBar()->setValue(0);
            MemoUpdateList->horizontalScrollBar()->setValue(0);
        }
    });
}

void TFormUpdateList::ButtonCloseClick(QObject* /*aSender*/)
{
    hide();
}

void TFormUpdateList::showEvent(QShowEvent* aEvent)
{
    QDialog::showEvent(aEvent);
    // Spontaneous show events come from the window system, such as restoring a minimised window.
    // Only shows that the program requests lead to the fill.
    if (!aEvent->spontaneous())
        FormShow(this);
}
