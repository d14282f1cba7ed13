#include "engine/uUtil_MD5.h"

#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uSysErrors.h"
#include "platform/uSysUtils.h"

#include <QIODevice>

#include <cerrno>
#include <memory>

namespace {

// Large reads keep the system calls few; the digest itself sets the pace.
constexpr qint64 cReadBufferSize = 1 << 20;

QString OpenErrorText(const QString& aFilename, int aErrno)
{
    return FileOpenErrorText(aFilename, SysErrorMessage(aErrno));
}

QString ReadErrorText(const QString& aFilename, int aErrno)
{
    return QStringLiteral("Fehler beim Lesen der Datei \"%1\". %2").arg(aFilename, SysErrorMessage(aErrno));
}

} // namespace

void MD5ContextInit(TMD5Context& aContext)
{
    aContext.Hash.reset();
}

void MD5ContextUpdate(TMD5Context& aContext, const void* aData, std::uint32_t aLength)
{
    if (aLength == 0)
        return;
    aContext.Hash.addData(QByteArrayView(static_cast<const char*>(aData), static_cast<qsizetype>(aLength)));
}

void MD5ContextFinal(TMD5Context& aContext, TMD5Digest& aDigest)
{
    const QByteArray r = aContext.Hash.result();
    for (std::size_t i = 0; i < aDigest.size(); ++i)
        aDigest[i] = static_cast<std::uint8_t>(r.at(static_cast<qsizetype>(i)));
    aContext.Hash.reset();
}

TMD5Digest MD5OfStream(QIODevice& aStream)
{
    TMD5Context context;
    MD5ContextInit(context);
    const bool sequential = aStream.isSequential();
    const qint64 position = sequential ? 0 : aStream.pos();
    const qint64 size = sequential ? -1 : aStream.size();
    std::unique_ptr<char[]> buffer(new char[cReadBufferSize]);
    QString error;
    if (!sequential && !aStream.seek(0)) {
        error = QStringLiteral("Positionierung im Datenstrom fehlgeschlagen. %1").arg(aStream.errorString());
    } else {
        qint64 done = 0;
        while (size < 0 || done < size) {
            const qint64 n = aStream.read(buffer.get(), cReadBufferSize);
            if (n < 0) {
                error = QStringLiteral("Fehler beim Lesen des Datenstroms. %1").arg(aStream.errorString());
                break;
            }
            if (n == 0)
                break;
            done += n;
            MD5ContextUpdate(context, buffer.get(), static_cast<std::uint32_t>(n));
        }
    }
    if (!sequential)
        aStream.seek(position);
    if (!error.isEmpty())
        throw EVarnError(error);
    TMD5Digest digest{};
    MD5ContextFinal(context, digest);
    return digest;
}

TMD5Digest MD5OfFile(const QString& aFilename)
{
    const QString path = ResolvePath(aFilename);
    if (path.isEmpty())
        throw EVarnError(OpenErrorText(aFilename, ENOENT));
    TFileHandle file = OpenForReading(path);
    if (!file)
        throw EVarnError(OpenErrorText(aFilename, errno));
    AdviseSequentialReading(file);
    TMD5Context context;
    MD5ContextInit(context);
    std::unique_ptr<char[]> buffer(new char[cReadBufferSize]);
    for (;;) {
        const qint64 n = ReadSome(file.Fd(), buffer.get(), cReadBufferSize);
        if (n < 0) {
            const int e = errno;
            throw EVarnError(e == EISDIR ? OpenErrorText(aFilename, EACCES) : ReadErrorText(aFilename, e));
        }
        if (n == 0)
            break;
        MD5ContextUpdate(context, buffer.get(), static_cast<std::uint32_t>(n));
    }
    TMD5Digest digest{};
    MD5ContextFinal(context, digest);
    return digest;
}

QString MD5DigestToHex(const TMD5Digest& aDigest)
{
    static const char cDigits[] = "0123456789ABCDEF";
    QString r;
    r.reserve(32);
    for (const std::uint8_t b : aDigest) {
        r += QLatin1Char(cDigits[b >> 4]);
        r += QLatin1Char(cDigits[b & 15]);
    }
    return r;
}
