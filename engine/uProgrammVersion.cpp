#include "engine/uProgrammVersion.h"

#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"

#include <QFile>

namespace {

// Bounds-checked little-endian reads from a file image.
class TImage {
public:
    TImage(const uchar* aData, qint64 aSize) : FData(aData), FSize(aSize) {}

    // Written as aCount <= FSize - aOffset so that a large offset plus count cannot overflow.
    // Example: FSize 100, aOffset 98, aCount 4 fails because 4 > 2.
    bool Has(qint64 aOffset, qint64 aCount) const
    {
        return aOffset >= 0 && aCount >= 0 && aOffset <= FSize && aCount <= FSize - aOffset;
    }
    // The 16-bit value is returned in a quint32 so that callers use one variable type for both U16
    // and U32.
    bool U16(qint64 aOffset, quint32& aValue) const
    {
        if (!Has(aOffset, 2))
            return false;
        aValue = FData[aOffset] | (FData[aOffset + 1] << 8);
        return true;
    }
    bool U32(qint64 aOffset, quint32& aValue) const
    {
        if (!Has(aOffset, 4))
            return false;
        aValue = quint32(FData[aOffset]) | (quint32(FData[aOffset + 1]) << 8) | (quint32(FData[aOffset + 2]) << 16)
                 | (quint32(FData[aOffset + 3]) << 24);
        return true;
    }

private:
    const uchar* FData;
    qint64 FSize;
};

// Numeric resource type of version resources, looked up at the first directory level.
constexpr quint32 cRtVersion = 16;
constexpr quint32 cFixedFileInfoSignature = 0xFEEF04BD;
// The high bit of a directory entry marks either a subdirectory offset or a named rather than
// numeric id.
constexpr quint32 cSubdirectoryFlag = 0x80000000u;

struct TSection {
    quint32 VirtualAddress;
    quint32 VirtualSize;
    quint32 RawSize;
    quint32 RawPointer;
};

// Maps a relative virtual address to a file offset through the section that covers it. The span
// counted is the larger of virtual and raw size, but an address past the raw bytes has no data in
// the file and fails. Example: VirtualAddress 0x1000, RawPointer 0x400, RVA 0x1234 gives offset
// 0x634.
bool RvaToOffset(const std::vector<TSection>& aSections, quint32 aRva, qint64& aOffset)
{
    for (const TSection& s : aSections) {
        const quint64 extent = std::max(s.VirtualSize, s.RawSize);
        if (aRva >= s.VirtualAddress && aRva - s.VirtualAddress < extent) {
            const quint32 delta = aRva - s.VirtualAddress;
            if (delta >= s.RawSize)
                return false;
            aOffset = qint64(s.RawPointer) + delta;
            return true;
        }
    }
    return false;
}

// The OffsetToData of an entry of the resource directory at aDirectory: the entry with
// the numeric id aId, or the first entry when aId is negative.
bool FindResourceEntry(const TImage& aImage, qint64 aDirectory, qint64 aId, quint32& aData)
{
    quint32 named = 0;
    quint32 ids = 0;
    if (!aImage.U16(aDirectory + 12, named) || !aImage.U16(aDirectory + 14, ids))
        return false;
    const quint32 count = named + ids;
    for (quint32 i = 0; i < count; ++i) {
        const qint64 entry = aDirectory + 16 + qint64(i) * 8;
        quint32 name = 0;
        if (!aImage.U32(entry, name) || !aImage.U32(entry + 4, aData))
            return false;
        if (aId < 0)
            return true;
        // Named entries come first, so only entries from index named on carry numeric ids, and a
        // set high bit would mark a name instead.
        if (i >= named && (name & cSubdirectoryFlag) == 0 && name == aId)
            return true;
    }
    return false;
}

bool ReadVersionFromImage(const TImage& img, quint32& aVersionMS, quint32& aVersionLS)
{
    quint32 mz = 0;
    quint32 peOffset = 0;
    // Checks the DOS header signature, then reads the PE header offset that the DOS header keeps
    // at 0x3C.
    if (!img.U16(0, mz) || mz != 0x5A4D || !img.U32(0x3C, peOffset))
        return false;
    quint32 signature = 0;
    if (!img.U32(peOffset, signature) || signature != 0x00004550)
        return false;

    const qint64 coff = qint64(peOffset) + 4;
    quint32 sectionCount = 0;
    quint32 optionalSize = 0;
    if (!img.U16(coff + 2, sectionCount) || !img.U16(coff + 16, optionalSize))
        return false;
    const qint64 optional = coff + 20;
    quint32 magic = 0;
    if (!img.U16(optional, magic))
        return false;
    qint64 directories = 0;
    qint64 directoryCountAt = 0;
    // PE32 and PE32+ optional headers keep the directory count and the data directories at
    // different offsets.
    if (magic == 0x10B) {
        directoryCountAt = optional + 92;
        directories = optional + 96;
    } else if (magic == 0x20B) {
        directoryCountAt = optional + 108;
        directories = optional + 112;
    } else {
        return false;
    }
    quint32 directoryCount = 0;
    quint32 resourceRva = 0;
    // The resource table is data directory index 2 (8 bytes each, so offset 16), and its entry
    // must lie within the declared optional header size.
    if (!img.U32(directoryCountAt, directoryCount) || directoryCount < 3 || directories + 24 > optional + optionalSize
        || !img.U32(directories + 16, resourceRva) || resourceRva == 0)
        return false;

    std::vector<TSection> sections;
    const qint64 sectionTable = optional + optionalSize;
    for (quint32 i = 0; i < sectionCount; ++i) {
        // Section headers are 40 bytes each and follow the optional header; only the size, address
        // and raw-data fields are read.
        const qint64 s = sectionTable + qint64(i) * 40;
        TSection sec{};
        if (!img.U32(s + 8, sec.VirtualSize) || !img.U32(s + 12, sec.VirtualAddress) || !img.U32(s + 16, sec.RawSize)
            || !img.U32(s + 20, sec.RawPointer))
            return false;
        sections.push_back(sec);
    }
    qint64 base = 0;
    if (!RvaToOffset(sections, resourceRva, base))
        return false;

    // Type RT_VERSION, then its first name and its first language.
    qint64 directory = base;
    quint32 data = 0;
    const qint64 levels[] = {cRtVersion, -1, -1};
    // Levels 0 and 1 must lead to subdirectories and level 2 to a data entry; subdirectory offsets
    // count from the start of the resource table.
    for (int level = 0; level < 3; ++level) {
        if (!FindResourceEntry(img, directory, levels[level], data))
            return false;
        const bool isDirectory = (data & cSubdirectoryFlag) != 0;
        if (isDirectory != (level < 2))
            return false;
        if (isDirectory)
            directory = base + (data & ~cSubdirectoryFlag);
    }

    quint32 dataRva = 0;
    quint32 dataSize = 0;
    qint64 block = 0;
    // The data entry gives the block's RVA and size, and the whole block must lie inside the file.
    if (!img.U32(base + data, dataRva) || !img.U32(base + data + 4, dataSize) || !RvaToOffset(sections, dataRva, block)
        || !img.Has(block, dataSize))
        return false;

    // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO", padding to
    // 32 bits, then VS_FIXEDFILEINFO.
    quint32 valueLength = 0;
    if (!img.U16(block + 2, valueLength))
        return false;
    const QString key = QStringLiteral("VS_VERSION_INFO");
    for (int i = 0; i <= key.size(); ++i) {
        quint32 ch = 0;
        if (!img.U16(block + 6 + 2 * i, ch) || ch != (i < key.size() ? key.at(i).unicode() : 0u))
            return false;
    }
    // The header is 6 bytes plus 16 UTF-16 units of key with its NUL, 38 bytes, rounded up to 40.
    const qint64 fixed = block + ((6 + 2 * (key.size() + 1) + 3) & ~3);
    quint32 fixedSignature = 0;
    // 52 bytes is the size of the fixed file information; it must fit both the declared value
    // length and the block.
    if (valueLength < 52 || fixed + 52 > block + dataSize || !img.U32(fixed, fixedSignature)
        || fixedSignature != cFixedFileInfoSignature)
        return false;
    return img.U32(fixed + 8, aVersionMS) && img.U32(fixed + 12, aVersionLS);
}

} // namespace

