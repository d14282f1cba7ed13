// The main window with the real services: a temporary program folder whose
// "VarnUpdateAll.cfg" names a mirror folder as the server, temporary installations,
// and the command line given to the window.

#include "support/SilentServer.h"
#include "support/TestSupport.h"

#include "engine/uProgrammVersion.h"
#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "server/uLocalAccess.h"
#include "server/uSFTPClient.h"
#include "ui/uFormInfo.h"
#include "ui/uFormMain.h"
#include "ui/uFormUpdateList.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTextBlock>
#include <QTimer>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString cKey = QStringLiteral("Software\\Tarvik\\VarnUpdateAll");
const QString cUnavailable = QStringLiteral(
    "Keine Verbindung zum Update-Server: Updates suchen ist nicht möglich. Bitte später erneut starten.");

class FormMainTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        QApplication::setQuitOnLastWindowClosed(false);
        FOldCurrent = QDir::currentPath();
        QDir().mkpath(FTemp.File(QStringLiteral("work")));
        QDir::setCurrent(FTemp.File(QStringLiteral("work")));
        FProgramDir = FTemp.File(QStringLiteral("programm/"));
        QDir().mkpath(FProgramDir);
        QDir().mkpath(FTemp.File(QStringLiteral("mirror/UPDATES")));
        UseConfig("LocalURL=" + FTemp.File(QStringLiteral("mirror")).toUtf8() + "\r\n");
    }
    void TearDown() override
    {
        FForm.reset();
        // Whatever path the test took, the window changed its state along the table.
        for (const TFormStateChange& change : FStateChanges) {
            EXPECT_TRUE(FormStateChangeAllowed(change.From, change.To))
                << FormStateName(change.From).toStdString() << " -> " << FormStateName(change.To).toStdString();
        }
        QDir::setCurrent(FOldCurrent);
        TServiceTest::TearDown();
    }

    // Records the window's changes of state.
    void Watch(TFormMain& aForm)
    {
        FStateChanges.clear();
        QObject::connect(&aForm, &TFormMain::StateChanged, [this](TFormState aFrom, TFormState aTo) {
            FStateChanges.push_back({aFrom, aTo});
        });
    }
    // The states that the window went through since it was created, the first one included.
    std::vector<TFormState> StatePath() const
    {
        std::vector<TFormState> path{TFormState::Created};
        for (const TFormStateChange& change : FStateChanges)
            path.push_back(change.To);
        return path;
    }
    std::vector<TFormState> PathSince(size_t aChanges) const
    {
        const std::vector<TFormState> path = StatePath();
        return std::vector<TFormState>(path.begin() + static_cast<std::ptrdiff_t>(aChanges), path.end());
    }

    void UseConfig(const QByteArray& aContent) { FTemp.Write(QStringLiteral("programm/VarnUpdateAll.cfg"), aContent); }
    // Opens the session and creates the window as the program block does, without its
    // first activation.
    TFormMain& Create(const QStringList& aArguments = {}, bool aHasDisplay = true)
    {
        Session().Open(FProgramDir);
        TFormMainOptions options;
        options.Arguments = QStringList{QStringLiteral("VarnUpdateAll")} + aArguments;
        options.HasDisplay = aHasDisplay;
        options.BatchCloseDelayMs = 0;
        FForm = std::make_unique<TFormMain>(options);
        Watch(*FForm);
        FForm->show();
        return *FForm;
    }
    // Creates the window and runs its first activation.
    TFormMain& Start(const QStringList& aArguments = {}, bool aHasDisplay = true)
    {
        Create(aArguments, aHasDisplay);
        FForm->FormActivate();
        return *FForm;
    }

    QStringList LogLines() const { return FForm->MemoLog->toPlainText().split(u'\n'); }
    std::shared_ptr<IRegistryFunctions> Registry() { return TServiceLocator::GetService<IRegistryFunctions>(); }
    QString RegistryValue(const QString& aName) { return Registry()->ReadStringValue(cKey, aName); }
    bool RegistryHas(const QString& aName) { return Registry()->ValueExists(cKey, aName); }

    // An installation below the root "sims/" with its content version.
    QString Installation(const QString& aFolder, const QString& aName, int aVersion)
    {
        const QString path = FTemp.File(QStringLiteral("sims/") + aFolder + u'/');
        FTemp.Write(QStringLiteral("sims/") + aFolder + QStringLiteral("/qvx_____.chr"), aName.toLatin1() + "\r\n");
        FTemp.Write(QStringLiteral("sims/") + aFolder + QStringLiteral("/version.txt"),
                    QByteArray::number(aVersion) + "\r\n");
        return path;
    }
    // The server side of a simulation: its "version.txt" and the scripts of the versions.
    void Publish(const QString& aRelative, const QByteArray& aContent)
    {
        FTemp.Write(QStringLiteral("mirror/UPDATES/") + aRelative, aContent);
    }

    std::unique_ptr<TFormMain> FForm;
    QString FProgramDir;
    QString FOldCurrent;
    std::vector<TFormStateChange> FStateChanges;
};

// ---------------------------------------------------------------------------------
// Creation and interactive start-up

TEST_F(FormMainTest, CreationBindsTheServicesAndPreparesTheWindow)
{
    TFormMain& form = Create();

    EXPECT_EQ(form.windowTitle(), QStringLiteral("VarnUpdateAll ") + BuildVersion().section(u'.', 0, 1));
    EXPECT_FALSE(form.LabelTest->isVisible());
    EXPECT_TRUE(form.CheckBoxDetails->isVisible());
    EXPECT_TRUE(form.CheckBoxVerbose->isVisible());
    EXPECT_FALSE(form.ButtonSuchen->isEnabled());
    EXPECT_FALSE(form.ButtonUpdate->isEnabled());
    EXPECT_FALSE(form.ButtonNewVersion->isVisible());
    EXPECT_FALSE(form.MenuItemHistory->isEnabled()) << "no history file yet";
    EXPECT_EQ(Session().ProgramDir, FProgramDir);
    EXPECT_EQ(form.EditRootDir->text(), FProgramDir);
    EXPECT_TRUE(std::dynamic_pointer_cast<TLocalAccess>(Session().Server)) << "LocalURL chooses the mirror folder";
    EXPECT_EQ(RegistryValue(QStringLiteral("ProgramDate")), QStringLiteral("28.05.2025"));
    EXPECT_EQ(RegistryValue(QStringLiteral("Version")), QStringLiteral("1.6.0"));
    // Only the start line, although logging is still off.
    ASSERT_EQ(LogLines().size(), 1);
    EXPECT_TRUE(LogLines().at(0).startsWith(QStringLiteral("Start: ") + DateTimeToStr(TDateTime::Now()).left(10)));
    EXPECT_TRUE(FDialogs->Messages().isEmpty());
}

