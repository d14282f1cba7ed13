#include "engine/uThreads.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <exception>

bool IsUiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void RunOnUiThread(const std::function<void()>& aCall)
{
    if (IsUiThread()) {
        aCall();
        return;
    }
    // The error of the call, if any, travels back to the calling thread.
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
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
