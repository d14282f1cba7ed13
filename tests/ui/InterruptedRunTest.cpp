// A batch run of the real program that is stopped from outside: SIGTERM, SIGINT and
// SIGHUP end it as a failed run ends and leave nothing behind; what SIGKILL leaves the
// next run removes, and a live run's folder stays.

#include "engine/ZipBuilder.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int cFiles = 8;
constexpr qsizetype cFileSize = qsizetype(4) << 20;

QString Name(int i)
{
    return QStringLiteral("Daten/f%1.dat").arg(i);
}

QByteArray NewContent(int i)
{
    return QByteArray(cFileSize, static_cast<char>('a' + i));
}

class InterruptedRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FProgram = PlaceProgramCopy(FTemp, QStringLiteral(VARN_PROGRAM_FILE),
                                    "LocalURL=" + FTemp.File(QStringLiteral("mirror")).toUtf8() + "\r\n");
        ASSERT_FALSE(FProgram.isEmpty());
        std::vector<TZipItem> items;
        for (int i = 0; i < cFiles; ++i)
            items.push_back({Name(i).toUtf8(), NewContent(i)});
        QDir().mkpath(FTemp.File(QStringLiteral("mirror/UPDATES/Batch")));
        BuildZip(FTemp.File(QStringLiteral("mirror/UPDATES/Batch/Gross.zip")), items, true);
        for (const char* folder : {"sims/Batch", "sims/Zweite", "tmp", "work"})
            QDir().mkpath(FTemp.File(QString::fromLatin1(folder)));
    }

    QString Installation(const char* aName = "Batch") const
    {
        return FTemp.File(QStringLiteral("sims/") + QString::fromLatin1(aName) + u'/');
    }
    QString Temp() const { return FTemp.File(QStringLiteral("tmp")); }
    QStringList TempEntries() const
    {
        return QDir(Temp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
    // The installation holds the old files; its script unpacks the new ones and then
    // starts the program aHeld in the installation and waits for its end, which comes
    // only when the test lets it go: a stop always finds the script running, however
    // busy the machine is (the run gives up on the program after a minute).
    THeldProgram& PrepareLongRun(const QString& aHeld)
    {
        for (int i = 0; i < cFiles; ++i)
            FTemp.Write(QStringLiteral("sims/Batch/") + Name(i), "alt");
        WriteAll(Installation() + QStringLiteral("update.txt"),
                 "Extract Gross\r\nStartProgramAndWait " + aHeld.toUtf8() + "\r\n");
        FHeld.push_back(std::make_unique<THeldProgram>(Installation() + aHeld));
        return *FHeld.back();
    }
    // The program without a display, with its own temporary folder and settings file.
    // Its output goes to the file aOutput; its standard output to aStdout instead, when
    // given.
    bool StartRun(TProgramRun& aRun, const QString& aInstallation, const QString& aServerDir, const QString& aOutput,
                  int aStdout = -1)
    {
        TProgramRun::TOptions options;
        options.WorkDir = FTemp.File(QStringLiteral("work"));
        options.ErrorFile = FTemp.File(aOutput);
        options.OutputDescriptor = aStdout;
        options.Environment = {
            {"TMPDIR", QFile::encodeName(Temp())},
            {"VARNUPDATEALL_REGISTRY", QFile::encodeName(FTemp.File(QStringLiteral("registry.ini")))}};
        return aRun.Start(FProgram, {QStringLiteral("batch"), QStringLiteral("-verbose"), aServerDir, aInstallation},
                          options);
    }
    // Waits until the run has made its private folder (the archive is being fetched).
    bool WaitForPrivateFolder(TProgramRun& aRun)
    {
        // The folder counts once its lock has its name: a run killed before that
        // leaves a folder that only an older one's rule removes.
        return aRun.WaitUntil([this] {
            for (const QString& folder : QDir(Temp()).entryList({QStringLiteral("VarnUpdateAll-*")}, QDir::Dirs)) {
                if (QFileInfo::exists(Temp() + u'/' + folder + QStringLiteral("/VarnUpdateAll.lock")))
                    return true;
            }
            return false;
        });
    }
    // Every file of the installation is the old one or the new one, and nothing else
    // lies there.
    void ExpectOldOrNew()
    {
        QStringList expected;
        for (int i = 0; i < cFiles; ++i) {
            const QByteArray content = FTemp.Read(QStringLiteral("sims/Batch/") + Name(i));
            EXPECT_TRUE(content == "alt" || content == NewContent(i)) << i << ": " << content.size() << " bytes";
            expected << Name(i).mid(6);
        }
        EXPECT_EQ(QDir(Installation() + QStringLiteral("Daten"))
                      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                  expected);
    }

    TTempDir FTemp;
    QString FProgram;
    // Let go before the folder goes.
    std::vector<std::unique_ptr<THeldProgram>> FHeld;
};

TEST_F(InterruptedRunTest, ASignalEndsTheRunAsAFailedRunAndLeavesNothingBehind)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        THeldProgram& held = PrepareLongRun(QStringLiteral("warte-") + QString::fromLatin1(sigabbrev_np(signal))
                                            + QStringLiteral(".sh"));
        TProgramRun run;
        ASSERT_TRUE(StartRun(run, Installation(), QStringLiteral("UPDATES/Batch"), QStringLiteral("ausgabe.txt")));
        ASSERT_TRUE(WaitForPrivateFolder(run)) << FTemp.Read(QStringLiteral("ausgabe.txt")).toStdString();
        run.Signal(signal);
        const int status = run.Wait(60000);
        const QByteArray output = FTemp.Read(QStringLiteral("ausgabe.txt"));
        ASSERT_NE(status, -1) << "the run did not end";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status << "\n" << output.toStdString();
        EXPECT_EQ(TempEntries(), QStringList());
        ExpectOldOrNew();
        EXPECT_FALSE(FTemp.Exists(QStringLiteral("sims/Batch/update.txt")));
        // The failure and its cause reach the caller and the history.
        EXPECT_TRUE(output.contains("Update nicht erfolgreich!")) << output.toStdString();
        EXPECT_TRUE(output.contains(QByteArray("durch das Signal SIG") + sigabbrev_np(signal) + " beendet"))
            << output.toStdString();
        const QByteArray history = FTemp.Read(QStringLiteral("programm/VarnUpdateAll.log"));
        EXPECT_TRUE(history.endsWith("Update nicht erfolgreich!\r\n")) << history.toStdString();
        QFile::remove(FTemp.File(QStringLiteral("programm/VarnUpdateAll.log")));
        held.Release();
    }
}

