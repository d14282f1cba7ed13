#pragma once
// File-system situations in which a system call really fails, also for root (whom
// permission bits do not stop): an immutable file or folder, a folder mounted read-only,
// a small tmpfs that is full. Each undoes itself; where the machine does not allow it,
// Active() is False and Why() says why, for the test's skip message.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>

// Sets the immutable flag (chattr +i): the entry can be neither changed, renamed nor
// deleted, and an immutable folder takes no new entry.
class TImmutable {
public:
    explicit TImmutable(const QString& aPath) : FPath(QFile::encodeName(aPath)) { FActive = Set(true); }
    ~TImmutable()
    {
        if (FActive)
            Set(false);
    }
    TImmutable(const TImmutable&) = delete;
    TImmutable& operator=(const TImmutable&) = delete;

    bool Active() const { return FActive; }
    QString Why() const { return QStringLiteral("chattr +i: ") + FWhy; }

private:
    bool Set(bool aOn)
    {
        const int fd = ::open(FPath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            FWhy = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = aOn ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!ok)
            FWhy = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return ok;
    }

    QByteArray FPath;
    bool FActive = false;
    QString FWhy;
};

// A mount on an existing folder: the folder aSource again (a bind mount, read-only or
// writable), a tmpfs of aTmpfsBytes, or a ramfs.
class TMount {
public:
    static TMount ReadOnlyBind(const QString& aSource, const QString& aTarget)
    {
        TMount m = Bind(aSource, aTarget);
        if (m.FActive
            && ::mount(nullptr, m.FTarget.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return m.Failed();
        return m;
    }
    // The folder aSource again, writable: the same file system mounted a second time.
    static TMount Bind(const QString& aSource, const QString& aTarget)
    {
        TMount m(aTarget);
        const QByteArray source = QFile::encodeName(aSource);
        if (::mount(source.constData(), m.FTarget.constData(), nullptr, MS_BIND, nullptr) != 0)
            return m.Failed();
        m.FActive = true;
        return m;
    }
    static TMount Tmpfs(const QString& aTarget, long aBytes)
    {
        TMount m(aTarget);
        const QByteArray options = "size=" + QByteArray::number(static_cast<qlonglong>(aBytes));
        if (::mount("tmpfs", m.FTarget.constData(), "tmpfs", 0, options.constData()) != 0)
            return m.Failed();
        m.FActive = true;
        return m;
    }
    // A ramfs: a file system in memory without user extended attributes.
    static TMount Ramfs(const QString& aTarget)
    {
        TMount m(aTarget);
        if (::mount("ramfs", m.FTarget.constData(), "ramfs", 0, nullptr) != 0)
            return m.Failed();
        m.FActive = true;
        return m;
    }
    TMount(TMount&& aOther) noexcept : FTarget(aOther.FTarget), FActive(aOther.FActive), FWhy(aOther.FWhy)
    {
        aOther.FActive = false;
    }
    ~TMount()
    {
        if (FActive)
            ::umount2(FTarget.constData(), MNT_DETACH);
    }
    TMount(const TMount&) = delete;
    TMount& operator=(const TMount&) = delete;

    bool Active() const { return FActive; }
    QString Why() const { return QStringLiteral("mount: ") + FWhy; }

private:
    explicit TMount(const QString& aTarget) : FTarget(QFile::encodeName(aTarget)) {}
    TMount Failed()
    {
        FWhy = QString::fromLocal8Bit(std::strerror(errno));
        if (FActive)
            ::umount2(FTarget.constData(), MNT_DETACH);
        FActive = false;
        return std::move(*this);
    }

    QByteArray FTarget;
    bool FActive = false;
    QString FWhy;
};
