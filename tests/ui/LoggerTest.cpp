/*
 * Tests the logger service, which writes lines into a plain-text pane, or into a terminal stream
 * once one is given. Each test gets the container's logger bound to a fresh pane with logging off,
 * so lines appear only after EnableLogging(true). Write appends lines and OverwriteLastLine
 * replaces the line of the current step. Calls made from a worker thread change the pane only on
 * the UI thread. The terminal subclass sends output to a temporary file and checks that failure
 * lines go to a report read by TakeFailureLines, not to the output.
 */
#include "support/TestSupport.h"

#include "platform/uContainer.h"
#include "ui/uLogger.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QThread>

#include <cstdio>

namespace {

class LoggerTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        // The logger is shared through the container, so it keeps its state from earlier tests
        // until Init binds it to this test's pane.
        FLogger = TServiceLocator::GetService<ILogger>();
        FLogger->Init(&FMemo);
    }

    QStringList Lines() const
    {
        const QString text = FMemo.toPlainText();
        // Splitting an empty text would give one empty string, so an empty pane is turned into an
        // empty list here; "a\nb" gives two lines.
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
    // Switching logging back on does not bring back "weg": lines written while logging is off are
    // not buffered.
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("zwei"));
    EXPECT_EQ(Lines(), (QStringList{QStringLiteral("eins"), QStringLiteral("zwei")}));
}

TEST_F(LoggerTest, InitSwitchesOffAndKeepsThePaneForAnythingElse)
{
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("eins"));
    QLabel notAMemo;
    // Init with a widget that is not a QPlainTextEdit switches logging off but keeps the pane
    // bound before; the label never gets text.
    FLogger->Init(&notAMemo);
    FLogger->Write(QStringLiteral("aus"));
    EXPECT_EQ(Lines(), QStringList{QStringLiteral("eins")});

    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("zwei"));
    EXPECT_EQ(Lines(), (QStringList{QStringLiteral("eins"), QStringLiteral("zwei")}));
    EXPECT_TRUE(notAMemo.text().isEmpty());
}

TEST_F(LoggerTest, AStepsResultReplacesItsOwnLineAndAnythingElseTheLastLine)
{
    // Text already in the pane that the logger did not write stays as the first line.
    FMemo.setPlainText(QStringLiteral("Start: 14.12.2026 09:00:00"));
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("Kopiere a ..."));
    FLogger->OverwriteLastLine(QStringLiteral("Kopiere a - ok"));
    // The reason that a server access writes during the step stays below its result.
    FLogger->Write(QStringLiteral("Kopiere b ..."));
    FLogger->Write(QStringLiteral("Datei \"/srv/b\" existiert nicht!"));
    // The result replaces the step's line "Kopiere b ...", not the last line, so the reason
    // written after it stays below: the pane reads "Kopiere b - Fehler", then the "Datei" line.
    FLogger->OverwriteLastLine(QStringLiteral("Kopiere b - Fehler"));
    FLogger->Write(QStringLiteral("Prüfe Verzeichnisse"));
    // "Prüfe Verzeichnisse" counts as no step, so its last line is replaced.
    FLogger->OverwriteLastLine(QStringLiteral("Alpha: Version ist aktuell"));
    EXPECT_EQ(Lines(),
              (QStringList{QStringLiteral("Start: 14.12.2026 09:00:00"), QStringLiteral("Kopiere a - ok"),
                           QStringLiteral("Kopiere b - Fehler"), QStringLiteral("Datei \"/srv/b\" existiert nicht!"),
                           QStringLiteral("Alpha: Version ist aktuell")}));
}

TEST_F(LoggerTest, AMessageWithLineBreaksMakesSeveralLines)
{
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("Fehler:\r\nDatei fehlt"));
    // "Fehler:\r\nDatei fehlt" is two lines; the overwrite replaces only the second one.
    FLogger->OverwriteLastLine(QStringLiteral("Datei fehlt - Fehler"));
    EXPECT_EQ(Lines(), (QStringList{QStringLiteral("Fehler:"), QStringLiteral("Datei fehlt - Fehler")}));
}