TEST_F(FormMainTest, TheWidthIsFixedAndAMaximiseIsUndone)
{
    TFormMain& form = Create();
    EXPECT_EQ(form.minimumWidth(), form.maximumWidth());
    EXPECT_LT(form.minimumHeight(), form.maximumHeight()) << "the height may grow";

    // A window manager that offers maximising all the same.
    form.setWindowState(Qt::WindowMaximized);
    for (int i = 0; i < 20 && (form.windowState() & Qt::WindowMaximized); ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(form.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(form.width(), form.minimumWidth());
}

TEST_F(FormMainTest, EmptyOrMissingLocalUrlChoosesTheSftpAccess)
{
    for (const QByteArray& config : {QByteArray("LocalURL=\r\nHost=127.0.0.1\r\n"), QByteArray()}) {
        SCOPED_TRACE(config.toStdString());
        FForm.reset();
        ResetSession();
        if (config.isEmpty())
            QFile::remove(FProgramDir + QStringLiteral("VarnUpdateAll.cfg"));
        else
            UseConfig(config);
        // Only created: the start-up would connect.
        Create();
        EXPECT_TRUE(std::dynamic_pointer_cast<TSFTPClient>(Session().Server));
        EXPECT_FALSE(Session().Connected);
    }
}

TEST_F(FormMainTest, TheSearchTakesTheFolderShownInTheField)
{
    Registry()->WriteStringValue(cKey, QStringLiteral("RootDir"), QStringLiteral("/woanders/Sims"));
    TFormMain& form = Start();
    EXPECT_EQ(form.EditRootDir->text(), QStringLiteral("/woanders/Sims"));
    // Clicking the button leaves the field: its folder is searched, never another one.
    form.ButtonSearchClick();
    EXPECT_EQ(LogLines().last(), QStringLiteral("Pfad \"/woanders/Sims/\" existiert nicht"));
    EXPECT_FALSE(form.ButtonUpdate->isEnabled());
    EXPECT_FALSE(form.SearchRunning());

    form.EditRootDir->setText(FProgramDir);
    form.ButtonSearchClick();
    FForm->WaitForSearch();
    EXPECT_EQ(RegistryValue(QStringLiteral("RootDir")), FProgramDir);
    EXPECT_FALSE(LogLines().contains(QStringLiteral("Pfad \"%1\" existiert nicht").arg(FProgramDir)));
}

TEST_F(FormMainTest, RootFolderIsWrittenOnlyWhenItChangesAfterTheStart)
{
    TFormMain& form = Create();
    // During the first activation the field is followed without writing.
    form.EditRootDir->setText(QStringLiteral("/während/Start"));
    form.EditRootDirExit();
    EXPECT_FALSE(RegistryHas(QStringLiteral("RootDir")));
    form.FormActivate();

    form.EditRootDirExit(); // unchanged
    EXPECT_FALSE(RegistryHas(QStringLiteral("RootDir")));
    form.EditRootDir->setText(QStringLiteral("/WÄHREND/Start"));
    form.EditRootDirExit(); // letter case counts
    EXPECT_EQ(RegistryValue(QStringLiteral("RootDir")), QStringLiteral("/WÄHREND/Start"));

    form.EditRootDirDblClick();
    EXPECT_EQ(form.EditRootDir->text(), FProgramDir);
    EXPECT_EQ(RegistryValue(QStringLiteral("RootDir")), FProgramDir);
}

TEST_F(FormMainTest, InteractiveStartUpConnectsShowsTheHintAndEnablesTheSearch)
{
    Publish(QStringLiteral("UpdateListe.dat"), "01.03.2026 Neue Updates\r\nAlpha 05\r\n");
    // The previous start lay before the list's day and no search has seen a list yet.
    Registry()->WriteStringValue(cKey, QStringLiteral("LastRunDate"), QStringLiteral("01.01.2026 10:00:00"));

    TFormMain& form = Start();

    EXPECT_TRUE(Session().Connected);
    EXPECT_TRUE(form.ButtonSuchen->isEnabled());
    EXPECT_TRUE(form.PanelNewServerUpdates->isVisible());
    EXPECT_FALSE(form.PanelNoNewServerUpdates->isVisible());
    EXPECT_TRUE(form.MenuItemServerUpdateList->isEnabled());
    EXPECT_FALSE(form.ButtonNewVersion->isVisible()) << "no newer version on the server";
    EXPECT_TRUE(RegistryValue(QStringLiteral("LastRunDate"))
                    .startsWith(QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"))));
    // The pane named the server it contacted; the lines written while logging was off
    // stay out of it.
    const QStringList started = LogLines();
    ASSERT_EQ(started.size(), 2);
    EXPECT_EQ(started.at(1), QStringLiteral("Verbinde mit Server %1 ...").arg(FTemp.File(QStringLiteral("mirror"))));
    EXPECT_TRUE(form.ButtonSuchen->toolTip().isEmpty());
    // Later activations run nothing again.
    form.FormActivate();
    EXPECT_EQ(LogLines(), started);
    EXPECT_TRUE(FDialogs->Messages().isEmpty());

    // The search hides the hint and stores the list's date.
    form.LMDButtonNewServerUpdates->click();
    EXPECT_FALSE(form.PanelNewServerUpdates->isVisible());
    form.WaitForSearch();
    EXPECT_TRUE(RegistryValue(QStringLiteral("LastUpdateDate")).startsWith(QStringLiteral("01.03.2026")));
}

// A port on 127.0.0.1 on which nothing listens.
int ClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

TEST_F(FormMainTest, AServerThatCannotBeReachedAtTheStartSaysWhy)
{
    const int port = ClosedPort();
    ASSERT_GT(port, 0);
    UseConfig("Host=127.0.0.1\r\nPort=" + QByteArray::number(port) + "\r\n");
    // The start-up asks whether to end the program: the user stays.
    FDialogs->QueueAnswer(mrNo);

    TFormMain& form = Start();

    EXPECT_FALSE(Session().Connected);
    EXPECT_FALSE(form.IsClosed());
    // The search stays unavailable, and both the pane and the button say why.
    EXPECT_FALSE(form.ButtonSuchen->isEnabled());
    const QStringList lines = LogLines();
    ASSERT_GE(lines.size(), 3) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Start: ")));
    EXPECT_EQ(lines.at(1), QStringLiteral("Verbinde mit Server 127.0.0.1:%1 ...").arg(port));
    EXPECT_TRUE(lines.contains(QStringLiteral("Fehler beim Verbindungsaufbau zum Server")))
        << lines.join(u'\n').toStdString();
    EXPECT_FALSE(lines.filter(QStringLiteral("Fehlermeldung: ")).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("Keine Verbindung zum Update-Server: Updates suchen ist nicht möglich. "
                                           "Bitte später erneut starten."));
    QStringList distinct = lines;
    EXPECT_EQ(distinct.removeDuplicates(), 0);
    EXPECT_TRUE(form.ButtonSuchen->toolTip().contains(QStringLiteral("Fehler beim Verbindungsaufbau zum Server")));
    EXPECT_TRUE(form.ButtonSuchen->toolTip().endsWith(QStringLiteral("Updates suchen ist nicht möglich. "
                                                                     "Bitte später erneut starten.")));
}

TEST_F(FormMainTest, AMirrorFolderThatCannotBeUsedAtTheStartSaysWhy)
{
    // "LocalURL" names a folder that is not there (an unmounted share, a typo), or a
    // file: a server that cannot be used, as one that cannot be reached.
    Publish(QStringLiteral("UpdateListe.dat"), "01.03.2026 Neue Updates\r\n");
    for (const TUnusableMirror& root : UnusableMirrors(FTemp)) {
        SCOPED_TRACE(root.Url.toStdString());
        FForm.reset();
        ResetSession();
        UseConfig("LocalURL=" + root.Url.toUtf8() + "\r\n");

        TFormMain& form = Start();

        EXPECT_FALSE(Session().Connected);
        EXPECT_FALSE(form.IsClosed());
        // The pane names the folder and the reason; the disabled search says the same.
        const QStringList lines = LogLines();
        ASSERT_EQ(lines.size(), 4) << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("Start: ")));
        EXPECT_EQ(lines.mid(1), (QStringList{QStringLiteral("Verbinde mit Server %1 ...").arg(root.Url), root.Problem,
                                             cUnavailable}));
        EXPECT_FALSE(form.ButtonSuchen->isEnabled());
        EXPECT_EQ(form.ButtonSuchen->toolTip(), root.Problem + u'\n' + cUnavailable);
        EXPECT_FALSE(form.MenuItemServerUpdateList->isEnabled());
        EXPECT_FALSE(form.PanelNewServerUpdates->isVisible() || form.PanelNoNewServerUpdates->isVisible());
        // No box: the pane says it.
        EXPECT_TRUE(FDialogs->Messages().isEmpty());
    }
}

TEST_F(FormMainTest, HintPanelFollowsTheListDateAndTheLastSearch)
{
    Publish(QStringLiteral("UpdateListe.dat"), "01.03.2026 Neue Updates\r\n");
    const struct {
        const char* LastRunDate;    // empty: none
        const char* LastUpdateDate; // empty: none
        bool New;
        bool NoNew;
    } cases[] = {
        {"01.04.2026 10:00:00", "", false, true},                    // list older than the last start
        {"01.01.2026 10:00:00", "01.03.2026 08:00:00", false, true}, // the last search saw this list
        {"01.01.2026 10:00:00", "28.02.2026 08:00:00", true, false}, // a newer list than the last search's
        {"01.01.2026 10:00:00", "kein Datum", false, false},
        {"", "", false, false}, // no previous start
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.LastRunDate) + " / " + c.LastUpdateDate);
        Registry()->DeleteValue(cKey, QStringLiteral("LastRunDate"));
        Registry()->DeleteValue(cKey, QStringLiteral("LastUpdateDate"));
        if (*c.LastRunDate)
            Registry()->WriteStringValue(cKey, QStringLiteral("LastRunDate"), QString::fromUtf8(c.LastRunDate));
        if (*c.LastUpdateDate)
            Registry()->WriteStringValue(cKey, QStringLiteral("LastUpdateDate"), QString::fromUtf8(c.LastUpdateDate));
        // Each start is a new program run.
        FForm.reset();
        TServiceTest::TearDown();
        TServiceTest::SetUp();
        TFormMain& form = Start();
        EXPECT_EQ(form.PanelNewServerUpdates->isVisible(), c.New);
        EXPECT_EQ(form.PanelNoNewServerUpdates->isVisible(), c.NoNew);
        if (c.NoNew) {
            EXPECT_EQ(form.PanelNoNewServerUpdates->y(), 92);
        }
    }
}

