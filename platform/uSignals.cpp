#include "platform/uSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// 0: no stop; -1: asked for without a signal; otherwise the signal.
std::atomic<int> gStop{0};
// How many stop signals have come.
std::atomic<int> gSignals{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");
// The pipe from the handler to the thread that runs the stop actions.
std::atomic<int> gWakeWrite{-1};
int gWakeRead = -1;

constexpr int cStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct TAction {
    std::function<void()> Action;
    bool Ran = false;
};

struct TActions {
    std::mutex Mutex;
    std::map<int, TAction> Map;
    int Next = 0;
};

// Never destroyed: the thread that runs the actions may outlive every static object.
TActions& Actions()
{
    static TActions* const actions = new TActions;
    return *actions;
}

void Run(TAction& aAction)
{
    aAction.Ran = true;
    try {
        aAction.Action();
    } catch (...) {
        // An action that fails leaves the stop to the polling of the work.
    }
}

void RunPendingActions()
{
    TActions& actions = Actions();
    const std::lock_guard lock(actions.Mutex);
    for (auto& [id, action] : actions.Map) {
        if (!action.Ran)
            Run(action);
    }
}

// A second stop signal ends the program on the spot, as its default action does: the
// first one may have found the program in a wait that it cannot break off (a name
// lookup, a write to a pipe that nobody reads). Only async-signal-safe calls here.
void EndAtOnce(int aSignal)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(aSignal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, aSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(aSignal);
}

extern "C" void OnStopSignal(int aSignal)
{
    const int savedErrno = errno;
    if (gSignals.fetch_add(1) > 0) {
        EndAtOnce(aSignal);
        errno = savedErrno;
        return;
    }
    int none = 0;
    gStop.compare_exchange_strong(none, aSignal);
    const int fd = gWakeWrite.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void WatchStopRequests()
{
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(gWakeRead, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        RunPendingActions();
    }
}

} // namespace

void InstallStopSignals()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
                ::close(fds[0]);
                ::close(fds[1]);
            } else {
                gWakeRead = fds[0];
                gWakeWrite.store(fds[1]);
                // The thread must not take the signals itself, so that no handler
                // interrupts its read; it is started with them blocked.
                sigset_t blocked;
                sigset_t previous;
                sigemptyset(&blocked);
                for (const int s : cStopSignals)
                    sigaddset(&blocked, s);
                const bool masked = ::pthread_sigmask(SIG_BLOCK, &blocked, &previous) == 0;
                try {
                    std::thread(WatchStopRequests).detach();
                } catch (const std::system_error&) {
                    // Without the thread the work still stops where it polls.
                    gWakeWrite.store(-1);
                    gWakeRead = -1;
                    ::close(fds[0]);
                    ::close(fds[1]);
                }
                if (masked)
                    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            }
        }
        struct sigaction action = {};
        action.sa_handler = OnStopSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (const int s : cStopSignals)
            sigaddset(&action.sa_mask, s);
        for (const int s : cStopSignals) {
            struct sigaction old = {};
            if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
                continue;
            if (::sigaction(s, &action, nullptr) != 0)
                std::perror("sigaction");
        }
    });
}

bool StopRequested()
{
    return gStop.load(std::memory_order_relaxed) != 0;
}

int StopSignal()
{
    const int s = gStop.load();
    return s > 0 ? s : 0;
}

void RequestStop()
{
    int none = 0;
    gStop.compare_exchange_strong(none, -1);
    RunPendingActions();
}

QString StopReason()
{
    QString name;
    switch (StopSignal()) {
    case 0:
        return QStringLiteral("Das Update wurde abgebrochen: VarnUpdateAll wird beendet.");
    case SIGTERM:
        name = QStringLiteral("SIGTERM");
        break;
    case SIGINT:
        name = QStringLiteral("SIGINT");
        break;
    case SIGHUP:
        name = QStringLiteral("SIGHUP");
        break;
    default:
        name = QString::number(StopSignal());
        break;
    }
    return QStringLiteral("Das Update wurde abgebrochen: VarnUpdateAll wird durch das Signal ") + name
           + QStringLiteral(" beendet.");
}

void EndWithStopSignal()
{
    const int s = StopSignal();
    if (s == 0)
        return;
    std::fflush(nullptr);
    EndAtOnce(s);
    // Only when the signal could not end the program.
    ::_exit(128 + s);
}

TStopAction::TStopAction(std::function<void()> aAction)
{
    TActions& actions = Actions();
    const std::lock_guard lock(actions.Mutex);
    FId = ++actions.Next;
    TAction& action = actions.Map[FId];
    action.Action = std::move(aAction);
    if (StopRequested())
        Run(action);
}

TStopAction::~TStopAction()
{
    TActions& actions = Actions();
    const std::lock_guard lock(actions.Mutex);
    actions.Map.erase(FId);
}

void ResetStopRequest()
{
    gStop.store(0);
    gSignals.store(0);
    TActions& actions = Actions();
    const std::lock_guard lock(actions.Mutex);
    for (auto& [id, action] : actions.Map)
        action.Ran = false;
}
