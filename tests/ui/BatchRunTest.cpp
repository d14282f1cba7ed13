// The batch mode of the real program, run as a caller without a display runs it: what
// reaches standard output and standard error, and the exit code.

#include "support/SpecialFiles.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/wait.h>
#include <zip.h>

namespace {

class BatchRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FProgram = PlaceProgramCopy(FTemp, QStringLiteral(VARN_PROGRAM_FILE),
                                    "LocalURL=" + FTemp.File(QStringLiteral("mirror")).toUtf8() + "\r\n");
        ASSERT_FALSE(FProgram.isEmpty());
        FTemp.Write(QStringLiteral("mirror/UPDATES/Batch/neu.dat"), "vom Server");
        FInstallation = FTemp.File(QStringLiteral("sims/Batch/"));
        QDir().mkpath(FInstallation);
        QDir().mkpath(FTemp.File(QStringLiteral("work")));
    }

    struct TResult {
        int ExitCode = -1;
        QStringList Out;
        QStringList Err;
    };

    TResult Run(const QStringList& aArguments)
    {
        TProgramRun::TOptions options;
        options.WorkDir = FTemp.File(QStringLiteral("work"));
        options.ErrorFile = FTemp.File(QStringLiteral("stderr.txt"));
        // Joined: standard output goes to the error output's file.
        if (!FMerged)
            options.OutputFile = FTemp.File(QStringLiteral("stdout.txt"));
        options.Environment = {
            {"VARNUPDATEALL_REGISTRY", QFile::encodeName(FTemp.File(QStringLiteral("registry.ini")))},
            {"VARN_TEST_PROGRAMM", QFile::encodeName(FTemp.File(QStringLiteral("programm")))}};
        TProgramRun program;
        TResult result;
        if (!program.Start(FProgram, aArguments, options)) {
            ADD_FAILURE() << "the program did not start";
            return result;
        }
        const int status = program.Wait(60000);
        if (status == -1) {
            ADD_FAILURE() << "the program did not end";
            return result;
        }
        result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (FMerged) {
            result.Out = Lines(ReadAll(options.ErrorFile));
        } else {
            result.Out = Lines(ReadAll(options.OutputFile));
            result.Err = Lines(ReadAll(options.ErrorFile));
        }
        return result;
    }
    TResult RunBatch(const QString& aMode, const QString& aServerDir, const QByteArray& aScript)
    {
        if (!aScript.isEmpty())
            WriteAll(FInstallation + QStringLiteral("update.txt"), aScript);
        return Run({QStringLiteral("batch"), aMode, aServerDir, FInstallation});
    }
    static QStringList Lines(const QByteArray& aBytes)
    {
        QStringList lines = QString::fromUtf8(aBytes).split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
    // The lines after the start line, which carries the time.
    static QStringList AfterStart(const QStringList& aLines)
    {
        EXPECT_FALSE(aLines.isEmpty());
        if (aLines.isEmpty())
            return {};
        EXPECT_TRUE(aLines.first().startsWith(QStringLiteral("Start: "))) << aLines.first().toStdString();
        return aLines.mid(1);
    }
    QString Mirror() const { return FTemp.File(QStringLiteral("mirror/")); }

    TTempDir FTemp;
    // Standard error joined to standard output, as "2>&1" does.
    bool FMerged = false;
    QString FProgram;
    QString FInstallation;
};

TEST_F(BatchRunTest, VerboseAndOutputRunsShowEveryPaneLineOnStandardOutput)
{
    for (const QString& mode : {QStringLiteral("-verbose"), QStringLiteral("-output")}) {
        SCOPED_TRACE(mode.toStdString());
        QFile::remove(FInstallation + QStringLiteral("neu.dat"));
        const TResult run = RunBatch(mode, QStringLiteral("UPDATES/Batch"), "Copy neu.dat\r\nCreateDir Daten\r\n");

        EXPECT_EQ(run.ExitCode, 0);
        // Each step once, with its result in place of its "..." line, as in the pane.
        EXPECT_EQ(AfterStart(run.Out),
                  (QStringList{QStringLiteral("Lokalen Zugang zu ") + Mirror() + QStringLiteral(" eingerichtet"),
                               QStringLiteral("Update-Start"), QStringLiteral("Kopiere Datei \"neu.dat\" - ok"),
                               QStringLiteral("Create \"Daten\" - ok"), QStringLiteral("Update erfolgreich"),
                               QStringLiteral("Lokaler Zugang gesperrt")}));
        EXPECT_EQ(run.Err, QStringList());
        EXPECT_EQ(ReadAll(FInstallation + QStringLiteral("neu.dat")), QByteArray("vom Server"));
    }
}

