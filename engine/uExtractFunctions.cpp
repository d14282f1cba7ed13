#include "engine/uExtractFunctions.h"

#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uPaths.h"
#include "platform/uTextCodec.h"

#include <QHash>

#include <zip.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Large enough that a big entry streams in few system calls; one buffer serves the
// whole archive.
constexpr zip_uint64_t cCopyBufferSize = 1 << 20;

// The type field of a Unix file mode as archivers store it, and its value for a link.
constexpr zip_uint32_t cUnixTypeMask = 0170000;
constexpr zip_uint32_t cUnixSymbolicLink = 0120000;

QByteArray Enc(const QString& s)
{
    return EncodeFileName(s);
}

// ---------------------------------------------------------------------------
// The MS-DOS date and time of every entry, read from the central directory.
// libzip's own stat converts the stamp and quietly repairs invalid ones, so the raw
// words are taken from the archive itself.

struct TRawEntry {
    QByteArray Name;
    std::uint32_t DosDateTime = 0;
};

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

bool ReadCentralDirectory(int fd, std::vector<TRawEntry>& aEntries)
{
    TFileInfo info;
    if (!GetFileInfo(fd, info) || info.Size < 22)
        return false;
    const std::uint64_t fileSize = info.Size;
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, 22 + 65535 + 20);
    std::vector<unsigned char> tail(tailSize);
    if (!ReadFullyAt(fd, tail.data(), tailSize, fileSize - tailSize))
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
    const std::uint64_t eocdPos = fileSize - tailSize + static_cast<std::uint64_t>(eocd);
    std::uint64_t count = Le16(e + 10);
    std::uint64_t cdSize = Le32(e + 12);
    std::uint64_t cdOffset = Le32(e + 16);
    std::uint64_t cdEnd = eocdPos;

    if ((count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) && eocd >= 20
        && Le32(e - 20) == 0x07064b50) {
        const std::uint64_t z64Pos = Le64(e - 20 + 8);
        unsigned char z64[56];
        if (z64Pos + 56 <= fileSize && ReadFullyAt(fd, z64, 56, z64Pos) && Le32(z64) == 0x06064b50) {
            count = Le64(z64 + 32);
            cdSize = Le64(z64 + 40);
            cdOffset = Le64(z64 + 48);
            cdEnd = z64Pos;
        }
    }
    if (cdSize > cdEnd || cdSize > (std::uint64_t(1) << 31))
        return false;

    std::vector<unsigned char> cd(cdSize);
    if (cdSize > 0 && !ReadFullyAt(fd, cd.data(), cdSize, cdOffset)) {
        cdOffset = ~std::uint64_t(0);
    }
    // Archives with data in front of them (self-extractors) keep offsets that are
    // relative to the archive's own start: the directory then ends at the end record.
    if (cdSize >= 4 && (cdOffset == ~std::uint64_t(0) || Le32(cd.data()) != 0x02014b50)) {
        if (!ReadFullyAt(fd, cd.data(), cdSize, cdEnd - cdSize) || Le32(cd.data()) != 0x02014b50)
            return false;
    }

    aEntries.clear();
    aEntries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1 << 20)));
    std::size_t pos = 0;
    while (pos + 46 <= cd.size() && Le32(cd.data() + pos) == 0x02014b50) {
        const unsigned char* h = cd.data() + pos;
        const std::size_t nameLen = Le16(h + 28);
        const std::size_t extraLen = Le16(h + 30);
        const std::size_t commentLen = Le16(h + 32);
        if (pos + 46 + nameLen > cd.size())
            return false;
        TRawEntry r;
        r.DosDateTime = (static_cast<std::uint32_t>(Le16(h + 14)) << 16) | Le16(h + 12);
        r.Name = QByteArray(reinterpret_cast<const char*>(h + 46), static_cast<qsizetype>(nameLen));
        aEntries.push_back(std::move(r));
        pos += 46 + nameLen + extraLen + commentLen;
    }
    return true;
}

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

class TTargetTree {
public:
    explicit TTargetTree(int aRootFd) : FRootFd(aRootFd) {}