TEST_F(FormMainTest, MissingServerListDisablesItsMenuAndShowsNoHint)
{
    TFormMain& form = Start();
    EXPECT_FALSE(form.MenuItemServerUpdateList->isEnabled());
    EXPECT_FALSE(form.PanelNewServerUpdates->isVisible());
    EXPECT_FALSE(form.PanelNoNewServerUpdates->isVisible());
    EXPECT_FALSE(form.ButtonNewVersion->isVisible());
    EXPECT_TRUE(RegistryHas(QStringLiteral("LastRunDate")));
    // The server list is empty: the menu item and the panel button do nothing.
    form.MenuItemServerUpdateListClick();
    EXPECT_TRUE(FDialogs->Messages().isEmpty());
}

TEST_F(FormMainTest, NewerProgramVersionIsOfferedAndTheButtonKeepsTheOffer)
{
    QStringList parts = BuildVersion().split(u'.');
    parts[3] = QString::number(parts[3].toInt() + 1);
    FTemp.Write(QStringLiteral("mirror/VarnUpdateAll/V_update.txt"),
                parts.join(u'.').toLatin1() + "\r\nCreateDir Setup\r\n");
    FDialogs->QueueAnswer(mrNo); // the offer

    TFormMain& form = Start();

    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    EXPECT_TRUE(FDialogs->Messages().at(0).startsWith(QStringLiteral("Es gibt eine neue Programmversion!")));
    EXPECT_TRUE(form.ButtonNewVersion->isVisible());
    EXPECT_TRUE(form.ButtonNewVersion->isEnabled());
    EXPECT_TRUE(form.ButtonSuchen->isEnabled()) << "the start-up went on";
    EXPECT_FALSE(QFileInfo::exists(FProgramDir + QStringLiteral("Setup")));

    // The button asks again; Yes runs the script, then the close question decides.
    FDialogs->QueueAnswer(mrYes);
    FDialogs->QueueAnswer(mrNo);
    form.ButtonNewVersion->click();
    EXPECT_TRUE(QFileInfo(FProgramDir + QStringLiteral("Setup")).isDir());
    ASSERT_EQ(FDialogs->Messages().size(), 3);
    EXPECT_EQ(FDialogs->Messages().at(1),
              QStringLiteral("Soll das Setup-Programm aus dem Internet heruntergeladen und gestartet werden?"));
    EXPECT_EQ(FDialogs->Messages().at(2), QStringLiteral("Wollen Sie VarnUpdateAll beenden?"));
    EXPECT_FALSE(form.IsClosed());
}

TEST_F(FormMainTest, AcceptedSelfUpdateClosesAndEndsTheStartUp)
{
    FTemp.Write(QStringLiteral("mirror/VarnUpdateAll/V_update.txt"), "999.0\r\nCreateDir Setup\r\n");
    Publish(QStringLiteral("UpdateListe.dat"), "01.03.2026 Neue Updates\r\n");
    FDialogs->QueueAnswer(mrYes); // the offer
    FDialogs->QueueAnswer(mrYes); // the close question

    TFormMain& form = Start();

    EXPECT_TRUE(form.IsClosed());
    EXPECT_TRUE(QFileInfo(FProgramDir + QStringLiteral("Setup")).isDir());
    EXPECT_FALSE(RegistryHas(QStringLiteral("LastRunDate"))) << "the start-up ended before the hint";
    EXPECT_FALSE(Session().Server) << "the close released the server access";
    EXPECT_TRUE(QFileInfo::exists(FProgramDir + QStringLiteral("VarnUpdateAll.log"))) << "the history was saved";
}

TEST_F(FormMainTest, MenusShowTheSmallerWindowsAndTellAMissingManual)
{
    Publish(QStringLiteral("UpdateListe.dat"), "01.03.2026 Neue Updates\r\nAlpha 05\r\n");
    TFormMain& form = Start();
    auto* info = new TFormInfo(&form);
    auto* updateList = new TFormUpdateList(&form);
    form.SetFormInfo(info);
    form.SetFormUpdateList(updateList);

    form.MenuItemInfoVarnUpdateAll->trigger();
    EXPECT_TRUE(info->isVisible());
    form.ButtonUpdateList->click();
    EXPECT_TRUE(updateList->isVisible());
    EXPECT_TRUE(updateList->MemoUpdateList->toPlainText().contains(QStringLiteral("Alpha 05")));

    form.MenuItemBedienungsanleitung->trigger();
    // The file is named with the two folders it was looked for in.
    EXPECT_EQ(FDialogs->Messages(),
              QStringList{QStringLiteral("Datei nicht vorhanden: \"Tarvik - VarnUpdateAll-Bedienungsanleitung.pdf\"\r\n"
                                         "Gesucht in \"")
                          + FProgramDir + QStringLiteral("\" und in \"") + FProgramDir
                          + QStringLiteral("Dokumentation/\".")});
    EXPECT_EQ(FDialogs->Shown().at(0).Type, TMsgDlgType::mtInformation);
}

