#include "ui/uWindowEventPump.h"

#include "platform/uContainer.h"
#include "platform/uThreads.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QThread>

void PumpEvents(int aMaxTimeMs)
{
    if (!QCoreApplication::instance() || !IsUiThread())
        return;
    if (aMaxTimeMs > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, aMaxTimeMs);
    else
        QCoreApplication::processEvents();
}

void TWindowEventPump::ProcessMessages()
{
    PumpEvents();
}

void TWindowEventPump::WaitForThread(QThread& aThread)
{
    if (!QCoreApplication::instance() || !IsUiThread()) {
        aThread.wait();
        return;
    }
    // No event loop of our own, since the application's exit ends every running loop
    // and would leave the worker blocked for good.
    QObject wakeUp;
    QObject::connect(
        &aThread, &QThread::finished, &wakeUp, [] {}, Qt::QueuedConnection);
    while (aThread.isRunning()) {
        // A wait that began inside the delivery of a posted event does not see the
        // calls posted before that delivery began: hand them over directly.
        QCoreApplication::sendPostedEvents();
        if (aThread.isRunning())
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    }
}

void Register_uWindowEventPump(TContainer& aContainer)
{
    // Registered after the engine's quiet pump, the window's pump replaces it.
    aContainer.RegisterType<TWindowEventPump>().Implements<IEventPump>().AsSingleton();
}
