// A batch run of the real program that is stopped from outside: SIGTERM, SIGINT and
// SIGHUP end it as a failed run ends and leave nothing behind; what SIGKILL leaves the
// next run removes, and a live run's folder stays.

#include "engine/ZipBuilder.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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

// The program, started without a display with its own temporary folder.
class TRun {
public:
    TRun() = default;
    ~TRun()
    {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            Wait(60000);
        }
    }
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

    // The program's output goes to the file aOutput; its standard output to aStdout
    // instead, when given.
    bool Start(const QString& aProgram, const QStringList& aArgs, const QString& aTemp, const QString& aRegistry,
               const QString& aWorkDir, const QString& aOutput, int aStdout = -1)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" && name != "TMPDIR"
                && name != "XDG_RUNTIME_DIR" && name != "VARNUPDATEALL_REGISTRY")
                env.push_back(entry);
        }
        env.push_back("TMPDIR=" + QFile::encodeName(aTemp).toStdString());
        env.push_back("VARNUPDATEALL_REGISTRY=" + QFile::encodeName(aRegistry).toStdString());
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<QByteArray> args{QFile::encodeName(aProgram)};
        for (const QString& a : aArgs)
            args.push_back(QFile::encodeName(a));
        std::vector<char*> argv;
        for (QByteArray& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        const QByteArray output = QFile::encodeName(aOutput);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (aStdout >= 0)
            posix_spawn_file_actions_adddup2(&actions, aStdout, 1);
        const QByteArray workDir = QFile::encodeName(aWorkDir);
        posix_spawn_file_actions_addchdir_np(&actions, workDir.constData());
        // The signals as a shell started in a terminal leaves them.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int s : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&defaults, s);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int error = ::posix_spawn(&FPid, argv.front(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (error != 0)
            FPid = -1;
        return error == 0;
    }

    // Only to the program itself: never to a process group or to every process.
    void Signal(int aSignal) const
    {
        if (FPid > 0)
            ::kill(FPid, aSignal);
    }
    // A line of the program's file in /proc, empty once the program has gone.
    QByteArray ProcLine(const char* aFile, const QByteArray& aStart = QByteArray()) const
    {
        QFile file(QStringLiteral("/proc/%1/").arg(FPid) + QLatin1String(aFile));
        if (FPid <= 0 || !file.open(QIODevice::ReadOnly))
            return QByteArray();
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith(aStart))
                return line;
        }
        return QByteArray();
    }
    // Waits until the program's main thread waits in a write to its standard output.
    bool WaitUntilWritingWaits()
    {
        const QByteArray writing = QByteArray::number(SYS_write) + " 0x1 ";
        QElapsedTimer waited;
        waited.start();
        while (Running() && waited.elapsed() < 60000) {
            if (ProcLine("syscall").startsWith(writing) && ProcLine("stat").contains(") S "))
                return true;
            QThread::msleep(1);
        }
        return false;
    }
    // Waits until the program has taken aSignal: it is no longer pending.
    bool WaitUntilTaken(int aSignal)
    {
        QElapsedTimer waited;
        waited.start();
        while (Running() && waited.elapsed() < 60000) {
            bool ok = false;
            const quint64 pending = ProcLine("status", "ShdPnd:").mid(7).trimmed().toULongLong(&ok, 16);
            if (ok && (pending & (quint64(1) << (aSignal - 1))) == 0)
                return true;
            QThread::msleep(1);
        }
        return false;
    }
    bool Running()
    {
        if (FPid <= 0)
            return false;
        int status = 0;
        const pid_t r = ::waitpid(FPid, &status, WNOHANG);
        if (r == FPid) {
            FStatus = status;
            FPid = -1;
            return false;
        }
        return true;
    }
    // The wait status; -1 when the program did not end within aTimeoutMs.
    int Wait(int aTimeoutMs)
    {
        QElapsedTimer waited;
        waited.start();
        while (Running()) {
            if (waited.elapsed() > aTimeoutMs)
                return -1;
            QThread::msleep(5);
        }
        return FStatus;
    }

private:
    pid_t FPid = -1;
    int FStatus = -1;
};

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
    bool StartRun(TRun& aRun, const QString& aInstallation, const QString& aServerDir, const QString& aOutput,
                  int aStdout = -1)
    {
        return aRun.Start(FProgram, {QStringLiteral("batch"), QStringLiteral("-verbose"), aServerDir, aInstallation},
                          Temp(), FTemp.File(QStringLiteral("registry.ini")), FTemp.File(QStringLiteral("work")),
                          FTemp.File(aOutput), aStdout);
    }
    // Waits until the run has made its private folder (the archive is being fetched).
    bool WaitForPrivateFolder(TRun& aRun)
    {
        QElapsedTimer waited;
        waited.start();
        // The folder counts once its lock has its name: a run killed before that
        // leaves a folder that only an older one's rule removes.
        while (waited.elapsed() < 60000 && aRun.Running()) {
            for (const QString& folder : QDir(Temp()).entryList({QStringLiteral("VarnUpdateAll-*")}, QDir::Dirs)) {
                if (QFileInfo::exists(Temp() + u'/' + folder + QStringLiteral("/VarnUpdateAll.lock")))
                    return true;
            }
            QThread::msleep(1);
        }
        return false;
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
        TRun run;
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
        TRun run;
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
        TRun killed;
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
    TRun live;
    ASSERT_TRUE(StartRun(live, Installation(), QStringLiteral("UPDATES/Batch"), QStringLiteral("lebt.txt")));
    // The live run has started and unpacked, and now waits for the held program.
    ASSERT_NE(held.WaitForStart([&live] { return live.Running(); }), 0)
        << FTemp.Read(QStringLiteral("lebt.txt")).toStdString();
    const QStringList liveFolders = TempEntries();
    ASSERT_EQ(liveFolders.size(), 1);
    ASSERT_NE(liveFolders, left);

    WriteAll(Installation("Zweite") + QStringLiteral("update.txt"), "CreateDir Neu\r\n");
    TRun next;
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
