#include "platform/uPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

QByteArray Enc(const QString& p)
{
    return QFile::encodeName(p);
}

void SetError(QString* aError, int aErrno)
{
    if (aError)
        *aError = SysErrorMessage(aErrno);
}

QString TempNameFor(const QString& aTarget)
{
    const QString dir = ExtractFilePath(aTarget);
    return dir + QStringLiteral(".") + ExtractFileName(aTarget) + QStringLiteral(".part-")
        + QString::number(QRandomGenerator::global()->generate64(), 36);
}

bool WriteAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(std::min<qint64>(size, 1 << 30)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

QChar PathDelim()
{
    return QDir::separator();
}

bool IsPathDelimiter(QChar c)
{
    return c == u'/' || c == u'\\';
}

QString ToNativeSeparators(const QString& aPath)
{
    QString r = aPath;
    const QChar native = PathDelim();
    for (auto& ch : r) {
        if (IsPathDelimiter(ch))
            ch = native;
    }
    return r;
}

bool IsUnreachablePath(const QString& aPath)
{
#ifdef Q_OS_WIN
    Q_UNUSED(aPath);
    return false;
#else
    if (aPath.size() >= 2 && aPath.at(1) == u':' && aPath.at(0).isLetter() && aPath.at(0).unicode() < 128)
        return true;
    if (aPath.startsWith(QStringLiteral("\\\\")))
        return true;
    // A relative name with a colon or a doubled backslash is a Windows drive, stream or
    // network form; it must never land relative to the working directory.
    if (!aPath.isEmpty() && !IsPathDelimiter(aPath.at(0)))
        return aPath.contains(u':') || aPath.contains(QStringLiteral("\\\\"));
    return false;
#endif
}

bool IsAbsolutePath(const QString& aPath)
{
    if (aPath.isEmpty())
        return false;
#ifdef Q_OS_WIN
    return QDir::isAbsolutePath(aPath);
#else
    return IsPathDelimiter(aPath.at(0)) || IsUnreachablePath(aPath);
#endif
}

// A "\" in a name that comes from the file system is part of the name: a path that
// exists as written, or whose folder exists as written, is taken as it stands.
static bool IsLiteralPath(const QString& aPath)
{
    if (!aPath.contains(u'\\'))
        return false;
    struct stat st;
    if (::lstat(Enc(aPath).constData(), &st) == 0)
        return true;
    const qsizetype slash = aPath.lastIndexOf(u'/');
    return slash > 0 && !aPath.mid(slash + 1).contains(u'\\')
        && ::stat(Enc(aPath.left(slash)).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString ResolvePath(const QString& aPath)
{
    if (aPath.isEmpty() || IsUnreachablePath(aPath))
        return QString();
    if (IsLiteralPath(aPath))
        return aPath;
    const QString native = ToNativeSeparators(aPath);
    const QByteArray encoded = Enc(native);
    struct stat st;
    if (::lstat(encoded.constData(), &st) == 0)
        return native;

    const QChar sep = PathDelim();
    const bool absolute = native.startsWith(sep);
    const QStringList parts = native.split(sep, Qt::KeepEmptyParts);
    QString current = absolute ? QString(sep) : QString();
    bool lookingUp = true;
    bool first = true;
    for (int i = 0; i < parts.size(); ++i) {
        const QString& part = parts.at(i);
        if (part.isEmpty()) {
            // Leading separator, doubled separators or a trailing one.
            if (i == parts.size() - 1 && !current.isEmpty() && !current.endsWith(sep))
                current += sep;
            continue;
        }
        QString candidate = current;
        if (!first && !candidate.endsWith(sep))
            candidate += sep;
        QString chosen = part;
        if (lookingUp && part != QStringLiteral(".") && part != QStringLiteral("..")) {
            const QString probe = candidate + part;
            if (::lstat(Enc(probe).constData(), &st) != 0) {
                const QString dirName = candidate.isEmpty() ? QStringLiteral(".") : candidate;
                QDir dir(dirName);
                QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                    QDir::Name);
                std::sort(entries.begin(), entries.end());
                bool found = false;
                for (const QString& e : entries) {
                    if (e.compare(part, Qt::CaseInsensitive) == 0) {
                        chosen = e;
                        found = true;
                        break;
                    }
                }
                if (!found)
                    lookingUp = false;
            }
        }
        current = candidate + chosen;
        first = false;
    }
    return current;
}

QString IncludeTrailingPathDelimiter(const QString& aPath)
{
    if (!aPath.isEmpty() && IsPathDelimiter(aPath.back()))
        return aPath;
    return aPath + PathDelim();
}

QString ExcludeTrailingPathDelimiter(const QString& aPath)
{
    if (aPath.size() > 1 && IsPathDelimiter(aPath.back()))
        return aPath.left(aPath.size() - 1);
    return aPath;
}

static qsizetype LastDelimiter(const QString& aPath)
{
    for (qsizetype i = aPath.size() - 1; i >= 0; --i) {
        if (IsPathDelimiter(aPath.at(i)))
            return i;
    }
    return -1;
}

QString ExtractFilePath(const QString& aPath)
{
    return aPath.left(LastDelimiter(aPath) + 1);
}

QString ExtractFileDir(const QString& aPath)
{
    const qsizetype p = LastDelimiter(aPath);
    if (p < 0)
        return QString();
    if (p == 0)
        return aPath.left(1);
    return aPath.left(p);
}

QString ExtractFileName(const QString& aPath)
{
    return aPath.mid(LastDelimiter(aPath) + 1);
}

QString ExtractFileExt(const QString& aPath)
{
    const QString name = ExtractFileName(aPath);
    const qsizetype p = name.lastIndexOf(u'.');
    return p < 0 ? QString() : name.mid(p);
}

QString ChangeFileExt(const QString& aPath, const QString& aExt)
{
    const QString name = ExtractFileName(aPath);
    const qsizetype p = name.lastIndexOf(u'.');
    const QString base = p < 0 ? aPath : aPath.left(aPath.size() - name.size() + p);
    return base + aExt;
}

bool FileExists(const QString& aPath)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty())
        return false;
    struct stat st;
    return ::stat(Enc(p).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const QString& aPath)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty())
        return false;
    struct stat st;
    return ::stat(Enc(p).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const QString& aPath)
{
    const QString p = ResolvePath(aPath);
    struct stat st;
    return !p.isEmpty() && ::stat(Enc(p).constData(), &st) == 0;
}

