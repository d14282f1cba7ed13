#include "engine/uExtractFunctions.h"

#include "engine/uZipLibrary.h"
#include "platform/uAtomicWrite.h"
#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "platform/uTextCodec.h"
#include "platform/uTreeCopy.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

// The archive is read straight from its central directory, one record after another,
// so that what is held at a time does not grow with the number of entries. The files of
// one folder are written by a few threads at once where their order does not matter.
// Entries stored or deflated (nearly all) are unpacked here; libzip unpacks the others.

namespace {

// What one read of packed data and one write of unpacked data take at most.
constexpr std::size_t cReadChunk = std::size_t(256) << 10;
constexpr std::size_t cWriteChunk = std::size_t(256) << 10;
// The part of the central directory held at a time: room for the largest record
// (46 bytes and three fields of up to 65,535 bytes each).
constexpr std::size_t cDirectoryWindow = std::size_t(256) << 10;
// The most files of one folder handed out together.
constexpr std::size_t cMaxBatch = 1024;
// Fewer files than this are written one after another.
constexpr std::size_t cMinSharedBatch = 8;

// The type field of a Unix file mode as archivers store it, and its value for a link.
constexpr std::uint32_t cUnixTypeMask = 0170000;
constexpr std::uint32_t cUnixSymbolicLink = 0120000;
constexpr unsigned cMadeOnUnix = 3;

constexpr std::uint32_t cCentralSignature = 0x02014b50;
constexpr std::uint32_t cLocalSignature = 0x04034b50;
constexpr std::uint16_t cFlagEncrypted = 0x0001;
constexpr std::uint16_t cFlagUtf8 = 0x0800;
constexpr std::uint16_t cMethodStored = 0;
constexpr std::uint16_t cMethodDeflated = 8;

std::uint16_t Le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
           | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t Le64(const unsigned char* p)
{
    return static_cast<std::uint64_t>(Le32(p)) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

// ---------------------------------------------------------------------------
// Entry names. Names flagged as UTF-8, or given in UTF-8 by an Info-ZIP Unicode path
// field that matches them, are UTF-8; other names are UTF-8 where they are valid UTF-8
// and code page 437 (the archivers' DOS default) where not.

const char16_t cCodePage437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Whether the bytes follow UTF-8's pattern of lead and continuation bytes.
bool LooksLikeUtf8(const unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t more = 0;
        if (c < 0x80)
            more = 0;
        else if ((c & 0xE0) == 0xC0)
            more = 1;
        else if ((c & 0xF0) == 0xE0)
            more = 2;
        else if ((c & 0xF8) == 0xF0)
            more = 3;
        else
            return false;
        if (i + more >= n && more > 0)
            return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += more + 1;
    }
    return true;
}

QString DecodeName(const unsigned char* p, std::size_t n, std::uint16_t aFlags, const QByteArray& aUnicodePath)
{
    const char* s = reinterpret_cast<const char*>(p);
    const auto size = static_cast<qsizetype>(n);
    if (aFlags & cFlagUtf8)
        return Utf8ToUnicode(QByteArrayView(s, size));
    if (!aUnicodePath.isNull())
        return Utf8ToUnicode(aUnicodePath);
    bool ascii = true;
    for (std::size_t i = 0; i < n && ascii; ++i)
        ascii = p[i] < 0x80;
    if (ascii)
        return QString::fromLatin1(s, size);
    if (LooksLikeUtf8(p, n))
        return Utf8ToUnicode(QByteArrayView(s, size));
    QString name(size, Qt::Uninitialized);
    for (std::size_t i = 0; i < n; ++i)
        name[static_cast<qsizetype>(i)] = p[i] < 0x80 ? QChar(p[i]) : QChar(cCodePage437[p[i] - 0x80]);
    return name;
}

// ---------------------------------------------------------------------------
// The central directory, read record by record.

struct TZipEntry {
    std::uint64_t Index = 0;
    QString Name;
    std::uint64_t LocalOffset = 0; // of the local header, from the start of the file
    std::uint64_t PackedSize = 0;
    std::uint64_t Size = 0;
    std::uint32_t Crc = 0;
    std::uint32_t DosDateTime = 0;
    std::uint16_t Method = 0;
    std::uint16_t Flags = 0;
    std::uint16_t NameLength = 0;
    bool SymbolicLink = false;
    // An archiver on Unix recorded the entry as executable: the new file then gets the
    // execute bits the umask allows.
    bool Executable = false;
};

class TCentralDirectory {
public:
    // Finds the directory through the end record. False when the file is no ZIP archive.
    bool Open(int aFd, std::uint64_t aFileSize);
    std::uint64_t Count() const { return FCount; }
    // The next record; False when the directory ends early or is damaged.
    bool Next(TZipEntry& aEntry);
    // Whether every byte of the directory has been read: a directory that goes on
    // past the number of entries its end record gives does not match the archive.
    bool AtEnd() const { return FBegin == FLimit && FNextRead == FEnd; }

private:
    // Makes aNeed bytes from FBegin available in the window.
    bool Have(std::size_t aNeed);

