/*
 * Routes calls to the UI thread through one hand-over shared by the whole program, kept in a
 * function-local static and read or replaced under a mutex. The free IsUiThread and RunOnUiThread
 * ask the installed hand-over on every call. The Qt Core hand-over runs a call in place on the
 * application object's thread, and otherwise posts it through RunAndWait and blocks until it has
 * run.
 */
#include "engine/uThreads.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QThread>

#include <exception>
#include <utility>

namespace {

// Guards only reading and replacing the installed pointer, not the calls made through it.
QMutex gHandOverMutex;

std::shared_ptr<IUiThreadHandOver>& Installed()
{
    static std::shared_ptr<IUiThreadHandOver> handOver = std::make_shared<TCoreUiThreadHandOver>();
    return handOver;
}

} // namespace

bool TCoreUiThreadHandOver::IsUiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void TCoreUiThreadHandOver::RunOnUiThread(const std::function<void()>& aCall)
{
    if (IsUiThread())
        aCall();
    else
        RunAndWait(*QCoreApplication::instance(), aCall);
}

void RunAndWait(QObject& aReceiver, const std::function<void()>& aCall)
{
    // The error of the call, if any, travels back to the calling thread.
    std::exception_ptr error;
    // Blocking queued, so the lambda's captures by reference stay valid until it has run. A call
    // from aReceiver's own thread would never return, which is why RunOnUiThread checks the thread
    // first.
    QMetaObject::invokeMethod(
        &aReceiver,
        [&]() {
            try {
                aCall();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
}

std::shared_ptr<IUiThreadHandOver> UiThreadHandOver()
{
    // The pointer is returned as a copy, so a later SetUiThreadHandOver cannot destroy a hand-over
    // that a caller is still using.
    const QMutexLocker lock(&gHandOverMutex);
    return Installed();
}

void SetUiThreadHandOver(std::shared_ptr<IUiThreadHandOver> aHandOver)
{
    if (!aHandOver)
        aHandOver = std::make_shared<TCoreUiThreadHandOver>();
    const QMutexLocker lock(&gHandOverMutex);
    Installed() = std::move(aHandOver);
}

bool IsUiThread()
{
    return UiThreadHandOver()->IsUiThread();
}

void RunOnUiThread(const std::function<void()>& aCall)
{
    UiThreadHandOver()->RunOnUiThread(aCall);
}
