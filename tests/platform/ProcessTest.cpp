#include "platform/uProcess.h"
#include "platform/uSignals.h"
#include "support/TestPeFile.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <climits>
#include <thread>

namespace {

// True once no process with this id is left, not even a zombie waiting to be reaped.
bool ProcessGone(qint64 aPid)
{
    // Polls every 10 ms for at most two minutes; false means the /proc entry outlived that bound.
    QDeadlineTimer deadline(120000);
    while (QFileInfo::exists(QStringLiteral("/proc/%1").arg(aPid))) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

class ProcessTest : public ::testing::Test {
protected:
    // TEST_F builds a fresh fixture per test, so each test writes its scripts and markers into a
    // folder of its own.
    TTempDir FTemp;
};

TEST_F(ProcessTest, StartAndWaitReportsTheExitCode)
{
    struct {
        const char* Name;
        const char* Body;
        quint32 ExitCode;
    } cases[] = {
        {"ok.sh", "exit 0", 0},
        {"three.sh", "exit 3", 3},
        {"Setup mit Leerzeichen.sh", "exit 2", 2},
        {"a;b $(x).sh", "exit 5", 5},
    };
    // Names with spaces, ';' and '$(x)' must still yield the script's own code, so the path has to
    // reach the start as a single unexpanded argument.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString script = WriteScript(FTemp, QString::fromUtf8(c.Name), c.Body);
        // The 99s are sentinels: only a successful run overwrites both, with lastError then equal
        // to cWaitObject0.
        quint32 exitCode = 99;
        quint32 lastError = 99;
        // A bound far beyond a start on a busy machine; the script ends at once.
        EXPECT_TRUE(StartProcessAndWait(script, 120000, exitCode, lastError));
        EXPECT_EQ(exitCode, c.ExitCode);
        EXPECT_EQ(lastError, cWaitObject0);
    }
}

TEST_F(ProcessTest, StartAndWaitFailsForMissingOrUnstartableFiles)
{
    quint32 exitCode = 99;
    quint32 lastError = 0;
    EXPECT_FALSE(StartProcessAndWait(FTemp.File(QStringLiteral("missing.sh")), 1000, exitCode, lastError));
    EXPECT_EQ(lastError, quint32(ENOENT));
    // A failed start leaves exitCode untouched and reports errno in lastError.
    EXPECT_EQ(exitCode, 99u);

    const QString text = FTemp.Write(QStringLiteral("readme.txt"), "text\n");
    EXPECT_FALSE(StartProcessAndWait(text, 1000, exitCode, lastError));
    EXPECT_EQ(lastError, quint32(EACCES));

    // A drive path cannot be reached here and never becomes a relative one.
    EXPECT_FALSE(StartProcessAndWait(QStringLiteral("C:\\Programme\\setup.exe"), 1000, exitCode, lastError));
    EXPECT_EQ(lastError, quint32(ENOENT));
    EXPECT_EQ(exitCode, 99u);
}

TEST_F(ProcessTest, TimeOutLeavesTheProgramRunningUntilItIsTerminated)
{
    // The wait ends when its time runs out, or when the program is asked to stop (a
    // signal) long before; either way the started program goes on running.
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "time-out");
        // The program runs until the test lets it go.
        THeldProgram held(FTemp.File(stop ? QStringLiteral("held-stop.sh") : QStringLiteral("held.sh")));
        qint64 pid = 0;
        std::thread stopper;
        if (stop) {
            // In the stop case a second thread waits until the program has started and then
            // requests the stop, so the stop lands during the wait. The 600000 ms bound leaves
            // only the stop to end it, while the time-out case gives up after 200 ms.
            stopper = std::thread([&] {
                pid = held.WaitForStart();
                RequestStop();
            });
        }
        quint32 exitCode = 99;
        quint32 lastError = 0;
        EXPECT_FALSE(StartProcessAndWait(held.Path(), stop ? 600000 : 200, exitCode, lastError));
        // Joined before ResetStopRequest, so a late RequestStop cannot outlive the reset and leak
        // into the next pass.
        if (stopper.joinable())
            stopper.join();
        ResetStopRequest();
        EXPECT_EQ(lastError, stop ? cWaitStopped : cWaitTimeout);
        EXPECT_EQ(exitCode, 99u);

