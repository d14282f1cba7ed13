// The update run end to end: the services from the container (update process,
// interpreter, history, file services, mirror-folder access, and recording stand-ins
// for the window's log pane, progress display, menus and list view) against temporary
// trees.

#include "engine/uHistory.h"
#include "engine/uUpdateExecute.h"
#include "engine/uUpdateProcess.h"

#include "engine/uDataList.h"
#include "engine/uInterfaces.h"
#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "support/FileSizeLimit.h"
#include "support/RecordingServices.h"
#include "support/RecordingSinks.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <climits>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the update process end to end against temporary trees. Each test builds installation
// folders with a "version.txt", records in both the data list and the list view, and version
// folders below the mirror's "UPDATES" folder, which the run reads as its server. It then calls
// DoUpdate or DoSingleUpdate and checks the files, record statuses, log pane lines, progress text,
// menu entries, list rows and history. SetUp must come first: it moves the current folder into a
// fresh "work" folder, points the mirror at the temporary tree and initialises the history file.
// THeldElsewhere holds a folder's lock from a forked child, and TStopWhileWaiting requests a stop
// from inside the event pump.
class UpdateProcessTest : public TRecordingSinksTest {
protected:
    void SetUp() override
    {
        // The base setup runs first because FTemp, FPane and FProgress are used right below.
        TRecordingSinksTest::SetUp();
        // Kept so TearDown can return to it; several tests change the current folder, one of them
        // into a folder that is then removed.
        FOldCurrent = QDir::currentPath();
        QDir().mkpath(FTemp.File(QStringLiteral("work")));
        // The run starts from an empty "work" folder, so WorkFolder() can show that the run leaves
        // no files of its own where the program was started.
        QDir::setCurrent(FTemp.File(QStringLiteral("work")));

        // Captured before any run, so a test can show that a run with nothing to do leaves the
        // progress label as it was.
        FProgressBefore = FProgress->LabelText();
        // What the progress display showed whenever a log line was written.
        FPane->OnChange = [this](const QString& aLastLine) {
            // Pairs each log line with the progress label at that moment. For example, "Update 1/1
            // | Fortschritt: 0/1" shows that the counter moves only after the installation's own
            // log lines.
            FProgressAtLogLine << aLastLine + QStringLiteral(" | ") + FProgress->LabelText();
        };

        // The mirror folder is the server.
        QDir().mkpath(FTemp.File(QStringLiteral("mirror/UPDATES")));
        // Server paths such as "/UPDATES/Alpha/09/Data" resolve below this mirror folder, which is
        // why Publish writes under "mirror/UPDATES/".
        UseMirror(FTemp.File(QStringLiteral("mirror")));
        FHistory = Resolve<IHistory>();
        // The history file lies in the program folder. HistoryFile() reads the same path back, so
        // a test can compare what was saved with HistoryLines().
        FHistory->Init(Session().ProgramDir + QStringLiteral("VarnUpdateAll.log"));
        // The single shared data list: AddRecord appends to it, and every resolved process works
        // on it, as EachRequestGetsItsOwnRunWithTheSharedServices checks.
        FDataList = Resolve<IDataList>();
    }
    void TearDown() override
    {
        // The current folder is restored before the base teardown, since a test may have left it
        // inside the temporary tree or in a removed folder.
        QDir::setCurrent(FOldCurrent);
        TServiceTest::TearDown();
    }

    // An installation folder with its "version.txt".
    QString Installation(const QString& aFolder, int aLocalVersion)
    {
        // The path ends with '/', so the tests can build file names by plain concatenation, such
        // as path + "version.txt".
        const QString path = FTemp.File(QStringLiteral("sims/") + aFolder + QLatin1Char('/'));
        QDir().mkpath(path);
        // The version is written with at least two digits and a CRLF, for example 1 gives "01\r\n"
        // and 11 gives "11\r\n". This is the same form the run writes back, as the checks on
        // "version.txt" show.
        WriteAll(path + QStringLiteral("version.txt"),
                 QStringLiteral("%1\r\n").arg(aLocalVersion, 2, 10, QLatin1Char('0')).toLatin1());
        return path;
    }
    std::shared_ptr<IDataRecord> AddRecord(const QString& aName, const QString& aPath, int aLocal, int aServer,
                                           const QString& aStatus = RecordStatus::Available)
    {
        // The record is marked as chosen by SetUpdate(true). A status other than Available, such
        // as Current, makes the run pass over it even so.
        auto r = Resolve<ICreator>()->CreateDataRecord();
        r->SetName(aName);
        r->SetPath(aPath);
        r->SetLocalVersion(aLocal);
        r->SetServerVersion(aServer);
        r->SetStatus(aStatus);
        r->SetUpdate(true);
        // The record goes into both the data list and the list view, so Rows() reports the records
        // in the order they were added.
        FDataList->Append(r);
        FListView->Append(r);
        return r;
    }
    // The installations "Alpha" and "Beta" at version 1, both in the list and chosen,
    // each with a version 2 on the server that copies the file "zwei".
    struct TTwoInstallations {
        QString Alpha;
        QString Beta;
        std::shared_ptr<IDataRecord> AlphaRecord;
        std::shared_ptr<IDataRecord> BetaRecord;
    };
    TTwoInstallations TwoInstallationsToUpdate()
    {
        TTwoInstallations two;
        two.Alpha = Installation(QStringLiteral("Alpha"), 1);
        two.Beta = Installation(QStringLiteral("Beta"), 1);
        // Local version 1 and server version 2, so the run visits only the version folder "02".
        two.AlphaRecord = AddRecord(QStringLiteral("Alpha"), two.Alpha, 1, 2);
        two.BetaRecord = AddRecord(QStringLiteral("Beta"), two.Beta, 1, 2);
        for (const QString& name : {QStringLiteral("Alpha"), QStringLiteral("Beta")}) {
            // Each script copies the file "zwei" from its version folder into the installation, so
            // the presence of "zwei" shows whether that installation ran.
            Publish(name + QStringLiteral("/02/update.txt"), "Copy zwei\r\n");
            Publish(name + QStringLiteral("/02/zwei"), "2");
        }
        return two;
    }
    // A file below the mirror's "/UPDATES/" folder.
    void Publish(const QString& aRelative, const QByteArray& aBytes)
    {
        // aRelative is taken below "mirror/UPDATES/". For example, "Alpha/02/update.txt" is what
        // the run reads as "/UPDATES/Alpha/02/update.txt".
        FTemp.Write(QStringLiteral("mirror/UPDATES/") + aRelative, aBytes);
    }
    // Reads the history's lines in memory through the concrete THistory. These include lines that
    // were never saved, which the batch tests rely on.
    QStringList HistoryLines() const { return std::dynamic_pointer_cast<THistory>(FHistory)->FHistoryData.Lines(); }
    QStringList HistoryFile() const
    {
        TStringList l;
        // Reads only what was saved to disk, in contrast with HistoryLines().
        l.LoadFromFile(Session().ProgramDir + QStringLiteral("VarnUpdateAll.log"));
        return l.Lines();
    }
    // Each call resolves a new process object. A test that sets FLockWait must therefore keep and
    // reuse the same object.
    std::shared_ptr<IUpdateProcess> Process() { return Resolve<IUpdateProcess>(); }
    // Lists plain, non-hidden files only, so files starting with a dot are not seen here.
    QStringList WorkFolder() const { return QDir(FTemp.File(QStringLiteral("work"))).entryList(QDir::Files); }
    // The installation folder below the temporary folder and the status of every row.
    QStringList Rows() const
    {
        QStringList rows;
        for (const auto& row : FList->Rows())
            rows << QDir(FTemp.Path()).relativeFilePath(row.Path) + QStringLiteral(": ") + row.Status;
        return rows;
    }

