/*
 * Exercises the local mirror access, which the container builds under the name "LocalAccess" and
 * hands out as IFTPClient: Connect checks the folder named by "LocalURL", server paths map below
 * that root, and files and whole trees are copied between mirror and local folders. The fixture
 * gives each test a recording logger registered in the container, plus a mirror folder and a local
 * folder below the temporary folder. Connected writes the configuration, initialises IConfig from
 * it, resolves and connects the access, then clears the log, in that order. Each test calls
 * through the interface and checks the disk and the logged lines, while Impl casts to the concrete
 * class to read its root, current folder and path mapping. Some tests provoke system failures by
 * capping file size or descriptors, or by running a call in a child process.
 */
#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "server/uLocalAccess.h"
#include "support/FileSizeLimit.h"
#include "support/RecordingServices.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class LocalAccessTest : public TServiceTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first; the logger is then registered so that every service resolved
        // afterwards, the access included, logs into this recorder, as
        // EveryRequestBuildsANewAccess confirms by comparing the pointers.
        TServiceTest::SetUp();
        FLogger = std::make_shared<TRecordingLogger>();
        TContainer::Instance().RegisterInstance<ILogger>(FLogger);
        // Both folders end in "/", which is the single trailing separator the access gives its
        // root, so FMirror can be compared directly with ServerRoot.
        FMirror = FTemp.Path() + QStringLiteral("mirror/");
        FLocal = FTemp.Path() + QStringLiteral("local/");
        QDir().mkpath(FMirror);
        QDir().mkpath(FLocal);
    }

    // The access as the program gets it, connected to the given "LocalURL".
    std::shared_ptr<IFTPClient> Connected(const QString& aUrl)
    {
        // The configuration is a CRLF-terminated "key=value" line. It is rewritten and re-read on
        // every call, so one test can connect to several roots in turn.
        WriteAll(FTemp.File(QStringLiteral("VarnUpdateAll.cfg")), ("LocalURL=" + aUrl + "\r\n").toUtf8());
        TContainer::Instance().Resolve<IConfig>()->Init(FTemp.File(QStringLiteral("VarnUpdateAll.cfg")));
        // Each resolve yields a new access, so the one returned here shares no state with earlier
        // ones.
        auto access = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("LocalAccess"));
        access->Connect();
        // The log is cleared after Connect, so a test sees only the lines of its own calls and not
        // the "eingerichtet" line of the set-up.
        FLogger->Clear();
        return access;
    }
    // A dynamic_cast on a reference throws std::bad_cast when the object is not a TLocalAccess, so
    // a wrong registration fails the test loudly.
    TLocalAccess& Impl(const std::shared_ptr<IFTPClient>& a) { return dynamic_cast<TLocalAccess&>(*a); }

    // Kept by the fixture and by the container alike, so lines stay readable after the access is
    // gone.
    std::shared_ptr<TRecordingLogger> FLogger;
    QString FMirror;
    QString FLocal;
};

// The session holds its server access; the access reaches the session without
// holding it, so both go once the container lets them go.
TEST_F(LocalAccessTest, TheSessionAndItsAccessDoNotKeepEachOtherAlive)
{
    // The mirror access (connected), and the SFTP access that a configuration without a
    // mirror folder gets (no server needed: the session is handed over as it is made).
    for (const bool mirrorAccess : {true, false}) {
        // Labels any failure with the round, because the same assertions serve both kinds of
        // access.
        SCOPED_TRACE(mirrorAccess ? "Spiegel" : "SFTP");
        // Without LocalURL the configuration only sets a port, and the session's Open then picks
        // the other access.
        WriteAll(FTemp.File(QStringLiteral("VarnUpdateAll.cfg")),
                 mirrorAccess ? ("LocalURL=" + FMirror + "\r\n").toUtf8() : QByteArray("Port=22\r\n"));
        // Only weak references are kept outside the block, so the test itself holds neither object
        // alive.
        std::weak_ptr<TSession> session = TContainer::Instance().Resolve<TSession>();
        std::weak_ptr<IFTPClient> access;
        {
            // The strong reference lives only inside this block; it must be released before the
            // container is reset, or the expiry checks would measure the test's own hold.
            const std::shared_ptr<TSession> held = session.lock();
            ASSERT_TRUE(held);
            held->Open(FTemp.Path());
            ASSERT_TRUE(held->Server);
            access = held->Server;
            if (mirrorAccess) {
                EXPECT_TRUE(held->Server->Connect());
                EXPECT_TRUE(held->Connected);
            }
        }
        // Dropping the container's references is the only remaining release. If session and access
        // owned each other, both weak pointers would still be live below.
        TContainer::ResetInstance();
        EXPECT_TRUE(session.expired());
        EXPECT_TRUE(access.expired());
        // The reset container lacks the logger and the set-up state, so SetUp rebuilds them before
        // the next round uses the container.
        SetUp();
    }
}

// What Connect says of a root that cannot be used.
QString RootProblem(const QString& aRoot, const QString& aReason)
{
    // Example: RootProblem("/tmp/x/", "Das ist kein Verzeichnis.") yields the fixed prefix, the
    // root in quotes, a colon and the reason. The root is passed as the access stores it, with its
    // trailing separator.
    return QStringLiteral("Der lokale Zugang zu \"") + aRoot + QStringLiteral("\" kann nicht eingerichtet werden: ")
           + aReason;
}