// A run that waits where the stop cannot reach it: its standard output is a pipe that
// nobody reads, and it waits in a write that a signal does not break off. The first
// signal asks for the stop and leaves it waiting; a second one ends the program at
// once, with that signal.
TEST_F(InterruptedRunTest, ASecondSignalEndsARunThatWaitsWhereTheStopCannotReachIt)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        // Every step writes a line: far more than the pipe holds.
        WriteAll(Installation() + QStringLiteral("update.txt"), QByteArray("CreateDir Daten\r\n").repeated(100000));
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        TProgramRun run;
        const bool started = StartRun(run, Installation(), QStringLiteral("nil"), QStringLiteral("fehler.txt"),
                                      output[1]);
        ::close(output[1]);
        ASSERT_TRUE(started);
        ASSERT_TRUE(run.WaitUntilWritingWaits()) << FTemp.Read(QStringLiteral("fehler.txt")).toStdString();

        run.Signal(signal);
        ASSERT_TRUE(run.WaitUntilTaken(signal));
        run.Signal(signal);
        const int status = run.Wait(60000);
        ::close(output[0]);
        ASSERT_NE(status, -1) << "the second signal did not end the run";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        QFile::remove(Installation() + QStringLiteral("update.txt"));
    }
}

TEST_F(InterruptedRunTest, TheNextRunRemovesWhatAKilledRunLeftButNotALiveRunsFolder)
{
    // A run killed outright leaves its private folder.
    THeldProgram& heldKilled = PrepareLongRun(QStringLiteral("warte-tot.sh"));
    {
        TProgramRun killed;
        ASSERT_TRUE(StartRun(killed, Installation(), QStringLiteral("UPDATES/Batch"), QStringLiteral("tot.txt")));
        ASSERT_TRUE(WaitForPrivateFolder(killed));
        killed.Signal(SIGKILL);
        ASSERT_NE(killed.Wait(60000), -1);
    }
    heldKilled.Release();
    const QStringList left = TempEntries();
    ASSERT_EQ(left.size(), 1);

    // The next run removes it as it starts; its own folder stays while another run
    // starts and ends.
    THeldProgram& held = PrepareLongRun(QStringLiteral("warte.sh"));
    TProgramRun live;
    ASSERT_TRUE(StartRun(live, Installation(), QStringLiteral("UPDATES/Batch"), QStringLiteral("lebt.txt")));
    // The live run has started and unpacked, and now waits for the held program.
    ASSERT_NE(held.WaitForStart([&live] { return live.Running(); }), 0)
        << FTemp.Read(QStringLiteral("lebt.txt")).toStdString();
    const QStringList liveFolders = TempEntries();
    ASSERT_EQ(liveFolders.size(), 1);
    ASSERT_NE(liveFolders, left);

    WriteAll(Installation("Zweite") + QStringLiteral("update.txt"), "CreateDir Neu\r\n");
    TProgramRun next;
    ASSERT_TRUE(StartRun(next, Installation("Zweite"), QStringLiteral("nil"), QStringLiteral("naechster.txt")));
    const int status = next.Wait(60000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << FTemp.Read(QStringLiteral("naechster.txt")).toStdString();
    EXPECT_TRUE(FTemp.Exists(QStringLiteral("sims/Zweite/Neu")));
    EXPECT_EQ(TempEntries(), liveFolders);

    ASSERT_TRUE(live.Running()) << FTemp.Read(QStringLiteral("lebt.txt")).toStdString();
    live.Signal(SIGTERM);
    const int liveStatus = live.Wait(60000);
    EXPECT_TRUE(WIFSIGNALED(liveStatus) && WTERMSIG(liveStatus) == SIGTERM)
        << liveStatus << "\n"
        << FTemp.Read(QStringLiteral("lebt.txt")).toStdString();
    EXPECT_EQ(TempEntries(), QStringList());
}

} // namespace
