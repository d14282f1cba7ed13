/*
 * Tests the menu-items service, which fills two submenus, one for protocol files and one for
 * readme files. Init binds both menus. Each added path becomes an action owned by its menu, with a
 * caption made from the last one or two folder names, a name and data numbered per menu, and the
 * full path as status tip. Adding an entry enables that menu. ResetSubmenus deletes the entries,
 * disables both menus and starts numbering at zero again. Triggering an entry calls the xdg-open
 * it finds, and an error dialog reports any failure with the file's name.
 */
#include "support/TestSupport.h"

#include "platform/uContainer.h"
#include "ui/uMenuItems.h"

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMenu>

namespace {

class MenuItemsTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        // Both menus start disabled, so the tests can see that adding an entry enables only its
        // own menu.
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
    // Entries are numbered in the order they are added, starting at 0 for each menu.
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
    // The eight cases were added to one menu, so the last one is numbered 7.
    EXPECT_EQ(FReadme.actions().last()->objectName(), QStringLiteral("MenuItemReadme7"));
}

TEST_F(MenuItemsTest, ResetEmptiesAndDisablesBothAndNumbersAfreshFromZero)
{
    FMenuItems->AddSubItemToProtokollMenuItem(QStringLiteral("/s/a/protokoll.txt"));
    // The same path added twice still gives two entries.
    FMenuItems->AddSubItemToProtokollMenuItem(QStringLiteral("/s/a/protokoll.txt"));
    FMenuItems->AddSubItemToReadmeMenuItem(QStringLiteral("/s/a/readme.txt"));
    // The QPointer turns null when the action is deleted, which tells a deleted entry apart from
    // one that was only taken out of the menu.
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

// Choosing an entry hands the file to the desktop's opener (a script standing in for
// xdg-open); a file that cannot be opened gets a message naming it and the reason.
TEST_F(MenuItemsTest, ChoosingAnEntryOpensTheFileOrTellsWhyItCannot)
{
    const QString opened = FTemp.File(QStringLiteral("opened"));
    const QString file = FTemp.Write(QStringLiteral("Sims/Alpha/protokoll.txt"), "Protokoll\r\n");
    const QString cannot = QStringLiteral("Die Datei \"") + file + QStringLiteral("\" kann nicht geöffnet werden.\r\n");
    const struct {
        const char* Name;
        // The opener's script; null: no opener on the desktop.
        const char* Opener;
        bool FilePresent;
        QString Opened;
        QString Message;
    } cases[] = {
        {"opened", "printf '%s\\n' \"$1\" > \"$VARN_OPENED\"", true, file, QString()},
        {"file gone", "printf '%s\\n' \"$1\" > \"$VARN_OPENED\"", false, QString(),
         cannot + QStringLiteral("Das System kann die angegebene Datei nicht finden.")},
        {"no opener", nullptr, true, QString(),
         cannot
             + QStringLiteral("Auf diesem System ist kein Programm zum Öffnen von Dateien und Adressen eingerichtet "
                              "(xdg-open fehlt).")},
        {"no application for the type", "exit 3", true, QString(),
         cannot + QStringLiteral("Auf diesem System ist dafür kein Programm zum Öffnen eingerichtet.")},
        {"opener fails", "exit 4", true, QString(),
         cannot + QStringLiteral("Das Programm zum Öffnen ist fehlgeschlagen.")},
    };
    FMenuItems->AddSubItemToProtokollMenuItem(file);
    QAction* entry = FProtokoll.actions().at(0);
    // The opener script writes its first argument to this file, so the test can read which path
    // was handed over.
    qputenv("VARN_OPENED", QFile::encodeName(opened));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir bin;
        if (c.Opener)
            WriteScript(bin, QStringLiteral("xdg-open"), c.Opener);
        // bin holds this case's xdg-open script, or nothing in the no-opener case, and the
        // override points the lookup at it for this pass only.
        TPathOverride path(bin.Path());
        QFile::remove(opened);
        // The file is written again on each pass because the "file gone" case removes it, and
        // later cases need it present.
        if (c.FilePresent)
            FTemp.Write(QStringLiteral("Sims/Alpha/protokoll.txt"), "Protokoll\r\n");
        else
            QFile::remove(file);
        const int before = static_cast<int>(FDialogs->Messages().size());

        entry->trigger();

        if (!c.Opened.isEmpty()) {
            EXPECT_EQ(QString::fromLocal8Bit(WaitForFile(opened)), c.Opened);
        } else {
            // The opener's failure arrives when it has ended (the bound is for a test
            // that fails).
            QDeadlineTimer deadline(120000);
            // The opener ends in another process, so events are processed until a new message
            // arrives or two minutes pass.
            while (FDialogs->Messages().size() == before && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // One more pass of events gives a late message the chance to show up, so a success case
        // with an extra message fails.
        QCoreApplication::processEvents();
        const QStringList messages = FDialogs->Messages().mid(before);
        EXPECT_EQ(messages, c.Message.isEmpty() ? QStringList() : QStringList{c.Message});
        if (!messages.isEmpty()) {
            EXPECT_EQ(FDialogs->Shown().back().Type, TMsgDlgType::mtError);
        }
    }
    qunsetenv("VARN_OPENED");
}

TEST_F(MenuItemsTest, WithoutBoundMenusAddingDoesNothing)
{
    TMenuItems unbound;
    unbound.AddSubItemToProtokollMenuItem(QStringLiteral("/s/a/protokoll.txt"));
    unbound.ResetSubmenus();
    {
        QMenu shortLived;
        // Both menus are destroyed at the end of the block; adding an entry afterwards must not
        // touch them.
        unbound.Init(&shortLived, &shortLived);
    }
    unbound.AddSubItemToReadmeMenuItem(QStringLiteral("/s/a/readme.txt"));
    EXPECT_TRUE(FProtokoll.actions().isEmpty());
}

} // namespace