// Every call of the access fails with aProblem and touches nothing.
void ExpectEveryCallFails(IFTPClient& aAccess, const QString& aProblem, const QString& aLocal)
{
    // One lambda per operation that touches the server side, so each is checked on its own and a
    // throw from one does not skip the rest.
    const std::function<void()> calls[] = {
        [&] { aAccess.ChangeServerDir(QStringLiteral("/UPDATES")); },
        [&] { aAccess.GetFile(QStringLiteral("/a.txt"), aLocal + QStringLiteral("a.txt")); },
        [&] { aAccess.GetDir(QStringLiteral("/UPDATES"), aLocal + QStringLiteral("Kopie")); },
        [&] { aAccess.MakeDir(QStringLiteral("/Neu")); },
        [&] { aAccess.PutFile(aLocal + QStringLiteral("hier.txt"), QStringLiteral("/hier.txt"), false); },
    };
    for (const auto& call : calls) {
        // Stays empty when the call returns without throwing, so a call that merely reports false
        // also fails the comparison.
        QString error;
        try {
            call();
        } catch (const EVarnError& e) {
            error = e.Message();
        }
        EXPECT_EQ(error, aProblem);
    }
    // The caller must have put exactly "hier.txt" into aLocal beforehand. Finding only that entry
    // shows that GetFile and GetDir created nothing and that PutFile did not consume its source.
    EXPECT_EQ(QDir(aLocal).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("hier.txt")});
}

TEST_F(LocalAccessTest, ConnectTestsTheRootAndARootThatCannotBeUsedIsNoConnection)
{
    WriteAll(FMirror + QStringLiteral("a.txt"), "A");
    QDir().mkpath(FMirror + QStringLiteral("UPDATES"));
    WriteAll(FLocal + QStringLiteral("hier.txt"), "hier");
    const QString file = FTemp.Write(QStringLiteral("datei"), "keine Wurzel");
    const QString fifo = FTemp.File(QStringLiteral("fifo"));
    // A named pipe is a path that exists but is no folder. Opening it for reading would block
    // until a writer appears, which is why the case is included.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString dangling = FTemp.File(QStringLiteral("ins-leere"));
    // A link whose target does not exist: the path is present as a link but counts as missing.
    ASSERT_EQ(::symlink("nirgends", dangling.toLocal8Bit().constData()), 0);
    const QString linked = FTemp.File(QStringLiteral("verweis"));
    // A link to the mirror, given without the trailing slash, so the link itself is named rather
    // than the folder through it.
    ASSERT_EQ(::symlink(FMirror.chopped(1).toLocal8Bit().constData(), linked.toLocal8Bit().constData()), 0);
    const QString missing = QStringLiteral("Das Verzeichnis existiert nicht.");
    const QString noFolder = QStringLiteral("Das ist kein Verzeichnis.");
    // Url is what goes into the configuration; Root is what ServerRoot must become, with
    // backslashes turned into "/" and one "/" appended, as in the first case.
    const struct {
        QString Url;
        QString Root;
        QString Reason; // empty: the root can be used
    } cases[] = {
        {FTemp.File(QStringLiteral("missing\\root")), FTemp.File(QStringLiteral("missing/root/")), missing},
        {dangling, dangling + u'/', missing},
        {file, file + u'/', noFolder},
        // A pipe is never opened for reading: nothing waits for a writer.
        {fifo, fifo + u'/', noFolder},
        // A link to a folder counts.
        {linked, linked + u'/', QString()},
        {FMirror, FMirror, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Url.toStdString());
        ResetSession();
        // Each case rewrites and re-reads the configuration and resolves a fresh access, so no
        // root carries over from the previous case.
        WriteAll(FTemp.File(QStringLiteral("VarnUpdateAll.cfg")), ("LocalURL=" + c.Url + "\r\n").toUtf8());
        TContainer::Instance().Resolve<IConfig>()->Init(FTemp.File(QStringLiteral("VarnUpdateAll.cfg")));
        auto access = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("LocalAccess"));
        FLogger->Clear();
        // Connect reports true even for an unusable root. Only Session().Connected and the log
        // tell the two outcomes apart.
        EXPECT_TRUE(access->Connect());
        // The root is stored even when it cannot be used, so the problem message can name it.
        EXPECT_EQ(Impl(access).ServerRoot(), c.Root);
        if (c.Reason.isEmpty()) {
            EXPECT_TRUE(Session().Connected);
            EXPECT_EQ(FLogger->Lines(),
                      QStringList{QStringLiteral("Lokalen Zugang zu ") + c.Root + QStringLiteral(" eingerichtet")});
            EXPECT_TRUE(access->GetFile(QStringLiteral("/a.txt"), FLocal + QStringLiteral("a.txt")));
            // Removed at once, because the failing cases below expect "hier.txt" to be the only
            // entry in FLocal.
            QFile::remove(FLocal + QStringLiteral("a.txt"));
            access->Disconnect();
            // Disconnect logs that the access is closed, and only when a connection was set up, as
            // the failing branch below shows.
            EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Lokaler Zugang gesperrt"));
            continue;
        }
        // No connection, as with a server that cannot be reached; the reason names the
        // folder.
        const QString problem = RootProblem(c.Root, c.Reason);
        EXPECT_FALSE(Session().Connected);
        EXPECT_EQ(FLogger->Lines(), QStringList{problem});
        // The message logged by Connect is also the text of every later exception, so the cause
        // stays visible on each call.
        ExpectEveryCallFails(*access, problem, FLocal);
        // Nothing was set up, so nothing is closed.
        FLogger->Clear();
        access->Disconnect();
        EXPECT_EQ(FLogger->Lines(), QStringList());
    }
}