TEST_F(BatchRunTest, FailuresAndTheirReasonsGoToStandardError)
{
    const QString missingFolder = QStringLiteral("Verzeichnis \"/UPDATES/Fehlt/\" existiert nicht!");
    const QString failed = QStringLiteral("Update nicht erfolgreich!");

    // Verbose: the run on standard output, the failure with its reason on error.
    TResult run = RunBatch(QStringLiteral("-verbose"), QStringLiteral("UPDATES/Fehlt"), "Copy neu.dat\r\n");
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(AfterStart(run.Out),
              (QStringList{QStringLiteral("Lokalen Zugang zu ") + Mirror() + QStringLiteral(" eingerichtet"),
                           QStringLiteral("Lokaler Zugang gesperrt")}));
    EXPECT_EQ(run.Err, (QStringList{missingFolder, failed}));

    // Silent: nothing on standard output, the same report on error.
    run = RunBatch(QStringLiteral("-silent"), QStringLiteral("UPDATES/Fehlt"), "Copy neu.dat\r\n");
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Out, QStringList());
    EXPECT_EQ(run.Err, (QStringList{missingFolder, failed}));

    // A script step that fails: the interpreter's account of it.
    run = RunBatch(QStringLiteral("-silent"), QStringLiteral("UPDATES/Batch"), "CreateDir Da\r\nCopy fehlt.dat\r\n");
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Out, QStringList());
    ASSERT_FALSE(run.Err.isEmpty());
    EXPECT_TRUE(run.Err.contains(QStringLiteral("Letzter Befehl: Copy fehlt.dat")))
        << run.Err.join(u'\n').toStdString();
    EXPECT_TRUE(run.Err.filter(QStringLiteral("fehlt.dat\" existiert nicht!")).size() == 1)
        << run.Err.join(u'\n').toStdString();
    EXPECT_EQ(run.Err.last(), failed);
    EXPECT_FALSE(run.Err.contains(QStringLiteral("Update-Start")));
}

TEST_F(BatchRunTest, AFailedStepReachesEachStreamOnceAlsoWhenTheyAreJoined)
{
    const QByteArray script = "Copy neu.dat\r\nCreateDir neu.dat/Daten\r\n( nie )\r\n";
    const QString reason = QStringLiteral("Fehlermeldung: Verzeichnis \"") + FInstallation
                           + QStringLiteral("neu.dat/Daten\" kann nicht erstellt werden. Das System kann den "
                                            "angegebenen Pfad nicht finden.");
    const QStringList out{QStringLiteral("Lokalen Zugang zu ") + Mirror() + QStringLiteral(" eingerichtet"),
                          QStringLiteral("Update-Start"), QStringLiteral("Kopiere Datei \"neu.dat\" - ok"),
                          QStringLiteral("Create \"neu.dat/Daten\" - Fehler"),
                          QStringLiteral("Lokaler Zugang gesperrt")};
    const QStringList err{reason, QStringLiteral("Letzter Befehl: CreateDir neu.dat/Daten"),
                          QStringLiteral("Zuletzt in: ") + FInstallation,
                          QStringLiteral("Fehler bei der Ausführung von Batch-Update aufgetreten"),
                          QStringLiteral("Update nicht erfolgreich!")};

    TResult run = RunBatch(QStringLiteral("-verbose"), QStringLiteral("UPDATES/Batch"), script);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(AfterStart(run.Out), out);
    EXPECT_EQ(run.Err, err);

    // As cron mails it (2>&1): the run, then the report, each line once.
    QFile::remove(FInstallation + QStringLiteral("neu.dat"));
    WriteAll(FInstallation + QStringLiteral("update.txt"), script);
    FMerged = true;
    run = Run({QStringLiteral("batch"), QStringLiteral("-verbose"), QStringLiteral("UPDATES/Batch"), FInstallation});
    FMerged = false;
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(AfterStart(run.Out), out + err);

    // Silent: only the report.
    QFile::remove(FInstallation + QStringLiteral("neu.dat"));
    run = RunBatch(QStringLiteral("-silent"), QStringLiteral("UPDATES/Batch"), script);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Out, QStringList());
    EXPECT_EQ(run.Err, err);
}

