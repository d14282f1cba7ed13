// The background search end to end: the search thread with the services from the
// container (update check, marker-file finder, file services, version check, data
// list, mirror-folder access, and recording stand-ins for the window's log pane,
// progress display and list view) against temporary installation and mirror trees.

#include "engine/uDirectoryList.h"
#include "engine/uThreadUpdateCheck.h"
#include "engine/uUpdateCheck.h"

#include "engine/uDataList.h"
#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "platform/uPathNames.h"
#include "support/FileTraps.h"
#include "support/RecordingSinks.h"
#include "support/SpecialFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <optional>

// Readable failure output for texts.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << "\n  " << l.join(QStringLiteral("\n  ")).toStdString() << "\n";
}

namespace {

TEST(UpdateCheckNamesTest, ServerFolderAndExcludedSimulations)
{
    struct TCase {
        const char* Name;
        const char* Folder;
        bool Excluded;
    };
    const TCase cases[] = {
        {"", "/UPDATES/", false},
        {"Alpha-Nord", "/UPDATES/AlphaNord", false},
        {"A-B-C \t\r", "/UPDATES/ABC", false},
        {" Mitte - Süd ", "/UPDATES/ Mitte  Süd", false},
        {"Vesko-Nord", "/UPDATES/VeskoNord", true},
        {"vesko-nord", "/UPDATES/veskonord", false},
        {"Große Dunra", "/UPDATES/Große Dunra", true},
        {"Alt-Ödrath", "/UPDATES/AltÖdrath", true},
        {"Alt-ödrath", "/UPDATES/Altödrath", false},
    };
    for (const TCase& c : cases) {
        const QString name = QString::fromUtf8(c.Name);
        EXPECT_EQ(TUpdateCheck::ServerFolder(name), QString::fromUtf8(c.Folder)) << c.Name;
        EXPECT_EQ(TUpdateCheck::IsExcluded(name), c.Excluded) << c.Name;
    }
}

class UpdateSearchTest : public TRecordingSinksTest {
protected:
    void SetUp() override
    {
        TRecordingSinksTest::SetUp();
        // What the progress display showed whenever the last log line changed.
        FPane->OnChange = [this](const QString& line) {
            FProgressAtLogLine << line + QStringLiteral(" | ") + FProgress->LabelText();
            if (FThread && line == FStopAtLine)
                FThread->Terminate();
            if (!FQuitAtLine.isEmpty() && line == FQuitAtLine)
                QCoreApplication::exit(0);
            if (FAtLine)
                FAtLine(line);
        };

        QDir().mkpath(FTemp.File(QStringLiteral("mirror/UPDATES")));
        UseMirror(FTemp.File(QStringLiteral("mirror")));
        FDataList = Resolve<IDataList>();
        FRoot = FTemp.File(QStringLiteral("sims"));
        QDir().mkpath(FRoot);
    }

    // An installation folder below the root: its marker file (first line in
    // Windows-1252) and its "version.txt".
    QString Installation(const QString& aFolder, const QByteArray& aName, int aLocalVersion = 1)
    {
        const QString path = FRoot + QLatin1Char('/') + aFolder + QLatin1Char('/');
        WriteAll(path + cMarkerFileName, aName + "\r\nweitere Zeile\r\n");
        WriteAll(path + QStringLiteral("version.txt"), QByteArray::number(aLocalVersion) + "\r\n");
        return path;
    }
    // A server folder below "/UPDATES/"; with a version file unless aVersion is empty.
    void Publish(const QString& aFolder, const QByteArray& aVersion)
    {
        const QString path = FTemp.File(QStringLiteral("mirror/UPDATES/") + aFolder + QLatin1Char('/'));
        QDir().mkpath(path);
        if (!aVersion.isEmpty())
            WriteAll(path + QStringLiteral("version.txt"), aVersion + "\r\n");
    }

