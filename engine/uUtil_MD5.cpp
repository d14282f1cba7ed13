/*
 * Computes MD5 digests of memory blocks, Qt streams and files, and turns a digest into hex text. A
 * context collects bytes through MD5ContextUpdate, which feeds whole 64-byte blocks to AddBlocks
 * and keeps the remainder in Pending. MD5ContextFinal pads the data, reads the digest out and
 * resets the context, so the order is Init, any number of Updates, then Final. MD5OfFile reads a
 * large file through TReadAhead, whose reader thread fills a ring of four blocks while the calling
 * thread hashes them. Failures surface as EVarnError carrying the file or stream name and the
 * system's reason.
 */
#include "engine/uUtil_MD5.h"

#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uSysErrors.h"
#include "platform/uSysUtils.h"

#include <QIODevice>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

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

// A file larger than a few MiB is read on a thread of its own, a few blocks ahead,
// while this thread computes the digest: the copying out of the page cache no longer
// adds to the digest's time. Blocks small enough to stay in the processor's cache.
constexpr std::size_t cAheadBlockSize = 256 * 1024;
// Four blocks of 256 KiB make a ring of 1 MiB that the reader thread can run ahead by.
constexpr std::size_t cAheadBlocks = 4;
// Up to this size the thread costs more than it saves: starting it and handing the
// blocks over take longer than the copying it takes off the digest's thread.
constexpr quint64 cOneThreadLimit = 8 << 20;

// A single-producer, single-consumer ring over one file descriptor: Read fills slots in order on
// its own thread, and Next hands them out in the same order; FFull counts filled slots, including
// the one the consumer is still hashing.
class TReadAhead {
public:
    // The thread is started in the body, so every member it touches is already constructed.
    explicit TReadAhead(int aFd) : FFd(aFd), FData(new char[cAheadBlockSize * cAheadBlocks])
    {
        FReader = std::thread([this] { Read(); });
    }

    // FStop is set under the mutex so the reader's wait predicate cannot miss it; the join must
    // finish before FData is freed, because the reader may still be writing into it.
    ~TReadAhead()
    {
        {
            const std::lock_guard lock(FMutex);
            FStop = true;
        }
        FChanged.notify_all();
        FReader.join();
    }

    TReadAhead(const TReadAhead&) = delete;
    TReadAhead& operator=(const TReadAhead&) = delete;

    // The next block: its bytes and their count; 0 at the end, -1 (with aErrno) when
    // reading failed. The block stays valid until the next call.
    qint64 Next(const char*& aData, int& aErrno)
    {
        std::unique_lock lock(FMutex);
        // The block returned by the previous call stays counted in FFull until now, which keeps
        // the reader from overwriting bytes the caller was still hashing.
        if (FHashing) {
            // The block handed out last is done with.
            FHashing = false;
            FTake = (FTake + 1) % cAheadBlocks;
            --FFull;
            FChanged.notify_all();
        }
        // Blocks until the reader has filled at least one slot; the reader always fills one more
        // slot (data, end or error) before it stops on its own, so this wait ends.
        FChanged.wait(lock, [this] { return FFull > 0; });
        const TBlock& block = FBlocks[FTake];
        aData = FData.get() + FTake * cAheadBlockSize;
        aErrno = block.Errno;
        // An end or error block is not marked as in use: the caller stops after it, and the reader
        // thread has already returned.
        if (block.Size > 0)
            FHashing = true;
        return block.Size;
    }

private:
    struct TBlock {
        qint64 Size = 0;
        int Errno = 0;
    };

    // Runs on FReader: it waits for a free slot, reads into it without the lock, then publishes
    // size and errno under the lock.
    void Read()
    {
        std::size_t put = 0;
        for (;;) {
            {
                std::unique_lock lock(FMutex);
                FChanged.wait(lock, [this] { return FStop || FFull < cAheadBlocks; });
                if (FStop)
                    return;
            }
            // The block at put is free: only this thread touches it until it is full.
            const qint64 n = ReadSome(FFd, FData.get() + put * cAheadBlockSize, cAheadBlockSize);
            // errno is captured straight after the read, before locking and notifying can
            // overwrite it.
            const int e = n < 0 ? errno : 0;
            {
                const std::lock_guard lock(FMutex);
                FBlocks[put] = TBlock{n, e};
                ++FFull;
            }
            FChanged.notify_all();
            // After an end marker (0) or an error (-1), the thread ends; Next reports that block
            // as the last one.
            if (n <= 0)
                return;
            put = (put + 1) % cAheadBlocks;
        }
    }

