// The bundled demo (demo/server as the mirror folder, demo/installations) run end to
// end through the real services: the installations are checked against the server as
// the search checks them and then updated, so every script on the demo server is run.

#include "engine/uDataList.h"
#include "engine/uInterfaces.h"
#include "engine/uProgrammVersion.h"
#include "engine/uSession.h"
#include "engine/uUpdateProcess.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"
#include "platform/uStringList.h"
#include "support/RecordingSinks.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>

namespace {

// The path comes from VARN_SOURCE_DIR at build time and ends in '/', so names are appended
// directly.
QString DemoDir()
{
    return QStringLiteral(VARN_SOURCE_DIR "/demo/");
}

void CopyTree(const QString& aSource, const QString& aTarget)
{
    // Hidden files are copied too, through every subfolder.
    QDirIterator it(aSource, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // aTarget must end with '/', since the relative path is appended to it as is.
        const QString target = aTarget + QDir(aSource).relativeFilePath(file);
        QDir().mkpath(QFileInfo(target).path());
        // A failed ASSERT here ends only this helper; the calling test goes on.
        ASSERT_TRUE(QFile::copy(file, target)) << target.toStdString();
    }
}

QStringList Lines(const QString& aFile)
{
    TStringList l;
    if (!l.LoadFromFile(aFile))
        return {QStringLiteral("<missing>")};
    return l.Lines();
}

class DemoTreeTest : public TRecordingSinksTest {
protected:
    void SetUp() override
    {
        TRecordingSinksTest::SetUp();
        ASSERT_TRUE(DirectoryExists(DemoDir())) << DemoDir().toStdString();
        FOldCurrent = QDir::currentPath();
        QDir().mkpath(FTemp.File(QStringLiteral("work")));
        // Runs in an empty work folder below the temporary folder, so a later test can check that
        // an update leaves nothing behind in the current folder.
        QDir::setCurrent(FTemp.File(QStringLiteral("work")));

        // The demo's server tree is the mirror folder, as scripts/run configures it.
        UseMirror(DemoDir() + QStringLiteral("server"));
        // The history log goes into the program folder of the session.
        Resolve<IHistory>()->Init(Session().ProgramDir + QStringLiteral("VarnUpdateAll.log"));
        FDataList = Resolve<IDataList>();
    }
    void TearDown() override
    {
        // The old current folder is restored before the services are torn down.
        QDir::setCurrent(FOldCurrent);
        TServiceTest::TearDown();
    }

    // A fresh copy of the demo installations below the temporary folder.
    QString CopyInstallations(const QString& aFolder)
    {
        const QString root = FTemp.File(aFolder + QLatin1Char('/'));
        CopyTree(DemoDir() + QStringLiteral("installations"), root);
        return root;
    }

    // Checks one installation against the server as the search does and lists it.
    std::shared_ptr<IDataRecord> Check(const QString& aInstallation)
    {
        auto files = Resolve<IFileFunctions>();
        auto r = Resolve<ICreator>()->CreateDataRecord();
        // The record's name comes from the first line of qvx_____.chr, not from the folder, so a
        // folder and its record may be named differently.
        r->SetName(files->ReadFirstLine(aInstallation + QStringLiteral("qvx_____.chr")));
        r->SetPath(aInstallation);
        r->SetStatus(RecordStatus::Found);
        r->SetUpdate(false);
        // The server folder is derived from the name; if it cannot be entered, or version.txt
        // cannot be fetched, nullptr is returned and nothing is listed.
        if (!Session().Server->ChangeServerDir(TUpdateProcess::ServerBaseDirectory(r->GetName())))
            return nullptr;
        const QString tmp = aInstallation + QStringLiteral("version.txt.tmp");
        if (!Session().Server->GetFile(QStringLiteral("version.txt"), tmp))
            return nullptr;
        const int code = Resolve<ICheckVersion>()->CompareVersion(r);
        // The fetched copy is removed whether or not the comparison succeeded.
        QFile::remove(tmp);
        // A result of 1 means the server is ahead: the record is marked for update; 0 or less
        // means current, any other value an error.
        if (code == 1) {
            r->SetStatus(RecordStatus::Available);
            r->SetUpdate(true);
        } else {
            r->SetStatus(code <= 0 ? RecordStatus::Current : RecordStatus::Error);
        }
        // The record goes into both the data list and the list view, so that DoUpdate and the view
        // work on the same records.
        FDataList->Append(r);
        FListView->Append(r);
        return r;
    }

