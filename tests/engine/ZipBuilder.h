#pragma once
// Builds ZIP archives for the tests with libzip, with the MS-DOS stamps, names and
// attributes each test needs.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

struct TZipItem {
    QByteArray Name;
    QByteArray Data;
    // Date in the high word, time in the low word.
    std::uint32_t DosDateTime = 0;
    bool Folder = false;
    bool SymbolicLink = false;
};

// An MS-DOS date and time word pair from its parts (no range check: tests build
// invalid ones on purpose).
constexpr std::uint32_t DosStamp(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecondField)
{
    return (static_cast<std::uint32_t>(aYear - 1980) << 25) | (static_cast<std::uint32_t>(aMonth) << 21)
           | (static_cast<std::uint32_t>(aDay) << 16) | (static_cast<std::uint32_t>(aHour) << 11)
           | (static_cast<std::uint32_t>(aMinute) << 5) | static_cast<std::uint32_t>(aSecondField);
}

inline void BuildZip(const QString& aPath, const std::vector<TZipItem>& aItems, bool aStore = false)
{
    int error = 0;
    zip_t* z = zip_open(QFile::encodeName(aPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z)
        throw std::runtime_error("cannot create archive");
    for (const TZipItem& item : aItems) {
        zip_int64_t index = -1;
        if (item.Folder) {
            index = zip_dir_add(z, item.Name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip keeps the buffer until the archive is written.
            void* copy = std::malloc(static_cast<size_t>(item.Data.size()) + 1);
            std::memcpy(copy, item.Data.constData(), static_cast<size_t>(item.Data.size()));
            zip_source_t* src = zip_source_buffer(z, copy, static_cast<zip_uint64_t>(item.Data.size()), 1);
            index = zip_file_add(z, item.Name.constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0)
                zip_source_free(src);
            else if (aStore)
                zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
        if (index < 0)
            throw std::runtime_error("cannot add entry");
        if (item.SymbolicLink)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    }
    if (zip_close(z) != 0)
        throw std::runtime_error("cannot write archive");

    // libzip repairs invalid stamps, so they are written into the headers directly:
    // the central directory and each entry's local header.
    QFile f(aPath);
    if (!f.open(QIODevice::ReadWrite))
        throw std::runtime_error("cannot patch archive");
    QByteArray bytes = f.readAll();
    auto le16 = [&](qsizetype p) { return quint16(quint8(bytes[p]) | (quint8(bytes[p + 1]) << 8)); };
    auto le32 = [&](qsizetype p) { return quint32(le16(p)) | (quint32(le16(p + 2)) << 16); };
    auto put16 = [&](qsizetype p, quint16 v) {
        bytes[p] = char(v & 0xFF);
        bytes[p + 1] = char(v >> 8);
    };
    const qsizetype eocd = bytes.size() - 22;
    qsizetype pos = le32(eocd + 16);
    for (const TZipItem& item : aItems) {
        const quint16 time = quint16(item.DosDateTime & 0xFFFF);
        const quint16 date = quint16(item.DosDateTime >> 16);
        put16(pos + 12, time);
        put16(pos + 14, date);
        const qsizetype local = le32(pos + 42);
        put16(local + 10, time);
        put16(local + 12, date);
        pos += 46 + le16(pos + 28) + le16(pos + 30) + le16(pos + 32);
    }
    f.seek(0);
    f.write(bytes);
}
