#include "support/TestSupport.h"

#include "platform/uContainer.h"
#include "ui/uLogger.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QThread>

namespace {

class LoggerTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        FLogger = TServiceLocator::GetService<ILogger>();
        FLogger->Init(&FMemo);
    }

    QStringList Lines() const
    {
        const QString text = FMemo.toPlainText();
        return text.isEmpty() ? QStringList() : text.split(u'\n');
    }

    QPlainTextEdit FMemo;
    std::shared_ptr<ILogger> FLogger;
};

TEST_F(LoggerTest, LinesWrittenWhileOffAreDroppedForGood)
{
    FLogger->Write(QStringLiteral("vorher"));
    FLogger->OverwriteLastLine(QStringLiteral("auch nicht"));
    EXPECT_TRUE(Lines().isEmpty());

    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("eins"));
    FLogger->EnableLogging(false);
    FLogger->Write(QStringLiteral("weg"));
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("zwei"));
    EXPECT_EQ(Lines(), (QStringList{QStringLiteral("eins"), QStringLiteral("zwei")}));
}

TEST_F(LoggerTest, InitSwitchesOffAndKeepsThePaneForAnythingElse)
{
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("eins"));
    QLabel notAMemo;
    FLogger->Init(&notAMemo);
    FLogger->Write(QStringLiteral("aus"));
    EXPECT_EQ(Lines(), QStringList{QStringLiteral("eins")});

    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("zwei"));
    EXPECT_EQ(Lines(), (QStringList{QStringLiteral("eins"), QStringLiteral("zwei")}));
    EXPECT_TRUE(notAMemo.text().isEmpty());
}

TEST_F(LoggerTest, OverwriteReplacesWhateverLineIsLast)
{
    FMemo.setPlainText(QStringLiteral("Start: 14.12.2026 09:00:00"));
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("Kopiere a ..."));
    FLogger->OverwriteLastLine(QStringLiteral("Kopiere a - ok"));
    FLogger->Write(QStringLiteral("Kopiere b ..."));
    FLogger->Write(QStringLiteral("dazwischen"));
    FLogger->OverwriteLastLine(QStringLiteral("Kopiere b - Fehler"));
    EXPECT_EQ(Lines(), (QStringList{QStringLiteral("Start: 14.12.2026 09:00:00"), QStringLiteral("Kopiere a - ok"),
                                    QStringLiteral("Kopiere b ..."), QStringLiteral("Kopiere b - Fehler")}));
}

TEST_F(LoggerTest, AMessageWithLineBreaksMakesSeveralLines)
{
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("Fehler:\r\nDatei fehlt"));
    FLogger->OverwriteLastLine(QStringLiteral("Datei fehlt - Fehler"));
    EXPECT_EQ(Lines(), (QStringList{QStringLiteral("Fehler:"), QStringLiteral("Datei fehlt - Fehler")}));
}

TEST_F(LoggerTest, OverwriteOnAnEmptyOrOneLinePaneLeavesOneLine)
{
    FLogger->EnableLogging(true);
    FLogger->OverwriteLastLine(QStringLiteral("erste"));
    EXPECT_EQ(Lines(), QStringList{QStringLiteral("erste")});
    FLogger->OverwriteLastLine(QStringLiteral("ersetzt"));
    EXPECT_EQ(Lines(), QStringList{QStringLiteral("ersetzt")});
}

TEST_F(LoggerTest, WithoutABoundPaneNothingHappens)
{
    TLogger unbound;
    unbound.EnableLogging(true);
    unbound.Write(QStringLiteral("ins Leere"));
    unbound.OverwriteLastLine(QStringLiteral("ins Leere"));
    {
        QPlainTextEdit shortLived;
        unbound.Init(&shortLived);
    }
    unbound.EnableLogging(true);
    unbound.Write(QStringLiteral("Fenster ist weg"));
    SUCCEED();
}

TEST_F(LoggerTest, LinesFromAWorkerArriveInOrderOnTheUiThread)
{
    bool changedOffUiThread = false;
    QObject::connect(FMemo.document(), &QTextDocument::contentsChange, &FMemo,
                     [&](int, int, int) {
                         if (QThread::currentThread() != QCoreApplication::instance()->thread())
                             changedOffUiThread = true;
                     },
                     Qt::DirectConnection);
    FLogger->EnableLogging(true);
    QStringList expected;
    for (int i = 0; i < 50; ++i)
        expected << QStringLiteral("Installation %1 - ok").arg(i);

    RunOnWorkerThread([this] {
        for (int i = 0; i < 50; ++i) {
            FLogger->Write(QStringLiteral("Installation %1 ...").arg(i));
            FLogger->OverwriteLastLine(QStringLiteral("Installation %1 - ok").arg(i));
        }
    });

    EXPECT_EQ(Lines(), expected);
    EXPECT_FALSE(changedOffUiThread);
}

} // namespace