TEST_F(LocalAccessTest, ARootThatGoesAfterTheStartFailsEveryCallUntilItIsBack)
{
    WriteAll(FMirror + QStringLiteral("UPDATES/Abc/version.txt"), "7\r\n");
    auto access = Connected(FMirror);
    ASSERT_TRUE(Session().Connected);
    const QString moved = FTemp.File(QStringLiteral("verschoben"));
    // Moving the folder away after a successful Connect stands in for a share that disappears
    // while the program runs.
    ASSERT_TRUE(QDir().rename(FMirror, moved));

    // The share is gone (unmounted, say): the next Connect tells why, and every call
    // fails with that reason instead of reporting folders and files as missing.
    access->Connect();
    // The root in the message is FMirror with its trailing "/", just as Connect stored it.
    const QString problem = RootProblem(FMirror, QStringLiteral("Das Verzeichnis existiert nicht."));
    EXPECT_EQ(FLogger->Lines(), QStringList{problem});
    // Written only now, because ExpectEveryCallFails needs exactly this entry in FLocal.
    WriteAll(FLocal + QStringLiteral("hier.txt"), "hier");
    ExpectEveryCallFails(*access, problem, FLocal);

    // Back again: the next Connect finds it.
    ASSERT_TRUE(QDir().rename(moved, FMirror));
    FLogger->Clear();
    // A Connect on the restored folder logs the set-up line again and clears the remembered
    // problem, so the calls below succeed.
    access->Connect();
    EXPECT_EQ(FLogger->Lines(),
              QStringList{QStringLiteral("Lokalen Zugang zu ") + FMirror + QStringLiteral(" eingerichtet")});
    // Shows that the folders inside the restored root are usable again.
    EXPECT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")));
    EXPECT_TRUE(access->GetFile(QStringLiteral("version.txt"), FLocal + QStringLiteral("version.txt")));
}

TEST_F(LocalAccessTest, ARootThatCannotBeReadIsNamedWithTheSystemsReason)
{
    // Root may read every folder; a process that may open no more descriptors cannot.
    auto access = Connected(FMirror);
    // The lambda runs with no free descriptors, so listing the root cannot open it. Its result
    // comes back as text: the log lines joined by "|", plus "|verbunden" if the session still
    // counts as connected.
    const std::string report = InChildWithFreeDescriptors(0, [&] {
        FLogger->Clear();
        access->Connect();
        return (FLogger->Lines().join(u'|') + (Session().Connected ? "|verbunden" : "")).toStdString();
    });
    // The reason for an unreadable folder ends in a space, after which the system's own text
    // follows. Only the prefix is fixed, so only the prefix is compared.
    const QString prefix = RootProblem(FMirror, QStringLiteral("Das Verzeichnis kann nicht gelesen werden. "));
    // The system's reason follows; the connection of the start stays as it was.
    EXPECT_TRUE(QString::fromStdString(report).startsWith(prefix)) << report;
    // Longer than the prefix means some system text was appended.
    EXPECT_GT(report.size(), size_t(prefix.toUtf8().size())) << report;
    // A failed reconnect leaves the earlier connection flag set rather than clearing it.
    EXPECT_TRUE(QString::fromStdString(report).endsWith(QStringLiteral("|verbunden"))) << report;
}

TEST_F(LocalAccessTest, RootGetsOneTrailingSeparatorAndConnectResetsTheFolder)
{
    // The same folder in three spellings: with "/", without a separator, and with a trailing
    // backslash. Each must yield FMirror.
    for (const QString& url : {FMirror, FMirror.chopped(1), FMirror.chopped(1) + u'\\'}) {
        auto access = Connected(url);
        EXPECT_EQ(Impl(access).ServerRoot(), FMirror) << url.toStdString();
        access->ChangeServerDir(QStringLiteral("/UPDATES/Abc"));
        EXPECT_EQ(Impl(access).ServerDirectory(), FMirror + QStringLiteral("UPDATES/Abc/"));
        // Connect sends the current folder back to the root, so a reconnect never keeps the folder
        // of an earlier session.
        access->Connect();
        EXPECT_EQ(Impl(access).ServerDirectory(), FMirror);
    }
}