    const int FFd;
    std::unique_ptr<char[]> FData;
    // Per slot: the byte count of the read (0 at the end, -1 on error) and the errno of a failed
    // read.
    TBlock FBlocks[cAheadBlocks];
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::size_t FFull = 0;
    // Index of the oldest filled slot, which is the one Next hands out.
    std::size_t FTake = 0;
    // True while the caller holds the block at FTake.
    bool FHashing = false;
    bool FStop = false;
    std::thread FReader;
};

// aShift must lie between 1 and 31, because a shift by 32 is undefined; the rounds use only 4 to
// 23.
std::uint32_t Rotl(std::uint32_t aValue, int aShift)
{
    return (aValue << aShift) | (aValue >> (32 - aShift));
}

std::uint32_t LoadLittleEndian(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The four rounds of RFC 1321. G is written as a sum of two terms that share no
// bit, which lets the processor work on both at once.
#define VARN_MD5_F(a, b, c, d, x, k, s)                                                                                \
    a += (d ^ (b & (c ^ d))) + x + k;                                                                                  \
    a = b + Rotl(a, s);
#define VARN_MD5_G(a, b, c, d, x, k, s)                                                                                \
    a += (~d & c) + x + k;                                                                                             \
    a += d & b;                                                                                                        \
    a = b + Rotl(a, s);
#define VARN_MD5_H(a, b, c, d, x, k, s)                                                                                \
    a += (b ^ c ^ d) + x + k;                                                                                          \
    a = b + Rotl(a, s);
#define VARN_MD5_I(a, b, c, d, x, k, s)                                                                                \
    a += (c ^ (b | ~d)) + x + k;                                                                                       \
    a = b + Rotl(a, s);

// Adds aCount whole blocks of 64 bytes to the state.
void AddBlocks(std::uint32_t aState[4], const unsigned char* p, std::size_t aCount)
{
    // The state lives in locals across all blocks and is written back once at the end.
    std::uint32_t a = aState[0], b = aState[1], c = aState[2], d = aState[3];
    for (; aCount > 0; --aCount, p += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = LoadLittleEndian(p + 4 * i);
        // Each block's result is added to the state it started from.
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        VARN_MD5_F(a, b, c, d, x[0], 0xd76aa478, 7)
        VARN_MD5_F(d, a, b, c, x[1], 0xe8c7b756, 12)
        VARN_MD5_F(c, d, a, b, x[2], 0x242070db, 17)
        VARN_MD5_F(b, c, d, a, x[3], 0xc1bdceee, 22)
        VARN_MD5_F(a, b, c, d, x[4], 0xf57c0faf, 7)
        VARN_MD5_F(d, a, b, c, x[5], 0x4787c62a, 12)
        VARN_MD5_F(c, d, a, b, x[6], 0xa8304613, 17)
        VARN_MD5_F(b, c, d, a, x[7], 0xfd469501, 22)
        VARN_MD5_F(a, b, c, d, x[8], 0x698098d8, 7)
        VARN_MD5_F(d, a, b, c, x[9], 0x8b44f7af, 12)
        VARN_MD5_F(c, d, a, b, x[10], 0xffff5bb1, 17)
        VARN_MD5_F(b, c, d, a, x[11], 0x895cd7be, 22)
        VARN_MD5_F(a, b, c, d, x[12], 0x6b901122, 7)
        VARN_MD5_F(d, a, b, c, x[13], 0xfd987193, 12)
        VARN_MD5_F(c, d, a, b, x[14], 0xa679438e, 17)
        VARN_MD5_F(b, c, d, a, x[15], 0x49b40821, 22)
        VARN_MD5_G(a, b, c, d, x[1], 0xf61e2562, 5)
        VARN_MD5_G(d, a, b, c, x[6], 0xc040b340, 9)
        VARN_MD5_G(c, d, a, b, x[11], 0x265e5a51, 14)
        VARN_MD5_G(b, c, d, a, x[0], 0xe9b6c7aa, 20)
        VARN_MD5_G(a, b, c, d, x[5], 0xd62f105d, 5)
        VARN_MD5_G(d, a, b, c, x[10], 0x02441453, 9)
        VARN_MD5_G(c, d, a, b, x[15], 0xd8a1e681, 14)
        VARN_MD5_G(b, c, d, a, x[4], 0xe7d3fbc8, 20)
        VARN_MD5_G(a, b, c, d, x[9], 0x21e1cde6, 5)
        VARN_MD5_G(d, a, b, c, x[14], 0xc33707d6, 9)
        VARN_MD5_G(c, d, a, b, x[3], 0xf4d50d87, 14)
        VARN_MD5_G(b, c, d, a, x[8], 0x455a14ed, 20)
        VARN_MD5_G(a, b, c, d, x[13], 0xa9e3e905, 5)
        VARN_MD5_G(d, a, b, c, x[2], 0xfcefa3f8, 9)
        VARN_MD5_G(c, d, a, b, x[7], 0x676f02d9, 14)
        VARN_MD5_G(b, c, d, a, x[12], 0x8d2a4c8a, 20)
        VARN_MD5_H(a, b, c, d, x[5], 0xfffa3942, 4)
        VARN_MD5_H(d, a, b, c, x[8], 0x8771f681, 11)
        VARN_MD5_H(c, d, a, b, x[11], 0x6d9d6122, 16)
        VARN_MD5_H(b, c, d, a, x[14], 0xfde5380c, 23)
        VARN_MD5_H(a, b, c, d, x[1], 0xa4beea44, 4)
        VARN_MD5_H(d, a, b, c, x[4], 0x4bdecfa9, 11)
        VARN_MD5_H(c, d, a, b, x[7], 0xf6bb4b60, 16)
        VARN_MD5_H(b, c, d, a, x[10], 0xbebfbc70, 23)
        VARN_MD5_H(a, b, c, d, x[13], 0x289b7ec6, 4)
        VARN_MD5_H(d, a, b, c, x[0], 0xeaa127fa, 11)
        VARN_MD5_H(c, d, a, b, x[3], 0xd4ef3085, 16)
        VARN_MD5_H(b, c, d, a, x[6], 0x04881d05, 23)
        VARN_MD5_H(a, b, c, d, x[9], 0xd9d4d039, 4)
        VARN_MD5_H(d, a, b, c, x[12], 0xe6db99e5, 11)
        VARN_MD5_H(c, d, a, b, x[15], 0x1fa27cf8, 16)
        VARN_MD5_H(b, c, d, a, x[2], 0xc4ac5665, 23)
        VARN_MD5_I(a, b, c, d, x[0], 0xf4292244, 6)
        VARN_MD5_I(d, a, b, c, x[7], 0x432aff97, 10)
        VARN_MD5_I(c, d, a, b, x[14], 0xab9423a7, 15)
        VARN_MD5_I(b, c, d, a, x[5], 0xfc93a039, 21)
        VARN_MD5_I(a, b, c, d, x[12], 0x655b59c3, 6)
        VARN_MD5_I(d, a, b, c, x[3], 0x8f0ccc92, 10)
        VARN_MD5_I(c, d, a, b, x[10], 0xffeff47d, 15)
        VARN_MD5_I(b, c, d, a, x[1], 0x85845dd1, 21)
        VARN_MD5_I(a, b, c, d, x[8], 0x6fa87e4f, 6)
        VARN_MD5_I(d, a, b, c, x[15], 0xfe2ce6e0, 10)
        VARN_MD5_I(c, d, a, b, x[6], 0xa3014314, 15)
        VARN_MD5_I(b, c, d, a, x[13], 0x4e0811a1, 21)
        VARN_MD5_I(a, b, c, d, x[4], 0xf7537e82, 6)
        VARN_MD5_I(d, a, b, c, x[11], 0xbd3af235, 10)
        VARN_MD5_I(c, d, a, b, x[2], 0x2ad7d2bb, 15)
        VARN_MD5_I(b, c, d, a, x[9], 0xeb86d391, 21)
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    aState[0] = a;
    aState[1] = b;
    aState[2] = c;
    aState[3] = d;
}

#undef VARN_MD5_F
#undef VARN_MD5_G
#undef VARN_MD5_H
#undef VARN_MD5_I

} // namespace

// Resets the context to its default value; Final calls this too, so a finished context starts
// over.
void MD5ContextInit(TMD5Context& aContext)
{
    aContext = TMD5Context{};
}

// Length counts all bytes so far, and Length % 64 is the number of bytes waiting in Pending.
// Example: 10 pending and 100 new bytes: 54 fill Pending, which is hashed; the remaining 46 make
// no whole block and are stored, and Length becomes 110, where 110 % 64 = 46.
void MD5ContextUpdate(TMD5Context& aContext, const void* aData, std::uint32_t aLength)
{
    const auto* p = static_cast<const unsigned char*>(aData);
    std::size_t rest = aLength;
    std::size_t pending = static_cast<std::size_t>(aContext.Length % 64);
    aContext.Length += aLength;
    if (pending > 0) {
        const std::size_t take = std::min<std::size_t>(64 - pending, rest);
        std::memcpy(aContext.Pending + pending, p, take);
        p += take;
        rest -= take;
        pending += take;
        // The block is still incomplete; all the input now sits in Pending.
        if (pending < 64)
            return;
        AddBlocks(aContext.State, aContext.Pending, 1);
    }
    // Whole blocks are hashed straight from the caller's memory, without copying.
    AddBlocks(aContext.State, p, rest / 64);
    p += rest / 64 * 64;
    if (rest % 64 > 0)
        std::memcpy(aContext.Pending, p, rest % 64);
}

void MD5ContextFinal(TMD5Context& aContext, TMD5Digest& aDigest)
{
    // A one bit, zeros up to 56 bytes past a block's start, and the length in bits.
    const std::uint64_t bits = aContext.Length * 8;
    // The tail holds at most 64 bytes of padding plus 8 bytes of length.
    unsigned char tail[72] = {0x80};
    const std::size_t pending = static_cast<std::size_t>(aContext.Length % 64);
    // Length 100: pending 36, padding 20, so 28 bytes follow and 128 are hashed. Length 60:
    // pending 60, which leaves no room for the length, so padding is 60, 68 bytes follow, and the
    // total is again 128.
    const std::size_t padding = pending < 56 ? 56 - pending : 120 - pending;
    for (int i = 0; i < 8; ++i)
        tail[padding + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
    // The tail goes through Update so that it ends exactly on a block boundary and leaves nothing
    // pending.
    MD5ContextUpdate(aContext, tail, static_cast<std::uint32_t>(padding + 8));
    // Byte i is byte i % 4 of state word i / 4, low byte first.
    for (std::size_t i = 0; i < aDigest.size(); ++i)
        aDigest[i] = static_cast<std::uint8_t>(aContext.State[i / 4] >> (8 * (i % 4)));
    MD5ContextInit(aContext);
}

// Hashes the whole stream from its start, whatever the current position, and puts a seekable
// stream back at that position afterwards.
TMD5Digest MD5OfStream(QIODevice& aStream)
{
    TMD5Context context;
    MD5ContextInit(context);
    const bool sequential = aStream.isSequential();
    const qint64 position = sequential ? 0 : aStream.pos();
    // A sequential stream has no known size and is read until read returns 0.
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
    // The position is restored before any error is thrown, so a failure also leaves the stream
    // where it was.
    if (!sequential)
        aStream.seek(position);
    if (!error.isEmpty())
        throw EVarnError(error);
    TMD5Digest digest{};
    MD5ContextFinal(context, digest);
    return digest;
}

// Hashes a file by its resolved path; an empty resolution is reported as a missing file.
TMD5Digest MD5OfFile(const QString& aFilename)
{
    const QString path = ResolvePath(aFilename);
    if (path.isEmpty())
        throw EVarnError(OpenErrorText(aFilename, ENOENT));
    TFileHandle file = OpenForReading(path);
    if (!file)
        throw EVarnError(OpenErrorText(aFilename, errno));
    AdviseSequentialReading(file);
    // Reading a directory is reported as an access failure in the open message, not as a read
    // error.
    const auto fail = [&aFilename](int aErrno) {
        return EVarnError(aErrno == EISDIR ? OpenErrorText(aFilename, EACCES) : ReadErrorText(aFilename, aErrno));
    };
    TMD5Context context;
    MD5ContextInit(context);
    TFileInfo info;
    // If the file's size cannot be read, small is false, and a full first block leads to the
    // threaded path.
    const bool small = GetFileInfo(file.Fd(), info) && info.Size <= cOneThreadLimit;
    // The first block on this thread: a file that it holds completely needs no other.
    std::unique_ptr<char[]> buffer(new char[cAheadBlockSize]);
    // An empty file makes this 0, skips both branches and yields the digest of no bytes.
    const qint64 first = ReadSome(file.Fd(), buffer.get(), cAheadBlockSize);
    if (first < 0)
        throw fail(errno);
    MD5ContextUpdate(context, buffer.get(), static_cast<std::uint32_t>(first));
    // A first read shorter than a block is taken as the end, which is confirmed by one more read
    // here.
    if (first > 0 && (small || first < static_cast<qint64>(cAheadBlockSize))) {
        // A small file, or most likely the end already: whatever still comes is read
        // here too.
        for (;;) {
            const qint64 n = ReadSome(file.Fd(), buffer.get(), cAheadBlockSize);
            if (n < 0)
                throw fail(errno);
            if (n == 0)
                break;
            MD5ContextUpdate(context, buffer.get(), static_cast<std::uint32_t>(n));
        }
    } else if (first > 0) {
        // Freed before TReadAhead allocates its own 1 MiB ring; the reader continues from the file
        // offset the first read left.
        buffer.reset();
        TReadAhead ahead(file.Fd());
        for (;;) {
            const char* data = nullptr;
            int e = 0;
            const qint64 n = ahead.Next(data, e);
            if (n < 0)
                throw fail(e);
            if (n == 0)
                break;
            MD5ContextUpdate(context, data, static_cast<std::uint32_t>(n));
        }
    }
    TMD5Digest digest{};
    MD5ContextFinal(context, digest);
    return digest;
}

// Two upper-case hex digits per byte, high nibble first: the byte 0x3A gives "3A".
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
