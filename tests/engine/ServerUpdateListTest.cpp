/*
 * Tests reading the update list from a server. A mirror folder is the server, and its
 * UPDATES/UpdateListe.dat is the list. CreateUpdateList connects, fetches the list, reads the date
 * at the start of its first line, keeps every line, deletes the local copy and disconnects. The
 * date is then compared with the LastRunDate registry value, and the lines can be copied into a
 * memo. Disconnects are counted from the access's log line in the recording pane.
 */
#include "engine/uServerUpdateList.h"

#include "engine/uInterfaces.h"
#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "support/RecordingSinks.h"

#include <QDir>

namespace {

// A server that cannot be reached: the connection is refused.
class TUnreachableServer : public IFTPClient {
public:
    bool ChangeServerDir(const QString&) override { return false; }
    // Connect returns false, so nothing can be fetched; FDisconnects counts Disconnect calls,
    // which the test expects to stay at 0.
    bool Connect() override { return false; }
    void Disconnect() override { ++FDisconnects; }
    bool GetDir(const QString&, const QString&) override { return false; }
    bool GetFile(const QString&, const QString&) override { return false; }
    void GetServerStatus(TStringList&) override {}
    void Init() override {}
    bool MakeDir(const QString&) override { return false; }
    bool PutFile(const QString&, const QString&, bool) override { return false; }

    int FDisconnects = 0;
};

class ServerUpdateListTest : public TRecordingSinksTest {
protected:
    void SetUp() override
    {
        TRecordingSinksTest::SetUp();
        // The mirror folder is the server.
        QDir().mkpath(FTemp.File(QStringLiteral("server/UPDATES")));
        UseMirror(FTemp.File(QStringLiteral("server")));
    }
    // Each "Lokaler Zugang gesperrt" in the pane's text counts as one disconnect.
    int Disconnects() const { return static_cast<int>(FPane->Text().count(QStringLiteral("Lokaler Zugang gesperrt"))); }

    void PublishList(const QByteArray& aBytes)
    {
        FTemp.Write(QStringLiteral("server/UPDATES/UpdateListe.dat"), aBytes);
    }
    // Writes LastRunDate under the program's registry key as plain text, so unreadable values can
    // be tested too.
    void SetLastRunDate(const QString& aText)
    {
        Resolve<IRegistryFunctions>()->WriteStringValue(QStringLiteral("Software\\Tarvik\\VarnUpdateAll"),
                                                        QStringLiteral("LastRunDate"), aText);
    }
    // Lists files only, in Session().ProgramDir, where a fetched copy of the list would remain.
    QStringList ProgramFolder() const
    {
        return QDir(Session().ProgramDir).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }
};

// The list is one shared instance: two resolves give the same pointer. Both lines of the file are
// counted, and "05.03.2024" at the start gives 5 March 2024.
TEST_F(ServerUpdateListTest, ReadsTheDateAndComparesItWithTheLastRun)
{
    PublishList(QByteArray("05.03.2024 Neue Updates\r\nNordOstBahn 12\r\n"));
    auto list = Resolve<IServerUpdateList>();
    EXPECT_EQ(list, Resolve<IServerUpdateList>());
    ASSERT_TRUE(list->CreateUpdateList());
    EXPECT_EQ(list->GetServerUpdateDate(), TDateTime::EncodeDate(2024, 3, 5));
    EXPECT_EQ(list->GetListCount(), 2);
    EXPECT_TRUE(ProgramFolder().isEmpty()) << "the local copy is removed after reading";
    EXPECT_EQ(Disconnects(), 1);

    // Before any LastRunDate is stored, the comparison gives 0.
    EXPECT_EQ(list->CompareUpdateDateWithLastRunDate(), 0) << "no previous start known";
    struct TCase {
        const char* LastRun;
        int Expected;
    };
    // The expected results are pinned as the code returns them for times on, before and after the
    // list's date, for a date without a time, and for text that is no date.
    const TCase cases[] = {
        {"05.03.2024 10:00:00", 1}, {"06.03.2024 00:00:00", -1}, {"05.03.2024 23:59:59", 0},
        {"04.03.2024 23:59:59", 1}, {"01.01.2025 08:00:00", -1}, {"kein Datum", 0},
        {"05.03.2024", 1},
    };
    for (const TCase& c : cases) {
        SetLastRunDate(QString::fromUtf8(c.LastRun));
        EXPECT_EQ(list->CompareUpdateDateWithLastRunDate(), c.Expected) << c.LastRun;
    }
}

// A fresh TServerUpdateList per case, with its four services set by hand, so nothing passes from
// one case to the next. A two-digit year or no date fails while the lines are still counted,
// "5.3.2024" without leading zeros passes, and an empty file gives no lines.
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
        list.FSession = Resolve<TSession>();
        list.FFileFunctions = Resolve<IFileFunctions>();
        list.FRegistryFunctions = Resolve<IRegistryFunctions>();
        list.FUtilities = Resolve<IUtilities>();
        EXPECT_EQ(list.CreateUpdateList(), c.Expected) << c.Content.constData();
        EXPECT_EQ(list.GetListCount(), c.Lines) << c.Content.constData();
        if (!c.Expected) {
            // A failed read leaves the date at TDateTime::MinDateTime().
            EXPECT_EQ(list.GetServerUpdateDate(), TDateTime::MinDateTime());
        }
    }
}