    int FFd = -1;
    std::uint64_t FCount = 0;
    std::uint64_t FIndex = 0;
    // Added to every offset that the archive records: archives with data in front of
    // them (self-extractors) keep offsets relative to their own start.
    std::uint64_t FShift = 0;
    std::uint64_t FNextRead = 0; // file offset of the window's end
    std::uint64_t FEnd = 0;      // file offset of the directory's end
    std::vector<unsigned char> FWindow;
    std::size_t FBegin = 0;
    std::size_t FLimit = 0;
};

bool TCentralDirectory::Open(int aFd, std::uint64_t aFileSize)
{
    FFd = aFd;
    if (aFileSize < 22)
        return false;
    const std::uint64_t tailSize = std::min<std::uint64_t>(aFileSize, 22 + 65535 + 20);
    std::vector<unsigned char> tail(tailSize);
    if (!ReadFullyAt(aFd, tail.data(), tailSize, aFileSize - tailSize))
        return false;

    // The end record: the last signature whose comment fits into the file.
    std::int64_t eocd = -1;
    for (std::int64_t i = static_cast<std::int64_t>(tailSize) - 22; i >= 0; --i) {
        const unsigned char* p = tail.data() + i;
        if (Le32(p) == 0x06054b50 && static_cast<std::uint64_t>(i) + 22 + Le16(p + 20) <= tailSize) {
            eocd = i;
            break;
        }
    }
    if (eocd < 0)
        return false;
    const unsigned char* e = tail.data() + eocd;
    std::uint64_t count = Le16(e + 10);
    std::uint64_t cdSize = Le32(e + 12);
    std::uint64_t cdOffset = Le32(e + 16);
    std::uint64_t cdEnd = aFileSize - tailSize + static_cast<std::uint64_t>(eocd);
    if ((count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) && eocd >= 20
        && Le32(e - 20) == 0x07064b50) {
        const std::uint64_t z64Pos = Le64(e - 20 + 8);
        unsigned char z64[56];
        if (z64Pos + 56 <= aFileSize && ReadFullyAt(aFd, z64, 56, z64Pos) && Le32(z64) == 0x06064b50) {
            count = Le64(z64 + 32);
            cdSize = Le64(z64 + 40);
            cdOffset = Le64(z64 + 48);
            cdEnd = z64Pos;
        }
    }
    FCount = count;
    if (count == 0)
        return true;
    if (cdSize > cdEnd || cdSize < 46)
        return false;
    auto startsDirectory = [&](std::uint64_t aAt) {
        unsigned char sig[4];
        return aAt + 4 <= aFileSize && ReadFullyAt(aFd, sig, 4, aAt) && Le32(sig) == cCentralSignature;
    };
    std::uint64_t start = cdOffset;
    if (cdOffset > cdEnd - cdSize || !startsDirectory(cdOffset)) {
        start = cdEnd - cdSize;
        if (start < cdOffset || !startsDirectory(start))
            return false;
    }
    FShift = start - cdOffset;
    FNextRead = start;
    FEnd = start + cdSize;
    FWindow.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cdSize, cDirectoryWindow)));
    return true;
}

bool TCentralDirectory::Have(std::size_t aNeed)
{
    if (FLimit - FBegin >= aNeed)
        return true;
    if (aNeed > FWindow.size())
        return false;
    std::memmove(FWindow.data(), FWindow.data() + FBegin, FLimit - FBegin);
    FLimit -= FBegin;
    FBegin = 0;
    const std::size_t room = FWindow.size() - FLimit;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, FEnd - FNextRead));
    if (n > 0) {
        if (!ReadFullyAt(FFd, FWindow.data() + FLimit, n, FNextRead))
            return false;
        FLimit += n;
        FNextRead += n;
    }
    return FLimit >= aNeed;
}

