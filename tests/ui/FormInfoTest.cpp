/*
 * Tests the info window TFormInfo: its caption built from the program version, its size and place
 * over the main window, the panels that open mail and web targets, and the hidden spot that shows
 * a message. The fixture shows a main window at a fixed geometry first, so the info window has
 * something to centre over. TFixedProgrammVersion replaces the version service in TContainer,
 * which lets a test change the caption between shows. Opened targets are seen through an xdg-open
 * script on PATH, and messages through FDialogs, except where the real TDialogsQt is set.
 */
#include "engine/uGlobals.h"
#include "platform/uContainer.h"
#include "support/TestSupport.h"
#include "ui/uDialogsQt.h"
#include "ui/uFormInfo.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QMainWindow>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

namespace {

class TFixedProgrammVersion : public IProgrammVersion {
public:
    // Ignores its argument and returns FVersion, which the test changes between shows.
    QString GetCurrentVersion(const QString&) override { return FVersion; }
    QString SetProgramVersion(QString aVersion) override { return aVersion; }
    QString FVersion;
};

void Click(QWidget* aWidget)
{
    // The centre of the widget in its own coordinates; mapToGlobal supplies the matching screen
    // position.
    const QPointF inside(aWidget->width() / 2.0, aWidget->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, inside, aWidget->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, inside, aWidget->mapToGlobal(inside), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(aWidget, &press);
    // Both events are delivered at once, press before release, so no event loop pass is needed for
    // the click.
    QApplication::sendEvent(aWidget, &release);
}

class FormInfoTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        FMainForm.setGeometry(100, 100, 800, 600);
        FMainForm.show();
    }

    QMainWindow FMainForm;
};

TEST_F(FormInfoTest, CaptionShowsThreeVersionPartsAndTheBuild)
{
    EXPECT_EQ(TFormInfo::CaptionForVersion(QStringLiteral("1.6.0.75")),
              QStringLiteral("VarnUpdateAll 1.6.0 (Build 75)"));
    EXPECT_EQ(TFormInfo::CaptionForVersion(QStringLiteral("1.6.10.75")),
              QStringLiteral("VarnUpdateAll 1.6.10 (Build 75)"));

    TFormInfo form(&FMainForm);
    EXPECT_TRUE(form.isHidden()) << "created hidden";
    EXPECT_EQ(form.windowTitle(), QStringLiteral("VarnUpdateAll"));
    form.Show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("VarnUpdateAll 1.6.0 (Build 0)")) << "the build's own version";
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form.size(), QSize(337, 451));
    // The centres may differ by a Manhattan distance of up to 6 to allow for frame rounding.
    EXPECT_LE((form.geometry().center() - FMainForm.frameGeometry().center()).manhattanLength(), 6)
        << "over the main window's centre";

    // The caption is built anew on every show.
    auto version = std::make_shared<TFixedProgrammVersion>();
    version->FVersion = QStringLiteral("1.6.10.75");
    TContainer::Instance().RegisterInstance<IProgrammVersion>(version);
    TFormInfo later(&FMainForm);
    later.Show();
    EXPECT_EQ(later.windowTitle(), QStringLiteral("VarnUpdateAll 1.6.10 (Build 75)"));
    later.ButtonEnde->click();
    EXPECT_TRUE(later.isHidden()) << "OK only hides the window";
    version->FVersion = QStringLiteral("2.0.1.3");
    later.Show();
    EXPECT_EQ(later.windowTitle(), QStringLiteral("VarnUpdateAll 2.0.1 (Build 3)"));
}