// An archive that cannot be fetched fails the Extract step on its line, as a Copy whose
// file is missing does.
TEST_F(BatchRunTest, AnExtractWhoseArchiveIsMissingFailsItsStepLine)
{
    for (const QByteArray& command : {QByteArray("Extract"), QByteArray("ExtractDir")}) {
        SCOPED_TRACE(command.toStdString());
        const TResult run = RunBatch(QStringLiteral("-verbose"), QStringLiteral("UPDATES/Batch"),
                                     "CreateDir Da\r\n" + command + " Fehlt\r\n( nie )\r\n");
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_EQ(
            AfterStart(run.Out),
            (QStringList{QStringLiteral("Lokalen Zugang zu ") + Mirror() + QStringLiteral(" eingerichtet"),
                         QStringLiteral("Update-Start"), QStringLiteral("Create \"Da\" - ok"),
                         QStringLiteral("Extrahiere \"Fehlt\" - Fehler"), QStringLiteral("Lokaler Zugang gesperrt")}));
        EXPECT_TRUE(run.Err.contains(QStringLiteral("Datei \"") + Mirror()
                                     + QStringLiteral("UPDATES/Batch/Fehlt.zip\" existiert nicht!")))
            << run.Err.join(u'\n').toStdString();
        EXPECT_TRUE(run.Err.contains(QStringLiteral("Letzter Befehl: ") + QString::fromLatin1(command)
                                     + QStringLiteral(" Fehlt")))
            << run.Err.join(u'\n').toStdString();
    }
}

TEST_F(BatchRunTest, SilentSuccessSaysNothing)
{
    const TResult run = RunBatch(QStringLiteral("-silent"), QStringLiteral("nil"), "CreateDir Neu\r\n");
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out, QStringList());
    EXPECT_EQ(run.Err, QStringList());
    EXPECT_TRUE(QFileInfo(FInstallation + QStringLiteral("Neu")).isDir());
    EXPECT_TRUE(QFileInfo(FTemp.File(QStringLiteral("programm/VarnUpdateAll.log"))).isFile());
}

TEST_F(BatchRunTest, AMissingScriptOrCommandLineIsReported)
{
    for (const QString& mode : {QStringLiteral("-silent"), QStringLiteral("-output"), QStringLiteral("-verbose")}) {
        SCOPED_TRACE(mode.toStdString());
        const TResult run = RunBatch(mode, QStringLiteral("nil"), QByteArray());
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_EQ(run.Err, QStringList{QStringLiteral("Update nicht vorhanden!")});
        // The text is on standard error only.
        if (mode == QStringLiteral("-silent"))
            EXPECT_EQ(run.Out, QStringList());
        else
            EXPECT_EQ(AfterStart(run.Out), QStringList());
    }

    // A missing installation folder, or a file in its place, is named with its cause.
    const QString missing = FTemp.File(QStringLiteral("sims/Fehlt"));
    const QString file = FTemp.Write(QStringLiteral("sims/Datei"), "kein Ordner");
    const struct {
        QString Folder;
        QString Reason;
    } folders[] = {
        {missing, QStringLiteral("Das Installationsverzeichnis \"") + missing + QStringLiteral("\" existiert nicht.")},
        {file, QStringLiteral("\"") + file + QStringLiteral("\" ist kein Verzeichnis.")},
    };
    for (const auto& f : folders) {
        for (const QString& mode : {QStringLiteral("-silent"), QStringLiteral("-verbose")}) {
            SCOPED_TRACE((f.Folder + u' ' + mode).toStdString());
            const TResult run = Run({QStringLiteral("batch"), mode, QStringLiteral("nil"), f.Folder});
            EXPECT_EQ(run.ExitCode, 1);
            EXPECT_EQ(run.Err, (QStringList{f.Reason, QStringLiteral("Update nicht erfolgreich!")}));
            if (mode == QStringLiteral("-silent"))
                EXPECT_EQ(run.Out, QStringList());
            else
                EXPECT_EQ(AfterStart(run.Out), QStringList());
        }
    }

    for (const QStringList& arguments :
         {QStringList{QStringLiteral("batch"), QStringLiteral("-verbose"), QStringLiteral("nil")},
          // An empty installation folder is none, never the file system's root.
          QStringList{QStringLiteral("batch"), QStringLiteral("-silent"), QStringLiteral("nil"), QString()},
          QStringList()}) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const TResult run = Run(arguments);
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_EQ(run.Out, QStringList());
        ASSERT_FALSE(run.Err.isEmpty());
        EXPECT_TRUE(run.Err.last().startsWith(QStringLiteral("Aufruf: VarnUpdateAll batch ")))
            << run.Err.last().toStdString();
    }
}