bool ReadPEFileVersion(const QString& aFilename, quint32& aVersionMS, quint32& aVersionLS)
{
    QFile f;
    if (!OpenQFileForReading(aFilename, f) || f.size() <= 0)
        return false;
    // Mapping avoids copying the file; when it fails, the whole file is read instead. The mapped
    // memory stays valid while f is open, which covers the call.
    if (const uchar* mapped = f.map(0, f.size()))
        return ReadVersionFromImage(TImage(mapped, f.size()), aVersionMS, aVersionLS);
    const QByteArray bytes = f.readAll();
    return ReadVersionFromImage(TImage(reinterpret_cast<const uchar*>(bytes.constData()), bytes.size()), aVersionMS,
                                aVersionLS);
}

QString ApplicationExeName()
{
    return ProgramFilePath();
}

QString BuildVersion()
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(VARN_VERSION_MAJOR)
        .arg(VARN_VERSION_MINOR)
        .arg(VARN_VERSION_PATCH)
        .arg(VARN_VERSION_TWEAK);
}

QString TProgrammVersion::GetCurrentVersion(const QString& aProgram)
{
    const QString path = ResolvePath(aProgram);
    if (path.isEmpty())
        return QStringLiteral("0.0.0.0");
    // For the running program's own file, the compile-time build version is returned and the file
    // is not parsed.
    if (IsSameFile(path, QStringLiteral("/proc/self/exe")))
        return BuildVersion();
    quint32 ms = 0;
    quint32 ls = 0;
    if (!ReadPEFileVersion(path, ms, ls))
        return QStringLiteral("0.0.0.0");
    return QStringLiteral("%1.%2.%3.%4").arg(ms >> 16).arg(ms & 0xFFFF).arg(ls >> 16).arg(ls & 0xFFFF);
}

QString TProgrammVersion::SetProgramVersion(QString aVersion)
{
    const QStringList parts = aVersion.split(u'.');
    return parts.mid(0, 2).join(u'.');
}

void Register_uProgrammVersion(TContainer& aContainer)
{
    aContainer.RegisterType<TProgrammVersion>().Implements<IProgrammVersion>();
}
