#pragma once
// A TCP proxy on 127.0.0.1 that makes a local server look far away: every byte is
// handed on a fixed time after it arrived, in both directions, so that a round trip
// through the proxy takes twice that time longer. It stands in for a network link
// with latency but ample bandwidth (the bench has no netem).
//
// It is bounded: it accepts at most cMaxConnections connections at once, holds at
// most cMaxQueuedBytes per direction of a connection (further bytes wait in the
// sockets, as on a full link), and stops by itself after aLifetimeSeconds, or when the
// object is destroyed, closing every connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

class TDelayProxy {
public:
    static constexpr int cMaxConnections = 16;
    static constexpr std::size_t cMaxQueuedBytes = 64u << 20;

    // Listens on a free port of 127.0.0.1 and forwards to aTargetPort there.
    TDelayProxy(int aTargetPort, std::chrono::milliseconds aOneWayDelay, int aLifetimeSeconds = 1800);
    ~TDelayProxy();
    TDelayProxy(const TDelayProxy&) = delete;
    TDelayProxy& operator=(const TDelayProxy&) = delete;

    // 0 when the proxy could not listen.
    int Port() const { return FPort; }

private:
    struct TConnection;
    void Serve();
    static void Forward(TConnection& aConnection, int aFrom, int aTo, std::chrono::milliseconds aDelay,
                        const std::atomic<bool>& aStop);

    int FTargetPort;
    std::chrono::milliseconds FDelay;
    std::chrono::steady_clock::time_point FEnd;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::vector<std::unique_ptr<TConnection>> FConnections;
    std::thread FThread;
};