        if (!stop)
            pid = held.WaitForStart();
        ASSERT_GT(pid, 0);
        TProcessHandle process;
        ASSERT_TRUE(process.Open(pid));
        // A zero wait on a running process reports cWaitTimeout. After Terminate, the wait ends
        // with cWaitObject0, and ProcessGone confirms no leftover entry.
        EXPECT_EQ(process.Wait(0), cWaitTimeout); // still running
        EXPECT_TRUE(process.Terminate());
        EXPECT_EQ(process.Wait(60000), cWaitObject0);
        EXPECT_TRUE(ProcessGone(pid));
    }
}

TEST_F(ProcessTest, ProcessHandleRefusesIdsWithoutAProcess)
{
    TProcessHandle process;
    // Zero, a negative id, INT_MAX and 2^40 are all refused, and Terminate on a handle that never
    // opened fails.
    EXPECT_FALSE(process.Open(0));
    EXPECT_FALSE(process.Open(-5));
    EXPECT_FALSE(process.Open(INT_MAX));
    EXPECT_FALSE(process.Open(qint64(1) << 40));
    EXPECT_FALSE(process.Terminate());
}

TEST_F(ProcessTest, WindowsProgramsRunThroughWineOrFailAsMissing)
{
    const QString exe = FTemp.Write(QStringLiteral("Prog Setup.exe"), MakePEFile(1, 0, 0, 0));
    EXPECT_TRUE(IsPEFile(exe));
    quint32 exitCode = 99;
    quint32 lastError = 0;
    {
        TPathOverride path(FTemp.File(QStringLiteral("nobin")));
        // PATH points at a folder that was never made, so no wine is found and both helpers report
        // ENOENT.
        EXPECT_FALSE(StartProcessAndWait(exe, 1000, exitCode, lastError));
        EXPECT_EQ(lastError, quint32(ENOENT));
        EXPECT_EQ(ShellExecute(exe), ENOENT);
    }
    // A stand-in for wine records the file it was asked to run.
    const QString args = FTemp.File(QStringLiteral("wine-args"));
    WriteScript(FTemp, QStringLiteral("bin/wine"),
                "printf '%s\\n' \"$@\" > \"" + QFile::encodeName(args) + "\"\nexit 4");
    TPathOverride path(FTemp.File(QStringLiteral("bin")));
    EXPECT_TRUE(StartProcessAndWait(exe, 120000, exitCode, lastError));
    EXPECT_EQ(exitCode, 4u);
    EXPECT_EQ(WaitForFile(args), QFile::encodeName(exe));
}

TEST_F(ProcessTest, ShellExecuteRunsProgramsAndOpensDocuments)
{
    const QString marker = FTemp.File(QStringLiteral("ran"));
    const QString prog = WriteScript(FTemp, QStringLiteral("Mein Programm.sh"),
                                     "echo $$ > \"" + QFile::encodeName(marker) + "\"");
    // The "runas" verb still just runs the script. It writes its own pid, which must then
    // disappear from /proc.
    EXPECT_EQ(ShellExecute(prog, QStringLiteral("runas")), 0);
    bool ok = false;
    const qint64 pid = WaitForFile(marker).toLongLong(&ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ProcessGone(pid));

    const QString opened = FTemp.File(QStringLiteral("opened"));
    WriteScript(FTemp, QStringLiteral("bin/xdg-open"),
                "printf '%s\\n' \"$1\" >> \"" + QFile::encodeName(opened) + "\"");
    const QString doc = FTemp.Write(QStringLiteral("Handbuch.pdf"), "%PDF");
    TPathOverride path(FTemp.File(QStringLiteral("bin")));
    EXPECT_EQ(ShellExecute(doc), 0);
    EXPECT_EQ(WaitForFile(opened), QFile::encodeName(doc));
    // Cleared so that the next check sees only the mailto text, passed on whole with its space.
    QFile::remove(opened);
    EXPECT_EQ(ShellExecute(QStringLiteral("mailto: info@example.org")), 0);
    EXPECT_EQ(WaitForFile(opened), QByteArray("mailto: info@example.org"));

    // A missing document is refused with ENOENT.
    EXPECT_EQ(ShellExecute(FTemp.File(QStringLiteral("missing.pdf"))), ENOENT);
}

} // namespace