    // A search of FRoot as the main window starts it, reporting to the window's sinks.
    std::unique_ptr<TThreadUpdateCheck> NewSearch(bool aCreateSuspended)
    {
        return std::make_unique<TThreadUpdateCheck>(*Resolve<TUpdateSearchServices>(), FLogger, FShowProgress, FRoot,
                                                    FMarkerFiles, aCreateSuspended);
    }
    int Search(const QString& aStopAtLine = QString())
    {
        FStopAtLine = aStopAtLine;
        FThread = NewSearch(true);
        FThread->Start();
        const int result = FThread->WaitFor();
        EXPECT_TRUE(FThread->Finished());
        FThread.reset();
        return result;
    }
    // Name, status and versions of every record of the data list, in order.
    QStringList Records() const
    {
        QStringList records;
        for (const auto& r : FDataList->GetDataList()->ToVector()) {
            records << QStringLiteral("%1 %2 [%3] %4 %5->%6%7")
                           .arg(r->GetID())
                           .arg(ExtractFileName(ExcludeTrailingPathDelimiter(r->GetPath())), r->GetName(),
                                r->GetStatus())
                           .arg(r->GetLocalVersion())
                           .arg(r->GetServerVersion())
                           .arg(r->GetUpdate() ? QStringLiteral(" +") : QString());
        }
        return records;
    }
    QStringList TmpFiles()
    {
        TStringList list;
        Resolve<IFindAllFiles>()->FindAllFiles(list, FRoot, QStringLiteral("*.tmp"), true, false, true);
        return list.Lines();
    }
    QString MirrorRoot() const { return FTemp.File(QStringLiteral("mirror/")); }

    QStringList FProgressAtLogLine;
    QString FStopAtLine;
    QString FQuitAtLine;
    // Runs on the UI thread for every new last log line, the search waiting meanwhile.
    std::function<void(const QString&)> FAtLine;
    std::shared_ptr<IDataList> FDataList;
    std::shared_ptr<TStringList> FMarkerFiles = std::make_shared<TStringList>();
    std::unique_ptr<TThreadUpdateCheck> FThread;
    QString FRoot;
};

TEST_F(UpdateSearchTest, ChecksEveryInstallationAgainstItsServerFolder)
{
    Installation(QStringLiteral("a-alpha"), "Alpha-Nord \t", 3);
    Publish(QStringLiteral("AlphaNord"), "05");
    Installation(QStringLiteral("b-beta"), "Beta", 2);
    Publish(QStringLiteral("Beta"), "2");
    Installation(QStringLiteral("c-gamma"), "Gamma");
    Publish(QStringLiteral("Gamma"), QByteArray());
    Installation(QStringLiteral("d-delta"), "Delta");
    Installation(QStringLiteral("e-epsilon"), "Epsilon");
    Publish(QStringLiteral("Epsilon"), "keine Zahl");
    Installation(QStringLiteral("f-vesko"), "Vesko-Nord");
    Publish(QStringLiteral("VeskoNord"), "9");
    Installation(QStringLiteral("g-vesko"), "vesko-nord");
    Publish(QStringLiteral("veskonord"), "9");
    Installation(QStringLiteral("h-oedrath"), "Alt-\xD6"
                                              "drath");
    Publish(QStringLiteral("AltÖdrath"), "9");
    Session().ShowAll = true;

    EXPECT_EQ(Search(), 2);

    EXPECT_EQ(FMarkerFiles->Count(), 8);
    EXPECT_EQ(Records(), QStringList({
                             QStringLiteral("0 a-alpha [Alpha-Nord \t] Update verfügbar 3->5 +"),
                             QStringLiteral("1 b-beta [Beta] Version ist aktuell 2->2"),
                             QStringLiteral("2 c-gamma [Gamma] Kein Update möglich 0->0"),
                             QStringLiteral("3 e-epsilon [Epsilon] Fehler 0->-1"),
                             QStringLiteral("4 g-vesko [vesko-nord] Update verfügbar 1->9 +"),
                         }));
    const auto first = FDataList->GetDataList()->Items(0);
    EXPECT_EQ(first->GetPath(), FRoot + QStringLiteral("/a-alpha/"));
    // One row per record, in the same order.
    const auto rows = FList->Rows();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4].Status, RecordStatus::Available);
    EXPECT_TRUE(Session().Connected);
    EXPECT_TRUE(TmpFiles().isEmpty());

    const QStringList log = LogLines();
    EXPECT_TRUE(log.contains(QStringLiteral("Version-File für Gamma konnte nicht geladen werden")));
    // The dropped installation leaves only the server access's own line, which the
    // next progress line replaces; the passed over ones are never looked up.
    const QString written = FProgressAtLogLine.join(u'\n');
    EXPECT_TRUE(written.contains(QStringLiteral("Verzeichnis \"/UPDATES/Delta\" existiert nicht! | Fortschritt: 4/8")));
    EXPECT_TRUE(log.contains(QStringLiteral("Prüfe Verzeichnis 8/8")));
    EXPECT_FALSE(written.contains(QStringLiteral("VeskoNord")));
    EXPECT_FALSE(written.contains(QStringLiteral("drath")));
    EXPECT_EQ(log.last(), QStringLiteral("Lokaler Zugang gesperrt"));
}

