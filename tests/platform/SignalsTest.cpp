// The stop signals in a process of their own: the first one asks for the stop and
// leaves a wait that the stop cannot break off alone; a second one ends the process at
// once, with that signal; a signal ignored from the start stays ignored. And the waits
// for another process's lock, which the stop request ends.

#include "platform/uAtomicWrite.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool ReadByte(int aFd)
{
    char c = 0;
    ssize_t n = 0;
    while ((n = ::read(aFd, &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

void WriteByte(int aFd)
{
    const char c = 1;
    while (::write(aFd, &c, 1) < 0 && errno == EINTR) {
    }
}

// The child: waits in a read of a pipe that nobody writes, a wait that the handlers
// do not break off (the read is taken up again after each). A thread of its own sends
// aSignals to the process, one after the other, the next only once the stop action has
// run for the first that was taken. Should the child still live after the last one,
// that thread ends the wait, and the child exits with the stop's signal as its code.
[[noreturn]] void WaitThroughSignals(const std::vector<int>& aSignals, int aIgnored)
{
    if (aIgnored != 0)
        std::signal(aIgnored, SIG_IGN);
    InstallStopSignals();
    int never[2];
    int actionRan[2];
    if (::pipe(never) != 0 || ::pipe(actionRan) != 0)
        ::_exit(100);
    const TStopAction noted([&] { WriteByte(actionRan[1]); });
    std::thread sender([&] {
        // The signals go to the waiting thread, as a user's kill finds it.
        sigset_t stops;
        sigemptyset(&stops);
        for (const int s : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&stops, s);
        ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        bool taken = false;
        for (const int s : aSignals) {
            ::kill(::getpid(), s);
            if (s != aIgnored && !taken) {
                // Taken: the next one is a second signal, not one merged with it.
                if (!ReadByte(actionRan[0]))
                    ::_exit(101);
                taken = true;
            }
        }
        WriteByte(never[1]);
    });
    ReadByte(never[0]);
    ::_exit(StopSignal());
}

struct TCase {
    std::vector<int> Signals;
    int Ignored;
    // The signal that ends the child, or 0 when it lives on to exit by itself.
    int KilledBy;
    int ExitCode;
};

} // namespace

TEST(SignalsDeathTest, ASecondStopSignalEndsTheProcessAtOnceAndAnIgnoredOneStaysIgnored)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TCase cases[] = {
        // One signal asks for the stop and leaves the wait alone.
        {{SIGTERM}, 0, 0, SIGTERM},
        {{SIGINT}, 0, 0, SIGINT},
        {{SIGHUP}, 0, 0, SIGHUP},
        // A second one ends the process, whichever the first one was.
        {{SIGTERM, SIGTERM}, 0, SIGTERM, 0},
        {{SIGINT, SIGINT}, 0, SIGINT, 0},
        {{SIGHUP, SIGHUP}, 0, SIGHUP, 0},
        {{SIGTERM, SIGINT}, 0, SIGINT, 0},
        {{SIGHUP, SIGTERM}, 0, SIGTERM, 0},
        // Started with SIGHUP ignored (nohup): neither a first nor a second SIGHUP
        // counts, and SIGTERM is then the first stop signal.
        {{SIGHUP, SIGHUP, SIGTERM}, SIGHUP, 0, SIGTERM},
    };
    for (const TCase& c : cases) {
        std::string trace;
        for (const int s : c.Signals)
            trace += std::string(sigabbrev_np(s)) + " ";
        SCOPED_TRACE(trace + (c.Ignored ? std::string("ignored ") + sigabbrev_np(c.Ignored) : std::string()));
        const auto ended = [&c](int aStatus) {
            if (c.KilledBy != 0)
                return WIFSIGNALED(aStatus) && WTERMSIG(aStatus) == c.KilledBy;
            return WIFEXITED(aStatus) && WEXITSTATUS(aStatus) == c.ExitCode;
        };
        EXPECT_EXIT(WaitThroughSignals(c.Signals, c.Ignored), ended, "");
    }
}

namespace {

// The lock of aPath taken the way another process takes it (an open file of its own).
class THeldLock {
public:
    explicit THeldLock(const QString& aPath, int aFlags = O_RDONLY)
        : FFd(::open(QFile::encodeName(aPath).constData(), aFlags | O_CLOEXEC))
    {
        FHeld = FFd >= 0 && ::flock(FFd, LOCK_EX | LOCK_NB) == 0;
    }
    ~THeldLock() { Release(); }
    THeldLock(const THeldLock&) = delete;
    THeldLock& operator=(const THeldLock&) = delete;
    bool Held() const { return FHeld; }
    void Release()
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }

private:
    int FFd;
    bool FHeld = false;
};

// Forgets the stop request when the test ends, however it ends.
struct TStopRequestReset {
    TStopRequestReset() = default;
    TStopRequestReset(const TStopRequestReset&) = delete;
    TStopRequestReset& operator=(const TStopRequestReset&) = delete;
    ~TStopRequestReset() { ResetStopRequest(); }
};

} // namespace

TEST(StopRequestTest, TheStopRequestEndsTheWaitForAnInstallationsLock)
{
    TTempDir dir;
    const QString folder = dir.File(QStringLiteral("sim"));
    dir.Write(QStringLiteral("sim/qvx_____.chr"), "Sim\r\n");
    THeldLock other(folder, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(other.Held());

    // The window handles its events while the lock is awaited; the stop comes then.
    const TStopRequestReset reset;
    int tries = 0;
    TFolderLock lock;
    EXPECT_FALSE(lock.Lock(folder, 120000, [&] {
        ++tries;
        RequestStop();
    }));
    EXPECT_EQ(tries, 1) << "the wait went on after the stop";
}

TEST(StopRequestTest, TheStopRequestEndsTheWaitForTheHistorysLockButNotAnAppendThatNeedsNoWait)
{
    TTempDir dir;
    const QString history = dir.Write(QStringLiteral("VarnUpdateAll.log"), "alt\r\n");
    const auto addition = [](const QByteArray&) { return QByteArray("neu\r\n"); };
    const TStopRequestReset reset;

    // Another run holds the file: the stop ends the wait, the file stays as it was, and
    // the reason is the stop's.
    {
        THeldLock other(history);
        ASSERT_TRUE(other.Held());
        auto append = std::async(std::launch::async, [&] {
            QString error;
            const bool appended = AppendToFile(history, addition, &error);
            return std::make_pair(appended, error);
        });
        RequestStop();
        // Only when the wait did not end: the other run lets go, so that the test ends.
        if (append.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
            other.Release();
        const auto [appended, error] = append.get();
        EXPECT_FALSE(appended);
        EXPECT_EQ(error, StopReason());
        EXPECT_EQ(dir.Read(QStringLiteral("VarnUpdateAll.log")), QByteArray("alt\r\n"));
    }

    // Nobody holds it: the run's last lines reach the history also after the stop.
    QString error;
    EXPECT_TRUE(AppendToFile(history, addition, &error)) << error.toStdString();
    EXPECT_EQ(dir.Read(QStringLiteral("VarnUpdateAll.log")), QByteArray("alt\r\nneu\r\n"));
}