bool TCentralDirectory::Next(TZipEntry& aEntry)
{
    if (FIndex >= FCount || !Have(46))
        return false;
    const unsigned char* h = FWindow.data() + FBegin;
    if (Le32(h) != cCentralSignature)
        return false;
    const std::size_t nameLen = Le16(h + 28);
    const std::size_t extraLen = Le16(h + 30);
    const std::size_t commentLen = Le16(h + 32);
    const std::size_t recordLen = 46 + nameLen + extraLen + commentLen;
    if (!Have(recordLen))
        return false;
    h = FWindow.data() + FBegin;
    aEntry.Index = FIndex;
    aEntry.Flags = Le16(h + 8);
    aEntry.Method = Le16(h + 10);
    aEntry.DosDateTime = (static_cast<std::uint32_t>(Le16(h + 14)) << 16) | Le16(h + 12);
    aEntry.Crc = Le32(h + 16);
    aEntry.PackedSize = Le32(h + 20);
    aEntry.Size = Le32(h + 24);
    aEntry.NameLength = static_cast<std::uint16_t>(nameLen);
    std::uint64_t local = Le32(h + 42);
    // Unix archivers keep the file's mode in the upper half of the attributes; its
    // type field says link.
    aEntry.SymbolicLink = (Le16(h + 4) >> 8) == cMadeOnUnix
                          && ((Le32(h + 38) >> 16) & cUnixTypeMask) == cUnixSymbolicLink;
    aEntry.Executable = (Le16(h + 4) >> 8) == cMadeOnUnix && ((Le32(h + 38) >> 16) & 0111) != 0;

    // The extra fields: 64-bit sizes and offset, and a name in UTF-8.
    QByteArray unicodePath;
    const unsigned char* name = h + 46;
    for (std::size_t pos = 0; pos + 4 <= extraLen;) {
        const unsigned char* f = name + nameLen + pos;
        const std::uint16_t id = Le16(f);
        const std::size_t size = Le16(f + 2);
        if (pos + 4 + size > extraLen)
            break;
        const unsigned char* d = f + 4;
        if (id == 0x0001) {
            std::size_t at = 0;
            auto take = [&](std::uint64_t& aValue) {
                if (aValue == 0xFFFFFFFF && at + 8 <= size) {
                    aValue = Le64(d + at);
                    at += 8;
                }
            };
            take(aEntry.Size);
            take(aEntry.PackedSize);
            take(local);
        } else if (id == 0x7075 && size >= 5 && d[0] == 1
                   && Le32(d + 1) == ::crc32(0, name, static_cast<uInt>(nameLen))) {
            unicodePath = QByteArray(reinterpret_cast<const char*>(d + 5), static_cast<qsizetype>(size - 5));
        }
        pos += 4 + size;
    }
    aEntry.LocalOffset = local + FShift;
    aEntry.Name = DecodeName(name, nameLen, aEntry.Flags, unicodePath);
    FBegin += recordLen;
    ++FIndex;
    return true;
}

// ---------------------------------------------------------------------------
// Unpacking one entry. Each thread has its own buffers and decompressor; the archive's
// descriptor is read at explicit offsets, so every thread can use it at once.

class TEntryReader {
public:
    TEntryReader() : FIn(cReadChunk), FOut(cWriteChunk) {}
    ~TEntryReader()
    {
        if (FInflating)
            ::inflateEnd(&FStream);
    }
    TEntryReader(const TEntryReader&) = delete;
    TEntryReader& operator=(const TEntryReader&) = delete;

    // Writes the entry's content to aOut. False when it cannot be read, its data is
    // damaged (the checksum or size does not match) or a write fails.
    bool Copy(int aZipFd, std::uint64_t aFileSize, const TZipEntry& aEntry, int aOut);

private:
    bool Emit(int aOut, const unsigned char* aData, std::size_t aSize)
    {
        // The program is asked to end: the entry fails and its temporary goes.
        if (StopRequested())
            return false;
        FWritten += aSize;
        if (FWritten > FExpected)
            return false;
        FCrc = ::crc32(FCrc, aData, static_cast<uInt>(aSize));
        return WriteAll(aOut, aData, aSize);
    }

    std::vector<unsigned char> FIn;
    std::vector<unsigned char> FOut;
    z_stream FStream{};
    bool FInflating = false;
    std::uint64_t FWritten = 0;
    std::uint64_t FExpected = 0;
    uLong FCrc = 0;
};