    // Filled by the pane's OnChange handler installed in SetUp.
    QStringList FProgressAtLogLine;
    QString FProgressBefore;
    std::shared_ptr<IHistory> FHistory;
    std::shared_ptr<IDataList> FDataList;
    QString FOldCurrent;
};

// Whether aNeedles occur in aLines in this order.
::testing::AssertionResult InOrder(const QStringList& aLines, const QStringList& aNeedles)
{
    // "from" is one past the previous match, so each needle must occur after the one before it. A
    // needle that is listed twice, such as "Update erfolgreich", needs two separate lines.
    qsizetype from = 0;
    for (const QString& n : aNeedles) {
        const qsizetype i = aLines.indexOf(n, from);
        if (i < 0)
            return ::testing::AssertionFailure() << "missing in order: " << n.toStdString() << "\nin:\n"
                                                 << aLines.join(QLatin1Char('\n')).toStdString();
        // Moving past the match keeps a single line from satisfying two needles.
        from = i + 1;
    }
    return ::testing::AssertionSuccess();
}

// VersionName pads to two digits only, so 123 stays "123". ServerBaseDirectory drops '-' and
// trailing white space but keeps inner and leading spaces. ShortName takes the last segment with
// either separator.
TEST(UpdateProcessNames, VersionFoldersShortNamesAndServerFolders)
{
    const std::pair<qint64, const char*> versions[] = {
        {0, "00"}, {1, "01"}, {9, "09"}, {10, "10"}, {11, "11"}, {123, "123"}, {INT_MAX, "2147483647"}};
    for (const auto& [v, name] : versions)
        EXPECT_EQ(TUpdateProcess::VersionName(v), QString::fromLatin1(name)) << v;

    // "Nord-Ost-Bahn " loses its dashes and its trailing space, giving "NordOstBahn".
    EXPECT_EQ(TUpdateProcess::ServerBaseDirectory(QStringLiteral("Nord-Ost-Bahn ")),
              QStringLiteral("/UPDATES/NordOstBahn"));
    // Only the '-' is removed, so both spaces around it stay: "A  B".
    EXPECT_EQ(TUpdateProcess::ServerBaseDirectory(QStringLiteral("A - B")), QStringLiteral("/UPDATES/A  B"));
    // The leading space stays and the trailing tab goes.
    EXPECT_EQ(TUpdateProcess::ServerBaseDirectory(QStringLiteral(" Alpha\t")), QStringLiteral("/UPDATES/ Alpha"));

    EXPECT_EQ(TUpdateProcess::ShortName(QStringLiteral("/sims/Alpha/")), QStringLiteral("Alpha"));
    EXPECT_EQ(TUpdateProcess::ShortName(QStringLiteral("C:\\Sims\\Beta\\")), QStringLiteral("Beta"));
    EXPECT_EQ(TUpdateProcess::ShortName(QStringLiteral("/sims/Gamma")), QStringLiteral("Gamma"));
    // A path whose last segment is empty gives an empty short name.
    EXPECT_EQ(TUpdateProcess::ShortName(QStringLiteral("/sims//")), QString());
}

// Local 7 and server 11 make the run visit 08, 09, 10 and 11 in turn. The missing 09 and the empty
// script of 10 are both passed over without failing, and only 08 and 11 appear in the history.
TEST_F(UpdateProcessTest, WalksTheMissingVersionsPassingOverEmptyAndMissingFolders)
{
    const QString path = Installation(QStringLiteral("Nord-Ost-Bahn"), 7);
    WriteAll(path + QStringLiteral("readme.txt"), "Lies mich\r\n");
    // A leftover "update.txt" in the installation is expected to be gone after the run.
    WriteAll(path + QStringLiteral("update.txt"), "Reste\r\n");
    // The record's name has a trailing space. The server folder comes out as "NordOstBahn", while
    // the log lines read "Nord-Ost-Bahn".
    auto r = AddRecord(QStringLiteral("Nord-Ost-Bahn "), path, 7, 11);
    Publish(QStringLiteral("NordOstBahn/08/update.txt"), "Copy acht.dat\r\n");
    Publish(QStringLiteral("NordOstBahn/08/acht.dat"), "8");
    // 09 is missing; the script of 10 is empty.
    Publish(QStringLiteral("NordOstBahn/10/update.txt"), "");
    Publish(QStringLiteral("NordOstBahn/11/update.txt"), "Copy elf.dat\r\n");
    Publish(QStringLiteral("NordOstBahn/11/elf.dat"), "11");

    // DoUpdate returns the number of installations that were updated.
    EXPECT_EQ(Process()->DoUpdate(), 1);

    EXPECT_EQ(r->GetStatus(), RecordStatus::Updated);
    EXPECT_EQ(r->GetLocalVersion(), 11);
    EXPECT_EQ(ReadAll(path + QStringLiteral("version.txt")), QByteArray("11\r\n"));
    EXPECT_EQ(ReadAll(path + QStringLiteral("acht.dat")), QByteArray("8"));
    EXPECT_EQ(ReadAll(path + QStringLiteral("elf.dat")), QByteArray("11"));
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("update.txt")));
    // The work folder stays empty, so the fetched scripts were not left where the program was
    // started.
    EXPECT_TRUE(WorkFolder().isEmpty()) << WorkFolder().join(u',').toStdString();

    const QByteArray protokoll = ReadAll(path + QStringLiteral("protokoll.txt"));
    EXPECT_TRUE(protokoll.contains("acht.dat") && protokoll.contains("elf.dat")) << protokoll.constData();
    // The protocol is expected to have no UTF-8 byte order mark at its start.
    EXPECT_FALSE(protokoll.startsWith("\xEF\xBB\xBF"));
    EXPECT_EQ(r->GetProtokoll(), QStringLiteral("vorhanden"));
    EXPECT_EQ(r->GetReadme(), QStringLiteral("vorhanden"));
    EXPECT_EQ(FMenus->ProtokollEntries(), QStringList{path + QStringLiteral("protokoll.txt")});
    EXPECT_EQ(FMenus->ReadmeEntries(), QStringList{path + QStringLiteral("readme.txt")});
    EXPECT_EQ(Rows(), QStringList{QStringLiteral("sims/Nord-Ost-Bahn: Aktualisiert")});
    // While "Update 1/1" is being logged, the label still shows 0 of 1.
    EXPECT_TRUE(FProgressAtLogLine.contains(QStringLiteral("Update 1/1 | Fortschritt: 0/1")));
    EXPECT_EQ(FProgress->LabelText(), QStringLiteral("Fortschritt: 1/1"));

    EXPECT_TRUE(InOrder(LogLines(), {QStringLiteral("Update 1/1"), QStringLiteral("Start Update für Nord-Ost-Bahn"),
                                     QStringLiteral("Nord-Ost-Bahn aktualisiert")}));
    // The history is saved: the run's date, the installation, the two versions that
    // ran, the closing separator and an empty line.
    const QStringList history = HistoryFile();
    // The saved file must equal the history in memory.
    ASSERT_EQ(history, HistoryLines());
    ASSERT_GE(history.size(), 7);
    // Only the first ten characters of the formatted current time are compared, that is, the date
    // part.
    EXPECT_TRUE(history.first().startsWith(DateTimeToStr(TDateTime::Now()).left(10)));
    EXPECT_EQ(history.at(1), QStringLiteral("Start Update für Nord-Ost-Bahn"));
    EXPECT_TRUE(InOrder(history, {QStringLiteral("- Version: 08"), QStringLiteral("Update erfolgreich"),
                                  QStringLiteral("- Version: 11"), QStringLiteral("Update erfolgreich")}));
    EXPECT_FALSE(history.contains(QStringLiteral("- Version: 09")));
    EXPECT_FALSE(history.contains(QStringLiteral("- Version: 10")));
    // The history closes with a separator line that has a trailing space, followed by an empty
    // line.
    EXPECT_EQ(history.mid(history.size() - 2), (QStringList{QStringLiteral("------------------- "), QString()}));
}

