/*
 * Tests IExtractFunctions and DosDateTimeToUnixTime. Each case builds an archive in the temporary
 * folder, with BuildZip and DosStamp or with libzip directly, extracts it into FDest and then
 * checks contents, modification times, modes and folder listings. The cases cover entry times and
 * created folders, the umask, invalid stamps, paths that leave the destination, bad archives,
 * replacing files whose names differ only in case, damaged entries, a full disk and a killed
 * process, large folders, names from DOS archivers, other methods, a program in front of the
 * archive, and an end record that does not match the directory.
 */
#include "engine/uExtractFunctions.h"
#include "platform/uContainer.h"
#include "support/FileSizeLimit.h"
#include "support/TestSupport.h"
#include "tests/engine/ZipBuilder.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ExtractFunctionsTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        // Each test gets the service and an existing empty destination folder.
        FExtract = TServiceLocator::GetService<IExtractFunctions>();
        FDest = FTemp.File(QStringLiteral("dest"));
        QDir().mkpath(FDest);
    }

    QString Zip(const std::vector<TZipItem>& aItems, bool aStore = false)
    {
        // Every call writes to the same archive.zip, so a new archive replaces the previous one.
        const QString path = FTemp.File(QStringLiteral("archive.zip"));
        BuildZip(path, aItems, aStore);
        return path;
    }

    // The modification time in seconds since the epoch (tests run with TZ=UTC).
    static qint64 MTime(const QString& aPath)
    {
        struct stat st;
        // lstat reports a link's own time, not its target's; a missing path gives -1, which no
        // expected time matches.
        if (::lstat(QFile::encodeName(aPath).constData(), &st) != 0)
            return -1;
        return st.st_mtim.tv_sec;
    }

    static qint64 Utc(int y, int mo, int d, int h, int mi, int s)
    {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toSecsSinceEpoch();
    }

    // Extracts aZip in a child process that the system kills once it writes past
    // aBytes in one file, as a user or a power cut would end it in the middle.
    void ExtractKilledAfter(const QString& aZip, rlim_t aBytes)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A core limit of 0 keeps the kill from writing a core dump.
            struct rlimit none = {0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
            // With the default action, a write past the size limit kills the child with SIGXFSZ
            // instead of failing the write.
            std::signal(SIGXFSZ, SIG_DFL);
            struct rlimit limit;
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = aBytes;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // Only the child extracts; _exit ends it without running the test framework's exit
            // handlers.
            FExtract->ExtractWithDateTime(aZip, FDest);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must die from SIGXFSZ: a normal exit means the archive never reached the
        // limit.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the extraction was not killed";
    }

    std::shared_ptr<IExtractFunctions> FExtract;
    QString FDest;
};

} // namespace

TEST_F(ExtractFunctionsTest, FilesGetTheirEntryTimesAndFoldersAreCreated)
{
    const QString zip = Zip({
        {"a.txt", "alpha", DosStamp(2021, 3, 4, 5, 6, 4), false, false},
        {"sub/", "", DosStamp(2020, 1, 1, 0, 0, 0), true, false},
        {"sub/deeper/b.txt", "beta", DosStamp(2044, 12, 31, 23, 59, 29), false, false},
        {"Windows\\c.txt", "gamma", DosStamp(2107, 12, 31, 0, 0, 0), false, false},
        {"\xC3\x9C"
         "bung/Gr\xC3\xBC\xC3\x9F"
         "e.txt",
         "delta", DosStamp(2010, 6, 7, 8, 9, 10), false, false},
    });
    ASSERT_TRUE(FExtract->ExtractWithDateTime(zip, FDest));
    EXPECT_EQ(ReadAll(FDest + "/a.txt"), QByteArray("alpha"));
    EXPECT_EQ(ReadAll(FDest + "/sub/deeper/b.txt"), QByteArray("beta"));
    EXPECT_EQ(ReadAll(FDest + "/Windows/c.txt"), QByteArray("gamma"));
    EXPECT_EQ(ReadAll(FDest + QStringLiteral("/Übung/Grüße.txt")), QByteArray("delta"));
    // The seconds field of a stamp counts in steps of two: 4 gives 08 seconds and 29 gives 58.
    EXPECT_EQ(MTime(FDest + "/a.txt"), Utc(2021, 3, 4, 5, 6, 8));
    EXPECT_EQ(MTime(FDest + "/sub/deeper/b.txt"), Utc(2044, 12, 31, 23, 59, 58));
    EXPECT_EQ(MTime(FDest + "/Windows/c.txt"), Utc(2107, 12, 31, 0, 0, 0));
    // The folder entry creates the folder and sets no time of 2020 on it.
    EXPECT_TRUE(QFileInfo(FDest + "/sub").isDir());
    // The folder entry makes the folder, but its time is not applied to it.
    EXPECT_NE(MTime(FDest + "/sub"), Utc(2020, 1, 1, 0, 0, 0));
}