bool TEntryReader::Copy(int aZipFd, std::uint64_t aFileSize, const TZipEntry& aEntry, int aOut)
{
    // The local header and, for a small entry, all its data in one read.
    const std::uint64_t at = aEntry.LocalOffset;
    if (at >= aFileSize || aFileSize - at < 30)
        return false;
    const std::uint64_t guess = 30 + std::uint64_t(aEntry.NameLength) + 64 + aEntry.PackedSize;
    std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>({guess, cReadChunk, aFileSize - at}));
    unsigned char* in = FIn.data();
    if (!ReadFullyAt(aZipFd, in, got, at) || Le32(in) != cLocalSignature)
        return false;
    const std::uint64_t dataStart = at + 30 + Le16(in + 26) + Le16(in + 28);
    if (dataStart > aFileSize || aFileSize - dataStart < aEntry.PackedSize)
        return false;
    const std::uint64_t headerLen = dataStart - at;
    std::size_t inBuffer = got > headerLen
                               ? static_cast<std::size_t>(std::min<std::uint64_t>(got - headerLen, aEntry.PackedSize))
                               : 0;
    const unsigned char* next = in + (got > headerLen ? headerLen : 0);
    std::uint64_t nextRead = dataStart + inBuffer;
    std::uint64_t unread = aEntry.PackedSize - inBuffer;
    auto refill = [&]() {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(unread, cReadChunk));
        if (!ReadFullyAt(aZipFd, in, n, nextRead))
            return false;
        next = in;
        inBuffer = n;
        nextRead += n;
        unread -= n;
        return true;
    };

    FWritten = 0;
    FExpected = aEntry.Size;
    FCrc = ::crc32(0, nullptr, 0);
    if (aEntry.Method == cMethodStored) {
        if (aEntry.PackedSize != aEntry.Size)
            return false;
        for (;;) {
            if (inBuffer > 0 && !Emit(aOut, next, inBuffer))
                return false;
            if (unread == 0)
                break;
            if (!refill())
                return false;
        }
    } else {
        if (!FInflating) {
            if (::inflateInit2(&FStream, -MAX_WBITS) != Z_OK)
                return false;
            FInflating = true;
        } else if (::inflateReset(&FStream) != Z_OK) {
            return false;
        }
        FStream.next_in = const_cast<unsigned char*>(next);
        FStream.avail_in = static_cast<uInt>(inBuffer);
        for (;;) {
            if (FStream.avail_in == 0 && unread > 0) {
                if (!refill())
                    return false;
                FStream.next_in = const_cast<unsigned char*>(next);
                FStream.avail_in = static_cast<uInt>(inBuffer);
            }
            FStream.next_out = FOut.data();
            FStream.avail_out = static_cast<uInt>(FOut.size());
            const int r = ::inflate(&FStream, Z_NO_FLUSH);
            const std::size_t produced = FOut.size() - FStream.avail_out;
            if (produced > 0 && !Emit(aOut, FOut.data(), produced))
                return false;
            if (r == Z_STREAM_END)
                break;
            if (r != Z_OK && r != Z_BUF_ERROR)
                return false;
            // The packed data ends before the stream does.
            if (produced == 0 && FStream.avail_in == 0 && unread == 0)
                return false;
        }
    }
    return FWritten == aEntry.Size && FCrc == aEntry.Crc;
}

// Entries of other methods (and encrypted ones, which then fail as without a
// password) go through libzip, loaded and reading the whole directory once, when the
// first such entry comes; one thread at a time.
class TOtherMethods {
public:
    explicit TOtherMethods(int aZipFd) : FZipFd(aZipFd) {}
    ~TOtherMethods()
    {
        if (FArchive)
            FZip->Discard(FArchive);
    }
    TOtherMethods(const TOtherMethods&) = delete;
    TOtherMethods& operator=(const TOtherMethods&) = delete;