TEST_F(FormMainTest, MenusTellWhyAFileCannotBeOpened)
{
    // The history is there at the start, and gone when it is asked for.
    FTemp.Write(QStringLiteral("programm/VarnUpdateAll.log"), "01.03.2026 10:00:00\r\n");
    TFormMain& form = Start();
    ASSERT_TRUE(form.MenuItemHistory->isEnabled());
    const QString history = FProgramDir + QStringLiteral("VarnUpdateAll.log");
    const QString manual = FProgramDir + QStringLiteral("Tarvik - VarnUpdateAll-Bedienungsanleitung.pdf");
    QFile::remove(history);
    FTemp.Write(QStringLiteral("programm/Tarvik - VarnUpdateAll-Bedienungsanleitung.pdf"), "%PDF-1.4\n");
    // A desktop without an opener.
    TTempDir emptyBin;
    TPathOverride path(emptyBin.Path());

    form.MenuItemHistory->trigger();
    form.MenuItemBedienungsanleitung->trigger();

    EXPECT_EQ(
        FDialogs->Messages(),
        QStringList({QStringLiteral("Die Datei \"") + history
                         + QStringLiteral("\" kann nicht geöffnet werden.\r\nDas System kann die angegebene "
                                          "Datei nicht finden."),
                     QStringLiteral("Die Datei \"") + manual
                         + QStringLiteral("\" kann nicht geöffnet werden.\r\nAuf diesem System ist kein Programm "
                                          "zum Öffnen von Dateien und Adressen eingerichtet (xdg-open fehlt).")}));
}

// An update run that fails with an error of the program.
class TFailingUpdateProcess : public IUpdateProcess {
public:
    bool DoSingleUpdate() override { throw EVarnError(QStringLiteral("Datei defekt")); }
    int DoUpdate() override { throw EVarnError(QStringLiteral("Datei defekt")); }
};

TEST_F(FormMainTest, AnErrorInAHandlerIsShownAndLoggedAndEndsTheRun)
{
    TContainer::Instance().RegisterInstance<IUpdateProcess>(std::make_shared<TFailingUpdateProcess>());
    TFormMain& form = Start();
    ASSERT_TRUE(form.ButtonSuchen->isEnabled());

    form.ButtonUpdateClick();

    EXPECT_EQ(FDialogs->Messages(), QStringList{QStringLiteral("Datei defekt")});
    EXPECT_EQ(FDialogs->Shown().at(0).Type, TMsgDlgType::mtError);
    EXPECT_EQ(LogLines().last(), QStringLiteral("Datei defekt"));
    // The run is over: the search can start again and the window closes at once.
    EXPECT_TRUE(form.ButtonSuchen->isEnabled());
    FDialogs->QueueAnswer(mrYes);
    form.close();
    EXPECT_TRUE(form.IsClosed());
}

// An update run during which the user closes the window.
class TClosingUpdateProcess : public IUpdateProcess {
public:
    bool DoSingleUpdate() override { return false; }
    int DoUpdate() override
    {
        Form->close();
        ClosedDuringRun = Form->IsClosed();
        ServerDuringRun = Session().Server != nullptr;
        return 1;
    }
    TFormMain* Form = nullptr;
    bool ClosedDuringRun = true;
    bool ServerDuringRun = false;
};

TEST_F(FormMainTest, ClosingDuringAnUpdateRunWaitsForItsEnd)
{
    auto process = std::make_shared<TClosingUpdateProcess>();
    TContainer::Instance().RegisterInstance<IUpdateProcess>(process);
    TFormMain& form = Start();
    process->Form = &form;
    FDialogs->QueueAnswer(mrYes);

    form.ButtonUpdateClick();

    EXPECT_FALSE(process->ClosedDuringRun);
    EXPECT_TRUE(process->ServerDuringRun);
    EXPECT_TRUE(form.IsClosed());
    EXPECT_FALSE(Session().Server);
    EXPECT_EQ(FDialogs->Messages(), QStringList{QStringLiteral("Wollen Sie VarnUpdateAll beenden?")});
}

// A self-update check during which the user closes the window.
class TClosingSelfUpdate : public ISelfUpdate {
public:
    int Check(const QString&) override
    {
        Form->close();
        return 0;
    }
    void Execute(const QString&) override {}
    bool ShowMessage(QObject*) override { return false; }
    TFormMain* Form = nullptr;
};

TEST_F(FormMainTest, ClosingDuringTheStartUpCheckEndsTheStartUp)
{
    auto selfUpdate = std::make_shared<TClosingSelfUpdate>();
    TContainer::Instance().RegisterInstance<ISelfUpdate>(selfUpdate);
    TFormMain& form = Create();
    selfUpdate->Form = &form;
    FDialogs->QueueAnswer(mrYes);

    form.FormActivate();

    EXPECT_TRUE(form.IsClosed());
    EXPECT_FALSE(RegistryHas(QStringLiteral("LastRunDate"))) << "no hint after the agreed close";
    EXPECT_EQ(FDialogs->Messages(), QStringList{QStringLiteral("Wollen Sie VarnUpdateAll beenden?")});
}

// ---------------------------------------------------------------------------------
// Closing

TEST_F(FormMainTest, EveryInteractiveCloseAsksFirst)
{
    TFormMain& form = Start();
    FDialogs->QueueAnswer(mrNo);
    form.ButtonEnde->click();
    EXPECT_FALSE(form.IsClosed());
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(Session().Server);

    FDialogs->QueueAnswer(mrYes);
    form.MenuItemBeenden->trigger();
    EXPECT_TRUE(form.IsClosed());
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(Session().Server);
    EXPECT_EQ(FDialogs->Messages(), QStringList(2, QStringLiteral("Wollen Sie VarnUpdateAll beenden?")));
    EXPECT_EQ(FDialogs->Shown().at(0).Type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(FDialogs->Shown().at(0).Buttons, mbYes | mbNo);
    EXPECT_EQ(form.ExitCode(), 0);
}

// A server that takes the connection and never answers, with a time-out of the access
// far beyond the test's bound: after "Ja" the window ends the waiting call and closes
// at once, and the work that the close ends shows no box.
class SilentServerTest : public FormMainTest {
protected:
    void SetUp() override
    {
        FormMainTest::SetUp();
        ASSERT_NE(FServer.Port(), 0);
        UseConfig(QStringLiteral("Host=127.0.0.1\r\nPort=%1\r\n").arg(FServer.Port()).toUtf8());
    }
    // Closes the window, answering "Ja", once the access has connected and waits.
    void CloseWhenContacted(TFormMain& aForm)
    {
        auto* sftp = dynamic_cast<TSFTPClient*>(Session().Server.get());
        ASSERT_TRUE(sftp);
        sftp->SetTimeout(600000);
        auto* timer = new QTimer(&aForm);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, &aForm] {
            if (!FServer.Contacted())
                return;
            timer->stop();
            FDialogs->QueueAnswer(mrYes);
            aForm.close();
        });
        timer->start(10);
        FClock.start();
    }
    void ExpectClosedAtOnce(TFormMain& aForm)
    {
        EXPECT_TRUE(aForm.IsClosed());
        // A generous bound: without the end of the call the window waited ten minutes.
        EXPECT_LT(FClock.elapsed(), 20000);
        EXPECT_FALSE(aForm.SearchRunning());
        EXPECT_FALSE(Session().Server);
        EXPECT_EQ(FDialogs->Messages(), QStringList{QStringLiteral("Wollen Sie VarnUpdateAll beenden?")});
    }

    TSilentServer FServer;
    QElapsedTimer FClock;
};

TEST_F(SilentServerTest, ClosingDuringTheStartUpEndsTheServerCall)
{
    TFormMain& form = Create();
    CloseWhenContacted(form);

    form.FormActivate();

    ExpectClosedAtOnce(form);
    EXPECT_FALSE(RegistryHas(QStringLiteral("LastRunDate"))) << "the start-up ended with the close";
}