TEST_F(ExtractFunctionsTest, TheDestinationFolderIsCreatedWhenMissing)
{
    const QString zip = Zip({{"x.txt", "x", DosStamp(2000, 1, 1, 0, 0, 0), false, false}});
    ASSERT_TRUE(FExtract->ExtractWithDateTime(zip, FDest + "/new/deeper"));
    EXPECT_EQ(ReadAll(FDest + "/new/deeper/x.txt"), QByteArray("x"));
}

// Folders that the extraction makes (the destination, folder entries and the folders
// that file entries need) get 0777 less the umask, as every folder the program makes:
// in a group-shared installation the group may add files to them.
TEST_F(ExtractFunctionsTest, FoldersMadeByTheExtractionFollowTheUmask)
{
    const QString zip = Zip({
        {"leer/", "", DosStamp(2020, 1, 1, 0, 0, 0), true, false},
        {"sub/deeper/b.txt", "beta", DosStamp(2021, 1, 1, 0, 0, 0), false, false},
    });
    const mode_t saved = ::umask(002);
    // With umask 002, folders get 0777 & ~002 = 0775; the umask is set back before any assertion
    // can end the test.
    const bool ok = FExtract->ExtractWithDateTime(zip, FDest + "/neu");
    ::umask(saved);
    ASSERT_TRUE(ok);
    for (const char* folder : {"/neu", "/neu/leer", "/neu/sub", "/neu/sub/deeper"}) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(FDest + QString::fromLatin1(folder)).constData(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0775u) << folder;
    }
}

TEST_F(ExtractFunctionsTest, AnInvalidStampLeavesOnlyThatFileUndated)
{
    const std::uint32_t valid = DosStamp(2019, 7, 8, 9, 10, 11);
    // Stamp 0 has month 0 and day 0; seconds 30 gives 60.
    const QString zip = Zip({
        {"zero.txt", "0", 0, false, false},
        {"month13.txt", "1", DosStamp(2019, 13, 1, 0, 0, 0), false, false},
        {"feb30.txt", "2", DosStamp(2019, 2, 30, 0, 0, 0), false, false},
        {"sec60.txt", "3", DosStamp(2019, 1, 1, 0, 0, 30), false, false},
        {"hour24.txt", "4", DosStamp(2019, 1, 1, 24, 0, 0), false, false},
        {"valid.txt", "5", valid, false, false},
    });
    ASSERT_TRUE(FExtract->ExtractWithDateTime(zip, FDest));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const char* name : {"zero.txt", "month13.txt", "feb30.txt", "sec60.txt", "hour24.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(QFileInfo::exists(FDest + "/" + name));
        // Each file with an invalid stamp is still written and keeps the time of the extraction,
        // within a minute.
        EXPECT_LE(std::abs(MTime(FDest + "/" + name) - now), 60);
    }
    // 11 steps of two seconds give 22 seconds.
    EXPECT_EQ(MTime(FDest + "/valid.txt"), Utc(2019, 7, 8, 9, 10, 22));
}

