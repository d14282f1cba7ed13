/*
 * Tests the progress service, which shows "Fortschritt: n/max" in a label and, when one is bound,
 * a bar. Init binds the controls; Reset sets the maximum and shows them, Actualize sets the count
 * and Hide hides them. Calls from a worker thread also reach the label.
 */
#include "support/TestSupport.h"

#include "platform/uContainer.h"
#include "ui/uShowProgress.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

namespace {

class ShowProgressTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        FProgress = TServiceLocator::GetService<IShowProgress>();
        FLabel = new QLabel(QStringLiteral("Fortschritt:"), &FWindow);
        // The label starts hidden, so the tests can see that only Reset shows it.
        FLabel->hide();
    }

    QWidget FWindow;
    QLabel* FLabel = nullptr;
    std::shared_ptr<IShowProgress> FProgress;
};

TEST_F(ShowProgressTest, LabelAsTheMainWindowBindsIt)
{
    FProgress->Init(qApp, FLabel, nullptr);
    // Before any Reset the maximum is empty, so the text ends in "0/".
    EXPECT_EQ(FLabel->text(), QStringLiteral("Fortschritt: 0/"));
    EXPECT_TRUE(FLabel->isHidden());

    FProgress->Actualize(3);
    EXPECT_EQ(FLabel->text(), QStringLiteral("Fortschritt: 3/"));
    EXPECT_TRUE(FLabel->isHidden());

    FProgress->Reset(5);
    EXPECT_EQ(FLabel->text(), QStringLiteral("Fortschritt: 0/5"));
    EXPECT_FALSE(FLabel->isHidden());
    FProgress->Actualize(3);
    EXPECT_EQ(FLabel->text(), QStringLiteral("Fortschritt: 3/5"));

    FProgress->Hide();
    EXPECT_TRUE(FLabel->isHidden());
}

TEST_F(ShowProgressTest, BoundBarFollowsResetAndActualize)
{
    auto* bar = new QProgressBar(&FWindow);
    bar->setRange(0, 100);
    bar->setValue(50);
    bar->hide();
    FProgress->Init(qApp, FLabel, bar);
    // Init sets the bar's maximum and value to 0, whatever they were before.
    EXPECT_EQ(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);

    FProgress->Reset(5);
    EXPECT_EQ(bar->maximum(), 5);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(bar->isHidden());
    FProgress->Actualize(3);
    EXPECT_EQ(bar->value(), 3);
    // The label may count past the maximum; the bar stays full.
    FProgress->Actualize(7);
    // The bar is held at its maximum of 5, while the label shows 7.
    EXPECT_EQ(bar->value(), 5);
    EXPECT_EQ(FLabel->text(), QStringLiteral("Fortschritt: 7/5"));
}

TEST_F(ShowProgressTest, InitWithoutAControlDestroysTheOneBoundBefore)
{
    QPointer<QProgressBar> bar = new QProgressBar(&FWindow);
    QPointer<QLabel> label = FLabel;
    FProgress->Init(qApp, label, bar);
    // Init without controls deletes the ones bound before, and both pointers turn null.
    FProgress->Init(qApp, nullptr, nullptr);
    EXPECT_TRUE(bar.isNull());
    EXPECT_TRUE(label.isNull());
    // Nothing bound: every operation is a no-op.
    FProgress->Reset(2);
    FProgress->Actualize(1);
    FProgress->Hide();
}

TEST_F(ShowProgressTest, CallsFromAWorkerReachTheLabel)
{
    FProgress->Init(qApp, FLabel, nullptr);
    RunOnWorkerThread([this] {
        FProgress->Reset(4);
        for (int i = 1; i <= 4; ++i)
            FProgress->Actualize(i);
    });
    // After the worker returns, the label shows the worker's last count and is visible.
    EXPECT_EQ(FLabel->text(), QStringLiteral("Fortschritt: 4/4"));
    EXPECT_FALSE(FLabel->isHidden());
}

} // namespace
