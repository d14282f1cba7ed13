// The engine's quiet event pump: without a window nothing of one runs in between, and a
// wait for a worker still serves the calls that the worker hands to the UI thread.

#include "support/TestSupport.h"

#include "engine/uEventPump.h"
#include "platform/uContainer.h"
#include "platform/uThreads.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <memory>

namespace {

class EventPumpTest : public TServiceTest {};

TEST_F(EventPumpTest, WithoutAWindowTheQuietPumpServesEveryRequest)
{
    // Without a window the pump service is a TQuietEventPump, and one instance is shared.
    EXPECT_TRUE(std::dynamic_pointer_cast<TQuietEventPump>(TServiceLocator::GetService<IEventPump>()));
    EXPECT_EQ(TServiceLocator::GetService<IEventPump>(), TServiceLocator::GetService<IEventPump>());
}

TEST_F(EventPumpTest, TheQuietPumpHandlesNoEvent)
{
    bool handled = false;
    QTimer::singleShot(0, [&handled] { handled = true; });
    TQuietEventPump pump;
    // ProcessMessages does not run the timer posted with no delay; only the real event loop does,
    // after it.
    pump.ProcessMessages();
    EXPECT_FALSE(handled);
    QCoreApplication::processEvents();
    EXPECT_TRUE(handled);
}

TEST_F(EventPumpTest, TheQuietWaitServesTheWorkersCallsInOrderAndNothingElse)
{
    bool handled = false;
    QTimer::singleShot(0, [&handled] { handled = true; });
    QStringList calls;
    bool allOnUiThread = true;
    // The worker hands three calls to the UI thread one after another.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        for (int i = 1; i <= 3; ++i) {
            RunOnUiThread([&, i] {
                allOnUiThread = allOnUiThread && IsUiThread();
                calls << QString::number(i);
            });
        }
    }));
    worker->start();

    TQuietEventPump pump;
    // The wait runs those calls in the order they were handed over and on this thread, while the
    // timer posted before it still waits.
    pump.WaitForThread(*worker);

    EXPECT_TRUE(worker->isFinished());
    EXPECT_EQ(calls, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
    EXPECT_TRUE(allOnUiThread);
    EXPECT_FALSE(handled) << "no timer of a window ran during the wait";
    QCoreApplication::processEvents();
    EXPECT_TRUE(handled);
}

TEST_F(EventPumpTest, TheQuietWaitForAThreadThatHasEndedReturnsAtOnce)
{
    std::unique_ptr<QThread> worker(QThread::create([] {}));
    worker->start();
    worker->wait();
    TQuietEventPump pump;
    // A thread that has already ended returns at once instead of hanging.
    pump.WaitForThread(*worker);
    EXPECT_TRUE(worker->isFinished());
}

} // namespace