bool ForceDirectories(const QString& aPath)
{
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aPath));
    if (p.isEmpty())
        return false;
    return QDir().mkpath(p);
}

bool ReadFileBytes(const QString& aPath, QByteArray& aBytes, QString* aError)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    const int fd = ::open(Enc(p).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetError(aError, errno);
        return false;
    }
    struct stat st;
    const bool statFailed = ::fstat(fd, &st) != 0;
    if (statFailed || S_ISDIR(st.st_mode)) {
        const int e = statFailed ? errno : EISDIR;
        ::close(fd);
        SetError(aError, e);
        return false;
    }
    QByteArray data;
    data.reserve(static_cast<qsizetype>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            ::close(fd);
            SetError(aError, e);
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, n);
    }
    ::close(fd);
    aBytes = data;
    return true;
}

static bool WriteTempAndRename(const QString& aTarget, const std::function<bool(int)>& aWriter,
                               const struct stat* aTimes, QString* aError)
{
    QString target = ResolvePath(aTarget);
    if (target.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    // A symbolic link keeps pointing at the file: the new content replaces its target.
    struct stat link;
    if (::lstat(Enc(target).constData(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = ::realpath(Enc(target).constData(), nullptr);
        if (real) {
            target = QFile::decodeName(real);
            ::free(real);
        }
    }
    const QString temp = TempNameFor(target);
    const QByteArray tempEnc = Enc(temp);
    const int fd = ::open(tempEnc.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetError(aError, errno);
        return false;
    }
    // A replaced file keeps its permissions.
    struct stat old;
    if (::stat(Enc(target).constData(), &old) == 0 && S_ISREG(old.st_mode))
        ::fchmod(fd, old.st_mode & 07777);
    if (!aWriter(fd)) {
        const int e = errno;
        ::close(fd);
        ::unlink(tempEnc.constData());
        SetError(aError, e);
        return false;
    }
    if (aTimes) {
        struct timespec times[2] = {aTimes->st_atim, aTimes->st_mtim};
        ::futimens(fd, times);
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tempEnc.constData());
        SetError(aError, e);
        return false;
    }
    if (::rename(tempEnc.constData(), Enc(target).constData()) != 0) {
        const int e = errno;
        ::unlink(tempEnc.constData());
        SetError(aError, e);
        return false;
    }
    return true;
}

bool WriteFileAtomic(const QString& aPath, const QByteArray& aBytes, QString* aError)
{
    return WriteTempAndRename(aPath, [&](int fd) { return WriteAll(fd, aBytes.constData(), aBytes.size()); },
                              nullptr, aError);
}

bool WriteFileAtomicWith(const QString& aPath, const std::function<bool(int aFd)>& aWriter, QString* aError)
{
    return WriteTempAndRename(aPath, aWriter, nullptr, aError);
}

bool CopyFileAtomic(const QString& aSource, const QString& aTarget, bool aKeepTime, QString* aError)
{
    const QString source = ResolvePath(aSource);
    if (source.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    const int in = ::open(Enc(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetError(aError, errno);
        return false;
    }
    struct stat st;
    const bool statFailed = ::fstat(in, &st) != 0;
    if (statFailed || S_ISDIR(st.st_mode)) {
        const int e = statFailed ? errno : EISDIR;
        ::close(in);
        SetError(aError, e);
        return false;
    }
    const bool ok = WriteTempAndRename(
        aTarget,
        [&](int out) {
            std::vector<char> buf(1 << 20);
            for (;;) {
                const ssize_t n = ::read(in, buf.data(), buf.size());
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return false;
                }
                if (n == 0)
                    return true;
                if (!WriteAll(out, buf.data(), n))
                    return false;
            }
        },
        aKeepTime ? &st : nullptr, aError);
    ::close(in);
    return ok;
}

bool RenameNoReplace(const QString& aOld, const QString& aNew, QString* aError)
{
    const QString from = ResolvePath(aOld);
    const QString to = ResolvePath(aNew);
    if (from.isEmpty() || to.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    const QByteArray f = Enc(from);
    const QByteArray t = Enc(to);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        SetError(aError, errno);
        return false;
    }
#endif
    // File systems without the flag: a hard link fails on an existing name.
    struct stat st;
    if (::lstat(t.constData(), &st) == 0) {
        SetError(aError, EEXIST);
        return false;
    }
    if (::rename(f.constData(), t.constData()) != 0) {
        SetError(aError, errno);
        return false;
    }
    return true;
}

bool DeleteOneFile(const QString& aPath, QString* aError)
{
    const QString p = ResolvePath(aPath);
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    if (::unlink(Enc(p).constData()) != 0) {
        SetError(aError, errno);
        return false;
    }
    return true;
}

static bool DeleteTreeAt(int parentFd, const char* name, int& aErrno)
{
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        aErrno = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd, name, 0) != 0) {
            aErrno = errno;
            return false;
        }
        return true;
    }
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        aErrno = errno;
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        aErrno = errno;
        ::close(fd);
        return false;
    }
    bool ok = true;
    std::vector<QByteArray> names;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name);
    }
    for (const QByteArray& n : names) {
        if (!DeleteTreeAt(fd, n.constData(), aErrno))
            ok = false;
    }
    ::closedir(dir);
    if (ok && ::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) {
        aErrno = errno;
        ok = false;
    }
    return ok;
}

