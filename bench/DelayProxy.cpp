/*
 * Forwards TCP connections from a loopback listening port to a loopback target port, holding each
 * received chunk for a fixed delay before sending it on. The constructor binds a port the system
 * picks and starts Serve on its own thread. Serve accepts clients, connects each to the target and
 * starts two Forward threads per connection, one per direction. Each Forward thread decrements the
 * connection's Running counter when it exits, and Serve uses that counter to drop finished
 * connections. FStop, set by the destructor or by Serve past FEnd, winds every thread down, and
 * clearing FConnections joins the threads and closes the sockets.
 */
#include "DelayProxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {

// Size of one recv; each received piece becomes one queued chunk with its own due time.
constexpr std::size_t cChunk = 256 * 1024;
// How often a waiting thread looks whether the proxy is stopping.
constexpr std::chrono::milliseconds cTick(100);

// Nagle is turned off so delayed chunks leave at once instead of waiting to coalesce. Non-blocking
// mode keeps recv and send from blocking a Forward thread, so it keeps checking the stop flag.
void Prepare(int aFd)
{
    const int one = 1;
    ::setsockopt(aFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(aFd, F_SETFL, ::fcntl(aFd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in Loopback(int aPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(aPort));
    return a;
}

// Rounds up so poll never wakes just before aUntil, and caps at cTick so the stop flag is seen.
// For example, 250 ms left gives 100, 0.3 ms gives 1, and a past time gives 0.
int PollMs(Clock::time_point aUntil)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(aUntil - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cTick).count());
}

} // namespace

struct TDelayProxy::TConnection {
    int Client = -1;
    int Server = -1;
    std::thread Up;
    std::thread Down;
    // Number of live Forward threads; at 0 Serve erases the connection, and the destructor's joins
    // then return at once.
    std::atomic<int> Running{2};
    // Joins before closing, so no Forward thread can still be using a closed descriptor.
    ~TConnection()
    {
        if (Up.joinable())
            Up.join();
        if (Down.joinable())
            Down.join();
        ::close(Client);
        ::close(Server);
    }
};

TDelayProxy::TDelayProxy(int aTargetPort, std::chrono::milliseconds aOneWayDelay, int aLifetimeSeconds)
    : FTargetPort(aTargetPort),
      FDelay(aOneWayDelay),
      FEnd(Clock::now() + std::chrono::seconds(aLifetimeSeconds))
{
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose a free port; getsockname reads it back into a.
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 8) != 0
        || ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (FListen >= 0)
            ::close(FListen);
        // FPort stays 0 and no thread starts, which Port() reports.
        FListen = -1;
        return;
    }
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Serve(); });
}

TDelayProxy::~TDelayProxy()
{
    FStop = true;
    if (FThread.joinable())
        FThread.join();
    if (FListen >= 0)
        ::close(FListen);
}

void TDelayProxy::Serve()
{
    while (!FStop && Clock::now() < FEnd) {
        // Connections whose both directions have ended are closed.
        std::erase_if(FConnections, [](const std::unique_ptr<TConnection>& c) { return c->Running == 0; });
        if (FConnections.size() >= size_t(cMaxConnections)) {
            std::this_thread::sleep_for(cTick);
            continue;
        }
        pollfd p{FListen, POLLIN, 0};
        if (::poll(&p, 1, PollMs(FEnd)) <= 0)
            continue;
        const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = Loopback(FTargetPort);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            continue;
        }
        Prepare(client);
        Prepare(server);
        auto c = std::make_unique<TConnection>();
        c->Client = client;
        c->Server = server;
        // The unique_ptr keeps the object in place, so ref stays valid after the move into
        // FConnections.
        TConnection& ref = *c;
        c->Up = std::thread([this, &ref] { Forward(ref, ref.Client, ref.Server, FDelay, FStop); });
        c->Down = std::thread([this, &ref] { Forward(ref, ref.Server, ref.Client, FDelay, FStop); });
        FConnections.push_back(std::move(c));
    }
    // Past its lifetime, or asked to stop: every connection ends.
    FStop = true;
    FConnections.clear();
}

void TDelayProxy::Forward(TConnection& aConnection, int aFrom, int aTo, std::chrono::milliseconds aDelay,
                          const std::atomic<bool>& aStop)
{
    struct TChunk {
        Clock::time_point Due;
        std::vector<char> Bytes;
        std::size_t Sent = 0;
    };
    std::deque<TChunk> queue;
    std::vector<char> buffer(cChunk);
    std::size_t queued = 0;
    bool ended = false;
    bool failed = false;
    while (!aStop && !failed) {
        // Once the source has closed and every held byte is sent, the end is passed on as a
        // half-close.
        if (ended && queue.empty()) {
            ::shutdown(aTo, SHUT_WR);
            break;
        }
        pollfd p[2] = {{aFrom, 0, 0}, {aTo, 0, 0}};
        // Reading pauses at cMaxQueuedBytes, so further bytes stay in the kernel buffers and the
        // sender slows down.
        if (!ended && queued < cMaxQueuedBytes)
            p[0].events = POLLIN;
        auto wake = Clock::now() + cTick;
        if (!queue.empty()) {
            if (queue.front().Due <= Clock::now())
                p[1].events = POLLOUT;
            else
                wake = std::min(wake, queue.front().Due);
        }
        // While a due chunk waits to be written, POLLOUT wakes the call, so the full tick serves
        // only as an upper bound.
        if (::poll(p, 2, p[1].events ? static_cast<int>(cTick.count()) : PollMs(wake)) < 0 && errno != EINTR)
            break;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(aFrom, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                queue.push_back({Clock::now() + aDelay, std::vector<char>(buffer.data(), buffer.data() + n)});
                queued += size_t(n);
            } else if (n == 0) {
                ended = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                failed = true;
            }
        }
        // Sends every due chunk in order. After a partial send, Sent keeps the offset and the loop
        // waits for the socket to accept more.
        while (!failed && !queue.empty() && queue.front().Due <= Clock::now()) {
            TChunk& head = queue.front();
            const ssize_t n = ::send(aTo, head.Bytes.data() + head.Sent, head.Bytes.size() - head.Sent, MSG_NOSIGNAL);
            if (n < 0) {
                failed = errno != EAGAIN && errno != EINTR;
                break;
            }
            head.Sent += size_t(n);
            if (head.Sent < head.Bytes.size())
                break;
            // queued drops by a chunk's size only once the whole chunk has been sent.
            queued -= head.Bytes.size();
            queue.pop_front();
        }
    }
    // On failure or stop, both sockets are shut down in both directions, so the other thread's
    // recv or send fails or ends and that thread finishes too.
    if (failed || aStop) {
        // A broken direction ends the other one too.
        ::shutdown(aFrom, SHUT_RDWR);
        ::shutdown(aTo, SHUT_RDWR);
    }
    --aConnection.Running;
}