    bool Copy(const TZipEntry& aEntry, int aOut)
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        if (!FArchive && !FFailed) {
            FZip = ZipLibrary(&FLibraryError);
            TFileHandle own = FZip ? DuplicateHandle(FZipFd) : TFileHandle();
            int error = 0;
            FArchive = own ? FZip->Fdopen(own.Fd(), ZIP_RDONLY, &error) : nullptr;
            if (FArchive)
                own.Release();
            FFailed = !FArchive;
        }
        if (!FArchive)
            return false;
        zip_file_t* zf = FZip->FopenIndex(FArchive, aEntry.Index, 0);
        if (!zf)
            return false;
        if (FBuffer.empty())
            FBuffer.resize(cWriteChunk);
        bool ok = true;
        for (;;) {
            const zip_int64_t n = FZip->Fread(zf, FBuffer.data(), FBuffer.size());
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            if (StopRequested() || !WriteAll(aOut, FBuffer.data(), static_cast<std::size_t>(n))) {
                ok = false;
                break;
            }
        }
        if (FZip->Fclose(zf) != 0)
            ok = false;
        return ok;
    }

    // Why libzip could not be loaded when an entry needed it; empty otherwise.
    QString LibraryError()
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        return FLibraryError;
    }

private:
    int FZipFd;
    std::mutex FMutex;
    const TZipLibrary* FZip = nullptr;
    QString FLibraryError;
    zip_t* FArchive = nullptr;
    bool FFailed = false;
    std::vector<char> FBuffer;
};

class TArchive {
public:
    TArchive(int aFd, std::uint64_t aSize) : FFd(aFd), FSize(aSize), FOther(aFd) {}

    bool Copy(const TZipEntry& aEntry, int aOut)
    {
        if ((aEntry.Flags & cFlagEncrypted) || (aEntry.Method != cMethodStored && aEntry.Method != cMethodDeflated))
            return FOther.Copy(aEntry, aOut);
        thread_local TEntryReader reader;
        return reader.Copy(FFd, FSize, aEntry, aOut);
    }

    QString LibraryError() { return FOther.LibraryError(); }

private:
    int FFd;
    std::uint64_t FSize;
    TOtherMethods FOther;
};

// ---------------------------------------------------------------------------
// Entry names.

enum class TNameCheck { File, Folder, Refused };

// Splits the stored name into its folder components. "/" and "\" both separate
// (archives made on Windows sometimes hold the latter); empty and "." components are
// dropped.
TNameCheck CheckEntryName(const QString& aName, QStringList& aParts)
{
    aParts.clear();
    if (aName.isEmpty())
        return TNameCheck::Refused;
    if (IsPathDelimiter(aName.at(0)))
        return TNameCheck::Refused;
    if (aName.size() >= 2 && aName.at(1) == u':' && aName.at(0).unicode() < 128 && aName.at(0).isLetter())
        return TNameCheck::Refused;
    QString part;
    auto flush = [&]() -> bool {
        if (part == QStringLiteral(".."))
            return false;
        if (!part.isEmpty() && part != QStringLiteral("."))
            aParts << part;
        part.clear();
        return true;
    };
    for (const QChar c : aName) {
        if (c.unicode() == 0)
            return TNameCheck::Refused;
        if (IsPathDelimiter(c)) {
            if (!flush())
                return TNameCheck::Refused;
        } else {
            part += c;
        }
    }
    if (!flush())
        return TNameCheck::Refused;
    if (IsPathDelimiter(aName.back()))
        return TNameCheck::Folder;
    return aParts.isEmpty() ? TNameCheck::Refused : TNameCheck::File;
}

// ---------------------------------------------------------------------------
// The destination tree. Folders are opened component by component from the
// destination without following symbolic links, so nothing can lead outside it.
// Names that do not exist as written are matched without regard to case against the
// folder's entries, as the program does for every local path.

// One folder on the path of the entries being extracted.
struct TFolderLevel {
    // The component as the entries name it.
    QString Asked;
    TFileHandle Folder;
    // Made by this extraction: everything in it comes from the extraction.
    bool MadeNow = false;
    // Names holds every entry of the folder: a name it lacks does not exist. True for
    // a folder made now, and once the folder has been listed.
    bool Complete = false;
    bool ListingFailed = false;
    // Whether the folder may hold symbolic links, whose writes might meet in one file,
    // and leftovers of interrupted writes. Known once it has been listed.
    bool MayHoldLinks = true;
    bool MayHoldLeftovers = true;
    // Guards Names while the files of a batch are written.
    std::mutex Mutex;
    TFoldedNames Names;
};