bool DeleteTree(const QString& aPath, QString* aError)
{
    const QString p = ResolvePath(ExcludeTrailingPathDelimiter(aPath));
    if (p.isEmpty()) {
        SetError(aError, ENOENT);
        return false;
    }
    int e = 0;
    if (!DeleteTreeAt(AT_FDCWD, Enc(p).constData(), e)) {
        SetError(aError, e);
        return false;
    }
    return true;
}

QString ExpandEnvironmentStrings(const QString& aText)
{
    QString r;
    qsizetype i = 0;
    while (i < aText.size()) {
        const qsizetype start = aText.indexOf(u'%', i);
        if (start < 0) {
            r += aText.mid(i);
            break;
        }
        const qsizetype stop = aText.indexOf(u'%', start + 1);
        if (stop < 0) {
            r += aText.mid(i);
            break;
        }
        r += aText.mid(i, start - i);
        const QString name = aText.mid(start + 1, stop - start - 1);
        const QByteArray value = name.isEmpty() ? QByteArray() : qgetenv(name.toLocal8Bit().constData());
        if (!name.isEmpty() && qEnvironmentVariableIsSet(name.toLocal8Bit().constData())) {
            r += QString::fromLocal8Bit(value);
            i = stop + 1;
        } else {
            r += aText.mid(start, stop - start);
            i = stop;
        }
    }
    return r;
}

