#pragma once
// A server on 127.0.0.1 that takes every connection and never says a word: its socket
// listens but never accepts, so the system completes each connection and the client
// waits for a greeting that never comes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

class TSilentServer {
public:
    TSilentServer()
    {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (FListen >= 0 && ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(FListen, 8) == 0
            && ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            FPort = ntohs(addr.sin_port);
    }
    ~TSilentServer()
    {
        for (const int fd : FTaken)
            ::close(fd);
        if (FListen >= 0)
            ::close(FListen);
    }
    TSilentServer(const TSilentServer&) = delete;
    TSilentServer& operator=(const TSilentServer&) = delete;

    // The port, or 0 when the server could not be set up.
    int Port() const { return FPort; }
    // A client has connected and now waits.
    bool Contacted() const
    {
        pollfd p{FListen, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    }

    // How many connections have come in since the server was set up. Takes those that
    // wait (they stay open and silent; also those that the client has given up).
    int Connections()
    {
        pollfd p{FListen, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                break;
            FTaken.push_back(fd);
        }
        return static_cast<int>(FTaken.size());
    }

private:
    int FListen = -1;
    std::vector<int> FTaken;
    int FPort = 0;
};