// Versions 09, 10 and 11 are walked. Version 10 fails, the walk stops there, and the version
// written back is 09, the last one that succeeded.
TEST_F(UpdateProcessTest, FailingMiddleVersionEndsTheWalkAndKeepsTheLastGoodVersion)
{
    const QString path = Installation(QStringLiteral("Alpha"), 8);
    WriteAll(path + QStringLiteral("daten.dat"), "alt");
    auto r = AddRecord(QStringLiteral("Alpha"), path, 8, 11);
    Publish(QStringLiteral("Alpha/09/update.txt"), "Copy neun.dat\r\n");
    Publish(QStringLiteral("Alpha/09/neun.dat"), "9");
    // Version 10 would replace daten.dat, but the server lacks the file.
    Publish(QStringLiteral("Alpha/10/update.txt"), "Copy daten.dat\r\n");
    Publish(QStringLiteral("Alpha/11/update.txt"), "Copy elf.dat\r\n");
    Publish(QStringLiteral("Alpha/11/elf.dat"), "11");

    // No installation was updated, so the result is 0.
    EXPECT_EQ(Process()->DoUpdate(), 0);

    EXPECT_EQ(r->GetStatus(), RecordStatus::UpdateFailed);
    EXPECT_EQ(r->GetLocalVersion(), 9);
    EXPECT_EQ(ReadAll(path + QStringLiteral("version.txt")), QByteArray("09\r\n"));
    // The failed Copy left the existing "daten.dat" as it was.
    EXPECT_EQ(ReadAll(path + QStringLiteral("daten.dat")), QByteArray("alt"));
    EXPECT_EQ(ReadAll(path + QStringLiteral("neun.dat")), QByteArray("9"));
    // Version 11 never ran.
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("elf.dat")));
    // The protocol names the command that failed.
    EXPECT_TRUE(ReadAll(path + QStringLiteral("protokoll.txt")).contains("Letzter Befehl: Copy daten.dat"));
    EXPECT_EQ(r->GetProtokoll(), QStringLiteral("vorhanden"));
    EXPECT_TRUE(
        InOrder(LogLines(), {QStringLiteral("Update nicht erfolgreich!"),
                             QStringLiteral("Letzter Befehl: Copy daten.dat"), QStringLiteral("Zuletzt in: ") + path,
                             QStringLiteral("Fehler bei der Aktualisierung von Alpha aufgetreten")}));
    const QStringList history = HistoryFile();
    EXPECT_TRUE(InOrder(history, {QStringLiteral("- Version: 09"), QStringLiteral("Update erfolgreich"),
                                  QStringLiteral("- Version: 10"), QStringLiteral("Update nicht erfolgreich!")}));
    EXPECT_FALSE(history.contains(QStringLiteral("- Version: 11")));
}

// A CopyDir that runs into the file size limit fails version 09 as a whole. Neither the later
// "Copy danach.txt" nor any half-written file of its own is left behind.
TEST_F(UpdateProcessTest, AFolderCopyThatDoesNotFitFailsTheVersionAndLeavesNoPartialFiles)
{
    const QString path = Installation(QStringLiteral("Alpha"), 8);
    WriteAll(path + QStringLiteral("Data/big.bin"), "alt");
    // An old protocol exists before the run, so the run writes into the installation's top folder.
    // That is why the ".part" leftover there is expected to be gone.
    WriteAll(path + QStringLiteral("protokoll.txt"), "altes Protokoll\r\n");
    // Left by an interrupted earlier run: removed when the run writes into their
    // folder. A folder the run does not write to is not looked at.
    WriteLeftover(path + QStringLiteral("Data/.big.bin.part"), "halb");
    // The run never writes into "Data/Sub", so this leftover is the one ".part" file expected to
    // remain.
    WriteLeftover(path + QStringLiteral("Data/Sub/.weg.dat.part"), "halb");
    WriteLeftover(path + QStringLiteral(".readme.txt.part-3k9x2q"), "halb");
    auto r = AddRecord(QStringLiteral("Alpha"), path, 8, 9);
    Publish(QStringLiteral("Alpha/09/update.txt"), "CopyDir Data\r\nCopy danach.txt\r\n");
    Publish(QStringLiteral("Alpha/09/Data/a.txt"), "a");
    // 300000 bytes is well above the 64 KiB limit set below, so copying this file is what fails.
    Publish(QStringLiteral("Alpha/09/Data/big.bin"), QByteArray(300000, 'b'));
    Publish(QStringLiteral("Alpha/09/danach.txt"), "d");

    {
        // The disk is full after 64 KiB per file.
        TFileSizeLimit full(64 * 1024);
        // Asserted, so the test cannot pass without the limit actually in force.
        ASSERT_TRUE(full.Active());
        EXPECT_EQ(Process()->DoUpdate(), 0);
    }

    EXPECT_EQ(r->GetStatus(), RecordStatus::UpdateFailed);
    // The failure is in the first version visited, so the local version stays 8.
    EXPECT_EQ(r->GetLocalVersion(), 8);
    EXPECT_EQ(ReadAll(path + QStringLiteral("version.txt")), QByteArray("08\r\n"));
    EXPECT_EQ(ReadAll(path + QStringLiteral("Data/big.bin")), QByteArray("alt"));
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("danach.txt")));
    const QByteArray protokoll = ReadAll(path + QStringLiteral("protokoll.txt"));
    // The protocol line for the directory copy ends with " - Fehler" and CRLF.
    EXPECT_TRUE(protokoll.contains("Kopiere Verzeichnis \"Data\" - Fehler\r\n")) << protokoll.constData();
    EXPECT_TRUE(protokoll.contains("Letzter Befehl: CopyDir Data")) << protokoll.constData();
    EXPECT_TRUE(
        InOrder(LogLines(), {QStringLiteral("Fehler beim Kopieren des Verzeichnisses \"/UPDATES/Alpha/09/Data\"!"),
                             QStringLiteral("Fehler bei der Aktualisierung von Alpha aufgetreten")}));
    EXPECT_TRUE(InOrder(HistoryFile(), {QStringLiteral("- Version: 09"), QStringLiteral("Update nicht erfolgreich!")}));

    QStringList partial;
    // QDir::Hidden is needed because the leftovers start with a dot.
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        if (f.contains(QStringLiteral(".part")))
            partial << f;
    }
    // The only file left is the one in the untouched subfolder.
    EXPECT_EQ(partial, QStringList{path + QStringLiteral("Data/Sub/.weg.dat.part")});
}