// Something that is no file (a pipe that no one writes to, a socket, a link to a
// device) where the run reads a file is never read: the run names it and goes the way
// it goes when that file is missing, at once and with the same exit code.
TEST_F(BatchRunTest, SomethingThatIsNoFileWhereAFileIsReadIsNamedAndNeverWaitedFor)
{
    const QString script = FInstallation + QStringLiteral("update.txt");
    const QString mirrorFile = Mirror() + QStringLiteral("UPDATES/Batch/neu.dat");
    const QString config = FTemp.File(QStringLiteral("programm/VarnUpdateAll.cfg"));
    const QString history = FTemp.File(QStringLiteral("programm/VarnUpdateAll.log"));
    const auto notAFile = [](const QString& aPath) {
        return QStringLiteral("\"") + aPath + QStringLiteral("\" ist keine Datei.");
    };
    const QString failed = QStringLiteral("Update nicht erfolgreich!");
    const struct {
        const char* Name;
        QString Path;
        QByteArray Script;
        QString ServerDir;
        int ExitCode;
        // Standard error as it must be.
        QStringList Err;
    } cases[] = {
        // No script to run, as when it is missing.
        {"script",
         script,
         QByteArray(),
         QStringLiteral("nil"),
         1,
         {notAFile(script), QStringLiteral("Update nicht vorhanden!")}},
        // The file to copy is not on the server, as far as the run can tell.
        {"mirror file",
         mirrorFile,
         "Copy neu.dat\r\n",
         QStringLiteral("UPDATES/Batch"),
         1,
         {QStringLiteral("\"") + mirrorFile + QStringLiteral("\" ist keine Datei!"),
          QStringLiteral("Letzter Befehl: Copy neu.dat"), QStringLiteral("Zuletzt in: ") + FInstallation,
          QStringLiteral("Fehler bei der Ausführung von Batch-Update aufgetreten"), failed}},
        // The built-in settings, as without a configuration; the run needs no server.
        {"configuration",
         config,
         "CreateDir Neu\r\n",
         QStringLiteral("nil"),
         0,
         {QStringLiteral("Fehler: ") + notAFile(config)}},
        // A history that cannot be read: the run's lines would not reach it.
        {"history",
         history,
         "CreateDir Neu\r\n",
         QStringLiteral("nil"),
         1,
         {QStringLiteral("Fehlermeldung: ") + notAFile(history), failed}},
    };
    const QByteArray savedConfig = ReadAll(config);
    for (const TNoFile::TKind kind : TNoFile::cKinds) {
        for (const auto& c : cases) {
            for (const QString& mode : {QStringLiteral("-silent"), QStringLiteral("-verbose")}) {
                WriteAll(config, savedConfig);
                if (!c.Script.isEmpty())
                    WriteAll(script, c.Script);
                const TNoFile thing(kind, c.Path);
                SCOPED_TRACE(std::string(thing.Name()) + " as " + c.Name + " " + mode.toStdString());
                ASSERT_TRUE(thing.Made());
                const TResult run = Run({QStringLiteral("batch"), mode, c.ServerDir, FInstallation});
                EXPECT_EQ(run.ExitCode, c.ExitCode);
                EXPECT_EQ(run.Err, c.Err) << run.Err.join(u'\n').toStdString();
                EXPECT_FALSE(thing.LetReaderGo());
                // The thing itself stays.
                EXPECT_TRUE(QFileInfo(c.Path).exists() || QFileInfo(c.Path).isSymLink());
                EXPECT_FALSE(QFileInfo(c.Path).isFile());
                QFile::remove(c.Path);
                QFile::remove(script);
            }
        }
    }
    WriteAll(config, savedConfig);
}