void ListLevel(TFolderLevel& aLevel)
{
    if (aLevel.Complete || aLevel.ListingFailed)
        return;
    bool links = false;
    bool leftovers = false;
    TFoldedNames names;
    const bool ok = ListFolderMarkingLinks(aLevel.Folder.Fd(), [&](std::string_view aName, bool aMayBeLink) {
        links = links || aMayBeLink;
        const QString name = DecodeFileName(QByteArray(aName.data(), static_cast<qsizetype>(aName.size())));
        if (!leftovers && aName.size() > 1 && aName.front() == '.' && IsTemporaryFileName(name))
            leftovers = true;
        names.Add(name);
    });
    if (!ok) {
        aLevel.ListingFailed = true;
        return;
    }
    const std::lock_guard<std::mutex> lock(aLevel.Mutex);
    aLevel.Names = std::move(names);
    aLevel.Complete = true;
    aLevel.MayHoldLinks = links;
    aLevel.MayHoldLeftovers = leftovers && !aLevel.MadeNow;
}

// The name under which aName exists in the folder (the name itself, else the first
// entry in sorted order that matches without regard to case), or aName when nothing
// matches. Safe on several threads at once for a complete level.
QString ActualName(TFolderLevel& aLevel, const QString& aName, bool& aExists, TFileInfo& aInfo)
{
    aExists = false;
    if (!aLevel.Complete) {
        if (GetEntryInfo(aLevel.Folder.Fd(), EncodeFileName(aName), aInfo)) {
            aExists = true;
            return aName;
        }
        ListLevel(aLevel);
        if (!aLevel.Complete)
            return aName;
    }
    QString found;
    {
        const std::lock_guard<std::mutex> lock(aLevel.Mutex);
        if (const QString* match = aLevel.Names.Resolve(aName))
            found = *match;
    }
    if (!found.isNull() && GetEntryInfo(aLevel.Folder.Fd(), EncodeFileName(found), aInfo)) {
        aExists = true;
        return found;
    }
    return aName;
}

// Records a new entry of the folder.
void Note(TFolderLevel& aLevel, const QString& aName)
{
    if (!aLevel.Complete)
        return;
    const std::lock_guard<std::mutex> lock(aLevel.Mutex);
    aLevel.Names.Add(aName);
}

// The folders from the destination down to the one of the current entries. Archives
// list a folder's entries together, so a change of folder keeps the levels in common.
class TTargetTree {
public:
    explicit TTargetTree(TFileHandle aRoot)
    {
        auto root = std::make_unique<TFolderLevel>();
        root->Folder = std::move(aRoot);
        FLevels.push_back(std::move(root));
    }

    // Opens (creating where needed) the folder of the first aCount parts; nullptr on
    // failure. The level belongs to the tree and stays valid until the next call.
    TFolderLevel* OpenFolder(const QStringList& aParts, qsizetype aCount)
    {
        std::size_t common = 0;
        while (common < static_cast<std::size_t>(aCount) && common + 1 < FLevels.size()
               && FLevels[common + 1]->Asked == aParts.at(static_cast<qsizetype>(common)))
            ++common;
        FLevels.resize(common + 1);
        for (qsizetype i = static_cast<qsizetype>(common); i < aCount; ++i) {
            TFolderLevel& parent = *FLevels.back();
            bool exists = false;
            TFileInfo info;
            const QString actual = ActualName(parent, aParts.at(i), exists, info);
            const QByteArray enc = EncodeFileName(actual);
            if (!exists) {
                if (!MakeFolderAt(parent.Folder.Fd(), enc))
                    return nullptr;
                Note(parent, actual);
            }
            // A link to a folder that the user put there counts as the folder (no
            // entry ever creates one).
            TFileHandle folder = exists && info.Kind == TFileInfo::TKind::SymbolicLink
                                     ? OpenLinkedFolder(parent.Folder.Fd(), enc)
                                     : OpenSubfolder(parent.Folder.Fd(), enc);
            if (!folder)
                return nullptr;
            auto level = std::make_unique<TFolderLevel>();
            level->Asked = aParts.at(i);
            level->Folder = std::move(folder);
            // Everything inside a folder made now was made now as well; a folder of
            // this extraction that is entered again is listed again when needed.
            level->MadeNow = !exists || parent.MadeNow;
            level->MayHoldLeftovers = !level->MadeNow;
            if (!exists) {
                level->Complete = true;
                level->MayHoldLinks = false;
            }
            FLevels.push_back(std::move(level));
        }
        return FLevels.back().get();
    }

private:
    std::vector<std::unique_ptr<TFolderLevel>> FLevels;
};

