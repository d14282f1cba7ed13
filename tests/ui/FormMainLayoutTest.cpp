/*
 * Checks TFormMainLayout's geometry on a bare QMainWindow: the fixed width and start size, the
 * places of some controls, how controls follow when the window is made taller, and where the two
 * update hint panels appear. The fixture derives from TFormMainLayout, so after SetupLayout has
 * built the widgets on FWindow the tests reach them as members.
 */
#include "ui/uFormMainLayout.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace {

// The layout alone, on a plain window: no service is bound and nothing reacts to a click.
class FormMainLayoutTest : public ::testing::Test, protected TFormMainLayout {
protected:
    void SetUp() override
    {
        SetupLayout(&FWindow);
        FWindow.show();
        // Lets the show and the layout settle before any geometry is read.
        QApplication::processEvents();
    }

    QMainWindow FWindow;
};

TEST_F(FormMainLayoutTest, TheWindowHasTheLayoutsSize)
{
    EXPECT_EQ(FWindow.objectName(), QStringLiteral("FormMain"));
    EXPECT_EQ(FWindow.width(), 638);
    // Equal minimum and maximum width fix the width, so only the height can change.
    EXPECT_EQ(FWindow.minimumWidth(), FWindow.maximumWidth());
    EXPECT_EQ(FWindow.centralWidget()->size(), QSize(638, 489));
    EXPECT_EQ(EditRootDir->geometry(), QRect(122, 8, 469, 21));
    EXPECT_EQ(ButtonEnde->geometry(), QRect(506, 449, 124, 25));
    EXPECT_EQ(MemoLog->geometry(), QRect(8, 281, 622, 154));
}

// A taller window: the pane grows, the controls under it move down with the bottom edge,
// those above it stay; and back.
TEST_F(FormMainLayoutTest, ControlsFollowTheBottomEdge)
{
    struct TCase {
        QWidget* Widget;
        // The growth that the widget's height and top take over.
        int Grows;
        int Moves;
    };
    // At dy 150, MemoLog {1, 0} grows 150 in height with its top kept, while ButtonEnde {0, 1}
    // keeps its height and its top moves down 150.
    const TCase cases[] = {
        {MemoLog, 1, 0},           {ButtonEnde, 0, 1},       {LabelHintergrund, 0, 1}, {LabelVarn, 0, 1},
        {LabelSimulationen, 0, 1}, {ButtonNewVersion, 0, 1}, {ListViewUpdates, 0, 0},  {EditRootDir, 0, 0},
        {ButtonSuchen, 0, 0},      {ButtonUpdate, 0, 0},     {LabelFortschritt, 0, 0}, {CheckBoxVerbose, 0, 0},
    };
    std::vector<QRect> before;
    for (const TCase& c : cases)
        before.push_back(c.Widget->geometry());

    // The second pass with 0 checks that shrinking back restores every starting geometry.
    for (const int dy : {150, 0}) {
        // Heights are set from the minimum height, at which the central widget is 489 high, as the
        // next line asserts.
        FWindow.resize(FWindow.width(), FWindow.minimumHeight() + dy);
        QApplication::processEvents();
        ASSERT_EQ(FWindow.centralWidget()->height(), 489 + dy);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const QRect now = cases[i].Widget->geometry();
            EXPECT_EQ(now.height(), before[i].height() + cases[i].Grows * dy) << i << " at " << dy;
            EXPECT_EQ(now.top(), before[i].top() + cases[i].Moves * dy) << i << " at " << dy;
            EXPECT_EQ(now.left(), before[i].left()) << i << " at " << dy;
            EXPECT_EQ(now.width(), before[i].width()) << i << " at " << dy;
        }
    }
}

TEST_F(FormMainLayoutTest, TheHintPanelOnNoNewUpdatesMovesUpWhenShown)
{
    EXPECT_FALSE(PanelNoNewServerUpdates->isVisible());
    ShowPanelNoNewServerUpdates();
    EXPECT_TRUE(PanelNoNewServerUpdates->isVisible());
    // Each panel has its own place: both are 289 wide at left 176, but the no-updates panel sits
    // at top 92 and is 141 high, while the new-updates panel sits at 74 and is 167 high.
    EXPECT_EQ(PanelNoNewServerUpdates->geometry(), QRect(176, 92, 289, 141));
    ShowPanelNewServerUpdates();
    EXPECT_TRUE(PanelNewServerUpdates->isVisible());
    EXPECT_EQ(PanelNewServerUpdates->geometry(), QRect(176, 74, 289, 167));
}

} // namespace