TEST_F(UpdateSearchTest, AnInstallationWithTheMarkerInTwoSpellingsGetsOneRecord)
{
    const QString folder = Installation(QStringLiteral("Alpha"), "Alpha", 1);
    WriteAll(folder + QStringLiteral("QVX_____.CHR"), "Alpha-Kopie\r\n");
    Publish(QStringLiteral("Alpha"), "2");
    Session().ShowAll = true;

    EXPECT_EQ(Search(), 1);

    EXPECT_EQ(FMarkerFiles->Lines(), QStringList{folder + cMarkerFileName});
    EXPECT_EQ(Records(), QStringList{QStringLiteral("0 Alpha [Alpha] Update verfügbar 1->2 +")});
    EXPECT_EQ(FList->Rows().size(), 1u);
}

TEST_F(UpdateSearchTest, AFolderNameWithABackslashStandsAsItIs)
{
    const QString folder = Installation(QStringLiteral("Alt\\Neu"), "Alpha", 1);
    Publish(QStringLiteral("Alpha"), "2");
    Session().ShowAll = true;

    EXPECT_EQ(Search(), 1);

    EXPECT_EQ(FMarkerFiles->Lines(), QStringList{folder + cMarkerFileName});
    ASSERT_EQ(FDataList->GetDataList()->Count(), 1);
    const auto record = FDataList->GetDataList()->Items(0);
    EXPECT_EQ(record->GetPath(), folder);
    EXPECT_EQ(record->GetName(), QStringLiteral("Alpha"));
    EXPECT_EQ(record->GetStatus(), RecordStatus::Available);
    EXPECT_EQ(record->GetServerVersion(), 2);
    EXPECT_TRUE(TmpFiles().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(FRoot + QStringLiteral("/Alt")));
}