TEST_F(SilentServerTest, TheStartUpWaitsForTheServerOnceAndSaysForWhichAndWhy)
{
    TFormMain& form = Create();
    auto* sftp = dynamic_cast<TSFTPClient*>(Session().Server.get());
    ASSERT_TRUE(sftp);
    sftp->SetTimeout(1000);
    const QString server = QStringLiteral("127.0.0.1:%1").arg(FServer.Port());
    const QString connecting = QStringLiteral("Die Verbindung zum Update-Server %1 wird aufgebaut ...").arg(server);
    // From the first moment the disabled search button says why it is disabled.
    EXPECT_FALSE(form.ButtonSuchen->isEnabled());
    EXPECT_TRUE(form.ButtonSuchen->toolTip().startsWith(connecting)) << form.ButtonSuchen->toolTip().toStdString();
    // What the window shows while the access waits for the server.
    QStringList waitingLines;
    QString waitingTip;
    auto* timer = new QTimer(&form);
    QObject::connect(timer, &QTimer::timeout, timer, [&] {
        if (!FServer.Contacted())
            return;
        timer->stop();
        waitingLines = LogLines();
        waitingTip = form.ButtonSuchen->toolTip();
    });
    timer->start(10);

    form.FormActivate();

    // One connection for the whole start-up: the server that did not answer the
    // self-update check is not asked for its list.
    EXPECT_EQ(FServer.Connections(), 1);
    ASSERT_EQ(waitingLines.size(), 2) << waitingLines.join(u'\n').toStdString();
    EXPECT_EQ(waitingLines.at(1), QStringLiteral("Verbinde mit Server %1 ...").arg(server));
    EXPECT_TRUE(waitingTip.startsWith(connecting)) << waitingTip.toStdString();
    // Then the reason, in the pane and on the button, which stays disabled.
    const QStringList lines = LogLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Fehler beim Verbindungsaufbau zum Server")))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("Fehlermeldung: ")).size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_FALSE(form.ButtonSuchen->isEnabled());
    EXPECT_TRUE(form.ButtonSuchen->toolTip().endsWith(cUnavailable)) << form.ButtonSuchen->toolTip().toStdString();
    EXPECT_FALSE(form.MenuItemServerUpdateList->isEnabled());
    EXPECT_FALSE(form.IsClosed());
    EXPECT_TRUE(FDialogs->Messages().isEmpty());
}