// Writes one file entry into the folder. The entry takes its final name only once
// complete, so an existing file is never lost and no name ever holds half an entry: a
// new file is written without a name (or under its temporary name where the file
// system has no unnamed files), an existing one under its temporary name renamed over it.
bool ExtractFileEntry(TArchive& aArchive, const TZipEntry& aEntry, TFolderLevel& aLevel, const QString& aName,
                      const std::optional<std::time_t>& aTime)
{
    bool exists = false;
    TFileInfo info;
    const QString actual = ActualName(aLevel, aName, exists, info);
    if (exists && info.IsFolder())
        return false;
    const int dirFd = aLevel.Folder.Fd();
    const QByteArray target = EncodeFileName(actual);
    if (!exists) {
        if (!WriteNewFileAt(
                dirFd, target, [&](int aFd) { return aArchive.Copy(aEntry, aFd); }, aTime, aEntry.Executable,
                aLevel.MayHoldLeftovers))
            return false;
        Note(aLevel, actual);
        return true;
    }
    // An existing file (or the file a link leads to) is replaced as every replacing
    // write replaces it: mode, owner and group stay.
    return ReplaceFileAt(
        dirFd, target, [&](int aFd) { return aArchive.Copy(aEntry, aFd); }, aTime);
}

// Threads that write files beside the one that reads the directory.
unsigned WriterThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min(3U, cores > 1 ? cores - 1 : 0U);
}

struct TExtractResult {
    int Extracted = 0;
    int Failed = 0;
};

// File entries of one folder, in archive order, with no two names equal without
// regard to case: written in any order, they leave what one after another would.
class TBatch {
public:
    struct TItem {
        TZipEntry Entry;
        QString Name;
        std::optional<std::time_t> Time;
    };

    TBatch(TArchive& aArchive, TTargetTree& aTree, TExtractResult& aResult)
        : FArchive(aArchive),
          FTree(aTree),
          FResult(aResult),
          FCrew(WriterThreads())
    {
    }

    // Whether the file aName of the folder aFolder can join the batch.
    bool Fits(const QStringList& aFolder, const QString& aName) const
    {
        return FItems.empty() || (FItems.size() < cMaxBatch && aFolder == FFolder && !FHashes.count(FoldedHash(aName)));
    }

    void Add(const QStringList& aFolder, TZipEntry&& aEntry, const QString& aName,
             const std::optional<std::time_t>& aTime)
    {
        if (FItems.empty())
            FFolder = aFolder;
        FHashes.insert(FoldedHash(aName));
        FItems.push_back({std::move(aEntry), aName, aTime});
    }

    // Writes the batch's files and empties it.
    void Flush()
    {
        if (FItems.empty())
            return;
        TFolderLevel* level = FTree.OpenFolder(FFolder, FFolder.size());
        if (!level) {
            FResult.Failed += static_cast<int>(FItems.size());
        } else {
            std::atomic<int> failed{0};
            const auto work = [&](std::size_t i) {
                const TItem& item = FItems[i];
                if (!ExtractFileEntry(FArchive, item.Entry, *level, item.Name, item.Time))
                    failed.fetch_add(1, std::memory_order_relaxed);
            };
            bool together = FItems.size() >= cMinSharedBatch;
            // One listing answers every lookup of the batch and tells whether the
            // folder holds links.
            if (together)
                ListLevel(*level);
            together = together && level->Complete && !level->MayHoldLinks;
            if (together) {
                FCrew.Run(FItems.size(), work);
            } else {
                for (std::size_t i = 0; i < FItems.size(); ++i)
                    work(i);
            }
            FResult.Failed += failed.load();
            FResult.Extracted += static_cast<int>(FItems.size()) - failed.load();
        }
        FItems.clear();
        FHashes.clear();
    }

private:
    TArchive& FArchive;
    TTargetTree& FTree;
    TExtractResult& FResult;
    TCopyCrew FCrew;
    QStringList FFolder;
    std::vector<TItem> FItems;
    std::unordered_set<std::size_t> FHashes;
};

