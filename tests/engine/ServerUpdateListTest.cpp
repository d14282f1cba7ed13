#include "engine/uServerUpdateList.h"

#include "engine/uGlobals.h"
#include "engine/uInterfaces.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QPlainTextEdit>

namespace {

// A stand-in server access: server paths are files below a folder.
class TFolderServer : public IFTPClient {
public:
    explicit TFolderServer(QString aRoot) : FRoot(std::move(aRoot)) {}
    bool ChangeServerDir(const QString&) override { return false; }
    bool Connect() override
    {
        if (FReachable)
            gConnected = true;
        return FReachable;
    }
    void Disconnect() override { ++FDisconnects; }
    bool GetDir(const QString&, const QString&) override { return false; }
    bool GetFile(const QString& aServerFilename, const QString& aLocalFilename) override
    {
        QByteArray bytes;
        return ReadFileBytes(FRoot + aServerFilename, bytes) && WriteFileAtomic(aLocalFilename, bytes);
    }
    void GetServerStatus(TStringList&) override {}
    void Init() override {}
    bool MakeDir(const QString&) override { return false; }
    bool PutFile(const QString&, const QString&, bool) override { return false; }

    QString FRoot;
    bool FReachable = true;
    int FDisconnects = 0;
};

// Reading a list is all the update list needs of the file services.
class TReadOnlyFileFunctions : public IFileFunctions {
public:
    void AppendFile(const QString&, const QString&) override {}
    void Delete(const QString&) override {}
    void DeleteFiles(const TStringList&) override {}
    QStringList DistinctParameter(const QString&) override { return {}; }
    bool EditFile(const QString&, const QString&, TStringList&) override { return false; }
    bool ExtractDir(const QString&) override { return false; }
    bool ExtractFile(const QString&) override { return false; }
    QString GetEditCommand(const QString&) override { return {}; }
    QString GetParameterUserFriendly(const QString&) override { return {}; }
    bool ReadFileIntoStringList(const QString& aFilename, TStringList& aLines) override
    {
        return aLines.LoadFromFile(aFilename);
    }
    QString ReadFirstLine(const QString&) override { return {}; }
    bool RenameFile(const QString&, const QString&) override { return false; }
    bool SaveFileFromStringList(const QString&, TStringList&) override { return false; }
    void SetFileAttributeHidden(const QString&, bool) override {}
    int SplitParameter(QString, QString&, QString&) override { return 0; }
    void WriteOneLine(const QString&, const QString&) override {}
};

class ServerUpdateListTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        TContainer::Instance().RegisterInstance<IFileFunctions>(std::make_shared<TReadOnlyFileFunctions>());
        FServer = std::make_shared<TFolderServer>(FTemp.File(QStringLiteral("server")));
        gFTPClient = FServer;
        gProgramDir = FTemp.File(QStringLiteral("programm/"));
        QDir().mkpath(gProgramDir);
    }

    void PublishList(const QByteArray& aBytes)
    {
        FTemp.Write(QStringLiteral("server/UPDATES/UpdateListe.dat"), aBytes);
    }
    void SetLastRunDate(const QString& aText)
    {
        TServiceLocator::GetService<IRegistryFunctions>()->WriteStringValue(
            QStringLiteral("Software\\Tarvik\\VarnUpdateAll"), QStringLiteral("LastRunDate"), aText);
    }
    QStringList ProgramFolder() const { return QDir(gProgramDir).entryList(QDir::Files | QDir::NoDotAndDotDot); }

    std::shared_ptr<TFolderServer> FServer;
};