    // Opens (creating where needed) the folder of the first aCount parts. The
    // descriptor belongs to the tree and stays valid until the next call. -1 on failure.
    int OpenFolder(const QStringList& aParts, qsizetype aCount, QString& aKey)
    {
        const QString wanted = QStringList(aParts.mid(0, aCount)).join(u'/');
        if (FCached && wanted == FCachedWanted) {
            aKey = FCachedKey;
            return FCached.Fd();
        }
        FCached.Close();
        TFileHandle folder = DuplicateHandle(FRootFd);
        if (!folder)
            return -1;
        QString key;
        for (qsizetype i = 0; i < aCount; ++i) {
            bool exists = false;
            TFileInfo info;
            const QString actual = ActualName(folder.Fd(), key, aParts.at(i), exists, info);
            const QByteArray enc = Enc(actual);
            if (!exists) {
                if (!MakeFolderAt(folder.Fd(), enc))
                    return -1;
                Note(key, actual);
                FListings.insert(Join(key, actual), QHash<QString, QString>());
            }
            // A link to a folder that the user put there counts as the folder (no
            // entry ever creates one).
            folder = exists && info.Kind == TFileInfo::TKind::SymbolicLink ? OpenLinkedFolder(folder.Fd(), enc)
                                                                           : OpenSubfolder(folder.Fd(), enc);
            if (!folder)
                return -1;
            key = Join(key, actual);
        }
        FCached = std::move(folder);
        FCachedWanted = wanted;
        FCachedKey = key;
        aKey = key;
        return FCached.Fd();
    }

    // The name under which aName exists in the folder (the name itself, else the
    // first entry in sorted order that matches without regard to case), or aName
    // when nothing matches.
    QString ActualName(int aDirFd, const QString& aKey, const QString& aName, bool& aExists, TFileInfo& aInfo)
    {
        if (GetEntryInfo(aDirFd, Enc(aName), aInfo)) {
            aExists = true;
            return aName;
        }
        aExists = false;
        const QHash<QString, QString>& listing = Listing(aDirFd, aKey);
        const auto it = listing.constFind(aName.toCaseFolded());
        if (it == listing.constEnd())
            return aName;
        if (GetEntryInfo(aDirFd, Enc(it.value()), aInfo)) {
            aExists = true;
            return it.value();
        }
        return aName;
    }

    // Records a new entry of the folder aKey.
    void Note(const QString& aKey, const QString& aName)
    {
        auto it = FListings.find(aKey);
        if (it == FListings.end())
            return;
        Add(it.value(), aName);
    }

private:
    static QString Join(const QString& aKey, const QString& aName)
    {
        return aKey.isEmpty() ? aName : aKey + u'/' + aName;
    }

    static void Add(QHash<QString, QString>& aListing, const QString& aName)
    {
        const QString folded = aName.toCaseFolded();
        auto it = aListing.find(folded);
        if (it == aListing.end())
            aListing.insert(folded, aName);
        else if (aName < it.value())
            it.value() = aName;
    }

    const QHash<QString, QString>& Listing(int aDirFd, const QString& aKey)
    {
        auto it = FListings.find(aKey);
        if (it != FListings.end())
            return it.value();
        QHash<QString, QString> listing;
        ListFolder(aDirFd, [&](std::string_view aName) {
            Add(listing, DecodeFileName(QByteArray(aName.data(), static_cast<qsizetype>(aName.size()))));
        });
        return FListings.insert(aKey, listing).value();
    }

    int FRootFd;
    QHash<QString, QHash<QString, QString>> FListings;
    TFileHandle FCached;
    QString FCachedWanted;
    QString FCachedKey;
};