// The server's version file is fetched into a folder of the check's own: a user's
// "version.txt.tmp" in the installation folder stays as it was and plays no part in
// the comparison, and a folder that takes no new file is checked as any other.
TEST_F(UpdateSearchTest, TheServersVersionFileNeverLandsInTheInstallationFolder)
{
    const QString runtime = FTemp.File(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));

    const QByteArray own = "9\r\nmeine eigene Datei\r\n";
    const QString newer = Installation(QStringLiteral("a-newer"), "Newer", 3);
    Publish(QStringLiteral("Newer"), "5");
    const QString same = Installation(QStringLiteral("b-same"), "Same", 2);
    Publish(QStringLiteral("Same"), "2");
    const QString missing = Installation(QStringLiteral("c-missing"), "Missing");
    Publish(QStringLiteral("Missing"), QByteArray());
    const QString bad = Installation(QStringLiteral("d-bad"), "Bad");
    Publish(QStringLiteral("Bad"), "keine Zahl");
    for (const QString& folder : {newer, same, missing, bad})
        WriteAll(folder + QStringLiteral("version.txt.tmp"), own);
    // A folder of that name is no obstacle either.
    const QString blocked = Installation(QStringLiteral("d-folder"), "Folder", 1);
    QDir().mkpath(blocked + QStringLiteral("version.txt.tmp"));
    Publish(QStringLiteral("Folder"), "1");

    // Folders that take no new file: one immutable, one mounted read-only.
    const QString fixed = Installation(QStringLiteral("e-fixed"), "Fixed", 1);
    Publish(QStringLiteral("Fixed"), "4");
    TImmutable immutable(fixed);
    const QString source = FTemp.File(QStringLiteral("ro-quelle/"));
    WriteAll(source + cMarkerFileName, "ReadOnly\r\n");
    WriteAll(source + QStringLiteral("version.txt"), "6\r\n");
    QDir().mkpath(FRoot + QStringLiteral("/f-readonly"));
    Publish(QStringLiteral("ReadOnly"), "6");
    TMount readOnly = TMount::ReadOnlyBind(source, FRoot + QStringLiteral("/f-readonly"));
    for (const auto& [active, why] :
         {std::pair{immutable.Active(), immutable.Why()}, std::pair{readOnly.Active(), readOnly.Why()}}) {
        if (!active)
            std::cout << "[  SKIPPED ] a folder that takes no new file: " << why.toStdString() << std::endl;
    }
    Session().ShowAll = true;

    EXPECT_EQ(Search(), 2);

    QStringList expected = {
        QStringLiteral("0 a-newer [Newer] Update verfügbar 3->5 +"),
        QStringLiteral("1 b-same [Same] Version ist aktuell 2->2"),
        QStringLiteral("2 c-missing [Missing] Kein Update möglich 0->0"),
        QStringLiteral("3 d-bad [Bad] Fehler 0->-1"),
        QStringLiteral("4 d-folder [Folder] Version ist aktuell 1->1"),
        QStringLiteral("5 e-fixed [Fixed] Update verfügbar 1->4 +"),
    };
    if (readOnly.Active())
        expected << QStringLiteral("6 f-readonly [ReadOnly] Version ist aktuell 6->6");
    EXPECT_EQ(Records(), expected);
    for (const QString& folder : {newer, same, missing, bad})
        EXPECT_EQ(ReadAll(folder + QStringLiteral("version.txt.tmp")), own) << folder.toStdString();
    EXPECT_FALSE(QFileInfo::exists(fixed + QStringLiteral("version.txt.tmp")));
    EXPECT_TRUE(QFileInfo(blocked + QStringLiteral("version.txt.tmp")).isDir());
    EXPECT_EQ(LogLines().last(), QStringLiteral("Lokaler Zugang gesperrt"));
    // Nothing of the checks' own folders is left.
    EXPECT_EQ(QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    if (savedRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

TEST_F(UpdateSearchTest, MissingVersionFilesLeaveTheirLinesStanding)
{
    for (const QString& name : {QStringLiteral("X1"), QStringLiteral("X2"), QStringLiteral("X3")}) {
        Installation(name, name.toLatin1());
        Publish(name, QByteArray());
    }

    EXPECT_EQ(Search(), 0);

    const QString missing = QStringLiteral("Datei \"") + MirrorRoot()
                            + QStringLiteral("UPDATES/%1/version.txt\" existiert nicht!");
    EXPECT_EQ(LogLines(), QStringList({
                              QStringLiteral("Suche Verzeichnisse für Updates; das kann einige Zeit dauern"),
                              QStringLiteral("3 Verzeichnisse für Updates gefunden"),
                              QStringLiteral("Prüfe Verzeichnisse"),
                              QStringLiteral("Lokalen Zugang zu ") + MirrorRoot() + QStringLiteral(" eingerichtet"),
                              QStringLiteral("Prüfe Verzeichnis 1/3"),
                              missing.arg(QStringLiteral("X1")),
                              QStringLiteral("Version-File für X1 konnte nicht geladen werden"),
                              QStringLiteral("Prüfe Verzeichnis 2/3"),
                              missing.arg(QStringLiteral("X2")),
                              QStringLiteral("Version-File für X2 konnte nicht geladen werden"),
                              QStringLiteral("Prüfe Verzeichnis 3/3"),
                              missing.arg(QStringLiteral("X3")),
                              QStringLiteral("Version-File für X3 konnte nicht geladen werden"),
                              QStringLiteral("Lokaler Zugang gesperrt"),
                          }));
    // The progress display was reset to the number of installations and advanced
    // before each check.
    EXPECT_TRUE(FProgressAtLogLine.contains(QStringLiteral("Prüfe Verzeichnis 0/3 | Fortschritt: 0/3")));
    EXPECT_TRUE(FProgressAtLogLine.contains(
        QStringLiteral("Version-File für X2 konnte nicht geladen werden | Fortschritt: 2/3")));
    EXPECT_TRUE(FProgressAtLogLine.contains(QStringLiteral("Prüfe Verzeichnisse | Fortschritt: 2/3")));
    // Handed to the list view as records that have no update, which the view shows
    // only with "Alles anzeigen".
    EXPECT_EQ(FDataList->GetDataList()->Count(), 3);
    const auto rows = FList->Rows();
    EXPECT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.Status, RecordStatus::NoUpdatePossible) << row.Path.toStdString();
        EXPECT_FALSE(row.Update) << row.Path.toStdString();
    }
    EXPECT_TRUE(TmpFiles().isEmpty());
}