TEST_F(LocalAccessTest, ServerPathsMapOntoTheMirror)
{
    // The current folder is set with a trailing "/", and relative names below resolve against it.
    auto access = Connected(FMirror);
    access->ChangeServerDir(QStringLiteral("/UPDATES/Abc/"));
    const QString cur = FMirror + QStringLiteral("UPDATES/Abc/");
    // Server path on the left, expected local path on the right. "/" means the root and an empty
    // path means the current folder. Backslashes become "/" and doubled "/" collapse, even at the
    // very start, and a trailing separator survives only where the input had one.
    const struct {
        const char* server;
        QString local;
    } cases[] = {
        {"/", FMirror},
        {"", cur},
        {"sub/x.txt", cur + QStringLiteral("sub/x.txt")},
        {"sub\\x.txt", cur + QStringLiteral("sub/x.txt")},
        {"/UPDATES//Abc", FMirror + QStringLiteral("UPDATES/Abc")},
        {"//UPDATES/Abc", FMirror + QStringLiteral("UPDATES/Abc")},
        {"/UPDATES/UpdateListe.dat", FMirror + QStringLiteral("UPDATES/UpdateListe.dat")},
    };
    // GetLocalPath is a pure mapping; no case needs the named file to exist.
    for (const auto& c : cases)
        EXPECT_EQ(Impl(access).GetLocalPath(QString::fromUtf8(c.server)), c.local) << c.server;
}

TEST_F(LocalAccessTest, NetworkRootKeepsItsLeadingPair)
{
    // A UNC spelling with backslashes and a forward-slash spelling of the same share. Both keep
    // the two leading separators that mark a network root.
    for (const QString& url : {QStringLiteral("\\\\srv\\share"), QStringLiteral("//srv/share/")}) {
        auto access = Connected(url);
        EXPECT_EQ(Impl(access).ServerRoot(), QStringLiteral("//srv/share/"));
        // The doubled "/" inside the server path collapses, while the leading pair of the root
        // stays.
        EXPECT_EQ(Impl(access).GetLocalPath(QStringLiteral("/UPDATES//x.txt")),
                  QStringLiteral("//srv/share/UPDATES/x.txt"));
    }
}

TEST_F(LocalAccessTest, ChangeServerDirAndGetFile)
{
    WriteAll(FMirror + QStringLiteral("UPDATES/Abc/version.txt"), "7\r\n");
    auto access = Connected(FMirror);

    // A path without a trailing "/" is accepted as a folder.
    EXPECT_TRUE(access->ChangeServerDir(QStringLiteral("/UPDATES/Abc")));
    EXPECT_TRUE(access->GetFile(QStringLiteral("version.txt"), FLocal + QStringLiteral("version.txt")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("version.txt")), QByteArray("7\r\n"));
    // Names written with another case are found.
    EXPECT_TRUE(access->ChangeServerDir(QStringLiteral("/updates/ABC/")));
    // An absolute path in GetFile ignores the current folder; here even the file name differs in
    // case from the one on disk.
    EXPECT_TRUE(access->GetFile(QStringLiteral("/UPDATES/abc/VERSION.TXT"), FLocal + QStringLiteral("v2.txt")));
    // Case-insensitive lookups succeed silently; nothing is logged.
    EXPECT_TRUE(FLogger->Lines().isEmpty());

    // A missing folder is still the current folder; relative names resolve below it.
    EXPECT_FALSE(access->ChangeServerDir(QStringLiteral("/UPDATES/Gone")));
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Verzeichnis \"/UPDATES/Gone\" existiert nicht!")});
    WriteAll(FLocal + QStringLiteral("version.txt"), "old");
    // A missing source returns false and leaves the existing target, "old", untouched.
    EXPECT_FALSE(access->GetFile(QStringLiteral("version.txt"), FLocal + QStringLiteral("version.txt")));
    EXPECT_EQ(FLogger->Lines().last(),
              QStringLiteral("Datei \"") + FMirror + QStringLiteral("UPDATES/Gone/version.txt\" existiert nicht!"));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("version.txt")), QByteArray("old"));
}

TEST_F(LocalAccessTest, GetFileReplacesTheTargetAndKeepsTheTime)
{
    const QString source = FMirror + QStringLiteral("a.txt");
    WriteAll(source, "new");
    // A fixed UTC time, far from the time of writing, so that keeping the time cannot pass by
    // chance.
    const QDateTime stamp(QDate(2020, 5, 17), QTime(8, 30, 0), Qt::UTC);
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    // The old content is 14 bytes against 3 new ones. A copy that wrote over the target without
    // truncating it would leave "new and longer", which the check below catches.
    WriteAll(FLocal + QStringLiteral("a.txt"), "old and longer");
    auto access = Connected(FMirror);
    EXPECT_TRUE(access->GetFile(QStringLiteral("/a.txt"), FLocal + QStringLiteral("a.txt")));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("a.txt")), QByteArray("new"));
    // Compared in UTC, so the local time zone of the machine does not matter.
    EXPECT_EQ(QFileInfo(FLocal + QStringLiteral("a.txt")).lastModified().toUTC(), stamp);
}