TEST_F(ServerUpdateListTest, ReadsTheDateAndComparesItWithTheLastRun)
{
    PublishList(QByteArray("05.03.2024 Neue Updates\r\nNordOstBahn 12\r\n"));
    auto list = TServiceLocator::GetService<IServerUpdateList>();
    EXPECT_EQ(list, TServiceLocator::GetService<IServerUpdateList>());
    ASSERT_TRUE(list->CreateUpdateList());
    EXPECT_EQ(list->GetServerUpdateDate(), TDateTime::EncodeDate(2024, 3, 5));
    EXPECT_EQ(list->GetListCount(), 2);
    EXPECT_TRUE(ProgramFolder().isEmpty()) << "the local copy is removed after reading";
    EXPECT_EQ(FServer->FDisconnects, 1);

    EXPECT_EQ(list->CompareUpdateDateWithLastRunDate(), 0) << "no previous start known";
    struct TCase {
        const char* LastRun;
        int Expected;
    };
    const TCase cases[] = {
        {"05.03.2024 10:00:00", 1},  {"06.03.2024 00:00:00", -1}, {"05.03.2024 23:59:59", 0},
        {"04.03.2024 23:59:59", 1},  {"01.01.2025 08:00:00", -1}, {"kein Datum", 0},
        {"05.03.2024", 1},
    };
    for (const TCase& c : cases) {
        SetLastRunDate(QString::fromUtf8(c.LastRun));
        EXPECT_EQ(list->CompareUpdateDateWithLastRunDate(), c.Expected) << c.LastRun;
    }
}

TEST_F(ServerUpdateListTest, FirstTenCharactersMustBeADate)
{
    struct TCase {
        QByteArray Content;
        bool Expected;
        int Lines;
    };
    const TCase cases[] = {
        {QByteArray("05.03.24 X und mehr\nzweite\n"), false, 2},
        {QByteArray("Neue Updates\n"), false, 1},
        {QByteArray("5.3.2024\n"), true, 1},
        {QByteArray(""), false, 0},
    };
    for (const TCase& c : cases) {
        PublishList(c.Content);
        TServerUpdateList list;
        list.FFileFunctions = TServiceLocator::GetService<IFileFunctions>();
        list.FRegistryFunctions = TServiceLocator::GetService<IRegistryFunctions>();
        list.FUtilities = TServiceLocator::GetService<IUtilities>();
        EXPECT_EQ(list.CreateUpdateList(), c.Expected) << c.Content.constData();
        EXPECT_EQ(list.GetListCount(), c.Lines) << c.Content.constData();
        if (!c.Expected) {
            EXPECT_EQ(list.GetServerUpdateDate(), TDateTime::MinDateTime());
        }
    }
}

TEST_F(ServerUpdateListTest, NoConnectionOrNoListGivesFalse)
{
    auto list = TServiceLocator::GetService<IServerUpdateList>();
    FServer->FReachable = false;
    PublishList(QByteArray("05.03.2024\n"));
    EXPECT_FALSE(list->CreateUpdateList());
    EXPECT_EQ(list->GetListCount(), 0);
    EXPECT_EQ(FServer->FDisconnects, 0);

    // Connected, but the server holds no list.
    FServer->FReachable = true;
    QFile::remove(FTemp.File(QStringLiteral("server/UPDATES/UpdateListe.dat")));
    EXPECT_FALSE(list->CreateUpdateList());
    EXPECT_EQ(list->GetListCount(), 0);
    EXPECT_EQ(list->GetServerUpdateDate(), TDateTime::MinDateTime());
    EXPECT_TRUE(ProgramFolder().isEmpty());
    EXPECT_EQ(FServer->FDisconnects, 1);
}

TEST_F(ServerUpdateListTest, CopiesEveryLineUnchangedIntoTheMemo)
{
    auto list = TServiceLocator::GetService<IServerUpdateList>();
    QPlainTextEdit memo;
    memo.setPlainText(QStringLiteral("vorher"));
    list->CopyListIntoMemo(&memo);
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("vorher")) << "an empty list leaves the memo alone";

    PublishList(QByteArray("05.03.2024 Liste, neu\r\n\r\n  \"Zitat\" mit, Komma\r\nTab\there\r\nWei\xDF" "e Br\xFC" "cke\r\n"));
    ASSERT_TRUE(list->CreateUpdateList());
    list->CopyListIntoMemo(&memo);
    EXPECT_EQ(memo.toPlainText(),
              QStringLiteral("05.03.2024 Liste, neu\n\n  \"Zitat\" mit, Komma\nTab\there\nWeiße Brücke"));
}

} // namespace
