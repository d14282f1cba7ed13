#include "engine/uHistory.h"

#include "engine/uInterfaces.h"
#include "platform/uContainer.h"
#include "support/FileSizeLimit.h"
#include "support/TestSupport.h"

#include <QDir>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

class HistoryTest : public TServiceTest {
protected:
    std::shared_ptr<IHistory> History() { return TServiceLocator::GetService<IHistory>(); }
    QString LogFile() const { return FTemp.File(QStringLiteral("VarnUpdateAll.log")); }
};

TEST_F(HistoryTest, IsOneSharedInstance)
{
    EXPECT_EQ(History(), History());
}

TEST_F(HistoryTest, MissingFileStartsEmptyAndIsWrittenOnlyAfterWrite)
{
    auto h = History();
    h->Init(LogFile());
    EXPECT_FALSE(h->Exists());
    h->Save();
    EXPECT_FALSE(QFileInfo::exists(LogFile()));

    h->Write(QStringLiteral("14.12.2026 09:00:00"));
    EXPECT_FALSE(h->Exists()) << "Write alone does not make the history exist";
    h->Save();
    EXPECT_EQ(ReadAll(LogFile()), QByteArray("14.12.2026 09:00:00\r\n"));
    EXPECT_TRUE(h->Exists());
}

TEST_F(HistoryTest, EmptyNameBindsNothing)
{
    auto h = History();
    h->Init(QString());
    h->Write(QStringLiteral("Zeile"));
    h->Save();
    EXPECT_FALSE(h->Exists());

    // A later empty name keeps the bound file.
    h->Init(LogFile());
    h->Init(QString());
    h->Write(QStringLiteral("Zeile"));
    h->Save();
    EXPECT_EQ(ReadAll(LogFile()), QByteArray("Zeile\r\n"));
    const QStringList entries = QDir(FTemp.Path()).entryList(QDir::Files);
    EXPECT_EQ(entries, QStringList{QStringLiteral("VarnUpdateAll.log")});
}

TEST_F(HistoryTest, AppendsToLoadedLinesAndSavesOnlyWhenLinesWereAdded)
{
    FTemp.Write(QStringLiteral("VarnUpdateAll.log"), QByteArray("eins\ntwo\r\ndrei\r\n"));
    auto h = History();
    h->Write(QStringLiteral("vor Init"));
    h->Init(LogFile());
    EXPECT_TRUE(h->Exists());
    h->Write(QStringLiteral("vier"));
    h->Write(QString());
    // The new lines are added to the bytes the file holds, as they are.
    h->Save();
    EXPECT_EQ(ReadAll(LogFile()), QByteArray("eins\ntwo\r\ndrei\r\nvier\r\n\r\n"));

    // Nothing new: the file is left alone, even when it was removed meanwhile.
    QFile::remove(LogFile());
    h->Save();
    EXPECT_FALSE(QFileInfo::exists(LogFile()));

    // Another program's change before a Save stays; the new line follows it.
    FTemp.Write(QStringLiteral("VarnUpdateAll.log"), QByteArray("fremd"));
    h->Write(QStringLiteral("fünf"));
    h->Save();
    EXPECT_EQ(ReadAll(LogFile()), QByteArray("fremd\r\nf\xFCnf\r\n"));
}

TEST_F(HistoryTest, KeepsTheEncodingOfTheLoadedFile)
{
    struct TCase {
        QByteArray Original;
        QByteArray Expected;
    };
    const TCase cases[] = {
        {QByteArray("\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F"
                    "e\r\n"),
         QByteArray("\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F"
                    "e\r\n\xC3\xA4\r\n")},
        {Bytes("\xFF\xFEO\0k\0\r\0\n\0"), Bytes("\xFF\xFEO\0k\0\r\0\n\0\xE4\0\r\0\n\0")},
        {QByteArray("Gr\xFC\xDF"
                    "e\r\n"),
         QByteArray("Gr\xFC\xDF"
                    "e\r\n\xE4\r\n")},
    };
    for (const TCase& c : cases) {
        FTemp.Write(QStringLiteral("VarnUpdateAll.log"), c.Original);
        THistory h;
        h.Init(LogFile());
        h.Write(QStringLiteral("ä"));
        h.Save();
        EXPECT_EQ(ReadAll(LogFile()), c.Expected);
    }
}

