/*
 * Keeps the program's dialogs behind one mutex: Dialogs() gives a fixed headless object while any
 * TQuietDialogs lives, otherwise the installed one, creating a headless one when none is
 * installed. The headless dialogs print to standard error and take SafeAnswer.
 */
#include "engine/uDialogs.h"

#include <QMutex>
#include <cstdio>

namespace {
QMutex gDialogsMutex;
std::shared_ptr<IDialogs> gDialogs;
// Number of living TQuietDialogs objects; a count rather than a flag, so nested quiet objects
// work.
int gQuiet = 0;
} // namespace

QString DialogCaption(TMsgDlgType aType)
{
    switch (aType) {
    case TMsgDlgType::mtWarning:
        return QStringLiteral("Warnung");
    case TMsgDlgType::mtError:
        return QStringLiteral("Fehler");
    case TMsgDlgType::mtInformation:
        return QStringLiteral("Informationen");
    case TMsgDlgType::mtConfirmation:
        return QStringLiteral("Bestätigen");
    case TMsgDlgType::mtCustom:
        break;
    }
    return QStringLiteral("VarnUpdateAll");
}

int SafeAnswer(TMsgDlgButtons aButtons)
{
    // Checked in this order, so Yes and No gives No and OK and Cancel gives Cancel; Yes and Retry
    // alone fall through to OK.
    if (aButtons & mbNo)
        return mrNo;
    if (aButtons & mbCancel)
        return mrCancel;
    if (aButtons & mbAbort)
        return mrAbort;
    if (aButtons & mbIgnore)
        return mrIgnore;
    return mrOk;
}

int THeadlessDialogs::MessageDlg(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons,
                                 QObject* /*aParentForm*/)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(DialogCaption(aType)), qPrintable(aMessage));
    std::fflush(stderr);
    return SafeAnswer(aButtons);
}

void THeadlessDialogs::ShowMessage(const QString& aMessage)
{
    std::fprintf(stderr, "%s\n", qPrintable(aMessage));
    std::fflush(stderr);
}

TQuietDialogs::TQuietDialogs()
{
    QMutexLocker lock(&gDialogsMutex);
    ++gQuiet;
}

TQuietDialogs::~TQuietDialogs()
{
    QMutexLocker lock(&gDialogsMutex);
    --gQuiet;
}

std::shared_ptr<IDialogs> Dialogs()
{
    QMutexLocker lock(&gDialogsMutex);
    if (gQuiet > 0) {
        // Kept apart from gDialogs, so the installed dialogs are returned again once the last
        // quiet object is gone.
        static const auto headless = std::make_shared<THeadlessDialogs>();
        return headless;
    }
    if (!gDialogs)
        gDialogs = std::make_shared<THeadlessDialogs>();
    return gDialogs;
}

void SetDialogs(std::shared_ptr<IDialogs> aDialogs)
{
    QMutexLocker lock(&gDialogsMutex);
    gDialogs = std::move(aDialogs);
}