TEST_F(LoggerTest, OverwriteOnAnEmptyOrOneLinePaneLeavesOneLine)
{
    FLogger->EnableLogging(true);
    // On an empty pane the overwrite has no line to replace and adds one instead.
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
        unbound.EnableLogging(true);
        unbound.Write(QStringLiteral("gebunden"));
        // Bound, it writes into the pane, and nothing from before came along.
        EXPECT_EQ(shortLived.toPlainText(), QStringLiteral("gebunden"));
    }
    // The pane bound inside the block was destroyed when the block ended; the calls below must not
    // touch it or fail.
    unbound.EnableLogging(true);
    unbound.Write(QStringLiteral("Fenster ist weg"));
    unbound.OverwriteLastLine(QStringLiteral("Fenster ist weg"));
    unbound.Flush();
    // Nothing reached another pane, nothing was kept, and the logger writes on.
    EXPECT_TRUE(Lines().isEmpty());
    EXPECT_FALSE(unbound.UsesTerminal());
    EXPECT_TRUE(unbound.TakeFailureLines().isEmpty());
    QPlainTextEdit next;
    unbound.Init(&next);
    unbound.EnableLogging(true);
    unbound.Write(QStringLiteral("wieder da"));
    EXPECT_EQ(next.toPlainText(), QStringLiteral("wieder da"));
}

TEST_F(LoggerTest, LinesFromAWorkerArriveInOrderOnTheUiThread)
{
    bool changedOffUiThread = false;
    QObject::connect(
        FMemo.document(), &QTextDocument::contentsChange, &FMemo,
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

    // Each Write and overwrite pair leaves only its result: 50 lines in the order they were
    // written.
    EXPECT_EQ(Lines(), expected);
    EXPECT_FALSE(changedOffUiThread);
}

TEST_F(LoggerTest, OverwriteIsOneEditOfThePane)
{
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("Kopiere a ..."));
    int edits = 0;
    // The replacement is counted as one contentsChange, not as a removal followed by an insertion.
    QObject::connect(FMemo.document(), &QTextDocument::contentsChange, &FMemo, [&](int, int, int) { ++edits; });
    FLogger->OverwriteLastLine(QStringLiteral("Kopiere a - ok"));
    EXPECT_EQ(edits, 1);
    EXPECT_EQ(Lines(), QStringList{QStringLiteral("Kopiere a - ok")});
}

// The logger without a display: a file stands in for the terminal.
class TerminalLoggerTest : public LoggerTest {
protected:
    void SetUp() override
    {
        LoggerTest::SetUp();
        // A temporary file stands in for the terminal, so the test can read back what was written.
        FFile = std::tmpfile();
        ASSERT_NE(FFile, nullptr);
        Logger().UseTerminal(FFile);
    }
    void TearDown() override
    {
        // The logger outlives the test in the container: it must not keep the file.
        FLogger->Init(&FMemo);
        if (FFile)
            std::fclose(FFile);
        LoggerTest::TearDown();
    }
    TLogger& Logger() { return static_cast<TLogger&>(*FLogger); }
    QStringList Terminal()
    {
        Logger().Flush();
        std::fflush(FFile);
        std::rewind(FFile);
        QByteArray bytes;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, FFile)) > 0)
            bytes.append(buffer, static_cast<qsizetype>(n));
        QStringList lines = QString::fromLocal8Bit(bytes).split(u'\n');
        // Every line ends in '\n', so the split leaves an empty string at the end; an empty file
        // gives [""], which becomes an empty list.
        lines.removeLast();
        return lines;
    }

    std::FILE* FFile = nullptr;
};

TEST_F(TerminalLoggerTest, EachLineReachesTheTerminalOnceInItsFinalFormAndThePaneStaysEmpty)
{
    FLogger->Write(QStringLiteral("aus"));
    // AppendLine reaches the terminal even with logging off, unlike the earlier Write("aus").
    Logger().AppendLine(QStringLiteral("Start: 14.12.2026 09:00:00"));
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("Kopiere a ..."));
    FLogger->OverwriteLastLine(QStringLiteral("Kopiere a - ok"));
    FLogger->Write(QStringLiteral("Fehler:\r\nDatei fehlt"));
    FLogger->OverwriteLastLine(QStringLiteral("Datei fehlt - Fehler"));
    // No result follows this step, so it reaches the terminal as written once Flush runs in
    // Terminal().
    FLogger->Write(QStringLiteral("Kopiere b ..."));

    // "Fehler:" tells of a failure: it goes to the report, not to the output.
    EXPECT_EQ(Terminal(), (QStringList{QStringLiteral("Start: 14.12.2026 09:00:00"), QStringLiteral("Kopiere a - ok"),
                                       QStringLiteral("Datei fehlt - Fehler"), QStringLiteral("Kopiere b ...")}));
    EXPECT_EQ(Logger().TakeFailureLines(), QStringList{QStringLiteral("Fehler:")});
    EXPECT_TRUE(FMemo.toPlainText().isEmpty());
}