TEST_F(HistoryTest, SaveKeepsEveryByteTheFileHolds)
{
    // A NUL ends the text the history reads, bytes that are no UTF-8 after a UTF-8
    // signature cannot be read back: neither may cost the file a byte.
    struct TCase {
        QByteArray Original;
        QByteArray Added;
    };
    const TCase cases[] = {
        {Bytes("alt 1\r\nmit\0NUL\r\nalt 3\r\n"), QByteArray("neu \xE4\r\n")},
        {Bytes("\xEF\xBB\xBF"
               "kaputt \xC3\x28 \xFF\r\nohne Umbruch"),
         QByteArray("\r\nneu \xC3\xA4\r\n")},
        {Bytes("\xFF\xFE"
               "a\0\0\0b\0\r\0\n\0"),
         Bytes("n\0e\0u\0 \0\xE4\0\r\0\n\0")},
        {Bytes("\xFF\xFE"
               "a\0b"),
         Bytes("\0\r\0\n\0n\0e\0u\0 \0\xE4\0\r\0\n\0")},
    };
    for (const TCase& c : cases) {
        FTemp.Write(QStringLiteral("VarnUpdateAll.log"), c.Original);
        THistory h;
        h.Init(LogFile());
        h.Write(QStringLiteral("neu ä"));
        h.Save();
        EXPECT_EQ(ReadAll(LogFile()), c.Original + c.Added) << c.Original.toHex().toStdString();
        // A second program run adds again without losing the first one's line.
        THistory next;
        next.Init(LogFile());
        next.Write(QStringLiteral("neu ä"));
        next.Save();
        EXPECT_TRUE(ReadAll(LogFile()).startsWith(c.Original + c.Added));
        EXPECT_EQ(QDir(FTemp.Path()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("VarnUpdateAll.log")});
    }
}

TEST_F(HistoryTest, FailedSaveRaisesAndKeepsTheLines)
{
    // The history's folder is a file: the save cannot succeed.
    FTemp.Write(QStringLiteral("Programm"), QByteArray("kein Ordner"));
    const QString logFile = FTemp.File(QStringLiteral("Programm/VarnUpdateAll.log"));
    THistory h;
    h.Init(logFile);
    h.Write(QStringLiteral("Zeile 1"));
    try {
        h.Save();
        ADD_FAILURE() << "no error raised";
    } catch (const EVarnError& e) {
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Datei \"") + logFile
                                           + QStringLiteral("\" kann nicht erstellt werden. ")))
            << e.Message().toStdString();
    }
    EXPECT_FALSE(h.Exists());

    QFile::remove(FTemp.File(QStringLiteral("Programm")));
    QDir().mkpath(FTemp.File(QStringLiteral("Programm")));
    h.Save();
    EXPECT_EQ(ReadAll(logFile), QByteArray("Zeile 1\r\n"));
    EXPECT_TRUE(h.Exists());
}