// The installations of a chain of 300 linked folders, reached from the root only
// through the chain (every seventh level holds one): each gets one record with its
// name, under a path that opens, and its own version file is compared.
TEST_F(UpdateSearchTest, InstallationsBehindAChainOfLinksAreCheckedUnderPathsThatOpen)
{
    constexpr int cLevels = 300;
    const QString store = FTemp.File(QStringLiteral("lager"));
    QStringList names;
    const QStringList levels = MakeLinkedChain(store, cLevels, QStringLiteral("weiter"));
    for (int i = 0; i < cLevels; i += 7) {
        const QString name = QStringLiteral("Stufe%1").arg(i);
        WriteAll(levels[i] + cMarkerFileName, name.toLatin1() + "\r\n");
        WriteAll(levels[i] + QStringLiteral("version.txt"), QByteArray::number(i + 1) + "\r\n");
        Publish(name, QByteArray::number(i + 2));
        names << name;
    }
    ASSERT_TRUE(QFile::link(store + QStringLiteral("/L000"), FRoot + QStringLiteral("/kette")));
    Session().ShowAll = true;

    EXPECT_EQ(Search(), names.size());

    EXPECT_EQ(FMarkerFiles->Count(), names.size());
    const auto records = FDataList->GetDataList()->ToVector();
    ASSERT_EQ(records.size(), static_cast<size_t>(names.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        const int level = static_cast<int>(i) * 7;
        EXPECT_EQ(r->GetName(), names[static_cast<qsizetype>(i)]);
        EXPECT_EQ(r->GetStatus(), RecordStatus::Available) << r->GetPath().toStdString();
        EXPECT_EQ(r->GetLocalVersion(), level + 1) << r->GetPath().toStdString();
        EXPECT_EQ(r->GetServerVersion(), level + 2) << r->GetPath().toStdString();
        EXPECT_EQ(ReadAll(r->GetPath() + cMarkerFileName), names[static_cast<qsizetype>(i)].toLatin1() + "\r\n");
    }
    // The first of them by the way the search took.
    EXPECT_EQ(records[1]->GetPath(),
              FRoot + QStringLiteral("/kette/weiter/weiter/weiter/weiter/weiter/weiter/weiter/"));
    EXPECT_EQ(FList->Rows().size(), records.size());
    for (const QString& line : LogLines())
        EXPECT_FALSE(line.contains(QStringLiteral("nicht"))) << line.toStdString();
}

// A marker file gone between the search and its check names no installation: the
// log tells it with the reason, no record is made, and the others are checked.
TEST_F(UpdateSearchTest, AMarkerFileGoneBeforeItsCheckIsToldAndGetsNoRecord)
{
    for (const QString& name : {QStringLiteral("X1"), QStringLiteral("X2"), QStringLiteral("X3")}) {
        Installation(name, name.toLatin1(), 1);
        Publish(name, "2");
    }
    const QString gone = FRoot + QStringLiteral("/X2/") + cMarkerFileName;
    FAtLine = [&](const QString& aLine) {
        if (aLine == QStringLiteral("Prüfe Verzeichnis 2/3"))
            QFile::remove(gone);
    };

    EXPECT_EQ(Search(), 2);
    FAtLine = nullptr;

    EXPECT_EQ(Records(), QStringList({QStringLiteral("0 X1 [X1] Update verfügbar 1->2 +"),
                                      QStringLiteral("1 X3 [X3] Update verfügbar 1->2 +")}));
    const QStringList log = LogLines();
    const qsizetype told = log.indexOf(QStringLiteral("Datei \"") + gone
                                       + QStringLiteral("\" kann nicht geöffnet werden. Das System kann die angegebene "
                                                        "Datei nicht finden."));
    ASSERT_GE(told, 0) << log.join(u'\n').toStdString();
    // The next progress line replaces the line after it, not the reason.
    EXPECT_EQ(log.value(told + 1), QStringLiteral("Prüfe Verzeichnis 3/3"));
}

// A marker or version file that is no file (a pipe that no one writes to) is never
// read: the search names it, passes over that installation or marks it "Fehler", and
// goes on with the next.
TEST_F(UpdateSearchTest, AMarkerOrVersionFileThatIsNoFileCostsOnlyItsInstallation)
{
    for (const auto& [folder, name] :
         {std::pair{"a", "Alpha"}, std::pair{"b", "Beta"}, std::pair{"c", "Gamma"}, std::pair{"d", "Delta"}}) {
        Installation(QString::fromLatin1(folder), name, 1);
        Publish(QString::fromLatin1(name), "2");
    }
    const QString version = FRoot + QStringLiteral("/b/version.txt");
    QFile::remove(version);
    const TWaitingPipe versionPipe(version);
    ASSERT_TRUE(versionPipe.Made());
    // The marker of "c" is a file when the walk finds it and a pipe when it is read.
    const QString marker = FRoot + QStringLiteral("/c/") + cMarkerFileName;
    std::optional<TWaitingPipe> markerPipe;
    FAtLine = [&](const QString& aLine) {
        if (aLine == QStringLiteral("4 Verzeichnisse für Updates gefunden")) {
            QFile::remove(marker);
            markerPipe.emplace(marker);
        }
    };

    EXPECT_EQ(Search(), 2);
    FAtLine = nullptr;
    ASSERT_TRUE(markerPipe && markerPipe->Made());

    EXPECT_EQ(Records(), QStringList({
                             QStringLiteral("0 a [Alpha] Update verfügbar 1->2 +"),
                             QStringLiteral("1 b [Beta] Fehler 0->0"),
                             QStringLiteral("2 d [Delta] Update verfügbar 1->2 +"),
                         }));
    const QStringList log = LogLines();
    const QString versionLine = QStringLiteral("\"") + version + QStringLiteral("\" ist keine Datei.");
    const QString markerLine = QStringLiteral("\"") + marker + QStringLiteral("\" ist keine Datei.");
    EXPECT_EQ(log.filter(QStringLiteral("ist keine Datei")), (QStringList{versionLine, markerLine}));
    // Each stands in the log; the next progress line replaced the line after it.
    const QString written = FProgressAtLogLine.join(u'\n');
    EXPECT_TRUE(written.contains(versionLine + QStringLiteral(" | Fortschritt: 2/4\nPrüfe Verzeichnisse | ")));
    EXPECT_TRUE(written.contains(markerLine + QStringLiteral(" | Fortschritt: 3/4\nPrüfe Verzeichnisse | ")));
    EXPECT_TRUE(log.contains(QStringLiteral("Prüfe Verzeichnis 4/4")));
    EXPECT_EQ(log.last(), QStringLiteral("Lokaler Zugang gesperrt"));
    EXPECT_TRUE(FDialogs->Shown().empty());
    EXPECT_FALSE(versionPipe.LetReaderGo());
    EXPECT_FALSE(markerPipe->LetReaderGo());
}

TEST_F(UpdateSearchTest, NothingToCheck)
{
    // A missing root: nothing is logged.
    FRoot = FTemp.File(QStringLiteral("fehlt"));
    EXPECT_EQ(Search(), -1);
    EXPECT_TRUE(LogLines().isEmpty());

    // A root without installations: two lines and no connection.
    FRoot = FTemp.File(QStringLiteral("sims"));
    FTemp.Write(QStringLiteral("sims/leer/version.txt"), "1\r\n");
    EXPECT_EQ(Search(), 0);
    EXPECT_EQ(LogLines(), QStringList({QStringLiteral("Suche Verzeichnisse für Updates; das kann einige Zeit dauern"),
                                       QStringLiteral("0 Verzeichnisse für Updates gefunden")}));
    EXPECT_FALSE(Session().Connected);
}

TEST_F(UpdateSearchTest, StopRequests)
{
    for (const QString& name : {QStringLiteral("X1"), QStringLiteral("X2"), QStringLiteral("X3")}) {
        Installation(name, name.toLatin1(), 1);
        Publish(name, "2");
    }

    // Before the walk: the walk ends at once, the search after the count line,
    // unconnected.
    EXPECT_EQ(Search(QStringLiteral("Suche Verzeichnisse für Updates; das kann einige Zeit dauern")), 0);
    EXPECT_EQ(LogLines(), QStringList({QStringLiteral("Suche Verzeichnisse für Updates; das kann einige Zeit dauern"),
                                       QStringLiteral("0 Verzeichnisse für Updates gefunden")}));
    EXPECT_FALSE(Session().Connected);
    EXPECT_EQ(FDataList->GetDataList()->Count(), 0);

    // During the first check: it completes, the others are not examined.
    FPane->Clear();
    EXPECT_EQ(Search(QStringLiteral("Prüfe Verzeichnis 1/3")), 1);
    EXPECT_EQ(Records(), QStringList{QStringLiteral("0 X1 [X1] Update verfügbar 1->2 +")});
    const QStringList log = LogLines();
    ASSERT_GE(log.size(), 3);
    EXPECT_EQ(log.mid(log.size() - 3),
              QStringList({QStringLiteral("Prüfe Verzeichnis 1/3"), QStringLiteral("Update-Suche wurde abgebrochen"),
                           QStringLiteral("Lokaler Zugang gesperrt")}));
    EXPECT_EQ(FProgress->LabelText(), QStringLiteral("Fortschritt: 1/3"));
    EXPECT_EQ(FList->Rows().size(), 1u);
}

TEST_F(UpdateSearchTest, AnErrorEndsTheSearchWithADialogAndClosesTheConnection)
{
    Installation(QStringLiteral("a"), "Alpha", 1);
    Publish(QStringLiteral("Alpha"), "2");
    Installation(QStringLiteral("b"), "Beta", 1);
    Publish(QStringLiteral("Beta"), "2");
    Installation(QStringLiteral("c"), "Gamma", 1);
    Publish(QStringLiteral("Gamma"), "2");
    // The second check finds no place for the server copy: neither the runtime folder
    // nor the temporary folder can take its folder.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTemp = qgetenv("TMPDIR");
    FAtLine = [this](const QString& aLine) {
        if (aLine != QStringLiteral("Prüfe Verzeichnis 2/3"))
            return;
        const QString file = FTemp.Write(QStringLiteral("kein-ordner"), "Datei");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(file));
        qputenv("TMPDIR", QFile::encodeName(file));
    };

    EXPECT_EQ(Search(), 0);
    FAtLine = nullptr;
    for (const auto& [name, value] : {std::pair{"XDG_RUNTIME_DIR", savedRuntime}, std::pair{"TMPDIR", savedTemp}}) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    // Records added before the error stay.
    EXPECT_EQ(Records(), QStringList{QStringLiteral("0 a [Alpha] Update verfügbar 1->2 +")});
    const auto shown = FDialogs->Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Type, TMsgDlgType::mtError);
    EXPECT_FALSE(shown[0].Message.isEmpty());
    const QStringList log = LogLines();
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.mid(log.size() - 2), QStringList({QStringLiteral("Lokaler Zugang gesperrt"), shown[0].Message}));
    EXPECT_FALSE(log.contains(QStringLiteral("Update-Suche wurde abgebrochen")));
}