// Alpha's server folder exists but holds neither 04 nor 05, and Beta's walk from INT_MAX - 2 to
// INT_MAX must stop at the top of the range; both count as failures. Gamma's only script is empty:
// the installation counts as updated, but its version stays 3.
TEST_F(UpdateProcessTest, NothingReachableIsAFailureButAnEmptyScriptIsNot)
{
    // No version folder on the server at all, and a walk at the top of the number
    // range, which must end.
    const QString alpha = Installation(QStringLiteral("Alpha"), 3);
    const QString beta = Installation(QStringLiteral("Beta"), 0);
    auto a = AddRecord(QStringLiteral("Alpha"), alpha, 3, 5);
    // Beta's record versions are used, not the 00 in its "version.txt".
    auto b = AddRecord(QStringLiteral("Beta"), beta, INT_MAX - 2, INT_MAX);
    QDir().mkpath(FTemp.File(QStringLiteral("mirror/UPDATES/Alpha")));
    // The only script reached is empty: it ran, with nothing to do.
    const QString gamma = Installation(QStringLiteral("Gamma"), 3);
    auto g = AddRecord(QStringLiteral("Gamma"), gamma, 3, 4);
    Publish(QStringLiteral("Gamma/04/update.txt"), "");

    // Only Gamma is counted.
    EXPECT_EQ(Process()->DoUpdate(), 1);

    EXPECT_EQ(g->GetStatus(), RecordStatus::Updated);
    // The empty script did not advance the version, and no "- Version: 04" line is written to the
    // history.
    EXPECT_EQ(g->GetLocalVersion(), 3);
    EXPECT_EQ(ReadAll(gamma + QStringLiteral("version.txt")), QByteArray("03\r\n"));
    EXPECT_FALSE(HistoryFile().contains(QStringLiteral("- Version: 04")));
    EXPECT_TRUE(LogLines().contains(QStringLiteral("Gamma aktualisiert")));

    for (const auto& r : {a, b}) {
        EXPECT_EQ(r->GetStatus(), RecordStatus::UpdateFailed);
        // Each failed installation still gets a "protokoll.txt", created empty.
        EXPECT_EQ(ReadAll(r->GetPath() + QStringLiteral("protokoll.txt")), QByteArray());
        EXPECT_TRUE(QFileInfo::exists(r->GetPath() + QStringLiteral("protokoll.txt")));
    }
    EXPECT_EQ(a->GetLocalVersion(), 3);
    EXPECT_EQ(ReadAll(alpha + QStringLiteral("version.txt")), QByteArray("03\r\n"));
    EXPECT_TRUE(LogLines().contains(QStringLiteral("Fehler bei der Aktualisierung von Beta aufgetreten")));
}

// A record whose folder is missing gets an error dialog and a failed status. The run creates no
// folder and no protocol for it, and goes on with the next record. The Current record is not
// counted in "Update i/n".
TEST_F(UpdateProcessTest, MissingInstallationFolderIsReportedAndTheRunGoesOn)
{
    const QString gone = FTemp.File(QStringLiteral("sims/Weg/"));
    auto g = AddRecord(QStringLiteral("Weg"), gone, 1, 2);
    // Status Current: shown in the list and passed over by the run, so n is 2.
    AddRecord(QStringLiteral("Aktuell"), Installation(QStringLiteral("Aktuell"), 2), 2, 2, RecordStatus::Current);
    const QString path = Installation(QStringLiteral("Beta"), 1);
    auto b = AddRecord(QStringLiteral("Beta"), path, 1, 2);
    // A script whose only line is in braces; it runs with success.
    Publish(QStringLiteral("Beta/02/update.txt"), "{Version 2}\r\n");

    EXPECT_EQ(Process()->DoUpdate(), 1);

    EXPECT_EQ(FDialogs->Messages(), QStringList{QStringLiteral("Das lokale Verzeichnis \"") + gone
                                                + QStringLiteral("\" existiert nicht (mehr)!")});
    // The first dialog shown is of type error.
    EXPECT_EQ(FDialogs->Shown().at(0).Type, TMsgDlgType::mtError);
    EXPECT_EQ(g->GetStatus(), RecordStatus::UpdateFailed);
    EXPECT_TRUE(g->GetProtokoll().isEmpty());
    // The run does not create the missing folder.
    EXPECT_FALSE(QFileInfo::exists(gone));
    EXPECT_EQ(b->GetStatus(), RecordStatus::Updated);
    EXPECT_EQ(Rows(), (QStringList{QStringLiteral("sims/Weg: Update fehlerhaft"),
                                   QStringLiteral("sims/Aktuell: Version ist aktuell"),
                                   QStringLiteral("sims/Beta: Aktualisiert")}));
    EXPECT_TRUE(InOrder(LogLines(), {QStringLiteral("Update 1/2"), QStringLiteral("Start Update für Weg"),
                                     QStringLiteral("Fehler bei der Aktualisierung von Weg aufgetreten"),
                                     QStringLiteral("Update 2/2"), QStringLiteral("Beta aktualisiert")}));
    // The failed installation still moves the progress from 0/2 to 1/2.
    EXPECT_TRUE(InOrder(FProgressAtLogLine, {QStringLiteral("Update 1/2 | Fortschritt: 0/2"),
                                             QStringLiteral("Update 2/2 | Fortschritt: 1/2")}));
    EXPECT_EQ(FProgress->LabelText(), QStringLiteral("Fortschritt: 2/2"));
}