// New lines that would begin an empty or new Windows-1252 history with the bytes of a
// byte-order mark are not written: the file would be read back as UTF-16. They stay in
// memory, and go in once the file holds a line before them.
TEST_F(HistoryTest, LinesThatWouldBeginAsAByteOrderMarkWaitInMemory)
{
    const QString expected = QStringLiteral("Datei \"") + LogFile()
                             + QStringLiteral("\": Der Textanfang \"ÿþ\" (die Bytes FF FE, das Byte-Order-Mark von "
                                              "UTF-16 LE) ist in der Kodierung der Datei (Windows-1252) nicht "
                                              "darstellbar.");
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "empty file" : "no file");
        QFile::remove(LogFile());
        if (present)
            FTemp.Write(QStringLiteral("VarnUpdateAll.log"), QByteArray());
        THistory h;
        h.Init(LogFile());
        h.Write(QStringLiteral("ÿþ Zeile"));
        try {
            h.Save();
            ADD_FAILURE() << "no error raised";
        } catch (const EVarnError& e) {
            EXPECT_EQ(e.Message(), expected);
        }
        EXPECT_EQ(QFileInfo::exists(LogFile()), present);
        if (present) {
            EXPECT_EQ(ReadAll(LogFile()), QByteArray());
        }
        EXPECT_FALSE(h.Exists());

        FTemp.Write(QStringLiteral("VarnUpdateAll.log"), QByteArray("alt\r\n"));
        h.Save();
        EXPECT_EQ(ReadAll(LogFile()), QByteArray("alt\r\n\xFF\xFE Zeile\r\n"));
        EXPECT_TRUE(h.Exists());
    }
}

TEST_F(HistoryTest, UnreadableFileRaisesAndIsNeverReplaced)
{
    // The history is a link to a file whose reading fails with an input/output error.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), LogFile()));
    THistory h;
    try {
        h.Init(LogFile());
        ADD_FAILURE() << "no error raised";
    } catch (const EVarnError& e) {
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Datei \"") + LogFile()
                                           + QStringLiteral("\" kann nicht geöffnet werden. ")))
            << e.Message().toStdString();
    }
    h.Write(QStringLiteral("Zeile"));
    h.Save();
    EXPECT_EQ(QFileInfo(LogFile()).symLinkTarget(), QStringLiteral("/proc/self/mem"));
    EXPECT_FALSE(h.Exists());
}

} // namespace

// Runs in several processes at once add their lines to one history: none is lost,
// and every line stays whole.
TEST(HistoryAppend, ParallelRunsLoseNoLine)
{
    TTempDir dir;
    const QString file = dir.File(QStringLiteral("VarnUpdateAll.log"));
    constexpr int cProcesses = 8;
    constexpr int cRuns = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < cProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failed = 0;
            for (int run = 0; run < cRuns; ++run) {
                THistory history;
                try {
                    history.Init(file);
                    history.Write(QStringLiteral("Lauf %1.%2").arg(p).arg(run));
                    history.Write(QStringLiteral("Update erfolgreich"));
                    history.Save();
                } catch (...) {
                    ++failed;
                }
            }
            ::_exit(failed);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    TStringList lines;
    ASSERT_TRUE(lines.LoadFromFile(file));
    ASSERT_EQ(lines.Count(), 2 * cProcesses * cRuns);
    for (int p = 0; p < cProcesses; ++p) {
        for (int run = 0; run < cRuns; ++run) {
            const int i = lines.IndexOf(QStringLiteral("Lauf %1.%2").arg(p).arg(run));
            ASSERT_GE(i, 0) << p << "." << run;
            EXPECT_EQ(lines[i + 1], QStringLiteral("Update erfolgreich"));
        }
    }
}

// An addition that does not fit is taken back whole: the history keeps exactly the
// bytes it had, and the lines are added by the next save.
TEST_F(HistoryTest, AnAdditionThatDoesNotFitLeavesTheFileAsItWas)
{
    const QByteArray old = QByteArray(4000, 'a') + "\r\n";
    FTemp.Write(QStringLiteral("VarnUpdateAll.log"), old);
    THistory h;
    h.Init(LogFile());
    h.Write(QString(3000, u'b'));
    {
        TFileSizeLimit full(5000);
        ASSERT_TRUE(full.Active());
        EXPECT_THROW(h.Save(), EVarnError);
    }
    EXPECT_EQ(ReadAll(LogFile()), old);
    h.Save();
    EXPECT_EQ(ReadAll(LogFile()), old + QByteArray(3000, 'b') + "\r\n");
}