TEST(DosDateTimeTest, RangeOfEachComponent)
{
    const struct {
        std::uint32_t Stamp;
        bool Valid;
    } cases[] = {
        {DosStamp(1980, 1, 1, 0, 0, 0), true},      {DosStamp(2024, 2, 29, 12, 0, 0), true},
        {DosStamp(2023, 2, 29, 12, 0, 0), false},   {DosStamp(2000, 2, 29, 0, 0, 0), true},
        {DosStamp(2100, 2, 29, 0, 0, 0), false},    {DosStamp(2021, 4, 31, 0, 0, 0), false},
        {DosStamp(2021, 12, 31, 23, 59, 29), true}, {DosStamp(2021, 12, 0, 0, 0, 0), false},
        {DosStamp(2021, 0, 1, 0, 0, 0), false},     {DosStamp(2021, 1, 1, 0, 60, 0), false},
        {DosStamp(2021, 1, 1, 0, 0, 31), false},
    };
    for (const auto& c : cases) {
        std::time_t t = 0;
        // On failure the stamp is printed in hexadecimal.
        EXPECT_EQ(DosDateTimeToUnixTime(c.Stamp, t), c.Valid) << std::hex << c.Stamp;
    }
}

TEST(DosDateTimeTest, StampsAreLocalTime)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/share/zoneinfo/Europe/Berlin")))
        GTEST_SKIP() << "no time-zone data";
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    std::time_t winter = 0;
    std::time_t summer = 0;
    const bool ok = DosDateTimeToUnixTime(DosStamp(2021, 1, 15, 12, 0, 0), winter)
                    && DosDateTimeToUnixTime(DosStamp(2021, 7, 15, 12, 0, 0), summer);
    // TZ is set back before the result is checked, so a failure does not leave the other tests in
    // Berlin time.
    qputenv("TZ", oldTz);
    ::tzset();
    ASSERT_TRUE(ok);
    EXPECT_EQ(winter, QDateTime(QDate(2021, 1, 15), QTime(11, 0), Qt::UTC).toSecsSinceEpoch());
    EXPECT_EQ(summer, QDateTime(QDate(2021, 7, 15), QTime(10, 0), Qt::UTC).toSecsSinceEpoch());
}