TEST_F(FormInfoTest, PanelsOpenMailAndWebTargetsBuiltFromTheirCaptions)
{
    const QString opened = FTemp.File(QStringLiteral("opened"));
    // The script appends its first argument as a line to the file, so each click leaves exactly
    // the target that was handed to the opener.
    WriteScript(FTemp, QStringLiteral("bin/xdg-open"),
                "printf '%s\\n' \"$1\" >> \"" + QFile::encodeName(opened) + "\"");
    TPathOverride path(FTemp.File(QStringLiteral("bin")));
    TFormInfo form(&FMainForm);
    form.Show();

    struct TCase {
        TClickPanel* Panel;
        QString Target;
    };
    const TCase cases[] = {
        {form.Panel4, QStringLiteral("mailto: ") + form.Panel4->text()},
        {form.Panel2, QStringLiteral("mailto: ") + form.Panel2->text()},
        {form.Panel3, QStringLiteral("https://") + form.Panel3->text()},
    };
    EXPECT_NE(form.Panel4->text(), form.Panel2->text()) << "support and contact addresses differ";
    EXPECT_FALSE(form.Panel3->text().contains(QStringLiteral("://"))) << "the host name without scheme";
    for (const TCase& c : cases) {
        // Removed before each click so the file holds only this click's target.
        QFile::remove(opened);
        Click(c.Panel);
        EXPECT_EQ(QString::fromUtf8(WaitForFile(opened)), c.Target);
    }
    // A successful open reports nothing.
    EXPECT_TRUE(FDialogs->Messages().isEmpty());
}

TEST_F(FormInfoTest, HiddenSpotShowsChangeDateAndImplementer)
{
    TFormInfo form(&FMainForm);
    form.Show();
    EXPECT_EQ(form.Panel_Entw->toolTip(), QStringLiteral("Advanced Info"));
    Click(form.Panel_Entw);
    ASSERT_EQ(FDialogs->Messages().size(), 1);
    // The message's lines are separated by CRLF, and there must be exactly two.
    const QStringList lines = FDialogs->Messages().first().split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("Änderungsdatum: 28.05.2025"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Implemenetierung: ")));
    // The text after the label must not be empty.
    EXPECT_GT(lines[1].size(), QStringLiteral("Implemenetierung: ").size());
    EXPECT_TRUE(form.isVisible());
}

// The real message boxes: the box that the hidden spot opens belongs to the info
// window and stands in front of it, as the info window stays in front of the others.
TEST_F(FormInfoTest, TheCornerSpotsBoxBelongsToTheInfoWindow)
{
    // Real boxes replace the recording dialogs so that the box's parent and flags can be read.
    SetDialogs(std::make_shared<TDialogsQt>());
    TFormInfo form(&FMainForm);
    form.Show();
    form.activateWindow();
    QCoreApplication::processEvents();
    // The box's owner follows the active window, so the info window has to be the active one
    // before the click.
    ASSERT_EQ(QApplication::activeWindow(), &form);

    QWidget* owner = nullptr;
    bool inFront = false;
    QString text;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, &answer, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        answer.stop();
        owner = box->parentWidget();
        inFront = box->windowFlags() & Qt::WindowStaysOnTopHint;
        text = box->text();
        // Accepting closes the modal box, which lets Click return.
        box->accept();
    });
    answer.start(0);
    Click(form.Panel_Entw);

    EXPECT_TRUE(text.startsWith(QStringLiteral("Änderungsdatum: "))) << text.toStdString();
    EXPECT_EQ(owner, &form);
    EXPECT_TRUE(inFront);
}

// A mail or web target that the desktop cannot open is reported with the reason.
TEST_F(FormInfoTest, ATargetThatCannotBeOpenedIsReported)
{
    // The stub fails with exit status 3.
    WriteScript(FTemp, QStringLiteral("bin/xdg-open"), "exit 3");
    TPathOverride path(FTemp.File(QStringLiteral("bin")));
    TFormInfo form(&FMainForm);
    form.Show();
    Click(form.Panel3);
    // A bound for a test that fails; the opener's end comes long before it.
    QDeadlineTimer deadline(120000);
    // The report comes only after the opener process ends, so the loop keeps processing events
    // until a message appears.
    while (FDialogs->Messages().isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(FDialogs->Messages().size(), 1);
    // The message quotes the full target and gives the reason on a second line after CRLF.
    EXPECT_EQ(FDialogs->Messages().first(),
              QStringLiteral("\"https://") + form.Panel3->text()
                  + QStringLiteral("\" kann nicht geöffnet werden.\r\nAuf diesem System ist dafür kein Programm zum "
                                   "Öffnen eingerichtet."));
}

} // namespace