TEST_F(UpdateSearchTest, AMirrorFolderGoneSinceTheStartEndsTheSearchWithItsReason)
{
    Installation(QStringLiteral("a"), "Alpha", 1);
    Publish(QStringLiteral("Alpha"), "2");
    // The start reached the mirror; then the share went away.
    Session().Server->Connect();
    ASSERT_TRUE(Session().Connected);
    const QString mirror = FTemp.File(QStringLiteral("mirror"));
    ASSERT_TRUE(QDir().rename(mirror, FTemp.File(QStringLiteral("mirror-weg"))));
    const QString problem = MissingMirrorProblem(mirror);

    // The search fails with the reason: no installation is passed over as if it had
    // no server folder.
    FThread = NewSearch(true);
    FThread->Start();
    EXPECT_EQ(FThread->WaitFor(), 0);
    EXPECT_TRUE(FThread->Failed());
    FThread.reset();
    EXPECT_EQ(FDataList->GetDataList()->Count(), 0);
    EXPECT_EQ(FDialogs->Messages(), QStringList{problem});
    EXPECT_TRUE(LogLines().contains(problem));
    EXPECT_TRUE(LogLines().filter(QStringLiteral("existiert nicht!")).isEmpty())
        << LogLines().join(u'\n').toStdString();

    // Back again: a complete search.
    ASSERT_TRUE(QDir().rename(FTemp.File(QStringLiteral("mirror-weg")), mirror));
    FThread = NewSearch(true);
    FThread->Start();
    EXPECT_EQ(FThread->WaitFor(), 1);
    EXPECT_FALSE(FThread->Failed());
    FThread.reset();
}