TEST_F(ExtractFunctionsTest, NothingIsWrittenOutsideTheDestination)
{
    // A symbolic link inside the destination that leads out of it: the user put it
    // there, so what goes into that folder goes where it leads.
    QDir().mkpath(FTemp.File(QStringLiteral("outside")));
    ASSERT_EQ(::symlink(QFile::encodeName(FTemp.File(QStringLiteral("outside"))).constData(),
                        QFile::encodeName(FDest + "/out").constData()),
              0);
    const QString zip = Zip({
        {"../evil.txt", "x", DosStamp(2020, 1, 1, 0, 0, 0), false, false},
        {"a/../../evil2.txt", "x", DosStamp(2020, 1, 1, 0, 0, 0), false, false},
        {"..\\evil3.txt", "x", DosStamp(2020, 1, 1, 0, 0, 0), false, false},
        {"/abs.txt", "x", DosStamp(2020, 1, 1, 0, 0, 0), false, false},
        {"C:/drive.txt", "x", DosStamp(2020, 1, 1, 0, 0, 0), false, false},
        {"out/through-link.txt", "x", DosStamp(2020, 1, 1, 0, 0, 0), false, false},
        {"link", "/etc/passwd", DosStamp(2020, 1, 1, 0, 0, 0), false, true},
        {"good.txt", "good", DosStamp(2020, 1, 1, 0, 0, 0), false, false},
    });
    // A refused entry makes the whole call false, but the other entries, such as good.txt, are
    // still extracted.
    EXPECT_FALSE(FExtract->ExtractWithDateTime(zip, FDest));
    EXPECT_EQ(ReadAll(FDest + "/good.txt"), QByteArray("good"));
    EXPECT_FALSE(QFileInfo::exists(FTemp.File(QStringLiteral("evil.txt"))));
    EXPECT_FALSE(QFileInfo::exists(FTemp.File(QStringLiteral("evil2.txt"))));
    EXPECT_FALSE(QFileInfo::exists(FTemp.File(QStringLiteral("evil3.txt"))));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/abs.txt")));
    EXPECT_EQ(
        QDir(FTemp.File(QStringLiteral("outside"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("through-link.txt")});
    EXPECT_FALSE(QFileInfo::exists(FDest + "/link"));
    EXPECT_FALSE(QFileInfo(FDest + "/link").isSymLink());
    // System is included so that a dangling link would also show up in the listing; only good.txt
    // and the user's link remain.
    const QStringList left = QDir(FDest).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    EXPECT_EQ(left, (QStringList{QStringLiteral("good.txt"), QStringLiteral("out")}));
}

TEST_F(ExtractFunctionsTest, BadArchivesGiveFalseAndCreateNothing)
{
    // The end record signature followed by 18 zero bytes is an end record for zero entries.
    QByteArray emptyArchive("PK\x05\x06", 4);
    emptyArchive.append(QByteArray(18, '\0'));
    const QString cases[] = {
        FTemp.Write(QStringLiteral("empty.zip"), emptyArchive),
        FTemp.Write(QStringLiteral("zero.zip"), QByteArray()),
        FTemp.Write(QStringLiteral("text.zip"), QByteArray("this is no archive\r\n")),
        FTemp.File(QStringLiteral("missing.zip")),
    };
    for (const QString& zip : cases) {
        SCOPED_TRACE(zip.toStdString());
        EXPECT_FALSE(FExtract->ExtractWithDateTime(zip, FDest + "/x"));
        // None of these inputs creates the destination folder, the empty but well-formed archive
        // included.
        EXPECT_FALSE(QFileInfo::exists(FDest + "/x"));
    }
    EXPECT_FALSE(FExtract->Extract(cases[2], FDest + "/x"));
}

TEST_F(ExtractFunctionsTest, ExistingFilesAreReplacedAndMatchedWithoutRegardToCase)
{
    WriteAll(FDest + "/Data/README.TXT", "old readme");
    WriteAll(FDest + "/keep.txt", "old");
    ::chmod(QFile::encodeName(FDest + "/keep.txt").constData(), 0600);
    const QString zip = Zip({
        {"data/readme.txt", "new readme", DosStamp(2022, 2, 2, 2, 2, 2), false, false},
        {"keep.txt", "new", DosStamp(2022, 2, 2, 2, 2, 2), false, false},
    });
    ASSERT_TRUE(FExtract->ExtractWithDateTime(zip, FDest));
    // data/readme.txt replaces Data/README.TXT under the name already on disk, and no second
    // folder is made.
    EXPECT_EQ(ReadAll(FDest + "/Data/README.TXT"), QByteArray("new readme"));
    EXPECT_EQ(ReadAll(FDest + "/keep.txt"), QByteArray("new"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(FDest + "/keep.txt").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Seconds field 2 gives 04 seconds.
    EXPECT_EQ(MTime(FDest + "/keep.txt"), Utc(2022, 2, 2, 2, 2, 4));
    EXPECT_EQ(QDir(FDest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Data"), QStringLiteral("keep.txt")}));
}

TEST_F(ExtractFunctionsTest, ABrokenEntryNeitherLeavesAPartialFileNorDestroysTheOldOne)
{
    WriteAll(FDest + "/old.txt", "precious");
    const QByteArray payload(4000, 'p');
    const QString zip = Zip(
        {
            {"old.txt", payload, DosStamp(2022, 1, 1, 0, 0, 0), false, false},
            {"new.txt", payload, DosStamp(2022, 1, 1, 0, 0, 0), false, false},
            {"fine.txt", "fine", DosStamp(2022, 1, 1, 0, 0, 0), false, false},
        },
        true);
    // Damage the stored data of both entries: their checksums no longer match.
    QByteArray bytes = ReadAll(zip);
    // The entries are stored uncompressed, so each payload appears as is; the search starts again
    // after each match so that each copy is damaged once.
    for (qsizetype at = bytes.indexOf(payload); at >= 0; at = bytes.indexOf(payload, at + payload.size()))
        bytes[at + 100] = 'X';
    WriteAll(zip, bytes);

    EXPECT_FALSE(FExtract->ExtractWithDateTime(zip, FDest));
    EXPECT_EQ(ReadAll(FDest + "/old.txt"), QByteArray("precious"));
    // The damaged entry for old.txt leaves the old file alone, the damaged new.txt is not created,
    // and fine.txt after them is still extracted.
    EXPECT_FALSE(QFileInfo::exists(FDest + "/new.txt"));
    EXPECT_EQ(ReadAll(FDest + "/fine.txt"), QByteArray("fine"));
    EXPECT_EQ(QDir(FDest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("fine.txt"), QStringLiteral("old.txt")}));
}

TEST_F(ExtractFunctionsTest, AFullDiskKeepsOldFilesAndNeverLeavesHalfAnEntry)
{
    WriteAll(FDest + "/old.bin", "alt");
    // What an interrupted earlier extraction left.
    WriteLeftover(FDest + "/.new.bin.part", "halb");
    QByteArray big(300000, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) % 251);
    const QString zip = Zip({
        {"small.txt", "klein", DosStamp(2022, 1, 1, 0, 0, 0), false, false},
        {"old.bin", big, DosStamp(2022, 1, 1, 0, 0, 0), false, false},
        {"new.bin", big, DosStamp(2022, 1, 1, 0, 0, 0), false, false},
    });
    {
        TFileSizeLimit full(64 * 1024);
        // Inside this block a write past 64 KiB into one file fails, as on a full disk; the limit
        // ends with the block.
        ASSERT_TRUE(full.Active());
        EXPECT_FALSE(FExtract->ExtractWithDateTime(zip, FDest));
    }
    EXPECT_EQ(ReadAll(FDest + "/old.bin"), QByteArray("alt"));
    EXPECT_EQ(ReadAll(FDest + "/small.txt"), QByteArray("klein"));
    // The leftover .new.bin.part from before is gone as well: only the old file and the small
    // entry remain.
    EXPECT_EQ(QDir(FDest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("old.bin"), QStringLiteral("small.txt")}));

    // With room again every entry arrives whole.
    EXPECT_TRUE(FExtract->ExtractWithDateTime(zip, FDest));
    EXPECT_EQ(ReadAll(FDest + "/old.bin"), big);
    EXPECT_EQ(ReadAll(FDest + "/new.bin"), big);
    EXPECT_EQ(QDir(FDest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 3);
}

TEST_F(ExtractFunctionsTest, AKilledExtractionNeverLeavesHalfAnEntryUnderItsName)
{
    WriteAll(FDest + "/old.bin", "alt");
    QByteArray big(300000, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) % 251);
    const std::vector<TZipItem> items = {
        {"small.txt", "klein", DosStamp(2022, 1, 1, 0, 0, 0), false, false},
        {"new.bin", big, DosStamp(2022, 1, 1, 0, 0, 0), false, false},
        {"old.bin", big, DosStamp(2022, 1, 1, 0, 0, 0), false, false},
    };
    const QStringList whole = {QStringLiteral("new.bin"), QStringLiteral("old.bin"), QStringLiteral("small.txt")};

    // Killed while a new file is written: nothing of it is left.
    ExtractKilledAfter(Zip(items), 64 * 1024);
    // The kill came while new.bin was written, before old.bin was reached.
    EXPECT_EQ(ReadAll(FDest + "/old.bin"), QByteArray("alt"));
    EXPECT_EQ(ReadAll(FDest + "/small.txt"), QByteArray("klein"));
    EXPECT_EQ(QDir(FDest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("old.bin"), QStringLiteral("small.txt")}));

    // Killed while an existing file is replaced: the old one stays, and what the
    // write left goes with the next extraction.
    ExtractKilledAfter(Zip({items[2]}), 64 * 1024);
    EXPECT_EQ(ReadAll(FDest + "/old.bin"), QByteArray("alt"));
    EXPECT_TRUE(FExtract->ExtractWithDateTime(Zip(items), FDest));
    EXPECT_EQ(ReadAll(FDest + "/new.bin"), big);
    EXPECT_EQ(ReadAll(FDest + "/old.bin"), big);
    EXPECT_EQ(MTime(FDest + "/new.bin"), Utc(2022, 1, 1, 0, 0, 0));
    // The full run leaves exactly the three entries, so whatever the killed write left has been
    // removed.
    EXPECT_EQ(QDir(FDest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), whole);
}

TEST_F(ExtractFunctionsTest, ExtractUnpacksBesideTheNamedItemWithoutTimes)
{
    const QString zip = Zip({{"pkg/x.txt", "x", DosStamp(2001, 1, 1, 0, 0, 0), false, false}});
    EXPECT_TRUE(FExtract->Extract(zip, FDest + "/item"));
    EXPECT_EQ(ReadAll(FDest + "/pkg/x.txt"), QByteArray("x"));
    EXPECT_NE(MTime(FDest + "/pkg/x.txt"), Utc(2001, 1, 1, 0, 0, 0));
    EXPECT_FALSE(QFileInfo::exists(FDest + "/item"));
}

namespace {

// An archive written by libzip as it comes: names stored as given (aNameFlags), the
// entries packed with aMethod.
void BuildPlainZip(const QString& aPath, const std::vector<std::pair<QByteArray, QByteArray>>& aItems,
                   zip_flags_t aNameFlags, zip_int32_t aMethod)
{
    int error = 0;
    zip_t* z = zip_open(QFile::encodeName(aPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : aItems) {
        // The last argument 0 tells libzip not to free the buffer, so each data array must live
        // until zip_close, which it does inside aItems.
        zip_source_t* src = zip_source_buffer(z, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
        const zip_int64_t index = zip_file_add(z, name.constData(), src, aNameFlags);
        ASSERT_GE(index, 0) << name.constData();
        ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(index), aMethod, 0), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

QByteArray Content(int i)
{
    // For example, i = 3 gives "Inhalt 3 " followed by 111 times 'd'.
    return "Inhalt " + QByteArray::number(i) + " " + QByteArray(i * 37 % 3000, char('a' + i % 26));
}

} // namespace

TEST_F(ExtractFunctionsTest, FoldersOfManyFilesKeepTheOrderOfTheArchive)
{
    // Enough files per folder that they are written together: into a folder made now
    // and into one that exists, each with a later entry whose name differs only in
    // case from an earlier one (the later wins, under the name the folder has), and a
    // damaged entry among them.
    WriteAll(FDest + "/Alt/datei03.txt", "alt");
    WriteAll(FDest + "/Alt/Fremd.txt", "bleibt");
    std::vector<TZipItem> items;
    // 40 files per folder; "Alt/" and "alt/" name one folder, so it gets each file twice.
    for (const QByteArray folder : {"Neu/", "Alt/", "alt/", "Neu/Tief/"}) {
        for (int i = 0; i < 40; ++i) {
            const QByteArray name = folder + "Datei" + QByteArray::number(i).rightJustified(2, '0') + ".txt";
            items.push_back({name, Content(i), DosStamp(2022, 3, 4, 5, 6, 0), false, false});
            // The entries that differ only in case come after Datei20, later than the files they
            // replace.
            if (i == 20 && folder == "Neu/")
                items.push_back({"Neu/DATEI07.TXT", "spaeter", DosStamp(2022, 3, 4, 5, 6, 0), false, false});
            if (i == 20 && folder == "alt/")
                items.push_back({"alt/DATEI08.txt", "spaeter auch", DosStamp(2022, 3, 4, 5, 6, 0), false, false});
        }
    }
    // Packed last and stored, so its bytes can be found and damaged.
    items.push_back({"Neu/Kaputt.bin", QByteArray(5000, 'k'), DosStamp(2022, 3, 4, 5, 6, 0), false, false});
    const QString zip = Zip(items, true);
    QByteArray bytes = ReadAll(zip);
    bytes[bytes.indexOf(QByteArray(5000, 'k')) + 10] = 'X';
    WriteAll(zip, bytes);

    // The damaged entry makes the call false, but every other entry is written.
    EXPECT_FALSE(FExtract->ExtractWithDateTime(zip, FDest));
    EXPECT_FALSE(QFileInfo::exists(FDest + "/Neu/Kaputt.bin"));
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const QString name = QStringLiteral("Datei%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        EXPECT_EQ(ReadAll(FDest + "/Neu/" + name), i == 7 ? QByteArray("spaeter") : Content(i));
        EXPECT_EQ(ReadAll(FDest + "/Neu/Tief/" + name), Content(i));
        // "Alt/" and "alt/" lead into the same folder; datei03.txt keeps its name.
        const QString alt = FDest + (i == 3 ? QStringLiteral("/Alt/datei03.txt") : "/Alt/" + name);
        EXPECT_EQ(ReadAll(alt), i == 8 ? QByteArray("spaeter auch") : Content(i));
        EXPECT_EQ(MTime(alt), Utc(2022, 3, 4, 5, 6, 0));
    }
    EXPECT_EQ(ReadAll(FDest + "/Alt/Fremd.txt"), QByteArray("bleibt"));
    // 40 files plus the Tief folder in Neu; 40 files plus Fremd.txt in Alt.
    EXPECT_EQ(QDir(FDest + "/Neu").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 41);
    EXPECT_EQ(QDir(FDest + "/Alt").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 41);
    EXPECT_EQ(QDir(FDest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Alt"), QStringLiteral("Neu")}));
}

TEST_F(ExtractFunctionsTest, NamesFromDosArchiversAndOtherMethods)
{
    // Names without the UTF-8 flag that are no UTF-8 are code page 437, as DOS and
    // Windows archivers wrote them; entries packed with other methods than deflate are
    // unpacked as well.
    struct Case {
        const char* Label;
        zip_flags_t NameFlags;
        zip_int32_t Method;
    };
    const Case cases[] = {
        {"code page 437, deflated", ZIP_FL_ENC_CP437, ZIP_CM_DEFLATE},
        {"code page 437, stored", ZIP_FL_ENC_CP437, ZIP_CM_STORE},
        {"bzip2", ZIP_FL_ENC_CP437, ZIP_CM_BZIP2},
        {"xz", ZIP_FL_ENC_CP437, ZIP_CM_XZ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        // A method this libzip cannot compress with is skipped, since no such archive can be
        // built.
        if (!zip_compression_method_supported(c.Method, 1))
            continue;
        // Each case unpacks into its own folder named by its label, while plain.zip is rewritten
        // each time.
        const QString dest = FDest + "/" + c.Label;
        const QString zip = FTemp.File(QStringLiteral("plain.zip"));
        std::vector<std::pair<QByteArray, QByteArray>> items = {
            {"\x9A"
             "bung/Gr\x81\xE1"
             "e.txt",
             "Umlaute"},
        };
        // Twelve files in one folder, packed with the same method as the name entry.
        for (int i = 0; i < 12; ++i)
            items.push_back({"Viele/D" + QByteArray::number(i) + ".txt", Content(i)});
        BuildPlainZip(zip, items, c.NameFlags, c.Method);
        EXPECT_TRUE(FExtract->ExtractWithDateTime(zip, dest));
        EXPECT_EQ(ReadAll(dest + QStringLiteral("/Übung/Grüße.txt")), QByteArray("Umlaute"));
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(ReadAll(dest + "/Viele/D" + QString::number(i) + ".txt"), Content(i));
    }
}

TEST_F(ExtractFunctionsTest, AnArchiveWithAProgramInFrontOfItIsExtracted)
{
    // Self-extracting archives keep the offsets of the archive alone.
    const QString zip = Zip({
        {"a.txt", "alpha", DosStamp(2021, 3, 4, 5, 6, 4), false, false},
        {"sub/b.txt", "beta", DosStamp(2021, 3, 4, 5, 6, 4), false, false},
    });
    // 3000 bytes in front of the archive, with its offsets left unchanged.
    const QString exe = FTemp.Write(QStringLiteral("setup.exe"), QByteArray(3000, 'M') + ReadAll(zip));
    ASSERT_TRUE(FExtract->ExtractWithDateTime(exe, FDest));
    EXPECT_EQ(ReadAll(FDest + "/a.txt"), QByteArray("alpha"));
    EXPECT_EQ(ReadAll(FDest + "/sub/b.txt"), QByteArray("beta"));
}

TEST_F(ExtractFunctionsTest, ADirectoryThatDoesNotMatchItsEndRecordIsNoSuccess)
{
    // The end record counts one entry fewer than the directory holds (a count cut to
    // 16 bits, say): what it names is extracted, but the result is no success.
    const QString zip = Zip({
        {"a.txt", "alpha", DosStamp(2021, 3, 4, 5, 6, 4), false, false},
        {"b.txt", "beta", DosStamp(2021, 3, 4, 5, 6, 4), false, false},
    });
    QByteArray bytes = ReadAll(zip);
    const qsizetype eocd = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
    ASSERT_GE(eocd, 0);
    // Bytes 8 and 10 of the end record hold the entry counts for this disk and in total; setting
    // their low byte turns 2 into 1.
    bytes[eocd + 8] = 1;
    bytes[eocd + 10] = 1;
    WriteAll(zip, bytes);
    EXPECT_FALSE(FExtract->ExtractWithDateTime(zip, FDest));
    // The entry that the shortened count still names is extracted.
    EXPECT_EQ(ReadAll(FDest + "/a.txt"), QByteArray("alpha"));
}
