/*
 * Tests the update-list info form against a local folder that plays the server. SetUp points the
 * session at a temp program directory, writes a config whose LocalURL names the server folder, and
 * selects the LocalAccess FTP client. Publish writes UpdateListe.dat there and has the server
 * update-list service build its list, which the form reads on Show. The tests check that the first
 * Show that finds lines fills the read-only memo with view and cursor at the top, that later shows
 * leave it unchanged, and that the memo and close button follow resizing.
 */
#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "support/TestSupport.h"
#include "ui/uFormUpdateList.h"

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

namespace {

class FormUpdateListTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        // The mirror folder is the server.
        Session().ProgramDir = FTemp.File(QStringLiteral("programm/"));
        const QString cfg = FTemp.Write(QStringLiteral("programm/VarnUpdateAll.cfg"),
                                        ("LocalURL=" + FTemp.File(QStringLiteral("server"))).toUtf8() + "\r\n");
        // The ASSERT ends SetUp at once if the config cannot be initialised.
        ASSERT_TRUE(TServiceLocator::GetService<IConfig>()->Init(cfg));
        // Publish writes the list into this UPDATES folder on the server side.
        QDir().mkpath(FTemp.File(QStringLiteral("server/UPDATES")));
        Session().Server = TServiceLocator::GetService<IFTPClient>(QStringLiteral("LocalAccess"));
        FMainForm.show();
    }

    // Because this helper returns void, a failing ASSERT only leaves the helper and the calling
    // test keeps running.
    void Publish(const QByteArray& aBytes)
    {
        FTemp.Write(QStringLiteral("server/UPDATES/UpdateListe.dat"), aBytes);
        ASSERT_TRUE(TServiceLocator::GetService<IServerUpdateList>()->CreateUpdateList());
    }

    QMainWindow FMainForm;
};

TEST_F(FormUpdateListTest, FirstShowFillsTheMemoAtItsFirstLineAndKeepsIt)
{
    // A header plus 200 lines makes 201 lines, enough for the memo to need a vertical scroll bar.
    QByteArray list("05.03.2024 Neue Updates\r\n");
    for (int i = 1; i <= 200; ++i)
        list += "NordOstBahn Update " + QByteArray::number(i) + " \xe4nderte Fahrpl\xe4ne\r\n";
    Publish(list);

    TFormUpdateList form(&FMainForm);
    EXPECT_TRUE(form.isHidden());
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Info"));
    EXPECT_TRUE(form.MemoUpdateList->isReadOnly());
    form.Show();
    const QString text = form.MemoUpdateList->toPlainText();
    // Each line ends in CRLF, yet there are 201 blocks, not 202, so the final line break adds no
    // empty block.
    EXPECT_EQ(form.MemoUpdateList->document()->blockCount(), 201);
    EXPECT_TRUE(text.startsWith(QStringLiteral("05.03.2024 Neue Updates\nNordOstBahn Update 1 änderte Fahrpläne\n")));
    EXPECT_EQ(form.MemoUpdateList->verticalScrollBar()->value(), 0);
    EXPECT_GT(form.MemoUpdateList->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(form.MemoUpdateList->textCursor().position(), 0);

    form.ButtonClose->click();
    EXPECT_TRUE(form.isHidden());
    // A newer list on the server changes nothing in this run.
    Publish("06.03.2024 Anders\r\n");
    // Scrolling before the second Show shows whether Show resets the view.
    form.MemoUpdateList->verticalScrollBar()->setValue(50);
    form.Show();
    EXPECT_EQ(form.MemoUpdateList->toPlainText(), text);
    EXPECT_EQ(form.MemoUpdateList->verticalScrollBar()->value(), 50) << "a later show leaves the memo alone";
    EXPECT_TRUE(FDialogs->Messages().isEmpty());
}

TEST_F(FormUpdateListTest, EmptyListLeavesTheMemoEmptyUntilAShowFindsLines)
{
    TFormUpdateList form(&FMainForm);
    form.Show();
    // Nothing is published yet, so the memo stays empty and a later Show may still fill it.
    EXPECT_TRUE(form.MemoUpdateList->toPlainText().isEmpty()) << "no list read yet";
    form.hide();
    Publish("07.03.2024 Neu\r\nSim A\r\n");
    form.Show();
    EXPECT_EQ(form.MemoUpdateList->toPlainText(), QStringLiteral("07.03.2024 Neu\nSim A"));
}

TEST_F(FormUpdateListTest, MemoFollowsTheWindowSize)
{
    TFormUpdateList form(&FMainForm);
    form.Show();
    EXPECT_EQ(form.minimumSize(), QSize(576, 401));
    const QRect memo = form.MemoUpdateList->geometry();
    const QRect button = form.ButtonClose->geometry();
    EXPECT_EQ(memo.topLeft(), QPoint(16, 40));
    EXPECT_EQ(button.size(), QSize(124, 25));
    form.resize(800, 600);
    QApplication::processEvents();
    // Going from the 576x401 minimum to 800x600 adds 224x199, and the memo grows by exactly that.
    EXPECT_EQ(form.MemoUpdateList->geometry().size(), memo.size() + QSize(224, 199));
    EXPECT_EQ(form.ButtonClose->geometry().topLeft(), button.topLeft() + QPoint(224, 199));
    // QRect::right() is x + width - 1, so this leaves a 16-pixel margin on the right, matching the
    // memo's left offset of 16.
    EXPECT_EQ(form.ButtonClose->geometry().right(), form.width() - 17);
}

} // namespace
