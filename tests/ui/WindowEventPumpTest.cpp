// The window's event pump: the one place where pending events are handled in the
// middle of work.

#include "support/TestSupport.h"

#include "platform/uContainer.h"
#include "platform/uThreads.h"
#include "ui/uWindowEventPump.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <memory>

namespace {

class WindowEventPumpTest : public TServiceTest {};

TEST_F(WindowEventPumpTest, TheWindowsPumpServesEveryRequest)
{
    const auto pump = TServiceLocator::GetService<IEventPump>();
    // The IEventPump service is the window's pump, and the same instance comes back on every
    // lookup.
    EXPECT_TRUE(std::dynamic_pointer_cast<TWindowEventPump>(pump));
    EXPECT_EQ(pump, TServiceLocator::GetService<IEventPump>());
}

TEST_F(WindowEventPumpTest, ProcessMessagesHandlesThePendingEvents)
{
    bool handled = false;
    QTimer::singleShot(0, [&handled] { handled = true; });
    TServiceLocator::GetService<IEventPump>()->ProcessMessages();
    EXPECT_TRUE(handled);
}

TEST_F(WindowEventPumpTest, OffTheUiThreadNothingIsHandled)
{
    bool handled = false;
    // The timer belongs to this thread's event queue.
    QTimer::singleShot(0, [&handled] { handled = true; });
    // Pumping on a worker handles none of this thread's events; only the later call on this thread
    // runs the timer.
    std::unique_ptr<QThread> worker(QThread::create([] { PumpEvents(); }));
    worker->start();
    worker->wait();
    EXPECT_FALSE(handled);
    PumpEvents();
    EXPECT_TRUE(handled);
}

TEST_F(WindowEventPumpTest, TheWaitServesTheWorkersCallsAndTheWindowsTimers)
{
    bool handled = false;
    QTimer::singleShot(0, [&handled] { handled = true; });
    QStringList calls;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        for (int i = 1; i <= 3; ++i)
            RunOnUiThread([&, i] { calls << QString::number(i); });
    }));
    worker->start();

    TWindowEventPump pump;
    // WaitForThread returns only after the worker has finished. Meanwhile it runs the worker's
    // calls to the UI thread in the order they were made, so the worker does not stay blocked on
    // them.
    pump.WaitForThread(*worker);

    EXPECT_TRUE(worker->isFinished());
    EXPECT_EQ(calls, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
    // The wait handles the window's own events (no input) as well.
    EXPECT_TRUE(handled);
}

} // namespace
