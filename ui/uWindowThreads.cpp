/*
 * Takes the application object's thread as the UI thread. Calls made on it run at once; calls from
 * any other thread go through RunAndWait. The scope installs the hand-over and removes it again.
 */
#include "ui/uWindowThreads.h"

#include <QCoreApplication>
#include <QThread>

#include <memory>

bool TWindowUiThreadHandOver::IsUiThread()
{
    return QThread::currentThread() == FApplication.thread();
}

void TWindowUiThreadHandOver::RunOnUiThread(const std::function<void()>& aCall)
{
    if (IsUiThread())
        aCall();
    else
        RunAndWait(FApplication, aCall);
}

TWindowUiThreadScope::TWindowUiThreadScope(QCoreApplication& aApplication)
{
    SetUiThreadHandOver(std::make_shared<TWindowUiThreadHandOver>(aApplication));
}

TWindowUiThreadScope::~TWindowUiThreadScope()
{
    SetUiThreadHandOver(nullptr);
}