// The scripts are fetched into a folder of the run's own: a user's "update.txt" in
// the folder the program was started from stays, and a start from a folder that
// cannot be written (here: one that no longer exists) runs all the same. The user's
// own files that look like the program's temporaries stay too.
TEST_F(UpdateProcessTest, TheRunWritesNothingOfItsOwnBesideTheUsersFiles)
{
    const QString path = Installation(QStringLiteral("Alpha"), 1);
    WriteAll(path + QStringLiteral("notes"), "alt\r\n");
    WriteAll(path + QStringLiteral(".notes.part"), "meine Notiz");
    WriteAll(path + QStringLiteral("X"), "x\r\n");
    WriteAll(path + QStringLiteral("X.tmp"), "meine Sicherung");
    auto r = AddRecord(QStringLiteral("Alpha"), path, 1, 3);
    // "Add X" puts the server's X after the local content, and "AddBefore X" puts it before. Local
    // "x\r\n" with server "y\r\n" therefore becomes "y\r\nx\r\ny\r\n".
    Publish(QStringLiteral("Alpha/02/update.txt"), "Copy notes\r\nAdd X\r\nAddBefore X\r\n");
    Publish(QStringLiteral("Alpha/02/notes"), "neu\r\n");
    Publish(QStringLiteral("Alpha/02/X"), "y\r\n");
    // Version 03 edits the copied "notes" and appends a line. "neu\r\n" becomes "neu\r\ndrei\r\n".
    Publish(QStringLiteral("Alpha/03/update.txt"), "Edit notes\r\nLine Write \"drei\"\r\nSave\r\n");
    // A user's own "update.txt" in the start folder must survive the run unchanged.
    WriteAll(FTemp.File(QStringLiteral("work/update.txt")), "Copy nie\r\n");

    EXPECT_EQ(Process()->DoUpdate(), 1);
    EXPECT_EQ(r->GetStatus(), RecordStatus::Updated);
    EXPECT_EQ(ReadAll(FTemp.File(QStringLiteral("work/update.txt"))), QByteArray("Copy nie\r\n"));
    // Nothing else is left in the work folder.
    EXPECT_EQ(WorkFolder(), QStringList{QStringLiteral("update.txt")});
    EXPECT_EQ(ReadAll(path + QStringLiteral("notes")), QByteArray("neu\r\ndrei\r\n"));
    EXPECT_EQ(ReadAll(path + QStringLiteral("X")), QByteArray("y\r\nx\r\ny\r\n"));
    // User files with the ".part" and ".tmp" shapes are not removed.
    EXPECT_EQ(ReadAll(path + QStringLiteral(".notes.part")), QByteArray("meine Notiz"));
    EXPECT_EQ(ReadAll(path + QStringLiteral("X.tmp")), QByteArray("meine Sicherung"));

    // Started from a folder that cannot take a file.
    const QString gone = FTemp.File(QStringLiteral("weg"));
    QDir().mkpath(gone);
    QDir::setCurrent(gone);
    // The current folder is removed after changing into it, so no file can be written there.
    QDir().rmdir(gone);
    Publish(QStringLiteral("Alpha/04/update.txt"), "Copy vier\r\n");
    Publish(QStringLiteral("Alpha/04/vier"), "4");
    r->SetServerVersion(4);
    // The same record is reused; resetting it to Available makes the run pick it up again, now for
    // version 04.
    r->SetStatus(RecordStatus::Available);
    EXPECT_EQ(Process()->DoUpdate(), 1);
    EXPECT_EQ(r->GetStatus(), RecordStatus::Updated);
    EXPECT_EQ(ReadAll(path + QStringLiteral("vier")), QByteArray("4"));
    // No dialog is shown, so a start folder that cannot be written is no error for the run.
    EXPECT_TRUE(FDialogs->Messages().isEmpty()) << FDialogs->Messages().join(u'\n').toStdString();
}

// Another process that holds the lock of a folder, as a run of the program in it
// does, until it is released.
class THeldElsewhere {
public:
    // The "held" pipe carries the child's single result byte to the parent. FRelease lets the
    // parent end the child: the child blocks reading it until the parent closes the write end.
    explicit THeldElsewhere(const QString& aFolder)
    {
        int held[2];
        // If a pipe cannot be made, FChild stays -1 and Holds() is false, so the tests' ASSERT
        // stops them.
        if (::pipe(held) != 0 || ::pipe(FRelease) != 0)
            return;
        FChild = ::fork();
        // Child branch: takes the lock itself and keeps it until released.
        if (FChild == 0) {
            ::close(held[0]);
            ::close(FRelease[1]);
            TFolderLock lock;
            // The second argument to Lock is 0. The child writes 'l' if it got the lock and 'x' if
            // not.
            const char c = lock.Lock(aFolder, 0) ? 'l' : 'x';
            // Exit code 2 if the result byte cannot be sent.
            if (::write(held[1], &c, 1) != 1)
                ::_exit(2);
            char wait = 0;
            // read returns 0 at end of file, which happens once the parent closes FRelease[1]. The
            // loop only repeats when read returns an error.
            while (::read(FRelease[0], &wait, 1) < 0) {
            }
            ::_exit(0);
        }
        ::close(held[1]);
        ::close(FRelease[0]);
        char c = 0;
        // The read blocks until the child has tried the lock, so once the constructor returns with
        // FHolds true, the lock is already held. A failed fork (FChild -1) gives false.
        FHolds = FChild > 0 && ::read(held[0], &c, 1) == 1 && c == 'l';
        ::close(held[0]);
    }
    // The child is always released and reaped, so it never outlives the test.
    ~THeldElsewhere() { Release(); }
    bool Holds() const { return FHolds; }
    void Release()
    {
        // Release can be called again: after the first call FChild is -1.
        if (FChild <= 0)
            return;
        ::close(FRelease[1]);
        int status = 0;
        ::waitpid(FChild, &status, 0);
        FChild = -1;
    }

private:
    // The pipe ends start at -1 and stay so if the constructor returns early.
    int FRelease[2] = {-1, -1};
    pid_t FChild = -1;
    bool FHolds = false;
};

// One update of an installation at a time: while another process updates it, a run
// waits a little and then leaves that installation with a message; once the other
// has finished, the installation is updated.
TEST_F(UpdateProcessTest, AnInstallationThatAnotherProcessUpdatesIsLeftAlone)
{
    // "path" is Alpha, which gets locked, and "other" is Beta, which is free.
    const auto [path, other, a, b] = TwoInstallationsToUpdate();

    // A script of the other run lies in the locked folder; the run must not take or remove it.
    WriteAll(path + QStringLiteral("update.txt"), "fremd\r\n");
    THeldElsewhere holder(path);
    ASSERT_TRUE(holder.Holds());

    // While it waits, the window handles its events.
    auto pump = std::make_shared<TProcessingEventPump>();
    // Registered before Process() is called, so the new process is built with this pump.
    TContainer::Instance().RegisterInstance<IEventPump>(pump);
    auto process = Process();
    // A short lock wait on this very object, so Alpha is given up after a few tries.
    dynamic_cast<TUpdateProcess&>(*process).FLockWait = 200;
    EXPECT_EQ(process->DoUpdate(), 1);
    // Two pump calls for the two installations, plus at least three for the waits between lock
    // tries.
    EXPECT_GE(pump->Calls(), 2 + 3) << "the two installations and the waits between the tries";
    EXPECT_EQ(a->GetStatus(), RecordStatus::UpdateFailed);
    EXPECT_EQ(b->GetStatus(), RecordStatus::Updated);
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("zwei")));
    // The message shows the folder without its trailing delimiter.
    EXPECT_EQ(FDialogs->Messages(),
              QStringList{QStringLiteral("Das Verzeichnis \"") + ExcludeTrailingPathDelimiter(path)
                          + QStringLiteral("\" wird gerade von einem anderen Update bearbeitet. Bitte versuchen Sie "
                                           "es später erneut.")});

    // The other run's script stays for it.
    EXPECT_EQ(ReadAll(path + QStringLiteral("update.txt")), QByteArray("fremd\r\n"));

    // Release waits for the child to exit; the same process object then updates Alpha normally.
    holder.Release();
    // Alpha must be Available again, or the rerun would pass over the failed record.
    a->SetStatus(RecordStatus::Available);
    EXPECT_EQ(process->DoUpdate(), 1);
    EXPECT_EQ(a->GetStatus(), RecordStatus::Updated);
    EXPECT_EQ(ReadAll(path + QStringLiteral("zwei")), QByteArray("2"));
}