TEST_F(LocalAccessTest, FailedCopyThrowsAndLeavesTheTargetUntouched)
{
    // A mirror entry that exists but cannot be read to its end.
    ASSERT_EQ(::symlink("/proc/self/mem", (FMirror + QStringLiteral("broken.bin")).toLocal8Bit().constData()), 0);
    WriteAll(FLocal + QStringLiteral("broken.bin"), "keep me");
    auto access = Connected(FMirror);
    // A read error throws, unlike a missing source, which returns false.
    EXPECT_THROW(access->GetFile(QStringLiteral("/broken.bin"), FLocal + QStringLiteral("broken.bin")), EVarnError);
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("broken.bin")), QByteArray("keep me"));
    // Hidden entries are listed too, so a dotted temporary file left by the failed copy would show
    // up here.
    EXPECT_EQ(QDir(FLocal).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("broken.bin")});

    // A target folder that does not exist fails the same way.
    WriteAll(FMirror + QStringLiteral("ok.txt"), "x");
    // Here the failure is in creating the target rather than in reading the source.
    EXPECT_THROW(access->GetFile(QStringLiteral("ok.txt"), FLocal + QStringLiteral("nofolder/ok.txt")), EVarnError);
}

TEST_F(LocalAccessTest, GetDirThatCannotCopyEveryFileFails)
{
    WriteAll(FMirror + QStringLiteral("Data/a.txt"), "a");
    // 300000 bytes exceed the 65536-byte cap set below, while the one-byte a.txt fits.
    WriteAll(FMirror + QStringLiteral("Data/big.bin"), QByteArray(300000, 'b'));
    WriteAll(FLocal + QStringLiteral("Target/big.bin"), "alt");
    auto access = Connected(FMirror);

    // The disk is full after 64 KiB per file.
    {
        TFileSizeLimit full(64 * 1024);
        // Without an active cap the copy would succeed and the test would prove nothing, so it
        // stops here instead.
        ASSERT_TRUE(full.Active());
        // GetDir catches the failure, logs it and returns false, where GetFile throws.
        EXPECT_FALSE(access->GetDir(QStringLiteral("Data"), FLocal + QStringLiteral("Target")));
    }
    // Two lines: a summary naming the source folder as the caller gave it, then the detail naming
    // the target file.
    ASSERT_EQ(FLogger->Lines().size(), 2);
    EXPECT_EQ(FLogger->Lines().at(0), QStringLiteral("Fehler beim Kopieren des Verzeichnisses \"Data\"!"));
    EXPECT_EQ(FLogger->Lines().at(1), QStringLiteral("Fehlermeldung: Datei \"") + FLocal
                                          + QStringLiteral("Target/big.bin\" kann nicht erstellt werden. Die Datei ist "
                                                           "zu groß für das Zieldateisystem."));
    // The old file stays whole and no partial file is left.
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Target/big.bin")), QByteArray("alt"));
    // Exactly the two names, with no hidden temporary file beside them; big.bin still holds the
    // old "alt".
    EXPECT_EQ(QDir(FLocal + QStringLiteral("Target")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("a.txt"), QStringLiteral("big.bin")}));

    // A file that cannot be read fails the copy the same way.
    FLogger->Clear();
    // With the cap gone big.bin now copies. c.bin links to a source that cannot be read, so only
    // it fails.
    ASSERT_EQ(::symlink("/proc/self/mem", QFile::encodeName(FMirror + QStringLiteral("Data/c.bin"))), 0);
    EXPECT_FALSE(access->GetDir(QStringLiteral("Data"), FLocal + QStringLiteral("Other")));
    ASSERT_EQ(FLogger->Lines().size(), 2);
    // Only the start is compared, because the system's reason follows it.
    EXPECT_TRUE(FLogger->Lines().at(1).startsWith(QStringLiteral("Fehlermeldung: Datei \"") + FLocal
                                                  + QStringLiteral("Other/c.bin\" kann nicht erstellt werden. ")));
}

