/*
 * Checks the MD5 routines against known digests, which come back as upper-case hex text. Whole
 * inputs go through a read-only in-memory stream. Piecewise input goes through the init, update
 * and final context calls. Files go through the file routine, and each file's digest is compared
 * with the stream digest of the same bytes. The stream routine reads from the stream's start and
 * leaves the stream's position where it was.
 */
#include "engine/uUtil_MD5.h"
#include "platform/uSysUtils.h"
#include "support/TestSupport.h"

#include <QBuffer>

namespace {

// Wraps the bytes in a QBuffer so every case takes the same stream path a file would. The copy
// exists because QBuffer needs a non-const QByteArray pointer.
QString Md5(const QByteArray& aData)
{
    QByteArray copy = aData;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return MD5DigestToHex(MD5OfStream(buffer));
}

} // namespace

TEST(MD5Test, Rfc1321TestSuite)
{
    const struct {
        QByteArray Input;
        const char* Digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
        {QByteArray(1000000, 'a'), "7707D6AE4E027C70EEA2A935C2296F21"},
    };
    // The trace shows only the first 20 bytes, so the million-byte case prints a short prefix
    // instead of the whole input.
    for (const auto& c : cases)
        EXPECT_EQ(Md5(c.Input), QString::fromLatin1(c.Digest)) << c.Input.left(20).constData();
}

TEST(MD5Test, StreamIsDigestedFromItsStartAndKeepsItsPosition)
{
    QByteArray data("message digest");
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // Position 7 lies inside the text, yet the digest covers all 14 bytes and matches the
    // full-message digest, and afterwards the position is still 7.
    buffer.seek(7);
    EXPECT_EQ(MD5DigestToHex(MD5OfStream(buffer)), QStringLiteral("F96B697D7CB7938D525A2F31AAF161D0"));
    EXPECT_EQ(buffer.pos(), 7);
}

TEST(MD5Test, ContextRoutinesAddUpPiecewise)
{
    TMD5Context context;
    MD5ContextInit(context);
    MD5ContextUpdate(context, "message ", 8);
    // A zero-length update between the two pieces must leave the context unchanged.
    MD5ContextUpdate(context, "", 0);
    MD5ContextUpdate(context, "digest", 6);
    TMD5Digest digest{};
    MD5ContextFinal(context, digest);
    EXPECT_EQ(MD5DigestToHex(digest), QStringLiteral("F96B697D7CB7938D525A2F31AAF161D0"));
    // The first raw digest byte equals the first two hex characters, so the hex text keeps the
    // byte order.
    EXPECT_EQ(digest[0], 0xF9);
}

TEST(MD5Test, FilesAndTheirErrors)
{
    TTempDir temp;
    const QString empty = temp.Write(QStringLiteral("empty.bin"), QByteArray());
    EXPECT_EQ(MD5DigestToHex(MD5OfFile(empty)), QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"));
    // Longer than one read of the file: read on this thread, and (the larger one) on
    // a thread of its own ahead of the digest. Every block differs, so a block taken
    // twice or out of turn changes the digest.
    for (const int size : {3 * 1024 * 1024 + 17, 9 * 1024 * 1024 + 4099}) {
        SCOPED_TRACE(size);
        // Each 4096-byte block adds its own offset of block index times 31. For example, byte 0 is
        // 0 and byte 4096 is (31 + 4096) & 0xff = 31, so neighbouring blocks never repeat.
        QByteArray content(size, '\0');
        for (int i = 0; i < size; ++i)
            content[i] = static_cast<char>((i / 4096 * 31 + i) & 0xff);
        const QString big = temp.Write(QStringLiteral("big.bin"), content);
        EXPECT_EQ(MD5DigestToHex(MD5OfFile(big)), Md5(content));
    }
    // Names are looked up without regard to case, as every local path.
    EXPECT_EQ(MD5DigestToHex(MD5OfFile(temp.File(QStringLiteral("EMPTY.BIN")))),
              QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"));
    // Both a missing file and a folder path must raise EVarnError instead of returning a digest.
    EXPECT_THROW(MD5OfFile(temp.File(QStringLiteral("missing.bin"))), EVarnError);
    EXPECT_THROW(MD5OfFile(temp.Path()), EVarnError);
}