// With the server folder present but no list, CreateUpdateList fails, leaves no lines and no date,
// and still disconnects once.
TEST_F(ServerUpdateListTest, NoConnectionOrNoListGivesFalse)
{
    auto list = Resolve<IServerUpdateList>();
    // Connected, but the server holds no list.
    EXPECT_FALSE(list->CreateUpdateList());
    EXPECT_EQ(list->GetListCount(), 0);
    EXPECT_EQ(list->GetServerUpdateDate(), TDateTime::MinDateTime());
    EXPECT_TRUE(ProgramFolder().isEmpty());
    EXPECT_EQ(Disconnects(), 1);

    // No connection: nothing is fetched and nothing disconnected.
    PublishList(QByteArray("05.03.2024\n"));
    auto unreachable = std::make_shared<TUnreachableServer>();
    // When Connect fails, nothing is fetched and Disconnect is not called, even though a list now
    // exists on the mirror.
    Session().Server = unreachable;
    EXPECT_FALSE(list->CreateUpdateList());
    EXPECT_EQ(list->GetListCount(), 0);
    EXPECT_EQ(unreachable->FDisconnects, 0);
    EXPECT_TRUE(ProgramFolder().isEmpty());
}

TEST_F(ServerUpdateListTest, CopiesEveryLineUnchangedIntoTheMemo)
{
    auto list = Resolve<IServerUpdateList>();
    // The memo's text is its "plainText" property, as a plain-text edit has it.
    QObject memo;
    // Any QObject with a "plainText" property serves as the memo.
    memo.setProperty("plainText", QStringLiteral("vorher"));
    list->CopyListIntoMemo(&memo);
    // Copying an empty list leaves the earlier text "vorher" in place.
    EXPECT_EQ(memo.property("plainText").toString(), QStringLiteral("vorher")) << "an empty list leaves the memo alone";

    // The lines hold a comma, quotes, a tab, an empty line and two non-ASCII bytes.
    PublishList(QByteArray("05.03.2024 Liste, neu\r\n\r\n  \"Zitat\" mit, Komma\r\nTab\there\r\nWei\xDF"
                           "e Br\xFC"
                           "cke\r\n"));
    ASSERT_TRUE(list->CreateUpdateList());
    list->CopyListIntoMemo(&memo);
    // The five lines arrive joined by "\n", with no break after the last, each line otherwise
    // unchanged.
    EXPECT_EQ(memo.property("plainText").toString(),
              QStringLiteral("05.03.2024 Liste, neu\n\n  \"Zitat\" mit, Komma\nTab\there\nWeiße Brücke"));
}

} // namespace