TEST_F(LocalAccessTest, NamesOfUpTo255BytesAreCopied)
{
    // The temporary name of such a copy must fit into a file name as well.
    const QString longName = QString(240, u'n') + QStringLiteral("ä.dat");
    // 251 + 4 = 255 bytes, the largest name most Linux file systems allow. A temporary name made
    // by adding even one byte to it would not fit.
    const QString longest = QString(251, u'm') + QStringLiteral(".dat");
    ASSERT_EQ(QFile::encodeName(longest).size(), 255);
    WriteAll(FMirror + QStringLiteral("Data/") + longName, "lang");
    WriteAll(FMirror + QStringLiteral("Data/") + longest, "am längsten");
    auto access = Connected(FMirror);
    // The single-file path and the tree copy below are both checked with the longest name.
    EXPECT_TRUE(access->GetFile(QStringLiteral("Data/") + longest, FLocal + longest));
    EXPECT_TRUE(access->GetDir(QStringLiteral("Data"), FLocal + QStringLiteral("Kopie")));
    EXPECT_EQ(ReadAll(FLocal + longest), QByteArray("am längsten"));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Kopie/") + longName), QByteArray("lang"));
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Kopie/") + longest), QByteArray("am längsten"));
    // Two entries and no more: no temporary names were left behind.
    EXPECT_EQ(
        QDir(FLocal + QStringLiteral("Kopie")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
        2);
    EXPECT_TRUE(FLogger->Lines().isEmpty());
}

TEST_F(LocalAccessTest, GetDirCopiesTheWholeTree)
{
    // A normal file, a hidden file, a file three levels down and an empty folder: each is a
    // separate way a tree copy can miss something.
    WriteAll(FMirror + QStringLiteral("UPDATES/S/03/Data/a.txt"), "a");
    WriteAll(FMirror + QStringLiteral("UPDATES/S/03/Data/.hidden"), "h");
    WriteAll(FMirror + QStringLiteral("UPDATES/S/03/Data/Sub/Deep/b.txt"), "b");
    QDir().mkpath(FMirror + QStringLiteral("UPDATES/S/03/Data/Empty"));
    WriteAll(FLocal + QStringLiteral("Target/a.txt"), "old");
    auto access = Connected(FMirror);
    access->ChangeServerDir(QStringLiteral("/UPDATES/S/03/"));

    // A relative source below the current folder, into a target whose parent "New" does not exist
    // yet.
    EXPECT_TRUE(access->GetDir(QStringLiteral("Data"), FLocal + QStringLiteral("Target/New")));
    // An absolute source with a trailing "/", into the existing Target, where a.txt ("old") must
    // be replaced.
    EXPECT_TRUE(access->GetDir(QStringLiteral("/UPDATES/S/03/Data/"), FLocal + QStringLiteral("Target")));
    for (const QString& base : {QStringLiteral("Target/New/"), QStringLiteral("Target/")}) {
        EXPECT_EQ(ReadAll(FLocal + base + QStringLiteral("a.txt")), QByteArray("a"));
        EXPECT_EQ(ReadAll(FLocal + base + QStringLiteral(".hidden")), QByteArray("h"));
        EXPECT_EQ(ReadAll(FLocal + base + QStringLiteral("Sub/Deep/b.txt")), QByteArray("b"));
        EXPECT_TRUE(QFileInfo(FLocal + base + QStringLiteral("Empty")).isDir());
        // Sub holds only Deep, so nothing is copied into the wrong level.
        EXPECT_EQ(QDir(FLocal + base + QStringLiteral("Sub"))
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("Deep")});
    }
    // GetDir leaves the current folder as it found it.
    EXPECT_EQ(Impl(access).ServerDirectory(), FMirror + QStringLiteral("UPDATES/S/03/"));
    EXPECT_TRUE(FLogger->Lines().isEmpty());

    // A target inside the source tree receives one copy, not copies of itself.
    const QString inner = FMirror + QStringLiteral("UPDATES/S/03/Data/Copy/");
    // The target lies inside the source. A walk that listed the source only after creating Copy
    // would copy Copy into itself.
    EXPECT_TRUE(access->GetDir(QStringLiteral("Data"), inner));
    EXPECT_EQ(ReadAll(inner + QStringLiteral("Sub/Deep/b.txt")), QByteArray("b"));
    EXPECT_FALSE(QFileInfo::exists(inner + QStringLiteral("Copy")));

    // A missing source returns false, logs the mapped folder with its trailing "/" and creates no
    // target.
    EXPECT_FALSE(access->GetDir(QStringLiteral("Nope"), FLocal + QStringLiteral("X")));
    EXPECT_EQ(FLogger->Lines(), QStringList{QStringLiteral("Verzeichnis \"") + FMirror
                                            + QStringLiteral("UPDATES/S/03/Nope/\" existiert nicht!")});
    EXPECT_FALSE(QFileInfo::exists(FLocal + QStringLiteral("X")));

    // A target below a file cannot be created.
    FLogger->Clear();
    WriteAll(FLocal + QStringLiteral("file"), "f");
    // The target's parent "file" is a file, so the folder cannot be made. The detail line is
    // system-dependent, so only its start is checked.
    EXPECT_FALSE(access->GetDir(QStringLiteral("Data"), FLocal + QStringLiteral("file/x")));
    ASSERT_EQ(FLogger->Lines().size(), 2);
    EXPECT_EQ(FLogger->Lines().at(0), QStringLiteral("Fehler beim Kopieren des Verzeichnisses \"Data\"!"));
    EXPECT_TRUE(FLogger->Lines().at(1).startsWith(QStringLiteral("Fehlermeldung: ")));
}