TEST_F(UpdateSearchTest, TheWaitKeepsServingTheSearchWhenTheApplicationExits)
{
    for (const QString& name : {QStringLiteral("X1"), QStringLiteral("X2"), QStringLiteral("X3")}) {
        Installation(name, name.toLatin1(), 1);
        Publish(name, "2");
    }
    // The exit ends every running event loop while the search still needs this thread.
    FQuitAtLine = QStringLiteral("Prüfe Verzeichnis 1/3");
    EXPECT_EQ(Search(), 3);
    EXPECT_EQ(LogLines().last(), QStringLiteral("Lokaler Zugang gesperrt"));

    // Leave the application able to run event loops again.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

TEST_F(UpdateSearchTest, AWindowClosedWhileTheSearchReportsProgressStopsIt)
{
    for (const QString& name : {QStringLiteral("X1"), QStringLiteral("X2"), QStringLiteral("X3")}) {
        Installation(name, name.toLatin1(), 1);
        Publish(name, "2");
    }
    // The window's close arrives while the first progress report is shown and frees
    // the search, which then has to end, not wait for the report that waits for it.
    FProgress->OnActualize = [this](int aValue) {
        if (aValue == 1)
            QMetaObject::invokeMethod(
                qApp, [this] { FThread.reset(); }, Qt::QueuedConnection);
    };
    FThread = NewSearch(false);
    while (FThread)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    EXPECT_EQ(Records(), QStringList{QStringLiteral("0 X1 [X1] Update verfügbar 1->2 +")});
    EXPECT_EQ(LogLines().last(), QStringLiteral("Lokaler Zugang gesperrt"));
}

TEST_F(UpdateSearchTest, FreeingARunningSearchStopsAndAwaitsIt)
{
    for (const QString& name : {QStringLiteral("X1"), QStringLiteral("X2"), QStringLiteral("X3")}) {
        Installation(name, name.toLatin1(), 1);
        Publish(name, "2");
    }
    auto thread = NewSearch(false);
    thread.reset();

    // Whatever it reached, a connection it opened is closed again.
    const QStringList log = LogLines();
    if (Session().Connected) {
        ASSERT_FALSE(log.isEmpty());
        EXPECT_EQ(log.last(), QStringLiteral("Lokaler Zugang gesperrt"));
    }
    EXPECT_LE(FDataList->GetDataList()->Count(), 1);
}

TEST_F(UpdateSearchTest, RegistrationsShareTheListViewAndDataList)
{
    auto check1 = std::dynamic_pointer_cast<TUpdateCheck>(Resolve<IUpdateCheck>());
    auto check2 = std::dynamic_pointer_cast<TUpdateCheck>(Resolve<IUpdateCheck>());
    ASSERT_TRUE(check1 && check2);
    EXPECT_NE(check1, check2);
    EXPECT_EQ(check1->FUpdateList, Resolve<IUpdateList>(QStringLiteral("ListView")));
    EXPECT_EQ(check1->FUpdateList, check2->FUpdateList);
    EXPECT_NE(check1->FDirectoryList, check2->FDirectoryList);
    ASSERT_TRUE(check1->FCheckVersion && check1->FCreator && check1->FFileFunctions);
    auto directoryList = std::dynamic_pointer_cast<TDirectoryList>(check1->FDirectoryList);
    ASSERT_TRUE(directoryList);
    EXPECT_TRUE(directoryList->FCollectFiles);
}

} // namespace