TEST_F(TerminalLoggerTest, FailureLinesGoToTheReportAlsoWhileLoggingIsOffAndTheStepLineToTheOutput)
{
    FLogger->Write(QStringLiteral("Update-Start"));
    FLogger->Write(QStringLiteral("Verzeichnis \"/UPDATES/X/\" existiert nicht!"));
    EXPECT_EQ(Logger().TakeFailureLines(), QStringList{QStringLiteral("Verzeichnis \"/UPDATES/X/\" existiert nicht!")});
    // TakeFailureLines empties the report: a second call returns nothing.
    EXPECT_TRUE(Logger().TakeFailureLines().isEmpty());

    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("Kopiere Datei \"b\" ..."));
    // The server access's reason, then the step's result over it.
    FLogger->Write(QStringLiteral("Datei \"/srv/b\" existiert nicht!"));
    FLogger->OverwriteLastLine(QStringLiteral("Kopiere Datei \"b\" - Fehler"));
    // Each line of a multi-line message is judged on its own; all three are failures.
    FLogger->Write(QStringLiteral("Update nicht erfolgreich!\r\nLetzter Befehl: Copy b\r\nZuletzt in: /"));
    FLogger->Write(QStringLiteral("Lokaler Zugang gesperrt"));
    // Each line in one of the two places, once: the report holds the failure and its
    // reason, the output the step in its final form and the rest.
    EXPECT_EQ(
        Logger().TakeFailureLines(),
        (QStringList{QStringLiteral("Datei \"/srv/b\" existiert nicht!"), QStringLiteral("Update nicht erfolgreich!"),
                     QStringLiteral("Letzter Befehl: Copy b"), QStringLiteral("Zuletzt in: /")}));
    EXPECT_EQ(Terminal(),
              (QStringList{QStringLiteral("Kopiere Datei \"b\" - Fehler"), QStringLiteral("Lokaler Zugang gesperrt")}));
}

TEST_F(TerminalLoggerTest, InitGoesBackToThePane)
{
    FLogger->Init(&FMemo);
    FLogger->EnableLogging(true);
    FLogger->Write(QStringLiteral("im Fenster"));
    EXPECT_EQ(Lines(), QStringList{QStringLiteral("im Fenster")});
    EXPECT_TRUE(Terminal().isEmpty());
}

TEST(LoggerFailureLines, TheProgramsOwnFailureTextsAreKnown)
{
    const struct {
        const char* Line;
        bool Failure;
    } cases[] = {
        {"Kopiere Datei \"a\" - Fehler", true},
        {"Kopiere Datei \"Fehlerliste.txt\" - ok", false},
        {"Datei \"/srv/a\" existiert nicht!", true},
        {"Datei \"a.bin\" wurde nicht vollständig übertragen!", true},
        {"GetFile-Error: 3 (Permission denied) bei Datei \"/srv/d/a\"", true},
        {"Pfad \"/x/\" existiert nicht", true},
        {"Fehler beim Verbindungsaufbau zum Server", true},
        {"Fehlermeldung: Zeitüberschreitung", true},
        {"Update nicht erfolgreich!", true},
        {"Letzter Befehl: Copy a", true},
        {"Update wurde abgebrochen", true},
        {"Programm \"setup.exe\"-Programmende mit Fehlercode (3)", true},
        {"Update-Start", false},
        {"Update erfolgreich", false},
        {"Lokalen Zugang zu /srv/ eingerichtet", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TLogger::IsFailureLine(QString::fromUtf8(c.Line)), c.Failure) << c.Line;
}

} // namespace
