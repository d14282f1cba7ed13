/*
 * Runs one proxied connection on its own thread. The constructor opens the listening socket and
 * the wake pipe, then starts Serve. Serve accepts a single client, connects to the target port and
 * relays until either side closes or the destructor writes to the pipe. The client's bytes are cut
 * into the version line and whole packets so that the stop falls exactly after NEWKEYS. FSwallowed
 * is the only state that other threads read.
 */
#include "server/StallingProxy.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Message number of NEWKEYS, read from the sixth byte of each unencrypted packet.
constexpr unsigned char cNewKeys = 21;

// Loops until every byte is sent. MSG_NOSIGNAL makes a closed peer return an error instead of
// raising SIGPIPE in the test process.
bool SendAll(int aFd, const char* aData, qsizetype aSize)
{
    while (aSize > 0) {
        const ssize_t n = ::send(aFd, aData, size_t(aSize), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        aData += n;
        aSize -= n;
    }
    return true;
}

} // namespace

TStallingProxy::TStallingProxy(int aTargetPort) : FTargetPort(aTargetPort)
{
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which getsockname reads back; if any step fails,
    // FPort stays 0.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(FListen, 4) == 0
        && ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        FPort = ntohs(addr.sin_port);
    if (::pipe2(FWake, O_CLOEXEC) != 0)
        FWake[0] = FWake[1] = -1;
    FThread = std::thread([this] { Serve(); });
}

TStallingProxy::~TStallingProxy()
{
    // The byte makes the wake end readable, so Serve's poll returns and the thread can be joined.
    if (FWake[1] >= 0)
        (void)::write(FWake[1], "x", 1);
    FThread.join();
    for (const int fd : {FListen, FWake[0], FWake[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void TStallingProxy::Serve()
{
    // Also waits on the wake pipe, so a proxy that never gets a client still stops when destroyed.
    pollfd accept[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    if (::poll(accept, 2, -1) <= 0 || !(accept[0].revents & POLLIN))
        return;
    const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(FTargetPort));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(server);
        ::close(client);
        return;
    }

    // The client's stream: its version line, then packets (length, padding length,
    // message number, ...) that are not encrypted until NEWKEYS.
    QByteArray pending;
    bool versionSent = false;
    bool swallowing = false;
    char buffer[65536];
    for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {FWake[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) <= 0 || fds[2].revents)
            break;
        if (fds[1].revents) {
            const ssize_t n = ::recv(server, buffer, sizeof(buffer), 0);
            if (n <= 0 || !SendAll(client, buffer, n))
                break;
        }
        if (fds[0].revents) {
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            if (swallowing) {
                FSwallowed = true;
                continue;
            }
            pending.append(buffer, n);
            bool ok = true;
            for (;;) {
                // The version line goes over whole, up to and including its line feed; an
                // incomplete line waits for more bytes.
                if (!versionSent) {
                    const qsizetype end = pending.indexOf('\n');
                    if (end < 0)
                        break;
                    ok = SendAll(server, pending.constData(), end + 1);
                    pending.remove(0, end + 1);
                    versionSent = true;
                    continue;
                }
                if (pending.size() < 6)
                    break;
                const auto* p = reinterpret_cast<const unsigned char*>(pending.constData());
                // Big-endian length that excludes its own four bytes: a length of 12 forwards 16
                // bytes. Byte 5, after the length and the padding length, is the message number.
                const quint32 length = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
                if (pending.size() < qsizetype(length) + 4)
                    break;
                const unsigned char message = p[5];
                ok = SendAll(server, pending.constData(), qsizetype(length) + 4);
                pending.remove(0, qsizetype(length) + 4);
                // From here on the client's bytes are encrypted. Anything already buffered behind
                // NEWKEYS is dropped and counts as swallowed.
                if (message == cNewKeys) {
                    swallowing = true;
                    if (!pending.isEmpty())
                        FSwallowed = true;
                    pending.clear();
                    break;
                }
            }
            if (!ok)
                break;
        }
    }
    ::close(server);
    ::close(client);
}
