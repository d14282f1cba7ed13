#include "engine/uEventPump.h"

#include "platform/uContainer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QThread>

namespace {
// How long the quiet wait sleeps at most before it looks for handed-over calls again.
constexpr int cHandOverPollMs = 1;
} // namespace

void TQuietEventPump::ProcessMessages()
{
}

void TQuietEventPump::WaitForThread(QThread& aThread)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        // Without an application object a worker's calls run on the worker itself.
        aThread.wait();
        return;
    }
    // A worker hands its calls to the application object and waits for them: those
    // calls, and no other event, run here until the worker has ended.
    while (!aThread.wait(QDeadlineTimer(cHandOverPollMs)))
        QCoreApplication::sendPostedEvents(app, QEvent::MetaCall);
}

void Register_uEventPump(TContainer& aContainer)
{
    aContainer.RegisterType<TQuietEventPump>().Implements<IEventPump>().AsSingleton();
}
