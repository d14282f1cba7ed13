#pragma once
// A TCP proxy on 127.0.0.1 in front of an SSH server that lets the key exchange pass
// and then stops: the client's bytes up to and including its NEWKEYS message reach the
// server, everything the client sends after it is swallowed. The server's bytes always
// pass. A client that logs in through it waits for answers that never come.

#include <atomic>
#include <thread>

class TStallingProxy {
public:
    explicit TStallingProxy(int aTargetPort);
    ~TStallingProxy();
    TStallingProxy(const TStallingProxy&) = delete;
    TStallingProxy& operator=(const TStallingProxy&) = delete;

    int Port() const { return FPort; }
    // The key exchange has passed and the client has sent bytes that were swallowed.
    bool Swallowed() const { return FSwallowed.load(); }

private:
    void Serve();

    int FTargetPort;
    int FListen = -1;
    int FPort = 0;
    int FWake[2] = {-1, -1};
    std::atomic<bool> FSwallowed{false};
    std::thread FThread;
};