// Stops the program (as a signal does) once the run waits for an installation's lock.
class TStopWhileWaiting : public IEventPump {
public:
    explicit TStopWhileWaiting(std::function<bool()> aWaiting) : FWaiting(std::move(aWaiting)) {}
    // Called by the run whenever it lets events be handled. Once FWaiting returns true, it
    // requests a stop as a signal would.
    void ProcessMessages() override
    {
        if (FWaiting())
            RequestStop();
    }
    // Waiting for a thread is passed on to the quiet pump unchanged.
    void WaitForThread(QThread& aThread) override { FQuiet.WaitForThread(aThread); }

private:
    std::function<bool()> FWaiting;
    // Does the thread waits for this pump.
    TQuietEventPump FQuiet;
};

// A stop while the run waits for another process to let an installation go ends the
// wait: the installation is left alone with the stop as the reason (the other run is
// not blamed), and no further installation begins.
TEST_F(UpdateProcessTest, AStopEndsTheWaitForAnotherProcesssLockWithTheStopAsTheReason)
{
    const auto [path, other, a, b] = TwoInstallationsToUpdate();
    THeldElsewhere holder(path);
    ASSERT_TRUE(holder.Holds());

    // The run has begun Alpha: from there on it waits for the lock.
    TContainer::Instance().RegisterInstance<IEventPump>(std::make_shared<TStopWhileWaiting>(
        [this] { return LogLines().contains(QStringLiteral("Start Update für Alpha")); }));
    auto process = Process();
    dynamic_cast<TUpdateProcess&>(*process).FLockWait = 600000;
    const int updated = process->DoUpdate();
    // The reason is read before ResetStopRequest, which clears it for the tests that follow.
    const QString reason = StopReason();
    ResetStopRequest();

    EXPECT_EQ(updated, 0);
    EXPECT_EQ(a->GetStatus(), RecordStatus::UpdateFailed);
    // Beta keeps status Available because the stop came before it started.
    EXPECT_EQ(b->GetStatus(), RecordStatus::Available);
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("zwei")));
    EXPECT_FALSE(QFileInfo::exists(other + QStringLiteral("zwei")));
    // The only dialog carries the stop reason, not the lock message.
    EXPECT_EQ(FDialogs->Messages(), QStringList{reason});
}

TEST_F(UpdateProcessTest, EmptyListAndListWithoutSelection)
{
    // With an empty list, the run makes no connection, writes no history and leaves the progress
    // label alone.
    auto process = Process();
    EXPECT_EQ(process->DoUpdate(), 0);
    EXPECT_TRUE(HistoryLines().isEmpty());
    EXPECT_TRUE(LogLines().isEmpty()) << "no connection was made";
    EXPECT_EQ(FProgress->LabelText(), FProgressBefore);

    // The same object sees the records of a later search in the kept list.
    auto r = AddRecord(QStringLiteral("Alpha"), Installation(QStringLiteral("Alpha"), 1), 1, 1, RecordStatus::Current);
    // Now a record exists but is Current, so the run happens with nothing to update. The label
    // reads "0/0" and the saved history has a date, the separator and an empty line: 3 lines.
    EXPECT_EQ(process->DoUpdate(), 0);
    EXPECT_EQ(FProgress->LabelText(), QStringLiteral("Fortschritt: 0/0"));
    const QStringList history = HistoryFile();
    ASSERT_EQ(history.size(), 3);
    EXPECT_EQ(history.mid(1), (QStringList{QStringLiteral("------------------- "), QString()}));
    EXPECT_EQ(r->GetStatus(), RecordStatus::Current);
    // Even this empty run ends by closing the local access.
    EXPECT_TRUE(InOrder(LogLines(), {QStringLiteral("Lokaler Zugang gesperrt")}));
}

TEST_F(UpdateProcessTest, AnErrorFailsItsInstallationAndTheRunGoesOnWithTheNext)
{
    const QString path = Installation(QStringLiteral("Alpha"), 1);
    // A folder where "version.txt" would be written.
    QFile::remove(path + QStringLiteral("version.txt"));
    // A folder with content sits where "version.txt" should be written, so writing the version
    // fails after the script of 02 has run.
    QDir().mkpath(path + QStringLiteral("version.txt/inhalt"));
    auto alpha = AddRecord(QStringLiteral("Alpha"), path, 1, 2);
    Publish(QStringLiteral("Alpha/02/update.txt"), "{zwei}\r\n");
    auto beta = AddRecord(QStringLiteral("Beta"), Installation(QStringLiteral("Beta"), 1), 1, 2);
    Publish(QStringLiteral("Beta/02/update.txt"), "{zwei}\r\n");

    // Only Beta counts.
    EXPECT_EQ(Process()->DoUpdate(), 1);

    // The failed installation as any failed update: status, row, reason, protocol, history.
    EXPECT_EQ(alpha->GetStatus(), RecordStatus::UpdateFailed);
    EXPECT_EQ(alpha->GetLocalVersion(), 1);
    EXPECT_EQ(beta->GetStatus(), RecordStatus::Updated);
    EXPECT_EQ(Rows(), (QStringList{QStringLiteral("sims/Alpha: Update fehlerhaft"),
                                   QStringLiteral("sims/Beta: Aktualisiert")}));
    const QString reason = QStringLiteral("Fehlermeldung: Datei \"") + path
                           + QStringLiteral("version.txt\" kann nicht erstellt werden. ");
    const QStringList log = LogLines();
    const QStringList reasons = log.filter(reason);
    // The failure reason appears exactly once in the log.
    ASSERT_EQ(reasons.size(), 1) << log.join(u'\n').toStdString();
    EXPECT_TRUE(InOrder(log, {reasons.first(), QStringLiteral("Fehler bei der Aktualisierung von Alpha aufgetreten"),
                              QStringLiteral("Start Update für Beta"), QStringLiteral("Beta aktualisiert"),
                              QStringLiteral("Lokaler Zugang gesperrt")}));
    // Only the first 40 bytes of the reason are looked for in the protocol.
    EXPECT_TRUE(ReadAll(path + QStringLiteral("protokoll.txt")).contains(reasons.first().toUtf8().left(40)));
    EXPECT_TRUE(
        InOrder(HistoryFile(), {QStringLiteral("Start Update für Alpha"), QStringLiteral("- Version: 02"),
                                QStringLiteral("Update nicht erfolgreich!"), QStringLiteral("Start Update für Beta"),
                                QStringLiteral("Update erfolgreich"), QStringLiteral("------------------- ")}));
}