// Unpacks every entry into aDestination. Missing, unreadable and non-ZIP files give
// nullopt.
std::optional<TExtractResult> ExtractArchive(const QString& aZipFilename, const QString& aDestination, bool aSetTimes)
{
    const QString zipPath = ResolvePath(aZipFilename);
    if (zipPath.isEmpty())
        return std::nullopt;
    TFileHandle zipFile = OpenForReading(zipPath);
    if (!zipFile)
        return std::nullopt;
    TFileInfo zipInfo;
    if (!GetFileInfo(zipFile.Fd(), zipInfo) || !zipInfo.IsFile() || zipInfo.Size == 0)
        return std::nullopt;
    TCentralDirectory directory;
    if (!directory.Open(zipFile.Fd(), zipInfo.Size))
        return std::nullopt;

    TExtractResult result;
    const std::uint64_t count = directory.Count();
    if (count == 0)
        return result;
    const int total = static_cast<int>(std::min<std::uint64_t>(count, INT_MAX));

    const QString destination = aDestination.isEmpty() ? QStringLiteral(".") : aDestination;
    const QString destPath = ResolvePath(destination);
    TFileHandle root;
    if (!destPath.isEmpty() && (DirectoryExists(destPath) || ForceDirectories(destPath)))
        root = OpenFolder(destPath);
    if (!root) {
        result.Failed = total;
        return result;
    }

    TArchive archive(zipFile.Fd(), zipInfo.Size);
    TTargetTree tree(std::move(root));
    TBatch batch(archive, tree, result);
    std::uint32_t lastStamp = 0;
    std::optional<std::time_t> lastTime;
    bool haveLast = false;
    QStringList parts;
    TZipEntry entry;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The program is asked to end: the entries not yet written fail.
        if (StopRequested()) {
            batch.Flush();
            result.Failed += static_cast<int>(std::min<std::uint64_t>(count - i, INT_MAX));
            break;
        }
        if (!directory.Next(entry)) {
            // A damaged directory: the entries it no longer names cannot be extracted.
            batch.Flush();
            result.Failed += static_cast<int>(std::min<std::uint64_t>(count - i, INT_MAX));
            break;
        }
        const TNameCheck kind = CheckEntryName(entry.Name, parts);
        if (kind == TNameCheck::Refused || entry.SymbolicLink) {
            ++result.Failed;
            continue;
        }
        if (kind == TNameCheck::Folder) {
            batch.Flush();
            if (tree.OpenFolder(parts, parts.size()))
                ++result.Extracted;
            else
                ++result.Failed;
            continue;
        }
        std::optional<std::time_t> time;
        if (aSetTimes) {
            if (!haveLast || entry.DosDateTime != lastStamp) {
                std::time_t t = 0;
                lastTime = DosDateTimeToUnixTime(entry.DosDateTime, t) ? std::optional<std::time_t>(t) : std::nullopt;
                lastStamp = entry.DosDateTime;
                haveLast = true;
            }
            time = lastTime;
        }
        const QString name = parts.takeLast();
        if (!batch.Fits(parts, name))
            batch.Flush();
        batch.Add(parts, std::move(entry), name, time);
    }
    batch.Flush();
    const QString libraryError = archive.LibraryError();
    if (!libraryError.isEmpty())
        throw EZipLibraryMissing(libraryError);
    if (result.Failed == 0 && !directory.AtEnd())
        ++result.Failed;
    return result;
}

} // namespace

bool DosDateTimeToUnixTime(std::uint32_t aDosDateTime, std::time_t& aTime)
{
    const int second = static_cast<int>(aDosDateTime & 31) * 2;
    const int minute = static_cast<int>((aDosDateTime >> 5) & 63);
    const int hour = static_cast<int>((aDosDateTime >> 11) & 31);
    const int day = static_cast<int>((aDosDateTime >> 16) & 31);
    const int month = static_cast<int>((aDosDateTime >> 21) & 15);
    const int year = static_cast<int>((aDosDateTime >> 25) & 127) + 1980;
    static const int cDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int lastDay = cDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day < 1 || day > lastDay)
        return false;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
        return false;
    aTime = t;
    return true;
}

bool TExtractFunctions::Extract(const QString& aZipFilename, const QString& aPath)
{
    const std::optional<TExtractResult> r = ExtractArchive(aZipFilename, ExtractFilePath(aPath), false);
    return r && r->Failed == 0;
}

bool TExtractFunctions::ExtractWithDateTime(const QString& aZipFilename, const QString& aPath)
{
    const std::optional<TExtractResult> r = ExtractArchive(aZipFilename, aPath, true);
    return r && r->Extracted > 0 && r->Failed == 0;
}

void Register_uExtractFunctions(TContainer& aContainer)
{
    aContainer.RegisterType<TExtractFunctions>().Implements<IExtractFunctions>();
}
