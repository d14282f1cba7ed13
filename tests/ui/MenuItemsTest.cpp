#include "support/TestSupport.h"

#include "platform/uContainer.h"
#include "ui/uMenuItems.h"

#include <QAction>
#include <QDesktopServices>
#include <QFile>
#include <QMenu>
#include <QUrl>

namespace {

// Stands in for the desktop's opener: records every file it is asked to open.
class TOpenedFiles : public QObject {
    Q_OBJECT
public:
    QList<QUrl> Urls;
public Q_SLOTS:
    void Open(const QUrl& aUrl) { Urls << aUrl; }
};

class MenuItemsTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        FProtokoll.setEnabled(false);
        FReadme.setEnabled(false);
        FMenuItems = TServiceLocator::GetService<IMenuItems>();
        FMenuItems->Init(&FProtokoll, &FReadme);
    }

    QMenu FProtokoll{QStringLiteral("Protokoll")};
    QMenu FReadme{QStringLiteral("Readme")};
    std::shared_ptr<IMenuItems> FMenuItems;
};

TEST_F(MenuItemsTest, EntriesCarryCaptionNameTagAndHint)
{
    const QString first = QStringLiteral("/home/spieler/Sims/Alpha/protokoll.txt");
    FMenuItems->AddSubItemToProtokollMenuItem(first);
    FMenuItems->AddSubItemToProtokollMenuItem(QStringLiteral("/home/spieler/Sims/Beta/protokoll.txt"));

    ASSERT_EQ(FProtokoll.actions().size(), 2);
    const QAction* entry = FProtokoll.actions().at(0);
    EXPECT_EQ(entry->text(), QStringLiteral("Sims/Alpha"));
    EXPECT_EQ(entry->objectName(), QStringLiteral("MenuItemProtokoll0"));
    EXPECT_EQ(entry->data().toInt(), 0);
    EXPECT_EQ(entry->statusTip(), first);
    EXPECT_EQ(entry->parent(), &FProtokoll);
    EXPECT_EQ(FProtokoll.actions().at(1)->objectName(), QStringLiteral("MenuItemProtokoll1"));
    EXPECT_EQ(FProtokoll.actions().at(1)->data().toInt(), 1);
    EXPECT_TRUE(FProtokoll.isEnabled());
    EXPECT_TRUE(FProtokoll.menuAction()->isEnabled());
    EXPECT_FALSE(FReadme.isEnabled());
}

TEST_F(MenuItemsTest, CaptionIsTheLastOneOrTwoFolderNames)
{
    const struct {
        const char* Path;
        const char* Caption;
    } cases[] = {
        {"/home/spieler/Sims/Alpha/readme.txt", "Sims/Alpha"},
        {"/Alpha/readme.txt", "Alpha"},
        {"C:\\Sims\\Alpha\\readme.txt", "Sims/Alpha"},
        {"D:\\Alpha\\readme.txt", "Alpha"},
        {"\\\\S\\H\\Alpha\\readme.txt", "H/Alpha"},
        {"/Sims/Rock & Roll/readme.txt", "Sims/Rock && Roll"},
        {"/readme.txt", "/"},
        {"readme.txt", "readme.txt"},
    };
    for (const auto& c : cases) {
        FMenuItems->AddSubItemToReadmeMenuItem(QString::fromUtf8(c.Path));
        EXPECT_EQ(FReadme.actions().last()->text(), QString::fromUtf8(c.Caption)) << c.Path;
    }
    EXPECT_EQ(FReadme.actions().last()->objectName(), QStringLiteral("MenuItemReadme7"));
}

TEST_F(MenuItemsTest, ResetEmptiesAndDisablesBothAndNumbersAfreshFromZero)
{
    FMenuItems->AddSubItemToProtokollMenuItem(QStringLiteral("/s/a/protokoll.txt"));
    FMenuItems->AddSubItemToProtokollMenuItem(QStringLiteral("/s/a/protokoll.txt"));
    FMenuItems->AddSubItemToReadmeMenuItem(QStringLiteral("/s/a/readme.txt"));
    QPointer<QAction> old = FProtokoll.actions().at(0);

    FMenuItems->ResetSubmenus();
    EXPECT_TRUE(FProtokoll.actions().isEmpty());
    EXPECT_TRUE(FReadme.actions().isEmpty());
    EXPECT_FALSE(FProtokoll.isEnabled());
    EXPECT_FALSE(FReadme.menuAction()->isEnabled());
    EXPECT_TRUE(old.isNull());

    FMenuItems->AddSubItemToReadmeMenuItem(QStringLiteral("/s/b/readme.txt"));
    EXPECT_EQ(FReadme.actions().at(0)->objectName(), QStringLiteral("MenuItemReadme0"));
    EXPECT_TRUE(FReadme.isEnabled());
}

TEST_F(MenuItemsTest, ChoosingAnEntryOpensTheFileOnlyWhileItExists)
{
    TOpenedFiles opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "Open");
    const QString file = FTemp.Write(QStringLiteral("Sims/Alpha/protokoll.txt"), "Protokoll\r\n");
    FMenuItems->AddSubItemToProtokollMenuItem(file);
    QAction* entry = FProtokoll.actions().at(0);

    entry->trigger();
    ASSERT_EQ(opener.Urls.size(), 1);
    EXPECT_EQ(opener.Urls.at(0), QUrl::fromLocalFile(file));

    QFile::remove(file);
    entry->trigger();
    TMenuItems::MenuItemOnClick(&FProtokoll);
    EXPECT_EQ(opener.Urls.size(), 1);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

TEST_F(MenuItemsTest, WithoutBoundMenusAddingDoesNothing)
{
    TMenuItems unbound;
    unbound.AddSubItemToProtokollMenuItem(QStringLiteral("/s/a/protokoll.txt"));
    unbound.ResetSubmenus();
    {
        QMenu shortLived;
        unbound.Init(&shortLived, &shortLived);
    }
    unbound.AddSubItemToReadmeMenuItem(QStringLiteral("/s/a/readme.txt"));
    EXPECT_TRUE(FProtokoll.actions().isEmpty());
}

} // namespace

#include "MenuItemsTest.moc"