TEST_F(SilentServerTest, ClosingDuringASearchEndsTheServerCall)
{
    const QString installation = Installation(QStringLiteral("A"), QStringLiteral("Alpha"), 3);
    // The window without its start-up, and a server that answered once.
    Session().Open(FProgramDir);
    TFormMainOptions options;
    options.Arguments = QStringList{QStringLiteral("VarnUpdateAll")};
    FForm = std::make_unique<TFormMain>(options);
    TFormMain& form = *FForm;
    Watch(form);
    Session().Connected = true;
    form.EditRootDir->setText(FTemp.File(QStringLiteral("sims")));
    CloseWhenContacted(form);

    form.ButtonSearchClick();
    ASSERT_TRUE(form.SearchRunning());
    while (!form.IsClosed() && FClock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    ExpectClosedAtOnce(form);
    // Nothing was left behind in the installation.
    EXPECT_EQ(QDir(installation).entryList(QDir::Files | QDir::Hidden),
              QStringList({QStringLiteral("qvx_____.chr"), QStringLiteral("version.txt")}));
}

// ---------------------------------------------------------------------------------
// Command line and batch run

TEST_F(FormMainTest, CommandLineSetsTheBatchOptions)
{
    // What each command line means is the parser's (tests/engine/CommandLineTest.cpp);
    // the window's first activation takes it over as it is.
    const QString local = FTemp.File(QStringLiteral("leer"));
    const QStringList cases[] = {
        {},
        {QStringLiteral("batchx")},
        {QString()},
        {QStringLiteral("BATCH")},
        {QStringLiteral("Batch"), QStringLiteral("-VERBOSE"), QStringLiteral("nil")},
        {QStringLiteral("batch"), QStringLiteral("-Silent"), QStringLiteral("NIL"), local},
        {QStringLiteral("batch"), QStringLiteral("-Output"), QStringLiteral("updates"), local},
        {QStringLiteral("batch"), QStringLiteral("-outputfile"), QStringLiteral("/updates"), local},
        {QStringLiteral("batch"), QStringLiteral("-x"), QString(), local, QStringLiteral("mehr")},
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        FForm.reset();
        ResetSession();
        Start(arguments, false);
        const TBatchOptions options = ParseCommandLine(QStringList{QStringLiteral("VarnUpdateAll")} + arguments);
        EXPECT_EQ(Session().Batch, options);
        if (options.Batch) {
            // Without a display every batch run ends; only a complete one gets that far.
            EXPECT_TRUE(FForm->IsClosed());
            EXPECT_EQ(FForm->ExitCode(), options.Complete ? 1 : 2);
        }
    }
}

class BatchTest : public FormMainTest {
protected:
    void SetUp() override
    {
        FormMainTest::SetUp();
        FBatchDir = FTemp.File(QStringLiteral("sims/Batch/"));
        QDir().mkpath(FBatchDir);
    }
    void Script(const QByteArray& aScript) { WriteAll(FBatchDir + QStringLiteral("update.txt"), aScript); }
    QStringList Arguments(const QString& aMode, const QString& aServerDir = QStringLiteral("nil"))
    {
        return {QStringLiteral("batch"), aMode, aServerDir, FBatchDir};
    }

    QString FBatchDir;
};

TEST_F(BatchTest, SuccessfulRunsCloseOrStayOpenByMode)
{
    const struct {
        QString Mode;
        bool Closes;
        bool Logged;
    } cases[] = {
        {QStringLiteral("-silent"), true, false},
        {QStringLiteral("-verbose"), true, true},
        {QStringLiteral("-output"), true, true},
        {QStringLiteral("-x"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode.toStdString());
        ResetSession();
        FForm.reset();
        QDir(FBatchDir + QStringLiteral("Neu")).removeRecursively();
        Script("{ohne Server}\r\nCreateDir Neu\r\n");

        TFormMain& form = Start(Arguments(c.Mode));

        EXPECT_TRUE(QFileInfo(FBatchDir + QStringLiteral("Neu")).isDir());
        EXPECT_FALSE(QFileInfo::exists(FBatchDir + QStringLiteral("update.txt")));
        EXPECT_EQ(form.IsClosed(), c.Closes);
        EXPECT_EQ(form.ExitCode(), 0);
        EXPECT_EQ(LogLines().contains(QStringLiteral("VarnUpdateAll wird in 5 Sekunden beendet...")), c.Logged);
        EXPECT_EQ(Session().Verbose, c.Logged);
        EXPECT_EQ(form.CheckBoxVerbose->isChecked(), c.Logged);
        if (c.Logged) {
            EXPECT_EQ(form.EditRootDir->text(), FBatchDir);
        }
        EXPECT_FALSE(form.ButtonSuchen->isEnabled());
        // No close question in batch mode; the history reached its file.
        form.close();
        EXPECT_TRUE(form.IsClosed());
        EXPECT_TRUE(FDialogs->Messages().isEmpty());
        EXPECT_TRUE(QFileInfo::exists(FProgramDir + QStringLiteral("VarnUpdateAll.log")));
    }
}

TEST_F(BatchTest, RunsTheScriptAgainstTheGivenServerFolder)
{
    Publish(QStringLiteral("Batch/neu.dat"), "vom Server");
    Script("Copy neu.dat\r\n");

    TFormMain& form = Start(Arguments(QStringLiteral("-output"), QStringLiteral("UPDATES/Batch")), false);

    EXPECT_EQ(ReadAll(FBatchDir + QStringLiteral("neu.dat")), QByteArray("vom Server"));
    EXPECT_TRUE(ReadAll(FBatchDir + QStringLiteral("protokoll.txt")).contains("Update erfolgreich"));
    EXPECT_TRUE(form.IsClosed());
    EXPECT_EQ(form.ExitCode(), 0);
}

TEST_F(BatchTest, FailureStaysOpenWithADisplayAndEndsWithoutOne)
{
    for (const bool display : {true, false}) {
        SCOPED_TRACE(display);
        ResetSession();
        FForm.reset();
        // The server folder does not exist: no script runs.
        Script("CreateDir Neu\r\n");

        TFormMain& form = Start(Arguments(QStringLiteral("-silent"), QStringLiteral("/UPDATES/Fehlt/")), display);

        // Without a display the pane is left alone: the report goes to the terminal.
        EXPECT_EQ(LogLines().last(), display ? QStringLiteral("Update nicht erfolgreich!") : QString());
        EXPECT_EQ(form.IsClosed(), !display);
        EXPECT_EQ(form.ExitCode(), 1);
        EXPECT_FALSE(QFileInfo::exists(FBatchDir + QStringLiteral("Neu")));
    }
}

TEST_F(BatchTest, MissingScript)
{
    // Verbose: the message, and the window stays open for the reader.
    TFormMain& verbose = Start(Arguments(QStringLiteral("-verbose")));
    EXPECT_EQ(LogLines().last(), QStringLiteral("Update nicht vorhanden!"));
    EXPECT_FALSE(verbose.IsClosed());
    EXPECT_EQ(verbose.ExitCode(), 1);

    // Any other mode closes without a message.
    ResetSession();
    TFormMain& output = Start(Arguments(QStringLiteral("-output")));
    EXPECT_TRUE(output.IsClosed());
    EXPECT_FALSE(LogLines().contains(QStringLiteral("Update nicht vorhanden!")));
    EXPECT_EQ(output.ExitCode(), 1);
}

TEST_F(BatchTest, AnErrorIsShownAndEndsTheRunWithoutADisplay)
{
    TContainer::Instance().RegisterInstance<IUpdateProcess>(std::make_shared<TFailingUpdateProcess>());
    for (const bool display : {true, false}) {
        SCOPED_TRACE(display);
        ResetSession();
        FForm.reset();
        const qsizetype shown = FDialogs->Messages().size();
        Script("CreateDir Neu\r\n");

        TFormMain& form = Start(Arguments(QStringLiteral("-silent")), display);

        ASSERT_EQ(FDialogs->Messages().size(), shown + 1);
        EXPECT_EQ(FDialogs->Messages().last(), QStringLiteral("Datei defekt"));
        EXPECT_EQ(form.IsClosed(), !display);
        EXPECT_EQ(form.ExitCode(), 1);
    }
}

TEST_F(BatchTest, AnIncompleteCallShowsItsFormWithADisplay)
{
    for (const bool display : {true, false}) {
        SCOPED_TRACE(display);
        ResetSession();
        FForm.reset();
        const qsizetype shown = FDialogs->Messages().size();

        TFormMain& form = Start({QStringLiteral("batch"), QStringLiteral("-verbose")}, display);

        EXPECT_TRUE(form.IsClosed());
        EXPECT_EQ(form.ExitCode(), 2);
        // Without a display the form goes to standard error only.
        const QStringList messages = FDialogs->Messages().mid(shown);
        ASSERT_EQ(messages.size(), display ? 1 : 0);
        if (display) {
            EXPECT_EQ(messages.first(),
                      QStringLiteral("Der Aufruf im Batch-Modus ist unvollständig.\r\n") + BatchUsageText());
            EXPECT_EQ(FDialogs->Shown().back().Type, TMsgDlgType::mtError);
        }
    }
}

TEST_F(BatchTest, AWindowClosedBeforeTheRunRunsNothing)
{
    Script("{ohne Server}\r\nCreateDir Neu\r\n");
    TFormMain& form = Create(Arguments(QStringLiteral("-silent")));
    // The user closes the window while it is first drawn.
    QMetaObject::invokeMethod(&form, "close", Qt::QueuedConnection);

    form.FormActivate();

    EXPECT_TRUE(form.IsClosed());
    EXPECT_FALSE(QFileInfo::exists(FBatchDir + QStringLiteral("Neu")));
    EXPECT_NE(form.ExitCode(), 0);
}

// ---------------------------------------------------------------------------------
// Search and update run

class SearchTest : public FormMainTest {
protected:
    // Alpha and Gamma have updates on the server, Beta is current; the root is "sims/".
    TFormMain& StartWithInstallations()
    {
        Installation(QStringLiteral("A"), QStringLiteral("Alpha"), 3);
        Installation(QStringLiteral("B"), QStringLiteral("Beta"), 5);
        Installation(QStringLiteral("C/Tief"), QStringLiteral("Gam-ma"), 9);
        Publish(QStringLiteral("Alpha/version.txt"), "04\r\n");
        Publish(QStringLiteral("Alpha/04/update.txt"), "CreateDir Neu4\r\n");
        Publish(QStringLiteral("Beta/version.txt"), "05\r\n");
        Publish(QStringLiteral("Gamma/version.txt"), "10\r\n");
        Publish(QStringLiteral("Gamma/10/update.txt"), "CreateDir Neu10\r\n");
        TFormMain& form = Start();
        form.EditRootDir->setText(FTemp.File(QStringLiteral("sims")));
        form.EditRootDirExit();
        return form;
    }
    int Rows() const { return FForm->ListViewUpdates->rowCount(); }
};

TEST_F(SearchTest, SearchReportsTheUpdatesAndTheUpdateButtonRunsThem)
{
    TFormMain& form = StartWithInstallations();
    ASSERT_TRUE(form.ButtonSuchen->isEnabled());

    form.ButtonSuchen->click();
    // While the search runs nothing starts another run.
    EXPECT_TRUE(form.SearchRunning());
    EXPECT_FALSE(form.ButtonSuchen->isEnabled());
    EXPECT_FALSE(form.ButtonUpdate->isEnabled());
    EXPECT_TRUE(form.ButtonAbbruch->isVisible());
    form.WaitForSearch();

    EXPECT_FALSE(form.SearchRunning());
    EXPECT_FALSE(form.ButtonAbbruch->isVisible());
    EXPECT_EQ(LogLines().last(), QStringLiteral("2 Updates gefunden"));
    EXPECT_EQ(form.ButtonUpdate->text(), QStringLiteral("Updates starten"));
    EXPECT_TRUE(form.ButtonUpdate->isEnabled());
    EXPECT_TRUE(form.ButtonSuchen->isEnabled());
    EXPECT_EQ(Rows(), 2) << "only the installations with an update";
    form.CheckBoxDetails->click();
    EXPECT_TRUE(Session().ShowAll);
    EXPECT_EQ(Rows(), 3);
    EXPECT_TRUE(FDialogs->Messages().isEmpty());

    form.ButtonUpdate->click();
    EXPECT_EQ(LogLines().last(), QStringLiteral("2 Objekte aktualisiert"));
    EXPECT_TRUE(QFileInfo(FTemp.File(QStringLiteral("sims/A/Neu4"))).isDir());
    EXPECT_TRUE(QFileInfo(FTemp.File(QStringLiteral("sims/C/Tief/Neu10"))).isDir());
    EXPECT_FALSE(form.ButtonUpdate->isEnabled());
    EXPECT_TRUE(form.MenuItemHistory->isEnabled());
    EXPECT_TRUE(form.MenuItemProtokoll->isEnabled());

    // Everything is current now.
    form.ButtonSuchen->click();
    form.WaitForSearch();
    EXPECT_EQ(LogLines().last(), QStringLiteral("Keine Updates gefunden"));
    EXPECT_EQ(FDialogs->Messages(), QStringList{QStringLiteral("Keine Updates gefunden")});
    EXPECT_EQ(FDialogs->Shown().at(0).Type, TMsgDlgType::mtInformation);
    EXPECT_FALSE(form.ButtonUpdate->isEnabled());
    EXPECT_EQ(form.ButtonUpdate->text(), QStringLiteral("Updates starten"));
}

// The search ends while the question whether to close is open: its result waits for
// the answer; after "Ja" it is not shown at all.
TEST_F(SearchTest, ASearchEndingDuringTheCloseQuestionReportsOnlyAfterANo)
{
    TFormMain& form = StartWithInstallations();
    form.ButtonSuchen->click();
    form.WaitForSearch();
    form.ButtonUpdate->click();
    // Everything is current now: a search ends with the box "Keine Updates gefunden".
    for (const int answer : {mrNo, mrYes}) {
        SCOPED_TRACE(answer == mrNo ? "Nein" : "Ja");
        form.ButtonSuchen->click();
        ASSERT_TRUE(form.SearchRunning());
        const qsizetype before = FDialogs->Messages().size();
        QStringList shownWhileAsked;
        FDialogs->WhileShown([&](const QString&) {
            // The user takes a while to answer; the search ends meanwhile.
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            shownWhileAsked = FDialogs->Messages().mid(before);
        });
        FDialogs->QueueAnswer(answer);
        form.close();
        FDialogs->WhileShown(nullptr);

        const QString question = QStringLiteral("Wollen Sie VarnUpdateAll beenden?");
        EXPECT_EQ(shownWhileAsked, QStringList{question});
        if (answer == mrNo) {
            form.WaitForSearch();
            EXPECT_FALSE(form.IsClosed());
            EXPECT_EQ(FDialogs->Messages().mid(before),
                      (QStringList{question, QStringLiteral("Keine Updates gefunden")}));
        } else {
            EXPECT_TRUE(form.IsClosed());
            EXPECT_FALSE(form.SearchRunning());
            EXPECT_EQ(FDialogs->Messages().mid(before), QStringList{question});
        }
    }
}

TEST_F(SearchTest, AMirrorFolderGoneSinceTheStartIsNoSearchWithoutUpdates)
{
    TFormMain& form = StartWithInstallations();
    ASSERT_TRUE(form.ButtonSuchen->isEnabled());
    const QString mirror = FTemp.File(QStringLiteral("mirror"));
    ASSERT_TRUE(QDir().rename(mirror, FTemp.File(QStringLiteral("mirror-weg"))));

    form.ButtonSuchen->click();
    form.WaitForSearch();

    // The search ends with the reason; it does not claim that nothing is to update.
    const QString problem = MissingMirrorProblem(mirror);
    EXPECT_EQ(FDialogs->Messages(), QStringList{problem});
    EXPECT_EQ(FDialogs->Shown().back().Type, TMsgDlgType::mtError);
    const QStringList lines = LogLines();
    EXPECT_EQ(lines.last(), problem);
    EXPECT_FALSE(lines.contains(QStringLiteral("Keine Updates gefunden")));
    EXPECT_FALSE(form.ButtonUpdate->isEnabled());
    EXPECT_EQ(Rows(), 0);
    // The next search, with the share back, finds what there is.
    ASSERT_TRUE(QDir().rename(FTemp.File(QStringLiteral("mirror-weg")), mirror));
    form.ButtonSuchen->click();
    form.WaitForSearch();
    EXPECT_EQ(LogLines().last(), QStringLiteral("2 Updates gefunden"));
}

TEST_F(SearchTest, ANewSearchResetsTheProgress)
{
    TFormMain& form = StartWithInstallations();
    form.ButtonSuchen->click();
    form.WaitForSearch();
    form.ButtonUpdate->click();
    ASSERT_TRUE(form.LabelFortschritt->isVisible());
    EXPECT_EQ(form.LabelFortschritt->text(), QStringLiteral("Fortschritt: 2/2"));

    // A search below a folder without installations shows no progress of its own: the
    // last run's must not stay.
    QDir().mkpath(FTemp.File(QStringLiteral("leer")));
    form.EditRootDir->setText(FTemp.File(QStringLiteral("leer")));
    form.ButtonSuchen->click();
    EXPECT_FALSE(form.LabelFortschritt->isVisible());
    form.WaitForSearch();
    EXPECT_FALSE(form.LabelFortschritt->isVisible());

    // The next search with installations counts afresh.
    form.EditRootDir->setText(FTemp.File(QStringLiteral("sims")));
    form.ButtonSuchen->click();
    form.WaitForSearch();
    EXPECT_TRUE(form.LabelFortschritt->isVisible());
    EXPECT_EQ(form.LabelFortschritt->text(), QStringLiteral("Fortschritt: 3/3"));
}

TEST_F(SearchTest, OneUpdateAndAnUpdateThatFails)
{
    Installation(QStringLiteral("A"), QStringLiteral("Alpha"), 3);
    Publish(QStringLiteral("Alpha/version.txt"), "04\r\n");
    // No script for version 04 on the server: the run fails.
    TFormMain& form = Start();
    form.EditRootDir->setText(FTemp.File(QStringLiteral("sims/")));
    form.EditRootDirExit();

    form.ButtonSuchen->click();
    form.WaitForSearch();
    EXPECT_EQ(LogLines().last(), QStringLiteral("1 Update gefunden"));
    EXPECT_EQ(form.ButtonUpdate->text(), QStringLiteral("Update starten"));
    EXPECT_TRUE(form.ButtonUpdate->isEnabled());

    form.ButtonUpdate->click();
    EXPECT_EQ(LogLines().last(), QStringLiteral("0 Objekte aktualisiert"));
}

TEST_F(SearchTest, AllesAnzeigenWorksDuringASearch)
{
    TFormMain& form = StartWithInstallations();
    // Ticked while the second installation is being checked: the first one's row is
    // rebuilt, the others arrive as rows of their own, none twice.
    QObject::connect(form.MemoLog, &QPlainTextEdit::textChanged, &form, [&form] {
        if (form.MemoLog->document()->lastBlock().text() == QStringLiteral("Prüfe Verzeichnis 2/3")
            && !form.CheckBoxDetails->isChecked()) {
            EXPECT_TRUE(form.CheckBoxDetails->isEnabled());
            form.CheckBoxDetails->click();
        }
    });
    form.ButtonSuchen->click();
    EXPECT_TRUE(form.CheckBoxDetails->isEnabled());
    form.WaitForSearch();

    EXPECT_TRUE(Session().ShowAll);
    QStringList ids;
    for (int row = 0; row < Rows(); ++row)
        ids << form.ListViewUpdates->item(row, 0)->text();
    EXPECT_EQ(ids, QStringList({QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}));
}

TEST_F(SearchTest, AnEmptyRootFieldNamesNoFolder)
{
    TFormMain& form = StartWithInstallations();
    form.EditRootDir->setText(QString());
    form.ButtonSuchen->click();
    EXPECT_FALSE(form.SearchRunning());
    EXPECT_EQ(LogLines().last(), QStringLiteral("Pfad \"\" existiert nicht"));
    EXPECT_FALSE(form.ButtonUpdate->isEnabled());
}

// A root with many folders, the installations at the end of the walk's order: a
// stop that arrives while the walk runs ends the search before any check.
class LongWalkTest : public SearchTest {
protected:
    void SetUp() override
    {
        SearchTest::SetUp();
        const QByteArray sims = QFile::encodeName(FTemp.File(QStringLiteral("sims/viele")));
        ASSERT_EQ(::mkdir(QFile::encodeName(FTemp.File(QStringLiteral("sims"))).constData(), 0700), 0);
        ASSERT_EQ(::mkdir(sims.constData(), 0700), 0);
        for (int i = 0; i < 20; ++i) {
            const QByteArray outer = sims + '/' + QByteArray::number(i);
            ASSERT_EQ(::mkdir(outer.constData(), 0700), 0);
            for (int j = 0; j < 500; ++j)
                ASSERT_EQ(::mkdir((outer + '/' + QByteArray::number(j)).constData(), 0700), 0);
        }
        Installation(QStringLiteral("zz/A"), QStringLiteral("Alpha"), 3);
        Publish(QStringLiteral("Alpha/version.txt"), "04\r\n");
    }
    // Runs aStop once the walk has begun: right after the search's first log line.
    void StopDuringTheWalk(TFormMain& aForm, const std::function<void()>& aStop)
    {
        QObject::connect(aForm.MemoLog, &QPlainTextEdit::textChanged, &aForm, [&aForm, aStop] {
            if (aForm.MemoLog->document()->lastBlock().text()
                == QStringLiteral("Suche Verzeichnisse für Updates; das kann einige Zeit dauern"))
                QTimer::singleShot(0, &aForm, aStop);
        });
    }
};

TEST_F(LongWalkTest, CancelEndsTheWalk)
{
    TFormMain& form = Start();
    form.EditRootDir->setText(FTemp.File(QStringLiteral("sims")));
    StopDuringTheWalk(form, [&form] { form.ButtonAbbruch->click(); });
    form.ButtonSuchen->click();
    form.WaitForSearch();

    const QStringList log = LogLines();
    EXPECT_TRUE(log.contains(QStringLiteral("Vorgang wird abgebrochen - Bitte warten")));
    EXPECT_TRUE(log.contains(QStringLiteral("0 Verzeichnisse für Updates gefunden")));
    EXPECT_FALSE(log.contains(QStringLiteral("Prüfe Verzeichnisse")));
    EXPECT_EQ(log.last(), QStringLiteral("Keine Updates gefunden"));
    EXPECT_FALSE(form.ButtonAbbruch->isVisible());
}

TEST_F(LongWalkTest, ClosingEndsTheWalkAndTheWindow)
{
    TFormMain& form = Start();
    form.EditRootDir->setText(FTemp.File(QStringLiteral("sims")));
    StopDuringTheWalk(form, [this, &form] {
        FDialogs->QueueAnswer(mrYes);
        form.close();
    });
    form.ButtonSuchen->click();
    // The search timer fires every 200 ms, so every round of this loop ends.
    for (int i = 0; i < 3000 && !form.IsClosed(); ++i)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    EXPECT_TRUE(form.IsClosed());
    EXPECT_FALSE(form.SearchRunning());
    EXPECT_FALSE(Session().Server);
    const QStringList log = LogLines();
    EXPECT_TRUE(log.contains(QStringLiteral("0 Verzeichnisse für Updates gefunden")));
    EXPECT_FALSE(log.contains(QStringLiteral("Prüfe Verzeichnisse")));
}

TEST_F(SearchTest, ClosingDuringASearchWaitsForIt)
{
    TFormMain& form = StartWithInstallations();
    form.ButtonSuchen->click();
    FDialogs->QueueAnswer(mrYes);
    form.close();
    EXPECT_TRUE(form.IsClosed());
    EXPECT_FALSE(form.SearchRunning());
    EXPECT_FALSE(Session().Server);
}

// ---------------------------------------------------------------------------------
// The window's state

using S = TFormState;

TEST_F(SearchTest, TheStateFollowsTheStartUpTheSearchAndTheUpdateRun)
{
    TFormMain& form = StartWithInstallations();
    // The start-up's two server calls: the self-update check and the server's list.
    EXPECT_EQ(StatePath(), (std::vector<S>{S::Created, S::StartingUp, S::StartingUpRunning, S::StartingUp,
                                           S::StartingUpRunning, S::StartingUp, S::Idle}));
    EXPECT_EQ(form.State(), S::Idle);

    size_t before = FStateChanges.size();
    form.ButtonSuchen->click();
    EXPECT_EQ(form.State(), S::Searching);
    form.WaitForSearch();
    EXPECT_EQ(PathSince(before), (std::vector<S>{S::Idle, S::Searching, S::Idle}));

    before = FStateChanges.size();
    form.ButtonUpdate->click();
    EXPECT_EQ(PathSince(before), (std::vector<S>{S::Idle, S::Running, S::Idle}));

    before = FStateChanges.size();
    FDialogs->QueueAnswer(mrYes);
    form.close();
    EXPECT_EQ(PathSince(before), (std::vector<S>{S::Idle, S::Closing, S::Closed}));
}

TEST_F(SearchTest, TheStateOfACloseDuringASearch)
{
    TFormMain& form = StartWithInstallations();
    const size_t before = FStateChanges.size();
    form.ButtonSuchen->click();
    FDialogs->QueueAnswer(mrYes);
    form.close();
    // The search is stopped and awaited while the window closes.
    EXPECT_EQ(PathSince(before), (std::vector<S>{S::Idle, S::Searching, S::ClosingSearching, S::Closing, S::Closed}));
    EXPECT_FALSE(form.SearchRunning());
}

TEST_F(FormMainTest, TheStateOfACloseDuringAnUpdateRun)
{
    auto process = std::make_shared<TClosingUpdateProcess>();
    TContainer::Instance().RegisterInstance<IUpdateProcess>(process);
    TFormMain& form = Start();
    process->Form = &form;
    FDialogs->QueueAnswer(mrYes);
    const size_t before = FStateChanges.size();

    form.ButtonUpdateClick();

    // The close waits for the run, is due when it has ended and happens as the
    // handler returns: the error guard has no part in it.
    EXPECT_EQ(PathSince(before),
              (std::vector<S>{S::Idle, S::Running, S::CloseWaiting, S::CloseDue, S::Closing, S::Closed}));
}

TEST_F(FormMainTest, TheStateOfACloseDuringTheStartUpCheck)
{
    auto selfUpdate = std::make_shared<TClosingSelfUpdate>();
    TContainer::Instance().RegisterInstance<ISelfUpdate>(selfUpdate);
    TFormMain& form = Create();
    selfUpdate->Form = &form;
    FDialogs->QueueAnswer(mrYes);

    form.FormActivate();

    EXPECT_EQ(StatePath(), (std::vector<S>{S::Created, S::StartingUp, S::StartingUpRunning, S::CloseWaiting,
                                           S::CloseDue, S::Closing, S::Closed}));
    // A closed window does not start up again.
    form.FormActivate();
    EXPECT_EQ(form.State(), S::Closed);
}

TEST_F(FormMainTest, AnErrorInAHandlerLeavesTheWindowOpen)
{
    TContainer::Instance().RegisterInstance<IUpdateProcess>(std::make_shared<TFailingUpdateProcess>());
    TFormMain& form = Start();
    const size_t before = FStateChanges.size();

    form.ButtonUpdateClick();

    // Reported, and the run is over; the window stays as it was.
    EXPECT_EQ(FDialogs->Messages(), QStringList{QStringLiteral("Datei defekt")});
    EXPECT_EQ(PathSince(before), (std::vector<S>{S::Idle, S::Running, S::Idle}));
    EXPECT_FALSE(form.IsClosed());
}

TEST_F(SilentServerTest, TheStateOfASearchBeforeTheStartUpThatTheCloseEnds)
{
    Installation(QStringLiteral("A"), QStringLiteral("Alpha"), 3);
    Session().Open(FProgramDir);
    TFormMainOptions options;
    options.Arguments = QStringList{QStringLiteral("VarnUpdateAll")};
    FForm = std::make_unique<TFormMain>(options);
    TFormMain& form = *FForm;
    Watch(form);
    Session().Connected = true;
    form.EditRootDir->setText(FTemp.File(QStringLiteral("sims")));
    CloseWhenContacted(form);

    form.ButtonSearchClick();
    EXPECT_EQ(form.State(), S::CreatedSearching);
    while (!form.IsClosed() && FClock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    EXPECT_EQ(StatePath(),
              (std::vector<S>{S::Created, S::CreatedSearching, S::ClosingSearching, S::Closing, S::Closed}));
}

} // namespace