class BatchTest : public UpdateProcessTest {
protected:
    // Prepares the batch record for an installation folder holding aScript.
    std::shared_ptr<IDataRecord> PrepareBatch(const QString& aFolder, const QByteArray* aScript)
    {
        // Creates the batch installation at version 1. A null aScript leaves it without an
        // "update.txt".
        FBatchDir = Installation(aFolder, 1);
        if (aScript)
            WriteAll(FBatchDir + QStringLiteral("update.txt"), *aScript);
        // Prepare is given a cleared list, so it must come out with exactly one record.
        FDataList->Clear();
        EXPECT_TRUE(Resolve<ISingleUpdate>()->Prepare(FBatchDir, FDataList));
        EXPECT_EQ(FDataList->GetDataList()->Count(), 1);
        return FDataList->GetDataList()->Items(0);
    }
    QString FBatchDir;
};

TEST_F(BatchTest, PrepareBuildsTheBatchRecord)
{
    const QByteArray script("{x}\r\n");
    auto r = PrepareBatch(QStringLiteral("Alpha"), &script);
    // The prepared record has a fixed name, the folder as its path, status Available, is chosen,
    // and has no protocol or readme yet.
    EXPECT_EQ(r->GetName(), QStringLiteral("Batch-Update"));
    EXPECT_EQ(r->GetPath(), FBatchDir);
    EXPECT_EQ(r->GetStatus(), RecordStatus::Available);
    EXPECT_TRUE(r->GetUpdate());
    EXPECT_TRUE(r->GetProtokoll().isEmpty() && r->GetReadme().isEmpty());
    // Prepare refuses a null list.
    EXPECT_FALSE(Resolve<ISingleUpdate>()->Prepare(FBatchDir, nullptr));
}

TEST_F(BatchTest, RunsTheScriptFromTheServerFolderWithProtocolOnRequest)
{
    // Published under "Batch/", matching the server folder "/UPDATES/Batch/" set below.
    Publish(QStringLiteral("Batch/neu.dat"), "neu");
    const QByteArray script("Copy neu.dat\r\n");
    for (const bool output : {false, true}) {
        auto r = PrepareBatch(output ? QStringLiteral("MitProtokoll") : QStringLiteral("OhneProtokoll"), &script);
        Session().Batch.ServerDirGiven = true;
        Session().Batch.ServerDir = QStringLiteral("/UPDATES/Batch/");
        // A protocol file is written only in Output mode; the loop checks both modes.
        Session().Batch.Mode = output ? TBatchMode::Output : TBatchMode::Other;
        // Cleared so LogLines().last() belongs to this run.
        FPane->Clear();

        EXPECT_TRUE(Process()->DoSingleUpdate());

        EXPECT_EQ(r->GetStatus(), RecordStatus::Updated);
        EXPECT_EQ(ReadAll(FBatchDir + QStringLiteral("neu.dat")), QByteArray("neu"));
        // The prepared script is removed after it has run.
        EXPECT_FALSE(QFileInfo::exists(FBatchDir + QStringLiteral("update.txt")));
        EXPECT_EQ(QFileInfo::exists(FBatchDir + QStringLiteral("protokoll.txt")), output);
        if (output) {
            EXPECT_TRUE(ReadAll(FBatchDir + QStringLiteral("protokoll.txt")).contains("Update erfolgreich"));
        }
        EXPECT_EQ(LogLines().last(), QStringLiteral("Lokaler Zugang gesperrt"));
    }
    // The batch run leaves the saving to the window.
    EXPECT_FALSE(QFileInfo::exists(Session().ProgramDir + QStringLiteral("VarnUpdateAll.log")));
    EXPECT_TRUE(InOrder(HistoryLines(), {QStringLiteral("Update erfolgreich"), QStringLiteral("Update erfolgreich")}));
    EXPECT_EQ(FProgress->LabelText(), FProgressBefore);
    // The batch run touches neither the progress label nor the list view.
    EXPECT_TRUE(FList->Rows().empty());
}

TEST_F(BatchTest, RunsWithoutServerFolder)
{
    // "nil": no connection; the interpreter works on the local folder alone.
    const QByteArray script("{ohne Server}\r\nCreateDir Neu\r\n");
    auto r = PrepareBatch(QStringLiteral("Lokal"), &script);
    Session().Batch.Mode = TBatchMode::Output;

    EXPECT_TRUE(Process()->DoSingleUpdate());

    EXPECT_EQ(r->GetStatus(), RecordStatus::Updated);
    EXPECT_TRUE(QFileInfo(FBatchDir + QStringLiteral("Neu")).isDir());
    EXPECT_TRUE(ReadAll(FBatchDir + QStringLiteral("protokoll.txt")).contains("ohne Server"));
    for (const QString& line : LogLines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("Lokale"))) << line.toStdString();
    // The date before and after the connection step, then the script's line.
    const QStringList history = HistoryLines();
    // Two date lines surround the connection step, followed by the script's result.
    ASSERT_EQ(history.size(), 3);
    EXPECT_TRUE(history.at(0).startsWith(DateTimeToStr(TDateTime::Now()).left(10)));
    EXPECT_TRUE(history.at(1).startsWith(DateTimeToStr(TDateTime::Now()).left(10)));
    EXPECT_EQ(history.at(2), QStringLiteral("Update erfolgreich"));
}

// A batch run of an installation that another run holds waits a little, then fails
// with the reason and leaves the prepared script for a later run.
TEST_F(BatchTest, AnInstallationThatAnotherProcessUpdatesIsLeftWithItsScript)
{
    // A short lock wait on this object, so the batch run gives up soon.
    const QByteArray script("CreateDir Neu\r\n");
    auto r = PrepareBatch(QStringLiteral("Lokal"), &script);
    THeldElsewhere other(FBatchDir);
    ASSERT_TRUE(other.Holds());
    auto process = Process();
    dynamic_cast<TUpdateProcess&>(*process).FLockWait = 200;

    EXPECT_FALSE(process->DoSingleUpdate());
    EXPECT_EQ(r->GetStatus(), RecordStatus::UpdateFailed);
    // The prepared script is left for a later run.
    EXPECT_EQ(ReadAll(FBatchDir + QStringLiteral("update.txt")), script);
    EXPECT_FALSE(QFileInfo::exists(FBatchDir + QStringLiteral("Neu")));
    EXPECT_EQ(FDialogs->Messages(),
              QStringList{QStringLiteral("Das Verzeichnis \"") + ExcludeTrailingPathDelimiter(FBatchDir)
                          + QStringLiteral("\" wird gerade von einem anderen Update bearbeitet. Bitte versuchen Sie "
                                           "es später erneut.")});
}

