#pragma once
// Things in the file system that are no files, for the tests of the program's reads: a
// named pipe that no one writes to (whose usual open waits for a writer), a socket, and
// a link to a device.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// A named pipe (FIFO) at a path, with no writer. A read that opens it the usual way
// waits until a writer comes, and a signal does not end that wait. So that a test of
// such a read fails instead of hanging, the pipe lets a reader go that still waits
// after a generous while: it then opens its writing end and closes it again, which
// ends the wait with an empty read. The test's asserts are on what the read gave; the
// while is no bound on the program's speed.
class TWaitingPipe {
public:
    explicit TWaitingPipe(const QString& aPath) : FPath(QFile::encodeName(aPath))
    {
        ::unlink(FPath.constData());
        FMade = ::mkfifo(FPath.constData(), 0644) == 0;
        if (FMade)
            FRescuer = std::thread([this] { Rescue(); });
    }
    ~TWaitingPipe()
    {
        {
            const std::lock_guard<std::mutex> lock(FMutex);
            FDone = true;
        }
        FWake.notify_all();
        if (FRescuer.joinable())
            FRescuer.join();
    }
    TWaitingPipe(const TWaitingPipe&) = delete;
    TWaitingPipe& operator=(const TWaitingPipe&) = delete;

    bool Made() const { return FMade; }
    // Whether a reader had to be let go.
    bool LetReaderGo() const { return FLetGo.load(); }

private:
    void Rescue()
    {
        std::unique_lock<std::mutex> lock(FMutex);
        if (FWake.wait_for(lock, std::chrono::seconds(60), [this] { return FDone; }))
            return;
        while (!FDone) {
            // Succeeds only while someone has the pipe open for reading.
            const int fd = ::open(FPath.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                FLetGo = true;
            }
            FWake.wait_for(lock, std::chrono::milliseconds(50), [this] { return FDone; });
        }
    }

    QByteArray FPath;
    bool FMade = false;
    std::atomic<bool> FLetGo{false};
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FDone = false;
    std::thread FRescuer;
};

// A socket bound at aPath (the socket itself is closed again; its entry stays, as
// that of a server that has ended does). False when it cannot be made.
inline bool MakeSocketFile(const QString& aPath)
{
    const QByteArray path = QFile::encodeName(aPath);
    sockaddr_un address{};
    if (static_cast<size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ::unlink(path.constData());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A symbolic link at aPath to the character device /dev/null, which reads as empty.
inline bool MakeDeviceLink(const QString& aPath)
{
    const QByteArray path = QFile::encodeName(aPath);
    ::unlink(path.constData());
    return ::symlink("/dev/null", path.constData()) == 0;
}

// One of the three kinds of thing above at a path, made with the object (a pipe lives
// as long as the object, for its rescue of a waiting reader).
class TNoFile {
public:
    enum class TKind { Pipe, Socket, Device };
    static constexpr TKind cKinds[] = {TKind::Pipe, TKind::Socket, TKind::Device};

    TNoFile(TKind aKind, const QString& aPath) : FKind(aKind)
    {
        QFile::remove(aPath);
        if (aKind == TKind::Pipe) {
            FPipe = std::make_unique<TWaitingPipe>(aPath);
            FMade = FPipe->Made();
        } else {
            FMade = aKind == TKind::Socket ? MakeSocketFile(aPath) : MakeDeviceLink(aPath);
        }
    }

    bool Made() const { return FMade; }
    bool LetReaderGo() const { return FPipe && FPipe->LetReaderGo(); }
    const char* Name() const
    {
        switch (FKind) {
        case TKind::Pipe:
            return "pipe";
        case TKind::Socket:
            return "socket";
        default:
            return "device";
        }
    }

private:
    TKind FKind;
    std::unique_ptr<TWaitingPipe> FPipe;
    bool FMade = false;
};