bool CopyEntry(zip_t* aArchive, zip_uint64_t aIndex, int aOut, std::vector<char>& aBuffer)
{
    zip_file_t* zf = ::zip_fopen_index(aArchive, aIndex, 0);
    if (!zf)
        return false;
    bool ok = true;
    for (;;) {
        const zip_int64_t n = ::zip_fread(zf, aBuffer.data(), aBuffer.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(aOut, aBuffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (::zip_fclose(zf) != 0)
        ok = false;
    return ok;
}

// Whether an archiver on Unix recorded the entry as executable: the new file then
// gets the execute bits the umask allows.
bool IsExecutableEntry(zip_t* aArchive, zip_uint64_t aIndex)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    return ::zip_file_get_external_attributes(aArchive, aIndex, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX
           && ((attributes >> 16) & 0111) != 0;
}

// Writes one file entry into the folder. The entry takes its final name only once
// complete, so an existing file is never lost and no name ever holds half an entry: a
// new file is written without a name (or under its temporary name where the file
// system has no unnamed files), an existing one under its temporary name renamed over it.
bool ExtractFileEntry(zip_t* aArchive, zip_uint64_t aIndex, TTargetTree& aTree, int aDirFd, const QString& aKey,
                      const QString& aName, const std::optional<std::time_t>& aTime, std::vector<char>& aBuffer)
{
    bool exists = false;
    TFileInfo info;
    const QString actual = aTree.ActualName(aDirFd, aKey, aName, exists, info);
    if (exists && info.IsFolder())
        return false;
    const QByteArray target = Enc(actual);
    if (!exists) {
        if (!WriteNewFileAt(
                aDirFd, target, [&](int aFd) { return CopyEntry(aArchive, aIndex, aFd, aBuffer); }, aTime,
                IsExecutableEntry(aArchive, aIndex)))
            return false;
        aTree.Note(aKey, actual);
        return true;
    }
    // An existing file (or the file a link leads to) is replaced as every replacing
    // write replaces it: mode, owner and group stay.
    return ReplaceFileAt(
        aDirFd, target, [&](int aFd) { return CopyEntry(aArchive, aIndex, aFd, aBuffer); }, aTime);
}

bool IsSymbolicLinkEntry(zip_t* aArchive, zip_uint64_t aIndex)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (::zip_file_get_external_attributes(aArchive, aIndex, 0, &opsys, &attributes) != 0)
        return false;
    // Unix archivers keep the file's mode in the upper half; its type field says link.
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & cUnixTypeMask) == cUnixSymbolicLink;
}

struct TExtractResult {
    int Extracted = 0;
    int Failed = 0;
};

// Unpacks every entry into aDestination. Missing, unreadable and non-ZIP files give
// nullopt.
std::optional<TExtractResult> ExtractArchive(const QString& aZipFilename, const QString& aDestination, bool aSetTimes)
{
    const QString zipPath = ResolvePath(aZipFilename);
    if (zipPath.isEmpty())
        return std::nullopt;
    const QByteArray zipEnc = Enc(zipPath);
    TFileHandle zipFile = OpenForReading(zipPath);
    if (!zipFile)
        return std::nullopt;
    TFileInfo zipInfo;
    if (!GetFileInfo(zipFile.Fd(), zipInfo) || !zipInfo.IsFile() || zipInfo.Size == 0)
        return std::nullopt;
    int error = 0;
    zip_t* archive = ::zip_open(zipEnc.constData(), ZIP_RDONLY, &error);
    if (!archive)
        return std::nullopt;

    TExtractResult result;
    const zip_int64_t count = ::zip_get_num_entries(archive, 0);
    std::vector<TRawEntry> raw;
    const bool haveStamps = aSetTimes && count > 0 && ReadCentralDirectory(zipFile.Fd(), raw);
    zipFile.Close();
    if (count <= 0) {
        ::zip_discard(archive);
        return result;
    }

    const QString destination = aDestination.isEmpty() ? QStringLiteral(".") : aDestination;
    const QString destPath = ResolvePath(destination);
    TFileHandle root;
    if (!destPath.isEmpty() && (DirectoryExists(destPath) || ForceDirectories(destPath)))
        root = OpenFolder(destPath);
    if (!root) {
        ::zip_discard(archive);
        result.Failed = static_cast<int>(count);
        return result;
    }

    std::vector<char> buffer(cCopyBufferSize);
    {
        TTargetTree tree(root.Fd());
        std::uint32_t lastStamp = 0;
        std::optional<std::time_t> lastTime;
        bool haveLast = false;
        QStringList parts;
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            const char* name = ::zip_get_name(archive, i, ZIP_FL_ENC_GUESS);
            const TNameCheck kind = name ? CheckEntryName(QString::fromUtf8(name), parts) : TNameCheck::Refused;
            if (kind == TNameCheck::Refused || IsSymbolicLinkEntry(archive, i)) {
                ++result.Failed;
                continue;
            }
            QString key;
            if (kind == TNameCheck::Folder) {
                if (tree.OpenFolder(parts, parts.size(), key) < 0)
                    ++result.Failed;
                else
                    ++result.Extracted;
                continue;
            }
            std::optional<std::time_t> time;
            if (haveStamps && raw.size() == static_cast<std::size_t>(count)) {
                const char* rawName = ::zip_get_name(archive, i, ZIP_FL_ENC_RAW);
                if (rawName && raw[i].Name == QByteArrayView(rawName)) {
                    const std::uint32_t stamp = raw[i].DosDateTime;
                    if (!haveLast || stamp != lastStamp) {
                        std::time_t t = 0;
                        lastTime = DosDateTimeToUnixTime(stamp, t) ? std::optional<std::time_t>(t) : std::nullopt;
                        lastStamp = stamp;
                        haveLast = true;
                    }
                    time = lastTime;
                }
            }
            const int dirFd = tree.OpenFolder(parts, parts.size() - 1, key);
            if (dirFd < 0 || !ExtractFileEntry(archive, i, tree, dirFd, key, parts.back(), time, buffer))
                ++result.Failed;
            else
                ++result.Extracted;
        }
    }
    root.Close();
    ::zip_discard(archive);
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
