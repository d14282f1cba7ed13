// The command line read into one value: batch or not, the mode, the server folder and
// the installation folder.

#include "engine/uCommandLine.h"

#include <gtest/gtest.h>

namespace {

// Each case lists only the arguments after the program name; the loop adds "VarnUpdateAll" in
// front, where argv[0] would stand.
TEST(CommandLineTest, EachCommandLineGivesItsOptions)
{
    // The installation folder of the complete cases; LocalDir is expected back with one '/'
    // appended.
    const QString local = QStringLiteral("/tmp/leer");
    const struct {
        QStringList Arguments;
        // Batch only when the first argument is "batch" in any letter case; "batchx" or an empty
        // argument is not enough.
        bool Batch;
        // The mode switch is matched in any letter case. As the table expects, "-Output" gives
        // Other while "-outputfile" gives Output, an unknown switch gives Other, and an empty line
        // gives Output.
        TBatchMode Mode;
        // Complete only when an installation folder follows that is not blank. ServerGiven is
        // False when the server folder is "nil" in any letter case.
        bool Complete, ServerGiven;
        // The server folder gets exactly one leading and one trailing slash: "updates", "updates/"
        // and "/updates" all give "/updates/", while "/" and an empty argument give "/".
        QString ServerDir;
    } cases[] = {
        // Without arguments the program runs interactively (its mode is the output mode).
        {{}, false, TBatchMode::Output, false, false, {}},
        {{QStringLiteral("batchx")}, false, TBatchMode::Other, false, false, {}},
        {{QString()}, false, TBatchMode::Other, false, false, {}},
        {{QStringLiteral("BATCH")}, true, TBatchMode::Other, false, false, {}},
        {{QStringLiteral("Batch"), QStringLiteral("-VERBOSE"), QStringLiteral("nil")},
         true,
         TBatchMode::Verbose,
         false,
         false,
         {}},
        {{QStringLiteral("batch"), QStringLiteral("-Silent"), QStringLiteral("NIL"), local},
         true,
         TBatchMode::Silent,
         true,
         false,
         {}},
        {{QStringLiteral("batch"), QStringLiteral("-Output"), QStringLiteral("updates"), local},
         true,
         TBatchMode::Other,
         true,
         true,
         QStringLiteral("/updates/")},
        {{QStringLiteral("batch"), QStringLiteral("-outputfile"), QStringLiteral("/updates"), local},
         true,
         TBatchMode::Output,
         true,
         true,
         QStringLiteral("/updates/")},
        {{QStringLiteral("batch"), QStringLiteral("-x"), QStringLiteral("updates/"), local},
         true,
         TBatchMode::Other,
         true,
         true,
         QStringLiteral("/updates/")},
        {{QStringLiteral("batch"), QStringLiteral("-x"), QStringLiteral("/"), local},
         true,
         TBatchMode::Other,
         true,
         true,
         QStringLiteral("/")},
        {{QStringLiteral("batch"), QStringLiteral("-x"), QString(), local, QStringLiteral("mehr")},
         true,
         TBatchMode::Other,
         true,
         true,
         QStringLiteral("/")},
        // An empty installation folder names none, never the file system's root.
        {{QStringLiteral("batch"), QStringLiteral("-silent"), QStringLiteral("nil"), QString()},
         true,
         TBatchMode::Silent,
         false,
         false,
         {}},
        {{QStringLiteral("batch"), QStringLiteral("-silent"), QStringLiteral("nil"), QStringLiteral("  ")},
         true,
         TBatchMode::Silent,
         false,
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Arguments.join(u' ').toStdString());
        // Extra arguments after the installation folder ("mehr") are expected to change nothing.
        const TBatchOptions options = ParseCommandLine(QStringList{QStringLiteral("VarnUpdateAll")} + c.Arguments);
        EXPECT_EQ(options.Batch, c.Batch);
        EXPECT_EQ(options.Mode, c.Mode);
        EXPECT_EQ(options.Complete, c.Complete);
        EXPECT_EQ(options.ServerDirGiven, c.ServerGiven);
        EXPECT_EQ(options.ServerDir, c.ServerDir);
        // LocalDir is filled only for a complete line, and then as the given folder plus '/'.
        EXPECT_EQ(options.LocalDir, c.Complete ? local + u'/' : QString());
    }
}

// Only the mode decides this: Verbose and Output log, and only Output also saves the Protokoll.
TEST(CommandLineTest, TheModesSayWhatIsShownAndSaved)
{
    const struct {
        TBatchMode Mode;
        bool Logged, Protokoll;
    } cases[] = {
        {TBatchMode::Other, false, false},
        {TBatchMode::Silent, false, false},
        {TBatchMode::Verbose, true, false},
        {TBatchMode::Output, true, true},
    };
    for (const auto& c : cases) {
        // Default options with only Mode set, so no other field of a parsed line can sway Logged
        // or SavesProtokoll.
        TBatchOptions options;
        options.Mode = c.Mode;
        EXPECT_EQ(options.Logged(), c.Logged);
        EXPECT_EQ(options.SavesProtokoll(), c.Protokoll);
    }
}

TEST(CommandLineTest, TheUsageNamesEveryArgument)
{
    // The text is compared in full, so any change to the usage wording has to be made here as
    // well.
    EXPECT_EQ(BatchUsageText(), QStringLiteral("Aufruf: VarnUpdateAll batch -silent|-verbose|-output "
                                               "<Serververzeichnis|nil> <Installationsverzeichnis>"));
}

} // namespace