    struct TChecked {
        QString Name;
        int Local;
        int Server;
        QString Status;
    };
    // Clears the list, connects once for all installations and checks them in folder name order;
    // an installation that cannot be checked is listed with -1 versions and a status text of its
    // own.
    std::vector<TChecked> CheckAll(const QString& aRoot)
    {
        FDataList->Clear();
        Session().Server->Connect();
        std::vector<TChecked> result;
        for (const QString& folder : QDir(aRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (auto r = Check(aRoot + folder + QLatin1Char('/')))
                result.push_back({r->GetName(), r->GetLocalVersion(), r->GetServerVersion(), r->GetStatus()});
            else
                result.push_back({folder, -1, -1, QStringLiteral("kein Server-Verzeichnis")});
        }
        Session().Server->Disconnect();
        return result;
    }

    // One "name: status" line per listed record, in list order.
    QStringList Statuses() const
    {
        QStringList statuses;
        const IDataRecordList list = FDataList->GetDataList();
        for (int i = 0; i < list->Count(); ++i)
            statuses << list->Items(i)->GetName() + QStringLiteral(": ") + list->Items(i)->GetStatus();
        return statuses;
    }

    std::shared_ptr<IDataList> FDataList;
    QString FOldCurrent;
};

TEST_F(DemoTreeTest, ServerListAndProgramVersionFile)
{
    auto list = Resolve<IServerUpdateList>();
    ASSERT_TRUE(list->CreateUpdateList());
    // The server's update list carries the demo's date and more than one entry.
    EXPECT_EQ(list->GetServerUpdateDate(), TDateTime::EncodeDate(2025, 5, 28));
    EXPECT_GT(list->GetListCount(), 1);

    // The demo offers no newer program than this build.
    const QString offered = Resolve<IFileFunctions>()->ReadFirstLine(
        DemoDir() + QStringLiteral("server/VarnUpdateAll/V_update.txt"));
    EXPECT_FALSE(offered.isEmpty());
    // False here means that the offered program version is not newer than this build.
    EXPECT_FALSE(Resolve<ICheckVersion>()->CompareProgramVersion(BuildVersion(), offered)) << offered.toStdString();
}

TEST_F(DemoTreeTest, InstallationsBehindAreBroughtToTheServersVersion)
{
    const QString root = CopyInstallations(QStringLiteral("sims"));
    const auto checked = CheckAll(root);
    ASSERT_EQ(checked.size(), 3u);
    // One installation is up to date, the others lack two versions each.
    EXPECT_EQ(checked[0].Name, QStringLiteral("Hafen Emden"));
    EXPECT_EQ(checked[0].Status, RecordStatus::Current);
    EXPECT_EQ(checked[0].Local, 2);
    EXPECT_EQ(checked[1].Name, QStringLiteral("Inselbahn-Wangerooge"));
    EXPECT_EQ(checked[1].Status, RecordStatus::Available);
    EXPECT_EQ(checked[1].Local, 2);
    EXPECT_EQ(checked[1].Server, 4);
    EXPECT_EQ(checked[2].Name, QStringLiteral("Nord-Ost-Bahn"));
    EXPECT_EQ(checked[2].Status, RecordStatus::Available);
    EXPECT_EQ(checked[2].Local, 1);
    EXPECT_EQ(checked[2].Server, 3);

    // DoUpdate returns the number of installations brought up to date: two of the three.
    EXPECT_EQ(Resolve<IUpdateProcess>()->DoUpdate(), 2);
    EXPECT_EQ(Statuses(), QStringList({QStringLiteral("Hafen Emden: Version ist aktuell"),
                                       QStringLiteral("Inselbahn-Wangerooge: Aktualisiert"),
                                       QStringLiteral("Nord-Ost-Bahn: Aktualisiert")}));
    EXPECT_FALSE(FPane->Text().contains(QStringLiteral("existiert nicht"))) << FPane->Text().toStdString();
    EXPECT_FALSE(FPane->Text().contains(QStringLiteral("Fehler"))) << FPane->Text().toStdString();
    // The work folder is still empty: the update left nothing in the current folder.
    EXPECT_TRUE(QDir(FTemp.File(QStringLiteral("work"))).isEmpty());

    const QString nob = root + QStringLiteral("Nord-Ost-Bahn/");
    EXPECT_EQ(Lines(nob + QStringLiteral("version.txt")), QStringList{QStringLiteral("03")});
    // Nord-Ost-Bahn goes from 01 to 03, so two version scripts run and each logs one success.
    EXPECT_EQ(Lines(nob + QStringLiteral("protokoll.txt")).filter(QStringLiteral("Update erfolgreich")).size(), 2);
    EXPECT_TRUE(Lines(nob + QStringLiteral("protokoll.txt")).filter(QStringLiteral("Fehler")).isEmpty());
    EXPECT_EQ(Lines(nob + QStringLiteral("Strecke.txt")),
              QStringList({QStringLiteral("Nord-Ost-Bahn"), QStringLiteral("Strecke: Neustadt - Osthafen, 42 km"),
                           QStringLiteral("Neu ab Version 02: Haltepunkt Lindenau")}));
    EXPECT_EQ(Lines(nob + QStringLiteral("Daten/Fahrplan.txt")).first(), QStringLiteral("Sommerfahrplan 2025"));
    EXPECT_TRUE(FileExists(nob + QStringLiteral("Fahrzeuge/BR218.txt")));
    EXPECT_TRUE(FileExists(nob + QStringLiteral("Fahrzeuge/Wagen/Silberling.txt")));
    EXPECT_EQ(
        Lines(nob + QStringLiteral("Einstellungen.ini")),
        QStringList({QStringLiteral("[Spiel]"), QStringLiteral("Schwierigkeit=mittel"), QStringLiteral("[Anzeige]"),
                     QStringLiteral("Tachometer=digital"), QStringLiteral("Sprache=Deutsch")}));
    EXPECT_TRUE(FileExists(nob + QStringLiteral("readme.txt")));

    const QString iw = root + QStringLiteral("Inselbahn Wangerooge/");
    EXPECT_EQ(Lines(iw + QStringLiteral("version.txt")), QStringList{QStringLiteral("04")});
    EXPECT_EQ(Lines(iw + QStringLiteral("protokoll.txt")).filter(QStringLiteral("Update erfolgreich")).size(), 2);
    // The asserts below check the scripts' effects: a file added with its exact bytes, the archive
    // unpacked and removed, an old file and the Temp folder removed.
    EXPECT_EQ(ReadAll(iw + QStringLiteral("Landschaft/Duenen.txt")),
              QStringLiteral("Dünen am Weststrand, Höhe bis 20 m\r\n").toUtf8());
    EXPECT_TRUE(FileExists(iw + QStringLiteral("Landschaft/Hafen.txt")));
    EXPECT_FALSE(FileExists(iw + QStringLiteral("Landschaft.zip")));
    EXPECT_TRUE(FileExists(iw + QStringLiteral("Strecke_2024.txt")));
    EXPECT_FALSE(FileExists(iw + QStringLiteral("Strecke_alt.txt")));
    EXPECT_FALSE(DirectoryExists(iw + QStringLiteral("Temp")));
    EXPECT_EQ(Lines(iw + QStringLiteral("Hinweise.txt")),
              QStringList({QStringLiteral("Saison 2025: Die Inselbahn fährt vom 15.03. bis 31.10. im Tidefahrplan."),
                           QStringLiteral("Bitte vor der Fahrt die Tide prüfen.")}));

    const QString he = root + QStringLiteral("Hafen Emden/");
    EXPECT_EQ(Lines(he + QStringLiteral("version.txt")), QStringList{QStringLiteral("02")});
    // An installation that was current is not touched, not even with a log file.
    EXPECT_FALSE(FileExists(he + QStringLiteral("protokoll.txt")));

    // A second search finds everything up to date.
    const auto again = CheckAll(root);
    for (const TChecked& c : again)
        EXPECT_EQ(c.Status, RecordStatus::Current) << c.Name.toStdString();
}

TEST_F(DemoTreeTest, EveryVersionScriptRunsFromTheFirstVersion)
{
    // Older installations walk every version folder on the server.
    const QString root = CopyInstallations(QStringLiteral("alt"));
    WriteAll(root + QStringLiteral("Hafen Emden/version.txt"), "01\r\n");
    WriteAll(root + QStringLiteral("Nord-Ost-Bahn/version.txt"), "00\r\n");
    // Against server versions 2, 3 and 4 this gives 1, 3 and 2 script runs: 01 to 02, 00 to 03 and
    // 02 to 04.
    WriteAll(root + QStringLiteral("Inselbahn Wangerooge/version.txt"), "02\r\n");
    const auto checked = CheckAll(root);
    ASSERT_EQ(checked.size(), 3u);
    for (const TChecked& c : checked)
        EXPECT_EQ(c.Status, RecordStatus::Available) << c.Name.toStdString();

    // All three installations are behind, so all three are updated.
    EXPECT_EQ(Resolve<IUpdateProcess>()->DoUpdate(), 3);
    EXPECT_EQ(Statuses().filter(QStringLiteral(": Aktualisiert")).size(), 3) << Statuses().join(u',').toStdString();
    const std::pair<const char*, int> runs[] = {{"Hafen Emden", 1}, {"Nord-Ost-Bahn", 3}, {"Inselbahn Wangerooge", 2}};
    for (const auto& [folder, versions] : runs) {
        const QStringList protokoll = Lines(root + QString::fromUtf8(folder) + QStringLiteral("/protokoll.txt"));
        EXPECT_EQ(protokoll.filter(QStringLiteral("Update erfolgreich")).size(), versions) << folder;
        EXPECT_TRUE(protokoll.filter(QStringLiteral("Fehler")).isEmpty()) << protokoll.join(u'\n').toStdString();
    }
    EXPECT_EQ(Lines(root + QStringLiteral("Hafen Emden/Hafen.ini")),
              QStringList({QStringLiteral("[Hafen]"), QStringLiteral("Name=Emden"), QStringLiteral("Aussenhafen=ja")}));
    EXPECT_EQ(Lines(root + QStringLiteral("Nord-Ost-Bahn/version.txt")), QStringList{QStringLiteral("03")});
}

TEST_F(DemoTreeTest, DemoSetupPresetsConfigurationAndRootFolder)
{
    // Odd characters in the demo folder must survive the settings store's quoting.
    const QString build = FTemp.File(QStringLiteral("build"));
    // Quotes, a comma, a semicolon, an equals sign, blanks and an umlaut in the folder name.
    const QString demo = FTemp.File(QStringLiteral("Demo \"1\", a;b=c ä"));
    for (int run = 0; run < 2; ++run) {
        // The second run starts with a changed version file, to show that a run restores the
        // bundled installations.
        if (run == 1)
            WriteAll(demo + QStringLiteral("/installations/Nord-Ost-Bahn/version.txt"), "03\r\n");
        QProcess setup;
        setup.start(QStringLiteral(VARN_SOURCE_DIR "/scripts/demo-setup"), {build, demo});
        // Waits up to 60 seconds; a script that hangs fails the test.
        ASSERT_TRUE(setup.waitForFinished(60000));
        ASSERT_EQ(setup.exitCode(), 0) << setup.readAllStandardError().toStdString();
    }
    EXPECT_EQ(ReadAll(demo + QStringLiteral("/installations/Nord-Ost-Bahn/version.txt")), QByteArray("01\r\n"))
        << "each run starts from the bundled installations";

    auto config = Resolve<IConfig>();
    ASSERT_TRUE(config->Init(build + QStringLiteral("/VarnUpdateAll.cfg")));
    // The setup points the configuration at the demo server in the source tree.
    EXPECT_EQ(config->GetURL(), QStringLiteral(VARN_SOURCE_DIR "/demo/server"));

    const QByteArray saved = qgetenv("VARNUPDATEALL_REGISTRY");
    // The registry is read from an ini file named by VARNUPDATEALL_REGISTRY; the variable is set
    // for the read and set back afterwards.
    qputenv("VARNUPDATEALL_REGISTRY", QFile::encodeName(demo + QStringLiteral("/registry.ini")));
    const QString rootDir = Resolve<IRegistryFunctions>()->ReadStringValue(
        QStringLiteral("Software\\Tarvik\\VarnUpdateAll"), QStringLiteral("RootDir"));
    qputenv("VARNUPDATEALL_REGISTRY", saved);
    EXPECT_EQ(rootDir, demo + QStringLiteral("/installations"));
}

} // namespace
