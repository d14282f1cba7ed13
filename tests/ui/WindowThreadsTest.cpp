// The hand-over of calls from workers to the UI thread: the window's, which the window
// installs, and the Qt Core one of a run without a window behave alike.

#include "support/TestSupport.h"

#include "engine/uThreads.h"
#include "ui/uWindowEventPump.h"
#include "ui/uWindowThreads.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

struct THandOverCase {
    const char* Name;
    std::function<std::shared_ptr<IUiThreadHandOver>()> Make;
};

const THandOverCase cHandOvers[] = {
    {"window", [] { return std::make_shared<TWindowUiThreadHandOver>(*QCoreApplication::instance()); }},
    {"Qt Core", [] { return std::make_shared<TCoreUiThreadHandOver>(); }},
};

TEST(WindowThreadsTest, OnTheUiThreadACallRunsAtOnce)
{
    for (const THandOverCase& c : cHandOvers) {
        SCOPED_TRACE(c.Name);
        const auto handOver = c.Make();
        EXPECT_TRUE(handOver->IsUiThread());
        bool timer = false;
        QTimer::singleShot(0, [&timer] { timer = true; });
        bool ran = false;
        handOver->RunOnUiThread([&] { ran = true; });
        EXPECT_TRUE(ran);
        EXPECT_FALSE(timer) << "no event is handled for it";
        QCoreApplication::processEvents();
    }
}

// The worker's calls run on the UI thread in order, each one before the worker goes
// on; an error of a call reaches the worker. The UI thread serves them as it does while
// the window closes and waits for a worker.
TEST(WindowThreadsTest, AWorkersCallsRunOnTheUiThreadInOrderAndTheirErrorsComeBack)
{
    for (const THandOverCase& c : cHandOvers) {
        SCOPED_TRACE(c.Name);
        const auto handOver = c.Make();
        QStringList calls;
        bool allOnUiThread = true;
        bool waited = true;
        bool workerIsUiThread = true;
        std::string error;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            workerIsUiThread = handOver->IsUiThread();
            for (int i = 1; i <= 3; ++i) {
                handOver->RunOnUiThread([&, i] {
                    allOnUiThread = allOnUiThread && QThread::currentThread() == qApp->thread();
                    calls << QString::number(i);
                });
                waited = waited && calls.size() == i;
            }
            try {
                handOver->RunOnUiThread([] { throw std::runtime_error("Fehler im UI-Thread"); });
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        }));
        worker->start();
        TWindowEventPump().WaitForThread(*worker);

        EXPECT_TRUE(worker->isFinished());
        EXPECT_FALSE(workerIsUiThread);
        EXPECT_EQ(calls, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
        EXPECT_TRUE(allOnUiThread);
        EXPECT_TRUE(waited);
        EXPECT_EQ(error, "Fehler im UI-Thread");
    }
}

} // namespace