TEST_F(BatchTest, MissingScriptOrUnreachableServerFolderFails)
{
    // No script in the folder: the run fails, the status becomes failed, and the protocol reads
    // back empty.
    auto r = PrepareBatch(QStringLiteral("Leer"), nullptr);
    Session().Batch.Mode = TBatchMode::Output;
    EXPECT_FALSE(Process()->DoSingleUpdate());
    EXPECT_EQ(r->GetStatus(), RecordStatus::UpdateFailed);
    EXPECT_EQ(LogLines().last(), QStringLiteral("Fehler bei der Ausführung von Batch-Update aufgetreten"));
    EXPECT_EQ(ReadAll(FBatchDir + QStringLiteral("protokoll.txt")), QByteArray());

    const QByteArray script("{x}\r\n");
    r = PrepareBatch(QStringLiteral("OhneServer"), &script);
    Session().Batch.ServerDirGiven = true;
    // This server folder does not exist, so no script runs. The status stays Available and
    // "update.txt" stays.
    Session().Batch.ServerDir = QStringLiteral("/UPDATES/Fehlt/");
    FPane->Clear();
    EXPECT_FALSE(Process()->DoSingleUpdate());
    EXPECT_EQ(r->GetStatus(), RecordStatus::Available) << "no script ran";
    EXPECT_TRUE(QFileInfo::exists(FBatchDir + QStringLiteral("update.txt")));
    // The access is closed at the end in this case too.
    EXPECT_EQ(LogLines().last(), QStringLiteral("Lokaler Zugang gesperrt"));

    // An empty list: nothing runs, the access is still closed.
    FDataList->Clear();
    FPane->Clear();
    EXPECT_FALSE(Process()->DoSingleUpdate());
    // With an empty list the only log line is the closing of the access.
    EXPECT_EQ(LogLines(), QStringList{QStringLiteral("Lokaler Zugang gesperrt")});
}

TEST_F(BatchTest, AMirrorFolderThatCannotBeUsedIsNoConnectionForEveryRun)
{
    const QString mirror = FTemp.File(QStringLiteral("mirror"));
    const QString moved = FTemp.File(QStringLiteral("mirror-weg"));
    // The message the mirror access gives when its folder is missing. Every contact below is
    // expected to log exactly this text.
    const QString problem = MissingMirrorProblem(mirror);
    Publish(QStringLiteral("UpdateListe.dat"), "01.03.2026 Neue Updates\r\n");
    Publish(QStringLiteral("Alpha/02/update.txt"), "{zwei}\r\n");
    Publish(QStringLiteral("Batch/neu.dat"), "neu");
    // The share is not there (unmounted, say) when the program starts.
    ASSERT_TRUE(QDir().rename(mirror, moved));

    // The start: the self-update check and the server's list find no connection, and the
    // search stays off.
    EXPECT_EQ(Resolve<ISelfUpdate>()->Check(Session().ProgramDir), 0);
    EXPECT_FALSE(Resolve<IServerUpdateList>()->CreateUpdateList());
    EXPECT_FALSE(Session().Connected);

    // A batch run into a server folder: no script runs, and the run fails.
    const QByteArray script("Copy neu.dat\r\n");
    auto r = PrepareBatch(QStringLiteral("Stapel"), &script);
    Session().Batch.ServerDirGiven = true;
    Session().Batch.ServerDir = QStringLiteral("/UPDATES/Batch/");
    EXPECT_FALSE(Process()->DoSingleUpdate());
    // No script ran, so the status stays Available; the in-memory history still ends with the
    // failure line.
    EXPECT_EQ(r->GetStatus(), RecordStatus::Available) << "no script ran";
    EXPECT_TRUE(QFileInfo::exists(FBatchDir + QStringLiteral("update.txt")));
    EXPECT_EQ(HistoryLines().last(), QStringLiteral("Update nicht erfolgreich!"));
    // The batch options are reset so the DoUpdate below runs without a batch server folder.
    Session().Batch = TBatchOptions();
    // Each contact gave the reason, and nothing else of the server.
    EXPECT_EQ(LogLines(), QStringList(3, problem));

    // Connected at the start, gone at the update: each installation fails with the
    // reason, as with an SFTP server that went away.
    ASSERT_TRUE(QDir().rename(moved, mirror));
    Session().Server->Connect();
    ASSERT_TRUE(Session().Connected);
    // The mirror disappears again after a successful connect, so the fetch during the update is
    // what fails.
    ASSERT_TRUE(QDir().rename(mirror, moved));
    FDataList->Clear();
    FPane->Clear();
    auto alpha = AddRecord(QStringLiteral("Alpha"), Installation(QStringLiteral("Alpha"), 1), 1, 2);
    EXPECT_EQ(Process()->DoUpdate(), 0);
    EXPECT_EQ(alpha->GetStatus(), RecordStatus::UpdateFailed);
    // The reason is logged once by itself and once after "Fehlermeldung: ", before the
    // installation's failure line.
    EXPECT_TRUE(InOrder(LogLines(), {problem, QStringLiteral("Fehlermeldung: ") + problem,
                                     QStringLiteral("Fehler bei der Aktualisierung von Alpha aufgetreten")}));
    // Alpha's version stays 01.
    EXPECT_EQ(ReadAll(alpha->GetPath() + QStringLiteral("version.txt")), QByteArray("01\r\n"));
}

TEST_F(UpdateProcessTest, EachRequestGetsItsOwnRunWithTheSharedServices)
{
    // Two resolves give two process objects, each with its own interpreter. The list, history,
    // list view, menus, progress, logger and pump are shared from the container.
    auto p1 = std::dynamic_pointer_cast<TUpdateProcess>(Process());
    auto p2 = std::dynamic_pointer_cast<TUpdateProcess>(Process());
    ASSERT_TRUE(p1 && p2);
    EXPECT_NE(p1, p2);
    EXPECT_NE(p1->FUpdateExecute, p2->FUpdateExecute);
    EXPECT_EQ(p1->FDataList, FDataList);
    EXPECT_EQ(p1->FHistory, FHistory);
    EXPECT_EQ(p1->FHistory, p2->FHistory);
    EXPECT_EQ(p1->FUpdateList, FListView);
    EXPECT_EQ(p1->FUpdateList, Resolve<IUpdateList>());
    EXPECT_EQ(p1->FMenuItems, Resolve<IMenuItems>());
    EXPECT_EQ(p1->FShowProgress, Resolve<IShowProgress>());
    EXPECT_EQ(p1->FLogger, FLogger);
}

TEST_F(UpdateProcessTest, TheRunLetsTheWindowBreatheThroughTheEventPump)
{
    // The program's pump (without a window the quiet one) serves every run and its
    // interpreter.
    auto p = std::dynamic_pointer_cast<TUpdateProcess>(Process());
    ASSERT_TRUE(p);
    // Without a window, the container gives the quiet pump, and the interpreter uses the same pump
    // as its process.
    EXPECT_TRUE(std::dynamic_pointer_cast<TQuietEventPump>(p->FEventPump));
    EXPECT_EQ(p->FEventPump, Resolve<IEventPump>());
    auto execute = std::dynamic_pointer_cast<TUpdateExecute>(p->FUpdateExecute);
    ASSERT_TRUE(execute);
    EXPECT_EQ(execute->FEventPump, p->FEventPump);

    // Between installations the run asks the pump, and nothing else, to handle events.
    auto pump = std::make_shared<TProcessingEventPump>();
    // Registered before the Process() below, so the new process is built with this pump.
    TContainer::Instance().RegisterInstance<IEventPump>(pump);
    for (const QString& name : {QStringLiteral("Alpha"), QStringLiteral("Beta")}) {
        AddRecord(name, Installation(name, 1), 1, 2);
        Publish(name + QStringLiteral("/02/update.txt"), "");
    }
    EXPECT_EQ(Process()->DoUpdate(), 2);
    // Exactly two pump calls, one per installation. With empty scripts and no lock waits, nothing
    // else asks for events to be handled.
    EXPECT_EQ(pump->Calls(), 2);
}

} // namespace