TEST_F(BatchRunTest, EntriesOfOtherMethodsAreUnpackedThroughTheLibraryLoadedForThem)
{
    // The program links no ZIP library: a bzip2 entry beside a deflated one needs the
    // one it loads when the archive asks for it.
    int error = 0;
    zip_t* z = zip_open(QFile::encodeName(Mirror() + QStringLiteral("UPDATES/Batch/Paket.zip")).constData(),
                        ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    const QByteArray packed = QByteArray("bzip2 gepackt ").repeated(200);
    const QByteArray deflated = QByteArray("deflate gepackt ").repeated(200);
    const struct {
        const char* Name;
        const QByteArray& Data;
        zip_int32_t Method;
    } entries[] = {{"Daten/Bzip2.txt", packed, ZIP_CM_BZIP2}, {"Daten/Deflate.txt", deflated, ZIP_CM_DEFLATE}};
    for (const auto& e : entries) {
        zip_source_t* source = zip_source_buffer(z, e.Data.constData(), static_cast<zip_uint64_t>(e.Data.size()), 0);
        const zip_int64_t index = zip_file_add(z, e.Name, source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0);
        ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(index), e.Method, 0), 0);
    }
    ASSERT_EQ(zip_close(z), 0);

    const TResult run = RunBatch(QStringLiteral("-verbose"), QStringLiteral("UPDATES/Batch"), "Extract Paket\r\n");
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Err, QStringList());
    EXPECT_EQ(ReadAll(FInstallation + QStringLiteral("Daten/Bzip2.txt")), packed);
    EXPECT_EQ(ReadAll(FInstallation + QStringLiteral("Daten/Deflate.txt")), deflated);
}

TEST_F(BatchRunTest, AHistoryThatCannotBeSavedFailsTheRun)
{
    // The script itself puts a folder where the history file would go.
    const TResult run = RunBatch(QStringLiteral("-silent"), QStringLiteral("nil"),
                                 "CreateDir %VARN_TEST_PROGRAMM%/VarnUpdateAll.log\r\n");
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Out, QStringList());
    // The reason, then the closing line of every failed run.
    ASSERT_EQ(run.Err.size(), 2);
    EXPECT_TRUE(run.Err.first().contains(QStringLiteral("VarnUpdateAll.log\" kann nicht erstellt werden")))
        << run.Err.first().toStdString();
    EXPECT_EQ(run.Err.last(), QStringLiteral("Update nicht erfolgreich!"));
}

TEST_F(BatchRunTest, AMirrorFolderThatCannotBeUsedIsNamedAndFailsTheRun)
{
    // "LocalURL" names a folder that is not there (an unmounted share, a typo), or a
    // file.
    for (const TUnusableMirror& root : UnusableMirrors(FTemp)) {
        WriteAll(FTemp.File(QStringLiteral("programm/VarnUpdateAll.cfg")), ("LocalURL=" + root.Url + "\r\n").toUtf8());
        for (const QString& mode : {QStringLiteral("-silent"), QStringLiteral("-verbose")}) {
            SCOPED_TRACE((root.Url + u' ' + mode).toStdString());
            const TResult run = RunBatch(mode, QStringLiteral("UPDATES/Batch"), "Copy neu.dat\r\n");
            EXPECT_EQ(run.ExitCode, 1);
            EXPECT_EQ(run.Err, (QStringList{root.Problem, QStringLiteral("Update nicht erfolgreich!")}));
            // Nothing of it on standard output, and nothing of an access that never stood.
            if (mode == QStringLiteral("-silent"))
                EXPECT_EQ(run.Out, QStringList());
            else
                EXPECT_EQ(AfterStart(run.Out), QStringList());
            // The script did not run and stays for a later run.
            EXPECT_FALSE(QFileInfo::exists(FInstallation + QStringLiteral("neu.dat")));
            EXPECT_TRUE(QFileInfo::exists(FInstallation + QStringLiteral("update.txt")));
        }
    }
}

} // namespace