TEST_F(LocalAccessTest, GetDirIntoAnExistingFolderMeetsItsNamesWithoutRegardToCase)
{
    // Enough files for the copy to share them out, with their times.
    for (int i = 0; i < 40; ++i)
        WriteAll(FMirror + QStringLiteral("Data/Datei%1.dat").arg(i, 2, 10, QLatin1Char('0')), QByteArray::number(i));
    // The existing target holds readme.txt, differing only in case, and the source's Sub meets the
    // target's SUB.
    WriteAll(FMirror + QStringLiteral("Data/Readme.TXT"), "neu");
    WriteAll(FMirror + QStringLiteral("Data/Sub/x.txt"), "x");
    // Two names that differ only in case: the later one in sorted order wins, under
    // the name the first one gave the file. (Such a folder is copied one by one.)
    WriteAll(FMirror + QStringLiteral("Data/Sub/Zwilling.txt"), "erster");
    WriteAll(FMirror + QStringLiteral("Data/Sub/zwilling.txt"), "zweiter");
    // Set on every file of Data, so each copied file can be checked for the time.
    const QDateTime stamp(QDate(2021, 3, 4), QTime(5, 6, 7), QTimeZone::utc());
    for (const QString& f : QDir(FMirror + QStringLiteral("Data")).entryList(QDir::Files)) {
        QFile file(FMirror + QStringLiteral("Data/") + f);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    // Existing target entries spelled in another case than the source's.
    WriteAll(FLocal + QStringLiteral("Target/readme.txt"), "alt");
    WriteAll(FLocal + QStringLiteral("Target/SUB/y.txt"), "y");
    // What an interrupted earlier copy left.
    WriteLeftover(FLocal + QStringLiteral("Target/.Datei07.dat.part"), "halb");
    auto access = Connected(FMirror);

    // The target is named in lower case while the folder on disk is "Target"; the existing folder
    // is used, not a new one made.
    EXPECT_TRUE(access->GetDir(QStringLiteral("Data"), FLocal + QStringLiteral("target")));
    EXPECT_TRUE(FLogger->Lines().isEmpty());
    QStringList expected;
    for (int i = 0; i < 40; ++i)
        expected << QStringLiteral("Datei%1.dat").arg(i, 2, 10, QLatin1Char('0'));
    // A case-sensitive sort puts upper case first: Datei00..Datei39, then "SUB", then
    // "readme.txt", 42 entries in all. No "Sub", "Readme.TXT" or ".part" entry may be among them.
    expected << QStringLiteral("SUB") << QStringLiteral("readme.txt");
    QStringList found =
        QDir(FLocal + QStringLiteral("Target")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    found.sort();
    EXPECT_EQ(found, expected);
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Target/Datei17.dat")), QByteArray("17"));
    // The kept time shows that the file was copied, not merely created.
    EXPECT_EQ(QFileInfo(FLocal + QStringLiteral("Target/Datei17.dat")).lastModified(), stamp);
    // The existing lower-case name receives the new content.
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Target/readme.txt")), QByteArray("neu"));
    // The twin sorted later ("zwilling") supplies the content, written under the name
    // "Zwilling.txt" that the earlier twin created.
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Target/SUB/Zwilling.txt")), QByteArray("zweiter"));
    found = QDir(FLocal + QStringLiteral("Target/SUB")).entryList(QDir::Files);
    found.sort();
    // "Zwilling.txt" sorts before "x.txt" because upper-case letters come first.
    EXPECT_EQ(found, (QStringList{QStringLiteral("Zwilling.txt"), QStringLiteral("x.txt"), QStringLiteral("y.txt")}));
    EXPECT_FALSE(QDir().exists(FLocal + QStringLiteral("target")));
}

TEST_F(LocalAccessTest, ALinkInTheTargetIsWrittenThroughInSortedOrder)
{
    for (int i = 0; i < 40; ++i)
        WriteAll(FMirror + QStringLiteral("Data/Datei%1.dat").arg(i, 2, 10, QLatin1Char('0')), QByteArray::number(i));
    WriteAll(FMirror + QStringLiteral("Data/Verweis.dat"), "über den Verweis");
    WriteAll(FLocal + QStringLiteral("Target/Datei05.dat"), "alt");
    // A relative link inside the target pointing at Datei05.dat, so a write to Verweis.dat lands
    // in Datei05.dat.
    ASSERT_TRUE(QFile::link(QStringLiteral("Datei05.dat"), FLocal + QStringLiteral("Target/Verweis.dat")));
    auto access = Connected(FMirror);

    // "Datei05.dat" sorts before "Verweis.dat", so Datei05 is written first and then overwritten
    // through the link.
    EXPECT_TRUE(access->GetDir(QStringLiteral("Data"), FLocal + QStringLiteral("Target")));
    // The link comes after the file it leads to, so its content is the last word.
    EXPECT_TRUE(QFileInfo(FLocal + QStringLiteral("Target/Verweis.dat")).isSymLink());
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Target/Datei05.dat")), QByteArray("über den Verweis"));
    // Files other than the one behind the link keep their own content.
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Target/Datei06.dat")), QByteArray("6"));
}

TEST_F(LocalAccessTest, AFailedFileAmongManyFailsTheCopyWithTheFirstInOrder)
{
    for (int i = 0; i < 40; ++i)
        WriteAll(FMirror + QStringLiteral("Data/f%1.dat").arg(i, 2, 10, QLatin1Char('0')), "klein");
    // Two files above the 65536-byte cap; f25 comes first in sorted order, so its failure is the
    // one to be reported.
    WriteAll(FMirror + QStringLiteral("Data/f25.dat"), QByteArray(300000, 'g'));
    WriteAll(FMirror + QStringLiteral("Data/f31.dat"), QByteArray(300000, 'g'));
    auto access = Connected(FMirror);
    {
        TFileSizeLimit full(64 * 1024);
        ASSERT_TRUE(full.Active());
        EXPECT_FALSE(access->GetDir(QStringLiteral("Data"), FLocal + QStringLiteral("Target")));
    }
    ASSERT_EQ(FLogger->Lines().size(), 2);
    // The detail names f25 and not f31, however the forty files were spread over the copy.
    EXPECT_EQ(FLogger->Lines().at(1), QStringLiteral("Fehlermeldung: Datei \"") + FLocal
                                          + QStringLiteral("Target/f25.dat\" kann nicht erstellt werden. Die Datei ist "
                                                           "zu groß für das Zieldateisystem."));
    // Nothing partial is left, whatever was copied.
    for (const QString& f :
         QDir(FLocal + QStringLiteral("Target")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Target/") + f), QByteArray("klein")) << f.toStdString();

    // A folder that cannot be created comes before the files after it in that order.
    WriteAll(FMirror + QStringLiteral("Data/f10/inner.txt"), "i");
    // A file stands where the folder f10 should go. "f10" sorts before "f25", so the folder's
    // failure is the one reported.
    WriteAll(FLocal + QStringLiteral("Other/f10"), "a file where the folder would go");
    FLogger->Clear();
    {
        TFileSizeLimit full(64 * 1024);
        ASSERT_TRUE(full.Active());
        EXPECT_FALSE(access->GetDir(QStringLiteral("Data"), FLocal + QStringLiteral("Other")));
    }
    ASSERT_EQ(FLogger->Lines().size(), 2);
    // A folder failure uses its own wording, "konnte nicht erstellt werden", unlike the file
    // messages above.
    EXPECT_EQ(FLogger->Lines().at(1), QStringLiteral("Fehlermeldung: Das Verzeichnis \"") + FLocal
                                          + QStringLiteral("Other/f10\" konnte nicht erstellt werden."));
}

TEST_F(LocalAccessTest, ADeepTreeIsCopiedWithAFewDescriptorsAllowed)
{
    QString deep = QStringLiteral("Data");
    // 300 levels of "d" below Data, more than the 256 descriptors allowed below, so a walk that
    // held one descriptor open per level would run out.
    for (int i = 0; i < 300; ++i)
        deep += QStringLiteral("/d");
    WriteAll(FMirror + deep + QStringLiteral("/tief.txt"), "tief");
    auto access = Connected(FMirror);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit few = saved;
    few.rlim_cur = 256;
    // Only the soft limit is lowered; the hard limit stays, so it can be raised back below.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    const bool copied = access->GetDir(QStringLiteral("Data"), FLocal + QStringLiteral("Kopie"));
    // The limit is read after the copy and before it is restored, to show that GetDir did not
    // leave it altered.
    struct rlimit after {};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The log is printed on failure, since it holds the reason GetDir gave.
    EXPECT_TRUE(copied) << FLogger->Lines().join(u'\n').toStdString();
    EXPECT_EQ(after.rlim_cur, rlim_t(256)) << "the limit is restored";
    // deep.mid(4) drops the leading "Data", because the copy's root is Kopie itself.
    EXPECT_EQ(ReadAll(FLocal + QStringLiteral("Kopie") + deep.mid(4) + QStringLiteral("/tief.txt")),
              QByteArray("tief"));
}

TEST_F(LocalAccessTest, MakeDirPutFileAndServerStatus)
{
    auto access = Connected(FMirror);
    // Parent folders A and B are created along with C.
    EXPECT_TRUE(access->MakeDir(QStringLiteral("/A/B/C")));
    EXPECT_TRUE(QFileInfo(FMirror + QStringLiteral("A/B/C")).isDir());
    // Making a folder that already exists, written with a trailing "/", counts as success.
    EXPECT_TRUE(access->MakeDir(QStringLiteral("/A/B/C/")));
    WriteAll(FMirror + QStringLiteral("plain"), "p");
    // A parent that is a file fails, and the message quotes the server path.
    EXPECT_FALSE(access->MakeDir(QStringLiteral("/plain/sub")));
    EXPECT_EQ(FLogger->Lines(),
              QStringList{QStringLiteral("Verzeichnis \"/plain/sub\" konnte nicht erstellt werden!")});

    WriteAll(FMirror + QStringLiteral("A/up.txt"), "server");
    WriteAll(FLocal + QStringLiteral("up.txt"), "local");
    // The existing server file "server" is replaced by the local content.
    EXPECT_TRUE(access->PutFile(FLocal + QStringLiteral("up.txt"), QStringLiteral("/A/up.txt"), true));
    EXPECT_EQ(ReadAll(FMirror + QStringLiteral("A/up.txt")), QByteArray("local"));
    // A missing local source returns false, and the message quotes the local path.
    EXPECT_FALSE(access->PutFile(FLocal + QStringLiteral("none.txt"), QStringLiteral("/A/none.txt"), false));
    EXPECT_EQ(FLogger->Lines().last(),
              QStringLiteral("Datei \"") + FLocal + QStringLiteral("none.txt\" existiert nicht!"));

    // Filled beforehand so the check shows that the list is replaced rather than extended.
    TStringList status{QStringLiteral("a"), QStringLiteral("b")};
    access->GetServerStatus(status);
    EXPECT_EQ(status.Lines(), QStringList{QStringLiteral("Lokal gibt es keinen Server-Status")});
}

TEST_F(LocalAccessTest, EveryRequestBuildsANewAccess)
{
    auto a = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("LocalAccess"));
    auto b = TContainer::Instance().Resolve<IFTPClient>(QStringLiteral("LocalAccess"));
    // Two resolves in a row give two separate objects; the access is not a shared single instance.
    EXPECT_NE(a.get(), b.get());
    // The new access holds the logger registered in SetUp, reached through the concrete class.
    EXPECT_EQ(Impl(a).FLogger, FLogger);
}

} // namespace