QString SysErrorMessage(int aErrno)
{
    switch (aErrno) {
    case 0:
        return QStringLiteral("Der Vorgang wurde erfolgreich beendet.");
    case ENOENT:
        return QStringLiteral("Das System kann die angegebene Datei nicht finden.");
    case ENOTDIR:
        return QStringLiteral("Das System kann den angegebenen Pfad nicht finden.");
    case EACCES:
    case EPERM:
    case EROFS:
        return QStringLiteral("Zugriff verweigert");
    case EEXIST:
        return QStringLiteral("Eine Datei kann nicht erstellt werden, wenn sie bereits vorhanden ist.");
    case ENOSPC:
        return QStringLiteral("Auf dem Datenträger ist nicht genügend Speicherplatz vorhanden.");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral("Der Prozess kann nicht auf die Datei zugreifen, da sie von einem anderen Prozess verwendet wird.");
    case ENOTEMPTY:
        return QStringLiteral("Das Verzeichnis ist nicht leer.");
    case EISDIR:
        return QStringLiteral("Zugriff verweigert");
    case ENOEXEC:
        return QStringLiteral("Die angegebene Datei ist keine zulässige Win32-Anwendung.");
    case ENOMEM:
        return QStringLiteral("Nicht genügend Speicher verfügbar, um diesen Befehl auszuführen.");
    case EINVAL:
        return QStringLiteral("Falscher Parameter.");
    case ENAMETOOLONG:
        return QStringLiteral("Der Dateiname oder die Erweiterung ist zu lang.");
    case ESRCH:
        return QStringLiteral("Falscher Parameter.");
    case EIO:
        return QStringLiteral("Die Anforderung konnte wegen eines E/A-Gerätefehlers nicht ausgeführt werden.");
    default:
        return QStringLiteral("Systemfehler (Code %1): %2").arg(aErrno).arg(QString::fromLocal8Bit(std::strerror(aErrno)));
    }
}

QString FileOpenErrorText(const QString& aFilename, const QString& aReason)
{
    return QStringLiteral("Datei \"%1\" kann nicht geöffnet werden. %2").arg(aFilename, aReason);
}

QString FileCreateErrorText(const QString& aFilename, const QString& aReason)
{
    return QStringLiteral("Datei \"%1\" kann nicht erstellt werden. %2").arg(aFilename, aReason);
}
