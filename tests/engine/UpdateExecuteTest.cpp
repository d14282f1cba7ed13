/*
 * Tests the update-script interpreter TUpdateExecute. A probe subclass reaches its line parser and
 * path resolution without a run. The fixture runs whole scripts through IUpdateExecute::Execute,
 * with the server folder /UPDATES/Sim/03/ in a temporary mirror served by the local access and a
 * temporary installation folder. A run writes a protocol of four header lines, the step lines,
 * then the result text and a separator; it also logs lines and adds its result to the history.
 * Later tests make system calls fail through mounts, immutable files and special files, and check
 * what replaced files keep.
 */
#include "engine/uSession.h"
#include "engine/uUpdateExecute.h"
#include "platform/uContainer.h"
#include "platform/uTextCodec.h"
#include "server/uLocalAccess.h"
#include "support/FileTraps.h"
#include "support/MarkStarts.h"
#include "support/RecordingServices.h"
#include "support/SpecialFiles.h"
#include "support/TestSupport.h"
#include "tests/engine/ZipBuilder.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <iostream>

// Readable failure output for texts.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The interpreter's parsing and path rules, reached without a run.
class TProbe : public TUpdateExecute {
public:
    using TUpdateExecute::ParseLine;
    using TUpdateExecute::ResolveLocalPath;
    using TUpdateExecute::ResolveServerPath;
    // Sets the four folders the resolvers read: the local and server roots, and the current folder
    // on each side.
    void SetFolders(const QString& aLocalRoot, const QString& aLocalDirectory, const QString& aServerRoot,
                    const QString& aServerDirectory)
    {
        FLocalRoot = aLocalRoot;
        FLocalDirectory = aLocalDirectory;
        FServerRoot = aServerRoot;
        FServerDirectory = aServerDirectory;
    }
};

// ParseLine matches a keyword at the very start of the line, ignoring case, and returns the rest,
// trimmed, as the parameter. Keywords match as prefixes, so "Saveall" is Save with "all",
// "Elsewhere" is Else with "where" and "cdsub" is cd with "sub". A longer keyword beats its
// prefix: "AddBefore x" is ccAddBefore, not Add. A leading blank, a line of spaces, an unknown
// word and a bare "Copy" are not found; an empty line, a bare "cd", "ELSE" and "UpdateExit" are.
TEST(UpdateExecuteParse, KeywordTable)
{
    const struct {
        const char* line;
        bool found;
        int code;
        const char* parameter;
    } cases[] = {
        {"", true, ccEmptyLine, ""},
        {"Copy a.txt", true, ccCopy, "a.txt"},
        {"cOPY \t a.txt \t", true, ccCopy, "a.txt"},
        {"Get a.txt", true, ccCopy, "a.txt"},
        {" Copy a.txt", false, 0, ""},
        {"\tCopy a.txt", false, 0, ""},
        {"   ", false, 0, ""},
        {"Hello", false, 0, ""},
        {"Copy", false, 0, ""},
        {"Add x", true, ccAppend, "x"},
        {"AddBefore x", true, ccAddBefore, "x"},
        {"AddBefore ", true, ccAddBefore, ""},
        {"Append x", true, ccAppend, "x"},
        {"CopyDir d", true, ccCopyDir, "d"},
        {"CopyAndStart p.exe", true, ccCopyAndStart, "p.exe"},
        {"Saveall", true, ccSave, "all"},
        {"Elsewhere", true, ccElse, "where"},
        {"ELSE", true, ccElse, ""},
        {"Endifx", true, ccEndif, "x"},
        {"If Exists a.txt", true, ccIfExists, "a.txt"},
        {"if not exists a.txt", true, ccIfNotExists, "a.txt"},
        {"cdsub", true, ccChangeDir, "sub"},
        {"cd", true, ccChangeDir, ""},
        {"ChangeDir /x", true, ccChangeDir, "/x"},
        {"CreateDir a", true, ccCreateDir, "a"},
        {"md a", true, ccCreateDir, "a"},
        {"mkdir a", true, ccCreateDir, "a"},
        {"lcd Data", true, ccLocalChangeDir, "Data"},
        {"- note", true, ccComment, "note"},
        {"// note", true, ccComment, "note"},
        {"--", true, ccComment, "-"},
        {"( x )", true, ccProtokollLine, "x )"},
        {"{ Abschnitt 2 }", true, ccProtokollText, "Abschnitt 2 }"},
        {"Log  hallo ", true, ccLog, "hallo"},
        {"Del x", true, ccDelete, "x"},
        {"Delete x", true, ccDelete, "x"},
        {"Extract a", true, ccExtract, "a"},
        {"ExtractDir a", true, ccExtractDir, "a"},
        {"ExtractLocalFile a", true, ccExtractLocalFile, "a"},
        {"ExtractNewProgram \"a\":\"1\"", true, ccExtractNewProgram, "\"a\":\"1\""},
        {"CopyNewProgram a", true, ccCopyNewProgram, "a"},
        {"CompareMD5 a", true, ccCompareMD5, "a"},
        {"Start a", true, ccStart, "a"},
        {"StartImmediate a", true, ccStartImmediate, "a"},
        {"StartProgramAndWait a", true, ccStartProgramAndWait, "a"},
        {"TerminateProcess 12", true, ccTerminateProcess, "12"},
        {"ProgVersion 1.2", true, ccProgVersion, "1.2"},
        {"Rename x", true, ccRename, "x"},
        {"Edit a", true, ccEdit, "a"},
        {"Line Add x", true, ccLine, "Add x"},
        {"UpdateExit Grund", true, ccUpdateExit, "Grund"},
        {"UpdateExit", true, ccUpdateExit, ""},
    };
    // Comment and protocol keywords consume only their leading mark: "--" leaves "-" and "( x )"
    // leaves "x )". "Get", "Add", "md"/"mkdir" and "Del" map to the codes of Copy, Append,
    // CreateDir and Delete.
    for (const auto& c : cases) {
        // The code starts at -1, so a found line must set it for the comparison to pass.
        int code = -1;
        QString parameter;
        const bool found = TProbe::ParseLine(QString::fromUtf8(c.line), code, parameter);
        EXPECT_EQ(found, c.found) << c.line;
        // For a line that is not found, the table gives no code or parameter to compare.
        if (found) {
            EXPECT_EQ(code, c.code) << c.line;
            EXPECT_EQ(parameter, QString::fromUtf8(c.parameter)) << c.line;
        }
    }
}

TEST(UpdateExecuteParse, PathRules)
{
    // The local root contains "~" ("PROGRA~1") and keeps it, because only the parameter is
    // rewritten.
    TProbe probe;
    probe.SetFolders(QStringLiteral("/sim/PROGRA~1/"), QStringLiteral("/sim/PROGRA~1/Data/"),
                     QStringLiteral("/U/S/03/"), QStringLiteral("/U/S/03/sub/"));
    // Variables for %NAME% expansion: an absolute value, a relative one, an empty one and a
    // network share.
    qputenv("VARN_TEST_ABSOLUTE", "/opt/tools");
    qputenv("VARN_TEST_RELATIVE", "rel");
    qputenv("VARN_TEST_EMPTY", "");
    qputenv("VARN_TEST_NETWORK", "\\\\srv\\share");
    // An empty parameter gives the root, and "a.txt" is taken from the current folder "Data/". A
    // leading "/", "\" or "~" anchors at the root, and backslashes become "/". A "~" inside a
    // relative name is dropped ("a~b.txt" becomes "ab.txt"). A drive path or "\\" share stays
    // exactly as written.
    const QString root = QStringLiteral("/sim/PROGRA~1/");
    const QString cur = QStringLiteral("/sim/PROGRA~1/Data/");
    // An absolute value makes the whole path absolute ("/opt/tools/bin/t.exe"), and a relative one
    // joins the current folder. After a leading "/" the value is appended to the root, giving root
    // + "/opt/tools/a". An undefined name stays literal. An empty value leaves "\a.txt", which
    // anchors at the root.
    const struct {
        const char* parameter;
        QString local;
    } local[] = {
        {"", root},
        {"a.txt", cur + QStringLiteral("a.txt")},
        {"/a.txt", root + QStringLiteral("a.txt")},
        {"\\a.txt", root + QStringLiteral("a.txt")},
        {"~a.txt", root + QStringLiteral("a.txt")},
        {"~/a.txt", root + QStringLiteral("a.txt")},
        {"~\\a.txt", root + QStringLiteral("a.txt")},
        {"sub/a.txt", cur + QStringLiteral("sub/a.txt")},
        {"sub\\a.txt", cur + QStringLiteral("sub/a.txt")},
        {"a~b.txt", cur + QStringLiteral("ab.txt")},
        {"D:\\x~1\\a.txt", QStringLiteral("D:\\x~1\\a.txt")},
        {"\\\\srv\\share\\a.txt", QStringLiteral("\\\\srv\\share\\a.txt")},
        {"%VARN_TEST_ABSOLUTE%\\bin\\t.exe", QStringLiteral("/opt/tools/bin/t.exe")},
        {"%VARN_TEST_RELATIVE%\\a.txt", cur + QStringLiteral("rel/a.txt")},
        {"/%VARN_TEST_ABSOLUTE%/a", root + QStringLiteral("/opt/tools/a")},
        {"%VARN_TEST_UNDEFINED%\\a.txt", cur + QStringLiteral("%VARN_TEST_UNDEFINED%/a.txt")},
        // Only a variable's own absolute value makes the path absolute.
        {"%VARN_TEST_EMPTY%\\a.txt", root + QStringLiteral("a.txt")},
        {"%VARN_TEST_EMPTY%%VARN_TEST_ABSOLUTE%/a", QStringLiteral("/opt/tools/a")},
        {"%VARN_TEST_NETWORK%\\a.txt", QStringLiteral("\\\\srv\\share\\a.txt")},
    };
    for (const auto& c : local)
        EXPECT_EQ(probe.ResolveLocalPath(QString::fromUtf8(c.parameter)), c.local) << c.parameter;

    // The server side follows the same rules except for drive paths: "D:\x" is an ordinary
    // relative name there and becomes "sub/D:/x" under the current server folder.
    const struct {
        const char* parameter;
        const char* server;
    } server[] = {
        {"", "/U/S/03/"},
        {"b.zip", "/U/S/03/sub/b.zip"},
        {"x\\b.zip", "/U/S/03/sub/x/b.zip"},
        {"/b.zip", "/U/S/03/b.zip"},
        {"~\\b.zip", "/U/S/03/b.zip"},
        {"a~b.zip", "/U/S/03/sub/ab.zip"},
        {"D:\\x", "/U/S/03/sub/D:/x"},
    };
    for (const auto& c : server)
        EXPECT_EQ(probe.ResolveServerPath(QString::fromUtf8(c.parameter)), QString::fromUtf8(c.server)) << c.parameter;
}

// Stand-ins for the version services where the real ones are not registered; the
// file and folder commands never call them.
class TNoCheckVersion : public ICheckVersion {
public:
    // Fixed results: CompareProgramVersion gives false and each CompareVersion overload gives 0.
    bool CompareProgramVersion(const QString&, const QString&) override { return false; }
    int CompareVersion(const QString&, const QString&) override { return 0; }
    int CompareVersion(const std::shared_ptr<IDataRecord>&) override { return 0; }
    int CompareVersion(const std::shared_ptr<IDataRecord>&, const QString&) override { return 0; }
};
class TNoProgrammVersion : public IProgrammVersion {
public:
    QString GetCurrentVersion(const QString&) override { return QStringLiteral("0.0.0.0"); }
    QString SetProgramVersion(QString aVersion) override { return aVersion; }
};

// Builds a zip with libzip in a temporary folder and returns its bytes, or an empty array when
// zip_open fails; the callers assert against that.
QByteArray MakeZip(const std::vector<std::pair<QString, QByteArray>>& aEntries)
{
    TTempDir dir;
    const QString path = dir.File(QStringLiteral("a.zip"));
    int error = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za)
        return QByteArray();
    // libzip reads buffer sources only at zip_close, and with freep 0 it does not free them, so
    // keep holds the entry bytes until then.
    std::vector<QByteArray> keep;
    for (const auto& [name, data] : aEntries) {
        keep.push_back(data);
        zip_source_t* src = zip_source_buffer(za, keep.back().constData(),
                                              static_cast<zip_uint64_t>(keep.back().size()), 0);
        // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing.
        zip_file_add(za, name.toUtf8().constData(), src, ZIP_FL_OVERWRITE);
    }
    zip_close(za);
    // The archive is complete only after zip_close, so it is read back after that.
    return ReadAll(path);
}

// A run of real scripts: the container's services, the mirror-folder access on a
// temporary server tree and a temporary installation folder.
class UpdateExecuteTest : public TServiceTest {
protected:
    // FMirror is the server root, and FServer (mirror/UPDATES/Sim/03/) is the scripts' server
    // folder. FInst is the installation, and Session().ProgramDir is a separate "program/" folder,
    // which the Delete tests aim at from inside FInst.
    void SetUp() override
    {
        TServiceTest::SetUp();
        auto& c = TContainer::Instance();
        FLogger = std::make_shared<TRecordingLogger>();
        FHistory = std::make_shared<TRecordingHistory>();
        c.RegisterInstance<ILogger>(FLogger);
        c.RegisterInstance<IHistory>(FHistory);
        // The version services are registered only if the container lacks them, so registered ones
        // are kept.
        if (!c.IsRegistered<ICheckVersion>())
            c.RegisterInstance<ICheckVersion>(std::make_shared<TNoCheckVersion>());
        if (!c.IsRegistered<IProgrammVersion>())
            c.RegisterInstance<IProgrammVersion>(std::make_shared<TNoProgrammVersion>());

        FMirror = FTemp.Path() + QStringLiteral("mirror/");
        FServer = FMirror + QStringLiteral("UPDATES/Sim/03/");
        FInst = FTemp.Path() + QStringLiteral("inst/");
        QDir().mkpath(FServer);
        QDir().mkpath(FInst);
        Session().ProgramDir = FTemp.Path() + QStringLiteral("program/");
        QDir().mkpath(Session().ProgramDir);
        // The config names the mirror as LocalURL; the access then connects and enters
        // /UPDATES/Sim/03/ before any run.
        WriteAll(FTemp.File(QStringLiteral("VarnUpdateAll.cfg")), ("LocalURL=" + FMirror + "\r\n").toUtf8());
        c.Resolve<IConfig>()->Init(FTemp.File(QStringLiteral("VarnUpdateAll.cfg")));
        Session().Server = c.Resolve<IFTPClient>(QStringLiteral("LocalAccess"));
        Session().Server->Connect();
        Session().Server->ChangeServerDir(QStringLiteral("/UPDATES/Sim/03/"));
        // Cleared so the connect's own log lines are not counted by the tests.
        FLogger->Clear();
        // Resolved once: every Run reuses this interpreter, and a later test checks that no edit
        // state passes from one run to the next.
        FExecute = c.Resolve<IUpdateExecute>();
    }

    // Runs the lines as a script with the server folder /UPDATES/Sim/03/ and the local root FInst
    // unless another root is given. Protocol and logger are cleared first but the history is not,
    // so it collects the results of all runs within a test.
    bool Run(const QStringList& aScript, const QString& aLocalRoot = QString())
    {
        TStringList script;
        script.Lines() = aScript;
        FProtokoll.Clear();
        FLogger->Clear();
        return FExecute->Execute(QStringLiteral("/UPDATES/Sim/03/"), aLocalRoot.isEmpty() ? FInst : aLocalRoot, script,
                                 FProtokoll);
    }
    // The protocol between the header and the result text.
    QStringList Body() const
    {
        // The first four lines are the header (separator, a non-empty line, separator,
        // "Update-Start"), and the last two are the result and the separator. A 9-line protocol
        // gives mid(4, 3), the three step lines; under six lines there is no full frame and the
        // body is empty.
        const QStringList& all = FProtokoll.Lines();
        if (all.size() < 6)
            return {};
        return all.mid(4, all.size() - 6);
    }
    // The second-last line is the result text; QList::value gives an empty string when the
    // protocol is too short.
    QString ResultText() const { return FProtokoll.Lines().value(FProtokoll.Count() - 2); }
    // The expected result of a failed run: the failing command as written, spaces included, and
    // the last folder, on CRLF-separated lines.
    QString Failure(const QString& aLine, const QString& aFolder) const
    {
        return QStringLiteral("Update nicht erfolgreich!\r\nLetzter Befehl: ") + aLine
               + QStringLiteral("\r\nZuletzt in: ") + aFolder;
    }
    // Relative paths such as "Data/Bin/b.txt" are written below FServer or FInst without creating
    // their folders first.
    void Server(const QString& aRelative, const QByteArray& aBytes) const { WriteAll(FServer + aRelative, aBytes); }
    void Local(const QString& aRelative, const QByteArray& aBytes) const { WriteAll(FInst + aRelative, aBytes); }
    QByteArray LocalFile(const QString& aRelative) const { return ReadAll(FInst + aRelative); }
    bool LocalExists(const QString& aRelative) const { return QFileInfo::exists(FInst + aRelative); }

    std::shared_ptr<TRecordingLogger> FLogger;
    std::shared_ptr<TRecordingHistory> FHistory;
    std::shared_ptr<IUpdateExecute> FExecute;
    TStringList FProtokoll;
    QString FMirror;
    QString FServer;
    QString FInst;
};

// Even an empty script writes the full six-line frame. The logger gets the start and the result,
// and the history gets only the result.
TEST_F(UpdateExecuteTest, EmptyScriptSucceeds)
{
    EXPECT_TRUE(Run({}));
    ASSERT_EQ(FProtokoll.Count(), 6);
    EXPECT_EQ(FProtokoll[0], TUpdateExecute::cSeparator);
    EXPECT_EQ(FProtokoll[0], QStringLiteral("------------------- "));
    EXPECT_FALSE(FProtokoll[1].isEmpty());
    EXPECT_EQ(FProtokoll[2], TUpdateExecute::cSeparator);
    EXPECT_EQ(FProtokoll[3], QStringLiteral("Update-Start"));
    EXPECT_EQ(FProtokoll[4], QStringLiteral("Update erfolgreich"));
    EXPECT_EQ(FProtokoll[5], TUpdateExecute::cSeparator);
    EXPECT_EQ(FLogger->Lines(), (QStringList{QStringLiteral("Update-Start"), QStringLiteral("Update erfolgreich")}));
    EXPECT_EQ(FHistory->Lines(), QStringList{QStringLiteral("Update erfolgreich")});
}

TEST_F(UpdateExecuteTest, ProtocolLinesCommentsAndUnknownLines)
{
    // "( Teil 1 )" goes to the protocol whole, brackets included. "{ Abschnitt 2 }" goes trimmed
    // and without braces, and "{Nur links" needs no closing brace. An empty line writes an empty
    // protocol line. Comments, " Copy missing.txt" (unparsed because of its leading space) and
    // "Hello" are skipped without failing the run. "LOG" writes only to the logger, trimmed.
    EXPECT_TRUE(Run({QStringLiteral("( Teil 1 )"), QStringLiteral("{ Abschnitt 2 }"), QStringLiteral("{Nur links"),
                     QStringLiteral(""), QStringLiteral("- Kommentar"), QStringLiteral("// Kommentar"),
                     QStringLiteral(" Copy missing.txt"), QStringLiteral("Hello"), QStringLiteral("LOG Hallo Welt")}));
    EXPECT_EQ(Body(), (QStringList{QStringLiteral("( Teil 1 )"), QStringLiteral("Abschnitt 2"),
                                   QStringLiteral("Nur links"), QString()}));
    EXPECT_EQ(FLogger->Lines(), (QStringList{QStringLiteral("Update-Start"), QStringLiteral("Hallo Welt"),
                                             QStringLiteral("Update erfolgreich")}));
}

// A single flag decides whether lines run. here.txt exists, so "( a )" runs and Else skips "( b
// )". "If Not Exists HERE.TXT" finds the file despite the case and clears the flag, so "( c )" and
// the UpdateExit are passed over. The inner If sets the flag by its own test, so "( d )" runs.
// Each bare Else inverts the flag ("( e )" skipped, "( f )" runs), and the false If skips "( g )".
// "Endifx", read as Endif, sets the flag again for "( h )".
TEST_F(UpdateExecuteTest, ConditionalBlocks)
{
    Local(QStringLiteral("here.txt"), "x");
    EXPECT_TRUE(Run({
        QStringLiteral("If Exists here.txt"),
        QStringLiteral("( a )"),
        QStringLiteral("Else"),
        QStringLiteral("( b )"),
        QStringLiteral("Endif"),
        QStringLiteral("If Not Exists HERE.TXT"),
        QStringLiteral("( c )"),
        QStringLiteral(""),
        QStringLiteral("UpdateExit passed over"),
        // An If inside a passed-over block decides by its own test.
        QStringLiteral("If Exists /here.txt"),
        QStringLiteral("( d )"),
        QStringLiteral("Endif"),
        // Else without an If inverts the flag.
        QStringLiteral("Else"),
        QStringLiteral("( e )"),
        QStringLiteral("Else"),
        QStringLiteral("( f )"),
        QStringLiteral("If Exists nothing"),
        QStringLiteral("( g )"),
        QStringLiteral("Endifx"),
        QStringLiteral("( h )"),
    }));
    EXPECT_EQ(Body(), (QStringList{QStringLiteral("( a )"), QStringLiteral("( d )"), QStringLiteral("( f )"),
                                   QStringLiteral("( h )")}));
}

// UpdateExit makes the run return false and stops it. The trimmed reason follows "Grund: " on a
// second line of the result, in the protocol and the log, while the history gets only the first
// line. Without a reason the result is one line, and the protocol still ends with the separator.
TEST_F(UpdateExecuteTest, UpdateExitWithAndWithoutReason)
{
    EXPECT_FALSE(Run({QStringLiteral("( a )"), QStringLiteral("UpdateExit  Zu alt "), QStringLiteral("( b )")}));
    EXPECT_EQ(Body(), QStringList{QStringLiteral("( a )")});
    EXPECT_EQ(ResultText(), QStringLiteral("Update wurde abgebrochen\r\nGrund: Zu alt"));
    EXPECT_EQ(FLogger->Lines().last(), QStringLiteral("Update wurde abgebrochen\r\nGrund: Zu alt"));
    EXPECT_EQ(FHistory->Lines().last(), QStringLiteral("Update wurde abgebrochen"));

    EXPECT_FALSE(Run({QStringLiteral("UpdateExit")}));
    EXPECT_EQ(ResultText(), QStringLiteral("Update wurde abgebrochen"));
    EXPECT_EQ(FProtokoll.Lines().last(), TUpdateExecute::cSeparator);
}

TEST_F(UpdateExecuteTest, FailuresThatEndTheScriptAndThoseThatDoNot)
{
    // Rename, Edit, Line and cd fail below, yet the final Copy must still run, which this file
    // makes possible.
    Server(QStringLiteral("a.txt"), "A");
    // Rename, Edit, Line and cd only mark their line.
    EXPECT_TRUE(
        Run({QStringLiteral("Rename \"nix\""), QStringLiteral("Edit fehlt.txt"), QStringLiteral("Line add \"x\""),
             QStringLiteral("cd Gone"), QStringLiteral("cd"), QStringLiteral("Copy a.txt")}));
    // "cd" without a parameter returns to the root. Edit keeps the file name although loading
    // failed, so the Line step names the full path.
    EXPECT_EQ(
        Body(),
        (QStringList{QStringLiteral("Rename nix - Fehler"),
                     QStringLiteral("Load Datei \"fehlt.txt\" for Editing - Fehler"),
                     QStringLiteral("Edit 'add' Dateizeile in \"") + FInst + QStringLiteral("fehlt.txt\" - Fehler"),
                     QStringLiteral("Change to Gone - Fehler"), QStringLiteral("Change to Root-Directory"),
                     QStringLiteral("Kopiere Datei \"a.txt\"")}));
    EXPECT_EQ(LocalFile(QStringLiteral("a.txt")), QByteArray("A"));

    // A failing Copy ends the run at the root.
    EXPECT_FALSE(Run({QStringLiteral("Copy  fehlt.txt "), QStringLiteral("( nie )")}));
    EXPECT_EQ(Body(), QStringList{QStringLiteral("Kopiere Datei \"fehlt.txt\" - Fehler")});
    // The result names the line as written, double and trailing spaces included, and FInst,
    // because the run was at the root.
    EXPECT_EQ(ResultText(), Failure(QStringLiteral("Copy  fehlt.txt "), FInst));
    EXPECT_EQ(FHistory->Lines().last(), QStringLiteral("Update nicht erfolgreich!"));
    EXPECT_EQ(FLogger->Lines().last(), ResultText());
}

TEST_F(UpdateExecuteTest, ChangeOfFolderAndLastFolder)
{
    Server(QStringLiteral("Data/Bin/b.txt"), "B");
    // "md" creates both levels, and "cd" moves the server and the local folder together, while
    // "lcd" moves only the local one. After "lcd /" and "lcd Data\Bin", the local folder is back
    // in Data/Bin.
    EXPECT_FALSE(Run({QStringLiteral("md Data/Bin"), QStringLiteral("cd Data\\Bin"), QStringLiteral("Copy b.txt"),
                      QStringLiteral("lcd /"), QStringLiteral("lcd Data\\Bin"), QStringLiteral("Copy missing.txt")}));
    EXPECT_EQ(LocalFile(QStringLiteral("Data/Bin/b.txt")), QByteArray("B"));
    EXPECT_EQ(Body(), (QStringList{QStringLiteral("Create \"Data/Bin\""), QStringLiteral("Change to Data\\Bin"),
                                   QStringLiteral("Kopiere Datei \"b.txt\""),
                                   QStringLiteral("Change to Root-Directory (local)"),
                                   QStringLiteral("Change to Data\\Bin (local)"),
                                   QStringLiteral("Kopiere Datei \"missing.txt\" - Fehler")}));
    // lcd left the server folder in Data/Bin: the missing file was looked for there.
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("Datei \"") + FServer
                                          + QStringLiteral("Data/Bin/missing.txt\" existiert nicht!")));
    // Away from the root, the last folder is given relative to it with a leading "/", here
    // "/Data/Bin", and not as a full path.
    EXPECT_EQ(ResultText(), Failure(QStringLiteral("Copy missing.txt"), QStringLiteral("/Data/Bin")));

    // cd to a missing server folder changes both folders all the same.
    EXPECT_FALSE(Run({QStringLiteral("cd Gone"), QStringLiteral("Copy a.txt")}));
    // The Copy after the failed cd looks for Gone/a.txt, fails and ends the run, which is then in
    // "/Gone".
    EXPECT_EQ(Body(), (QStringList{QStringLiteral("Change to Gone - Fehler"),
                                   QStringLiteral("Kopiere Datei \"a.txt\" - Fehler")}));
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("Verzeichnis \"/UPDATES/Sim/03/Gone/\" existiert nicht!")));
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("Datei \"") + FServer
                                          + QStringLiteral("Gone/a.txt\" existiert nicht!")));
    EXPECT_EQ(ResultText(), Failure(QStringLiteral("Copy a.txt"), QStringLiteral("/Gone")));
}

TEST_F(UpdateExecuteTest, DetailedMessages)
{
    Server(QStringLiteral("a.txt"), "A");
    const QStringList script{QStringLiteral("Copy a.txt"), QStringLiteral("Copy b.txt")};
    // The body is the same with and without Verbose; only the log differs.
    EXPECT_FALSE(Run(script));
    const QStringList quiet = Body();
    EXPECT_EQ(FLogger->Lines().size(), 3); // start, the access's error line, result

    Session().Verbose = true;
    // With Verbose, a.txt leaves only its "- ok" line in the log, while b.txt keeps its "..."
    // line, followed by its "- Fehler" line.
    EXPECT_FALSE(Run(script));
    EXPECT_EQ(Body(), quiet);
    // The access's own error line is the one replaced by the result.
    EXPECT_EQ(FLogger->Lines().mid(0, 4),
              (QStringList{QStringLiteral("Update-Start"), QStringLiteral("Kopiere Datei \"a.txt\" - ok"),
                           QStringLiteral("Kopiere Datei \"b.txt\" ..."),
                           QStringLiteral("Kopiere Datei \"b.txt\" - Fehler")}));
}

TEST_F(UpdateExecuteTest, AddBeforeAndAppend)
{
    Server(QStringLiteral("neu.txt"), "neu\r\n");
    Local(QStringLiteral("alt.txt"), "alt\r\n");
    Local(QStringLiteral("alt2.txt"), "alt\r\n");
    // AddBefore and Add with empty parameters write no step line and do not fail the run. A file
    // missing locally is created from the server's content by either command, so each result is
    // renamed aside before the next step. Body().at(1) is the first Rename's line.
    EXPECT_TRUE(Run({QStringLiteral("AddBefore "), QStringLiteral("Add "), QStringLiteral("AddBefore neu.txt"),
                     QStringLiteral("Rename \"neu.txt\":\"vorne.txt\""), QStringLiteral("Append neu.txt"),
                     QStringLiteral("Rename \"neu.txt\":\"hinten.txt\"")}));
    EXPECT_EQ(Body().first(), QStringLiteral("Füge neuen Inhalt am Anfang der Datei \"neu.txt\" hinzu"));
    EXPECT_EQ(Body().at(2), QStringLiteral("Füge neuen Inhalt am Ende der Datei \"neu.txt\" hinzu"));
    EXPECT_EQ(LocalFile(QStringLiteral("vorne.txt")), QByteArray("neu\r\n"));
    EXPECT_EQ(LocalFile(QStringLiteral("hinten.txt")), QByteArray("neu\r\n"));

    Server(QStringLiteral("alt.txt"), "neu\r\n");
    Server(QStringLiteral("alt2.txt"), "neu\r\n");
    EXPECT_TRUE(
        Run({QStringLiteral("AddBefore alt.txt"), QStringLiteral("Add alt2.txt"), QStringLiteral("Add alt2.txt")}));
    // AddBefore puts the server text first ("neu\r\nalt\r\n"), and two Adds append it twice
    // ("alt\r\nneu\r\nneu\r\n"); no ".tmp" file remains in the folder.
    EXPECT_EQ(LocalFile(QStringLiteral("alt.txt")), QByteArray("neu\r\nalt\r\n"));
    EXPECT_EQ(LocalFile(QStringLiteral("alt2.txt")), QByteArray("alt\r\nneu\r\nneu\r\n"));
    EXPECT_EQ(QDir(FInst).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".tmp")), QStringList());

    // A failed download ends the script. The download never lands beside the file, so
    // the user's own "x.txt.tmp" stays as it is.
    Local(QStringLiteral("x.txt.tmp"), "rest");
    // x.txt is missing on the server, so both commands fail and end their runs.
    EXPECT_FALSE(Run({QStringLiteral("AddBefore x.txt")}));
    EXPECT_EQ(LocalFile(QStringLiteral("x.txt.tmp")), QByteArray("rest"));
    EXPECT_FALSE(Run({QStringLiteral("Add x.txt")}));
    EXPECT_EQ(LocalFile(QStringLiteral("x.txt.tmp")), QByteArray("rest"));
    EXPECT_EQ(ResultText(), Failure(QStringLiteral("Add x.txt"), FInst));
}

TEST_F(UpdateExecuteTest, AddBeforeNeverDeletesAFolder)
{
    // On the server "Data" is a file; locally it is a folder with a file in it.
    Server(QStringLiteral("Data"), "text\r\n");
    Local(QStringLiteral("Data/keep.txt"), "keep");
    // The step fails (the folder cannot take the text); how the failure is reported
    // is the run's failure path.
    try {
        // The failure may come as a false result or as an EVarnError; either way the folder and
        // its file must stay.
        EXPECT_FALSE(Run({QStringLiteral("AddBefore Data")}));
    } catch (const EVarnError&) {
    }
    EXPECT_EQ(LocalFile(QStringLiteral("Data/keep.txt")), QByteArray("keep"));
}

TEST_F(UpdateExecuteTest, CopyAndCopyDir)
{
    Server(QStringLiteral("root.txt"), "R");
    Server(QStringLiteral("Sub/in.txt"), "S");
    Server(QStringLiteral("Tree/a.txt"), "a");
    Server(QStringLiteral("Tree/Deep/b.txt"), "b");
    Local(QStringLiteral("Sub/in.txt"), "old");
    // "Copy in.txt" inside Sub overwrites the local "old". "Get ~\root.txt" fetches from the
    // server root into the local root, and "CopyDir /Tree" copies the tree with its subfolder. The
    // last Copy still finds in.txt in Sub.
    EXPECT_TRUE(Run({QStringLiteral("cd Sub"), QStringLiteral("Copy in.txt"), QStringLiteral("Get ~\\root.txt"),
                     QStringLiteral("CopyDir /Tree"), QStringLiteral("Copy in.txt")}));
    EXPECT_EQ(LocalFile(QStringLiteral("Sub/in.txt")), QByteArray("S"));
    EXPECT_EQ(LocalFile(QStringLiteral("root.txt")), QByteArray("R"));
    EXPECT_EQ(LocalFile(QStringLiteral("Tree/Deep/b.txt")), QByteArray("b"));
    // The access is back in the interpreter's current server folder.
    EXPECT_EQ(dynamic_cast<TLocalAccess&>(*Session().Server).ServerDirectory(), FServer + QStringLiteral("Sub/"));
    EXPECT_TRUE(Body().contains(QStringLiteral("Kopiere Verzeichnis \"/Tree\"")));

    // A missing server folder fails CopyDir and ends the script.
    EXPECT_FALSE(Run({QStringLiteral("CopyDir Gone"), QStringLiteral("( nie )")}));
    EXPECT_EQ(Body(), QStringList{QStringLiteral("Kopiere Verzeichnis \"Gone\" - Fehler")});
}

TEST_F(UpdateExecuteTest, CreateDirAndDelete)
{
    Local(QStringLiteral("file"), "f");
    Local(QStringLiteral("Old/x/y.txt"), "y");
    Local(QStringLiteral("gone.txt"), "g");
    // CreateDir and mkdir create all missing levels, and Del removes a file. Delete removes a
    // folder with its contents. Deleting a path that does not exist succeeds without " - Fehler".
    // The file "file" is left untouched.
    EXPECT_TRUE(Run({QStringLiteral("CreateDir A/B/C"), QStringLiteral("mkdir a/b"), QStringLiteral("Del gone.txt"),
                     QStringLiteral("Delete Old"), QStringLiteral("Del nothing")}));
    EXPECT_TRUE(QFileInfo(FInst + QStringLiteral("A/B/C")).isDir());
    EXPECT_TRUE(QFileInfo(FInst + QStringLiteral("file")).isFile());
    EXPECT_FALSE(LocalExists(QStringLiteral("gone.txt")));
    EXPECT_FALSE(LocalExists(QStringLiteral("Old")));
    EXPECT_EQ(Body(), (QStringList{QStringLiteral("Create \"A/B/C\""), QStringLiteral("Create \"a/b\""),
                                   QStringLiteral("Delete \"gone.txt\""), QStringLiteral("Delete \"Old\""),
                                   QStringLiteral("Delete \"nothing\"")}));
}

TEST_F(UpdateExecuteTest, DeleteRefusesTheRootAndTheProgramFolder)
{
    Local(QStringLiteral("Data/keep.txt"), "k");
    WriteAll(Session().ProgramDir + QStringLiteral("VarnUpdateAll.log"), "h");
    const QString programRelative = QStringLiteral("../../program");
    // Empty, "/", "~" and ".." from the root all name the root, and ".." from Data reaches it too.
    // "../../program" from FInst/Data reaches Session().ProgramDir. Each is refused with " -
    // Fehler" without ending the script, and the last Del still removes keep.txt.
    EXPECT_TRUE(Run({QStringLiteral("Del "), QStringLiteral("Del /"), QStringLiteral("Delete ~"),
                     QStringLiteral("Del .."), QStringLiteral("lcd Data"), QStringLiteral("Del .."),
                     QStringLiteral("Del ") + programRelative, QStringLiteral("Del keep.txt")}));
    EXPECT_EQ(Body(), (QStringList{QStringLiteral("Delete \"\" - Fehler"), QStringLiteral("Delete \"/\" - Fehler"),
                                   QStringLiteral("Delete \"~\" - Fehler"), QStringLiteral("Delete \"..\" - Fehler"),
                                   QStringLiteral("Change to Data (local)"), QStringLiteral("Delete \"..\" - Fehler"),
                                   QStringLiteral("Delete \"../../program\" - Fehler"),
                                   QStringLiteral("Delete \"keep.txt\"")}));
    EXPECT_FALSE(LocalExists(QStringLiteral("Data/keep.txt")));
    // The installation folder and the program folder's history file survive.
    EXPECT_TRUE(QFileInfo::exists(FInst));
    EXPECT_TRUE(QFileInfo::exists(Session().ProgramDir + QStringLiteral("VarnUpdateAll.log")));
}

TEST_F(UpdateExecuteTest, AnExpansionPastItsLimitReachesNothing)
{
    // A variable whose expansion, with the rest of the path, passes 1,023 characters;
    // cut there, the path would name the folder "victim".
    QString value = FInst + QStringLiteral("lang");
    // Each round adds "/" and up to 200 "d"s, and the last segment is cut so the total is exactly
    // 1016. From a 40-character start the lengths run 241, 442, 643, 844, then 844 + 1 + 171 =
    // 1016.
    while (value.size() < 1016)
        value += u'/' + QString(std::min<qsizetype>(200, 1016 - value.size() - 1), u'd');
    ASSERT_EQ(value.size(), 1016);
    // 1016 plus "/victim" is 1023 characters; plus "/victim/file.txt" it is 1032.
    ASSERT_TRUE(QDir().mkpath(value + QStringLiteral("/victim")));
    WriteAll(value + QStringLiteral("/victim/file.txt"), "f");
    WriteAll(value + QStringLiteral("/victim/other.txt"), "o");
    qputenv("VARN_TEST_LONG", value.toLocal8Bit());

    // Del fails its line without ending the script, and If Exists finds nothing, so "( gefunden )"
    // is skipped; both files stay.
    EXPECT_TRUE(Run({QStringLiteral("Del %VARN_TEST_LONG%/victim/file.txt"),
                     QStringLiteral("If Exists %VARN_TEST_LONG%/victim/file.txt"), QStringLiteral("( gefunden )"),
                     QStringLiteral("Endif")}));
    // Unset after each run, so the variable does not reach later tests.
    qunsetenv("VARN_TEST_LONG");
    EXPECT_EQ(Body(), QStringList{QStringLiteral("Delete \"%VARN_TEST_LONG%/victim/file.txt\" - Fehler")});
    EXPECT_EQ(ReadAll(value + QStringLiteral("/victim/file.txt")), QByteArray("f"));
    EXPECT_EQ(ReadAll(value + QStringLiteral("/victim/other.txt")), QByteArray("o"));

    // A path of exactly 1,023 characters is still reached.
    qputenv("VARN_TEST_LONG", value.toLocal8Bit());
    EXPECT_TRUE(Run({QStringLiteral("If Exists %VARN_TEST_LONG%/victim"), QStringLiteral("( gefunden )"),
                     QStringLiteral("Endif")}));
    qunsetenv("VARN_TEST_LONG");
    EXPECT_EQ(Body(), QStringList{QStringLiteral("( gefunden )")});
}

TEST_F(UpdateExecuteTest, ExtractCommands)
{
    const QByteArray zip = MakeZip({{QStringLiteral("x1.txt"), "eins"}, {QStringLiteral("Pack/x2.txt"), "zwei"}});
    ASSERT_FALSE(zip.isEmpty());
    Server(QStringLiteral("Pack.zip"), zip);
    Server(QStringLiteral("Bad.zip"), "no zip");
    // "Extract Pack" fetches Pack.zip (the parameter plus ".zip"). It extracts the archive into
    // the current local folder with its inner folders and deletes the download.
    EXPECT_TRUE(Run({QStringLiteral("Extract Pack")}));
    EXPECT_EQ(Body(), QStringList{QStringLiteral("Extrahiere \"Pack\"")});
    EXPECT_EQ(LocalFile(QStringLiteral("x1.txt")), QByteArray("eins"));
    EXPECT_EQ(LocalFile(QStringLiteral("Pack/x2.txt")), QByteArray("zwei"));
    EXPECT_FALSE(LocalExists(QStringLiteral("Pack.zip")));

    // A download that is no archive fails either command; both delete it.
    for (const QString& command : {QStringLiteral("Extract"), QStringLiteral("ExtractDir")}) {
        // Afterwards a local "Bad" folder exists, though the archive held nothing that could be
        // extracted.
        EXPECT_FALSE(Run({command + QStringLiteral(" Bad"), QStringLiteral("( nie )")}));
        EXPECT_EQ(Body(), QStringList{QStringLiteral("Extrahiere \"Bad\" - Fehler")});
        EXPECT_FALSE(LocalExists(QStringLiteral("Bad.zip")));
    }
    EXPECT_TRUE(QFileInfo(FInst + QStringLiteral("Bad")).isDir());

    // An archive missing on the server fails the step's line, in the protocol and in
    // the pane, with the access's reason, and ends the script.
    const QString missing = QStringLiteral("Datei \"") + FServer + QStringLiteral("Fehlt.zip\" existiert nicht!");
    for (const QString& command : {QStringLiteral("Extract"), QStringLiteral("ExtractDir")}) {
        SCOPED_TRACE(command.toStdString());
        // Each command runs twice: quiet, then with Verbose, where the log shows the "..." line
        // before the failure line.
        Session().Verbose = false;
        EXPECT_FALSE(Run({command + QStringLiteral(" Fehlt"), QStringLiteral("( nie )")}));
        EXPECT_EQ(Body(), QStringList{QStringLiteral("Extrahiere \"Fehlt\" - Fehler")});
        EXPECT_EQ(ResultText(), Failure(command + QStringLiteral(" Fehlt"), FInst));
        EXPECT_TRUE(FLogger->Lines().contains(missing)) << FLogger->Lines().join(u'|').toStdString();
        Session().Verbose = true;
        EXPECT_FALSE(Run({command + QStringLiteral(" Fehlt"), QStringLiteral("( nie )")}));
        EXPECT_EQ(FLogger->Lines().mid(0, 3),
                  (QStringList{QStringLiteral("Update-Start"), QStringLiteral("Extrahiere \"Fehlt\" ..."),
                               QStringLiteral("Extrahiere \"Fehlt\" - Fehler")}))
            << FLogger->Lines().join(u'|').toStdString();
        // No local "Fehlt" folder is created for an archive missing on the server.
        EXPECT_FALSE(LocalExists(QStringLiteral("Fehlt")));
    }
    Session().Verbose = false;

    // ExtractLocalFile extracts an archive already in the installation and deletes it, so a second
    // run finds nothing and fails.
    Local(QStringLiteral("Lokal.zip"), zip);
    EXPECT_TRUE(Run({QStringLiteral("ExtractLocalFile Lokal")}));
    EXPECT_FALSE(LocalExists(QStringLiteral("Lokal.zip")));
    EXPECT_FALSE(Run({QStringLiteral("ExtractLocalFile Lokal")}));
    EXPECT_EQ(Body(), QStringList{QStringLiteral("Extrahiere \"Lokal\" - Fehler")});
}

// The archive is fetched into the run's own folder: a file of its name beside the
// target is the user's and stays, and nothing of the download outlives the run.
TEST_F(UpdateExecuteTest, ExtractLeavesAUsersFileOfTheArchivesNameAlone)
{
    const QString runtime = FTemp.File(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    // XDG_RUNTIME_DIR points at the temporary "runtime" folder during the test, so anything the
    // runs leave below it shows up; the old value is restored at the end.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));

    const QByteArray zip = MakeZip({{QStringLiteral("x1.txt"), "eins"}, {QStringLiteral("Pack/x2.txt"), "zwei"}});
    ASSERT_FALSE(zip.isEmpty());
    Server(QStringLiteral("Pack.zip"), zip);
    Server(QStringLiteral("Sub/Pack.zip"), zip);
    Local(QStringLiteral("Pack.zip"), "meine eigene Datei");
    Local(QStringLiteral("Sub/Pack.zip"), "auch meine");
    // Three placements: Extract at the root, ExtractDir at the root, and Extract inside Sub, where
    // the user's Sub/Pack.zip sits beside the target.
    const QStringList scripts[] = {
        {QStringLiteral("Extract Pack")},
        {QStringLiteral("ExtractDir Pack")},
        {QStringLiteral("cd Sub"), QStringLiteral("Extract Pack")},
    };
    for (const QStringList& script : scripts) {
        SCOPED_TRACE(script.join(u'|').toStdString());
        // Removing the last round's x1.txt makes each round show its own extraction.
        QFile::remove(FInst + QStringLiteral("x1.txt"));
        QFile::remove(FInst + QStringLiteral("Sub/x1.txt"));
        EXPECT_TRUE(Run(script));
        EXPECT_EQ(Body().last(), QStringLiteral("Extrahiere \"Pack\""));
        // The one-line scripts extract at the root; the cd script extracts into Sub/.
        const QString folder = script.size() == 1 ? QString() : QStringLiteral("Sub/");
        EXPECT_EQ(LocalFile(folder + QStringLiteral("x1.txt")), QByteArray("eins"));
        EXPECT_EQ(LocalFile(folder + QStringLiteral("Pack/x2.txt")), QByteArray("zwei"));
        // The user's files named Pack.zip keep their own content, and the runtime folder is empty
        // after every round.
        EXPECT_EQ(LocalFile(QStringLiteral("Pack.zip")), QByteArray("meine eigene Datei"));
        EXPECT_EQ(LocalFile(QStringLiteral("Sub/Pack.zip")), QByteArray("auch meine"));
        EXPECT_EQ(QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    // A user's folder of the archive's name stays as well.
    QDir().mkpath(FInst + QStringLiteral("Ordner/Pack.zip"));
    Server(QStringLiteral("Ordner/Pack.zip"), zip);
    // Here a folder named Pack.zip stands beside the target; the archive still extracts into
    // Ordner/.
    EXPECT_TRUE(Run({QStringLiteral("Extract Ordner/Pack")}));
    EXPECT_EQ(LocalFile(QStringLiteral("Ordner/x1.txt")), QByteArray("eins"));
    EXPECT_TRUE(QFileInfo(FInst + QStringLiteral("Ordner/Pack.zip")).isDir());

    // A failed download and a failed extraction leave nothing behind either.
    Server(QStringLiteral("Bad.zip"), "no zip");
    Local(QStringLiteral("Bad.zip"), "meine");
    // The local Bad.zip is the user's and must keep "meine" through both failing runs.
    EXPECT_FALSE(Run({QStringLiteral("Extract Bad")}));
    EXPECT_EQ(Body(), QStringList{QStringLiteral("Extrahiere \"Bad\" - Fehler")});
    EXPECT_FALSE(Run({QStringLiteral("Extract Fehlt")}));
    EXPECT_EQ(Body(), QStringList{QStringLiteral("Extrahiere \"Fehlt\" - Fehler")});
    EXPECT_EQ(LocalFile(QStringLiteral("Bad.zip")), QByteArray("meine"));
    EXPECT_EQ(QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // qgetenv gives a null array for an unset variable, which decides between unsetting it and
    // restoring it.
    if (savedRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

// A folder that could not have taken the archive fails Extract's step with the reason,
// as when the archive was fetched into it; nothing is extracted.
TEST_F(UpdateExecuteTest, ExtractIntoAFolderThatTakesNoFileFailsWithTheReason)
{
    const QByteArray zip = MakeZip({{QStringLiteral("x1.txt"), "eins"}});
    ASSERT_FALSE(zip.isEmpty());
    // Four archives, one per local folder: Fehlt is missing, Datei is a file, Nur is a read-only
    // bind mount, and Fest is an immutable folder.
    for (const QString& folder :
         {QStringLiteral("Fehlt/"), QStringLiteral("Datei/"), QStringLiteral("Nur/"), QStringLiteral("Fest/")})
        Server(folder + QStringLiteral("Pack.zip"), zip);
    Local(QStringLiteral("Datei"), "kein Ordner");
    QDir().mkpath(FTemp.File(QStringLiteral("ro-quelle")));
    QDir().mkpath(FInst + QStringLiteral("Nur"));
    QDir().mkpath(FInst + QStringLiteral("Fest"));
    // TMount and TImmutable may fail to take effect; Active() tells whether they did, and Why()
    // gives the reason printed when a case is skipped.
    TMount readOnly = TMount::ReadOnlyBind(FTemp.File(QStringLiteral("ro-quelle")), FInst + QStringLiteral("Nur"));
    TImmutable fixed(FInst + QStringLiteral("Fest"));
    const QString denied = QStringLiteral("Zugriff verweigert");
    const QString noFile = QStringLiteral("Das System kann die angegebene Datei nicht finden.");
    const QString noPath = QStringLiteral("Das System kann den angegebenen Pfad nicht finden.");

    const struct {
        const char* Name;
        bool Possible;
        QString Why;
        QString Line;
        QString Reason;
    } cases[] = {
        {"missing folder", true, QString(), QStringLiteral("Extract Fehlt/Pack"),
         QStringLiteral("Datei \"") + FInst + QStringLiteral("Fehlt/Pack.zip\" kann nicht erstellt werden. ") + noFile},
        {"file for a folder", true, QString(), QStringLiteral("ExtractDir Datei/Pack"),
         QStringLiteral("Datei \"") + FInst + QStringLiteral("Datei/Pack.zip\" kann nicht erstellt werden. ") + noPath},
        {"read-only folder", readOnly.Active(), readOnly.Why(), QStringLiteral("Extract Nur/Pack"),
         QStringLiteral("Datei \"") + FInst + QStringLiteral("Nur/Pack.zip\" kann nicht erstellt werden. ") + denied},
        {"immutable folder", fixed.Active(), fixed.Why(), QStringLiteral("Extract Fest/Pack"),
         QStringLiteral("Datei \"") + FInst + QStringLiteral("Fest/Pack.zip\" kann nicht erstellt werden. ") + denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Possible) {
            std::cout << "[  SKIPPED ] " << c.Name << ": " << c.Why.toStdString() << std::endl;
            continue;
        }
        EXPECT_FALSE(Run({c.Line, QStringLiteral("( nie )")}));
        // The parameter is what follows the first space: "Fehlt/Pack" from "Extract Fehlt/Pack".
        const QString parameter = c.Line.mid(c.Line.indexOf(u' ') + 1);
        // The reason that follows the step's line names the archive's place beside the target,
        // FInst + folder + "Pack.zip".
        EXPECT_EQ(Body(), (QStringList{QStringLiteral("Extrahiere \"") + parameter + QStringLiteral("\" - Fehler"),
                                       QStringLiteral("Fehlermeldung: ") + c.Reason}))
            << Body().join(u'|').toStdString();
        EXPECT_EQ(ResultText(), Failure(c.Line, FInst));
        EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("Fehlermeldung: ") + c.Reason));
    }
    // No folder was created for the missing one, and "Datei" kept its content.
    EXPECT_FALSE(LocalExists(QStringLiteral("Fehlt")));
    EXPECT_EQ(LocalFile(QStringLiteral("Datei")), QByteArray("kein Ordner"));
}

// An edit file that is there but cannot be read ends the script at Edit: its few new
// lines never replace it at Save. (Reading /proc/self/mem from its start fails with an
// input/output error, also for root.)
TEST_F(UpdateExecuteTest, AnEditFileThatCannotBeReadEndsTheScript)
{
    // A missing edit file only marks its load line, but this one ends the script, so no Save line
    // follows.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), FInst + QStringLiteral("kaputt.ini")));
    EXPECT_FALSE(
        Run({QStringLiteral("Edit kaputt.ini"), QStringLiteral("Line Write \"[Neu]\""), QStringLiteral("Save")}));
    ASSERT_FALSE(Body().isEmpty());
    EXPECT_EQ(Body().first(), QStringLiteral("Load Datei \"kaputt.ini\" for Editing - Fehler"));
    EXPECT_TRUE(Body().join(u'|').contains(QStringLiteral("Fehlermeldung: "))) << Body().join(u'|').toStdString();
    EXPECT_FALSE(Body().join(u'|').contains(QStringLiteral("Save Datei"))) << Body().join(u'|').toStdString();
}

// A command that reads a file which is no file (a pipe that no one writes to, a
// socket, a link to a device) fails at once. Where it fetches the file from the
// server, it fails as for a file missing there, the access naming it; where it reads a
// file of the installation, the reason follows its line and the script ends, and the
// thing stays as it was.
TEST_F(UpdateExecuteTest, ACommandThatReadsSomethingThatIsNoFileFailsAtOnce)
{
    // text.txt exists on the server, so "Add text.txt" downloads and fails only at the local file.
    Server(QStringLiteral("text.txt"), "neu\r\n");
    const struct {
        const char* Line;
        QString Path;
        // The file comes from the server: the access says why, as for a missing one.
        bool OnServer;
        QString Step;
    } cases[] = {
        {"Copy x.dat", FServer + QStringLiteral("x.dat"), true, QStringLiteral("Kopiere Datei \"x.dat\"")},
        {"Add x.txt", FServer + QStringLiteral("x.txt"), true,
         QStringLiteral("Füge neuen Inhalt am Ende der Datei \"x.txt\" hinzu")},
        {"AddBefore x.txt", FServer + QStringLiteral("x.txt"), true,
         QStringLiteral("Füge neuen Inhalt am Anfang der Datei \"x.txt\" hinzu")},
        {"Extract Pack", FServer + QStringLiteral("Pack.zip"), true, QStringLiteral("Extrahiere \"Pack\"")},
        {"Add text.txt", FInst + QStringLiteral("text.txt"), false,
         QStringLiteral("Füge neuen Inhalt am Ende der Datei \"text.txt\" hinzu")},
        {"Edit x.ini", FInst + QStringLiteral("x.ini"), false, QStringLiteral("Load Datei \"x.ini\" for Editing")},
        {"CompareMD5 \"x.bin\":\"D41D8CD98F00B204E9800998ECF8427E\"", FInst + QStringLiteral("x.bin"), false,
         QStringLiteral("Vergleiche Prüfsumme")},
    };
    // Each kind of non-file is met by every case, at the path that case reads.
    for (const TNoFile::TKind kind : TNoFile::cKinds) {
        for (const auto& c : cases) {
            const QString line = QString::fromUtf8(c.Line);
            const TNoFile thing(kind, c.Path);
            SCOPED_TRACE(std::string(thing.Name()) + " " + c.Line);
            ASSERT_TRUE(thing.Made());
            EXPECT_FALSE(Run({line, QStringLiteral("( nie )")}));
            const QString step = c.Step + QStringLiteral(" - Fehler");
            // For a server file, the body holds only the step line, and the access logs the full
            // path with "ist keine Datei!". For a local file, the reason follows the step line and
            // ends in "." instead.
            if (c.OnServer) {
                EXPECT_EQ(Body(), QStringList{step});
                EXPECT_TRUE(
                    FLogger->Lines().contains(QStringLiteral("\"") + c.Path + QStringLiteral("\" ist keine Datei!")))
                    << FLogger->Lines().join(u'|').toStdString();
            } else {
                EXPECT_EQ(Body(), (QStringList{step, QStringLiteral("Fehlermeldung: \"") + c.Path
                                                         + QStringLiteral("\" ist keine Datei.")}));
            }
            EXPECT_EQ(ResultText(), Failure(line, FInst));
            EXPECT_FALSE(thing.LetReaderGo());
            // The path is still not a regular file, so nothing was written in its place; it is
            // removed before the next case.
            EXPECT_FALSE(QFileInfo(c.Path).isFile());
            QFile::remove(c.Path);
        }
    }
}

TEST_F(UpdateExecuteTest, EditLineSave)
{
    // Edit of a missing file marks its load line but still names the file. "+CRLF+" splits
    // "a=1+CRLF+b=2" into two lines, and Save writes CRLF breaks. The second Save's log line names
    // an empty path, and that Save writes nothing.
    EXPECT_TRUE(Run({QStringLiteral("Edit neu.ini"), QStringLiteral("Line Write \"[Sektion]\""),
                     QStringLiteral("Line Write \"a=1+CRLF+b=2\""), QStringLiteral("Save"), QStringLiteral("Save")}));
    EXPECT_EQ(LocalFile(QStringLiteral("neu.ini")), QByteArray("[Sektion]\r\na=1\r\nb=2\r\n"));
    EXPECT_EQ(Body(),
              (QStringList{QStringLiteral("Load Datei \"neu.ini\" for Editing - Fehler"),
                           QStringLiteral("Edit 'Write' Dateizeile in \"") + FInst + QStringLiteral("neu.ini\""),
                           QStringLiteral("Edit 'Write' Dateizeile in \"") + FInst + QStringLiteral("neu.ini\""),
                           QStringLiteral("Save Datei \"neu.ini\"")}));
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("Inhalt von \"\" ist leer")));

    // Save with an empty buffer keeps the edit file for later lines.
    EXPECT_TRUE(
        Run({QStringLiteral("Edit neu.ini"), QStringLiteral("Line Delete \"[Sektion]\""),
             QStringLiteral("Line Delete \"a=1\""), QStringLiteral("Line Delete \"b=2\""), QStringLiteral("Save"),
             QStringLiteral("Line Write \"y\""), QStringLiteral("Line add \"y\":\"z\""), QStringLiteral("Save")}));
    // After three deletes empty the buffer, Save logs the full path as empty and keeps the name.
    // The later Write and Save still reach neu.ini, which ends as "y\r\n".
    EXPECT_TRUE(
        FLogger->Lines().contains(QStringLiteral("Inhalt von \"") + FInst + QStringLiteral("neu.ini\" ist leer")));
    // "Line add" with two values fails only its own line.
    EXPECT_EQ(LocalFile(QStringLiteral("neu.ini")), QByteArray("y\r\n"));
    EXPECT_TRUE(
        Body().contains(QStringLiteral("Edit 'add' Dateizeile in \"") + FInst + QStringLiteral("neu.ini\" - Fehler")));
}

TEST_F(UpdateExecuteTest, BrokenEditLinesFailTheirStep)
{
    // "Line Write" without an Edit goes into a buffer with an empty file name and is not marked.
    // Save then fails its line, and "Line " and "Line Write" without text fail theirs. The script
    // still reaches "( weiter )" and succeeds.
    EXPECT_TRUE(Run({QStringLiteral("Line Write \"x\""), QStringLiteral("Save"), QStringLiteral("Line "),
                     QStringLiteral("Line Write"), QStringLiteral("( weiter )")}));
    EXPECT_EQ(Body(), (QStringList{
                          QStringLiteral("Edit 'Write' Dateizeile in \"\""), QStringLiteral("Save Datei \"\" - Fehler"),
                          QStringLiteral("Edit '' Dateizeile in \"\" - Fehler"),
                          QStringLiteral("Edit 'Write' Dateizeile in \"\" - Fehler"), QStringLiteral("( weiter )")}));
}

TEST_F(UpdateExecuteTest, AnErrorOfACommandFailsTheScriptWithItsReason)
{
    Session().Verbose = true;
    // The missing folder Gone is not what ends the run at Edit. Save, which must create
    // Gone/x.ini, fails and ends it.
    EXPECT_FALSE(Run({QStringLiteral("( a )"), QStringLiteral("Edit Gone/x.ini"), QStringLiteral("Line Write \"a\""),
                      QStringLiteral("Save"), QStringLiteral("( nie )")}));
    // Only the reason's prefix is fixed; the system's text follows it.
    const QString reason = QStringLiteral("Fehlermeldung: Datei \"") + FInst
                           + QStringLiteral("Gone/x.ini\" kann nicht erstellt werden. ");
    // The step's line is marked, its reason follows, and the run ends as any failed run.
    const QStringList body = Body();
    ASSERT_EQ(body.size(), 5);
    EXPECT_EQ(body.at(3), QStringLiteral("Save Datei \"x.ini\" - Fehler"));
    EXPECT_TRUE(body.at(4).startsWith(reason)) << body.at(4).toStdString();
    EXPECT_EQ(ResultText(), Failure(QStringLiteral("Save"), FInst));
    EXPECT_EQ(FProtokoll.Lines().last(), TUpdateExecute::cSeparator);
    EXPECT_EQ(FHistory->Lines(), QStringList{QStringLiteral("Update nicht erfolgreich!")});
    const QStringList log = FLogger->Lines();
    ASSERT_GE(log.size(), 3);
    // With Verbose, the step line, the reason and the result are the last three lines logged.
    EXPECT_EQ(log.at(log.size() - 3), QStringLiteral("Save Datei \"x.ini\" - Fehler"));
    EXPECT_EQ(log.at(log.size() - 2), body.at(4));
    EXPECT_EQ(log.last(), ResultText());
    // The failed Save did not create Gone.
    EXPECT_FALSE(LocalExists(QStringLiteral("Gone")));

    // Nothing of the broken run reaches the next one.
    EXPECT_TRUE(Run({QStringLiteral("Save")}));
    // A new run's Save names an empty path again: the failed run's edit file did not carry over.
    EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("Inhalt von \"\" ist leer")));
}

// Commands whose system calls fail, for root too: each says " - Fehler" on its line,
// gives the file and the system's reason, and fails the script.
TEST_F(UpdateExecuteTest, FailingSystemCallsFailTheirCommandWithTheRealCause)
{
    const QString denied = QStringLiteral("Zugriff verweigert");
    const QString full = QStringLiteral("Auf dem Datenträger ist nicht genügend Speicherplatz vorhanden.");
    Local(QStringLiteral("fest.txt"), "fest");
    Local(QStringLiteral("Teil/weg.txt"), "weg");
    Local(QStringLiteral("Teil/Unter/fest.txt"), "fest");
    Local(QStringLiteral("alt.txt"), "alt");
    Local(QStringLiteral("neu.txt"), "neu");
    Local(QStringLiteral("Datei"), "kein Ordner");
    QDir().mkpath(FInst + QStringLiteral("Nur"));
    QDir().mkpath(FTemp.File(QStringLiteral("ro-quelle")));
    QDir().mkpath(FInst + QStringLiteral("Voll"));
    // 256 KiB on the server against a 64 KiB tmpfs mounted on Voll, so the Copy runs out of room.
    Server(QStringLiteral("Voll/gross.dat"), QByteArray(256 * 1024, 'x'));

    TImmutable fixed(FInst + QStringLiteral("fest.txt"));
    // "Delete Teil" can remove weg.txt but stops at Unter/fest.txt, and the reason names that
    // inner file.
    TImmutable fixedInside(FInst + QStringLiteral("Teil/Unter/fest.txt"));
    TMount readOnly = TMount::ReadOnlyBind(FTemp.File(QStringLiteral("ro-quelle")), FInst + QStringLiteral("Nur"));
    TMount small = TMount::Tmpfs(FInst + QStringLiteral("Voll"), 64 * 1024);

    const struct {
        const char* Name;
        bool Possible;
        QString Why;
        QStringList Script;
        QString Step;
        QString Reason;
    } cases[] = {
        {"immutable file",
         fixed.Active(),
         fixed.Why(),
         {QStringLiteral("Del fest.txt")},
         QStringLiteral("Delete \"fest.txt\""),
         QStringLiteral("Datei \"") + FInst + QStringLiteral("fest.txt\" kann nicht gelöscht werden. ") + denied},
        {"folder deletable in part",
         fixedInside.Active(),
         fixedInside.Why(),
         {QStringLiteral("Delete Teil")},
         QStringLiteral("Delete \"Teil\""),
         QStringLiteral("Datei \"") + FInst + QStringLiteral("Teil/Unter/fest.txt\" kann nicht gelöscht werden. ")
             + denied},
        {"existing rename target",
         true,
         QString(),
         {QStringLiteral("Rename \"alt.txt\":\"neu.txt\"")},
         QStringLiteral("Rename alt.txt neu.txt"),
         QStringLiteral("Datei \"") + FInst + QStringLiteral("alt.txt\" kann nicht in \"") + FInst
             + QStringLiteral("neu.txt\" umbenannt werden. Eine Datei kann nicht erstellt werden, wenn sie bereits "
                              "vorhanden ist.")},
        {"folder below a file",
         true,
         QString(),
         {QStringLiteral("CreateDir Datei/Daten")},
         QStringLiteral("Create \"Datei/Daten\""),
         QStringLiteral("Verzeichnis \"") + FInst
             + QStringLiteral("Datei/Daten\" kann nicht erstellt werden. Das System kann den angegebenen Pfad nicht "
                              "finden.")},
        {"folder where a file is",
         true,
         QString(),
         {QStringLiteral("md Datei")},
         QStringLiteral("Create \"Datei\""),
         QStringLiteral("Verzeichnis \"") + FInst
             + QStringLiteral("Datei\" kann nicht erstellt werden. Eine Datei kann nicht erstellt werden, wenn sie "
                              "bereits vorhanden ist.")},
        {"read-only folder",
         readOnly.Active(),
         readOnly.Why(),
         {QStringLiteral("mkdir Nur/Daten")},
         QStringLiteral("Create \"Nur/Daten\""),
         QStringLiteral("Verzeichnis \"") + FInst + QStringLiteral("Nur/Daten\" kann nicht erstellt werden. ")
             + denied},
        {"full disk during Copy",
         small.Active(),
         small.Why(),
         {QStringLiteral("Copy Voll/gross.dat")},
         QStringLiteral("Kopiere Datei \"Voll/gross.dat\""),
         QStringLiteral("Datei \"") + FInst + QStringLiteral("Voll/gross.dat\" kann nicht erstellt werden. ") + full},
        {"full disk during Save",
         small.Active(),
         small.Why(),
         {QStringLiteral("Edit Voll/gross.ini"),
          QStringLiteral("Line Write \"") + QString(200 * 1024, u'x') + QStringLiteral("\""), QStringLiteral("Save")},
         QStringLiteral("Save Datei \"gross.ini\""),
         QStringLiteral("Datei \"") + FInst + QStringLiteral("Voll/gross.ini\" kann nicht erstellt werden. ") + full},
    };
    // Cases whose setup did not take effect are printed as skipped and passed over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Possible) {
            std::cout << "[  SKIPPED ] " << c.Name << ": " << c.Why.toStdString() << std::endl;
            continue;
        }
        // The history's length before the run, so only this run's entries are compared.
        const qsizetype history = FHistory->Lines().size();
        // The appended "( nie )" would add a body line if it were reached, so a body ending in the
        // reason shows the script stopped.
        EXPECT_FALSE(Run(c.Script + QStringList{QStringLiteral("( nie )")}));
        const QStringList body = Body();
        ASSERT_GE(body.size(), 2);
        EXPECT_EQ(body.at(body.size() - 2), c.Step + QStringLiteral(" - Fehler"));
        EXPECT_EQ(body.last(), QStringLiteral("Fehlermeldung: ") + c.Reason);
        // The failing command is the script's last line, e.g. "Save" for the full-disk Save case.
        EXPECT_EQ(ResultText(), Failure(c.Script.last(), FInst));
        EXPECT_EQ(FHistory->Lines().mid(history), QStringList{QStringLiteral("Update nicht erfolgreich!")});
        EXPECT_TRUE(FLogger->Lines().contains(QStringLiteral("Fehlermeldung: ") + c.Reason));
    }
    // What could go went; nothing was replaced, nothing half written stayed.
    EXPECT_FALSE(LocalExists(QStringLiteral("Teil/weg.txt")));
    // The failed rename left both files with their own content.
    EXPECT_EQ(LocalFile(QStringLiteral("alt.txt")), QByteArray("alt"));
    EXPECT_EQ(LocalFile(QStringLiteral("neu.txt")), QByteArray("neu"));
    if (small.Active()) {
        EXPECT_EQ(
            QDir(FInst + QStringLiteral("Voll")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
    }
}

TEST_F(UpdateExecuteTest, Rename)
{
    Local(QStringLiteral("Data/a.txt"), "a");
    Local(QStringLiteral("Data/c.txt"), "c");
    // The second rename finds Data/b.txt, so the first one put "b.txt" in the source's folder and
    // not in Other/. "C:d.txt" likewise becomes Data/d.txt. One name alone, or three names, fail
    // the line.
    EXPECT_TRUE(Run({QStringLiteral("Rename \"Data\\a.txt\":\"Other/b.txt\""), QStringLiteral("Rename \"x\""),
                     QStringLiteral("Rename \"x\":\"y\":\"z\""), QStringLiteral("Rename \"Data/b.txt\":\"C:d.txt\"")}));
    EXPECT_EQ(LocalFile(QStringLiteral("Data/d.txt")), QByteArray("a"));
    EXPECT_EQ(LocalFile(QStringLiteral("Data/c.txt")), QByteArray("c"));
    EXPECT_EQ(Body(),
              (QStringList{QStringLiteral("Rename Data\\a.txt Other/b.txt"), QStringLiteral("Rename x - Fehler"),
                           QStringLiteral("Rename x y z - Fehler"), QStringLiteral("Rename Data/b.txt C:d.txt")}));
}

} // namespace

namespace {

// A user's text file in one of the forms the replacing commands meet.
struct TUserFile {
    // Labels the trace and gives the file name's stem: "0755" becomes "0755.txt".
    const char* Kind;
    // The file's bytes and the encoding added text takes in it.
    QByteArray Bytes;
    // The form the added text must take in the file.
    TTextEncoding Encoding;
    // Permission bits set with chmod and expected back unchanged.
    unsigned Mode;
    // Owned by another user and group (the tests run as root).
    bool Foreign;
    // The name is a symbolic link to the file elsewhere in the installation.
    bool Link;
};

// Writes each UTF-16 code unit low byte first, with no BOM: "A" (U+0041) gives 41 00. A character
// outside the BMP gives two units, as QString holds it.
QByteArray Utf16(const QString& aText)
{
    QByteArray r;
    for (const QChar c : aText) {
        r.append(static_cast<char>(c.unicode() & 0xFF));
        r.append(static_cast<char>(c.unicode() >> 8));
    }
    return r;
}

} // namespace

// Every command that replaces a file keeps what the user set on it: a link stays a
// link and its target gets the content, mode, owner and group stay, and the text
// commands keep every old byte, adding their text in the file's own encoding.
TEST_F(UpdateExecuteTest, EveryReplacingCommandKeepsWhatTheUserSet)
{
    // chown to another owner needs root.
    ASSERT_EQ(::geteuid(), 0U) << "changing a file's owner needs root";
    const QString umlaut = QStringLiteral("Łódź ✓\r\n");
    // Six forms: an executable script, a private file owned by another user, a link, a UTF-16LE
    // file and a UTF-8 file with their BOMs, and a Windows-1252 file with a NUL byte and no final
    // break.
    const TUserFile files[] = {
        {"0755", "#!/bin/sh\r\necho alt\r\n", TTextEncoding::Ansi, 0755, false, false},
        {"0600", "geheim\r\n", TTextEncoding::Ansi, 0600, true, false},
        {"link", "verlinkt\r\n", TTextEncoding::Ansi, 0644, false, true},
        {"utf16", QByteArray("\xFF\xFE") + Utf16(umlaut), TTextEncoding::UTF16LE, 0644, false, false},
        {"utf8bom", QByteArray("\xEF\xBB\xBF") + umlaut.toUtf8(), TTextEncoding::UTF8, 0640, false, false},
        {"nul", Bytes("a\0b\r\nc"), TTextEncoding::Ansi, 0644, false, false},
    };
    const QByteArray serverText = "neu \xE4\r\n"; // "neu ä" in Windows-1252
    // The server's text as characters, for encoding into UTF-16LE or UTF-8.
    const QString added = QStringLiteral("neu ä\r\n");
    enum TCommand { Copy, CopyDir, Extract, AddBefore, Add, EditSave };
    const char* const commandNames[] = {"Copy", "CopyDir", "Extract", "AddBefore", "Add", "Edit/Save"};
    // Six commands times six files, each command in its own folder "c0/" to "c5/", so one
    // command's files do not meet another's.
    for (int command = Copy; command <= EditSave; ++command) {
        for (const TUserFile& f : files) {
            SCOPED_TRACE(std::string(commandNames[command]) + " " + f.Kind);
            const QString folder = QStringLiteral("c%1/").arg(command);
            // For AddBefore on the UTF-8 file this is "c3/utf8bom.txt".
            const QString name = folder + QString::fromLatin1(f.Kind) + QStringLiteral(".txt");
            // The file the name leads to.
            const QString real = f.Link ? folder + QStringLiteral("ziel/echt.txt") : name;
            // For the link, the content sits at "c<n>/ziel/echt.txt", and the name points there by
            // a relative link.
            Local(real, f.Bytes);
            if (f.Link) {
                ASSERT_EQ(::symlink("ziel/echt.txt", QFile::encodeName(FInst + name).constData()), 0);
            }
            const QByteArray realPath = QFile::encodeName(FInst + real);
            ASSERT_EQ(::chmod(realPath.constData(), f.Mode), 0);
            if (f.Foreign) {
                ASSERT_EQ(::chown(realPath.constData(), 65534, 65534), 0);
            }

            QByteArray expected;
            QStringList script;
            // The BOM the file starts with; empty for Windows-1252.
            const QByteArray bom = f.Encoding == TTextEncoding::UTF16LE ? QByteArray("\xFF\xFE")
                                   : f.Encoding == TTextEncoding::UTF8  ? QByteArray("\xEF\xBB\xBF")
                                                                        : QByteArray();
            // A Windows-1252 file takes the server's bytes as they are; the other files take the
            // text re-encoded.
            const QByteArray addedBytes = f.Encoding == TTextEncoding::UTF16LE ? Utf16(added)
                                          : f.Encoding == TTextEncoding::UTF8  ? added.toUtf8()
                                                                               : serverText;
            // The text commands meet a file whose last line has no break: the added
            // text starts on a line of its own.
            const QByteArray lineBreak = f.Encoding == TTextEncoding::UTF16LE ? Utf16(QStringLiteral("\r\n"))
                                                                              : QByteArray("\r\n");
            // "a\0b\r\nc" lacks a final CRLF, so the expected old part gets one before the added
            // text.
            const QByteArray oldEnded = f.Bytes.endsWith(lineBreak) ? f.Bytes : f.Bytes + lineBreak;
            switch (command) {
            case Copy:
                Server(name, serverText);
                script << QStringLiteral("Copy ") + name;
                // Copy, CopyDir and Extract replace the content wholly with the server's bytes.
                expected = serverText;
                break;
            case CopyDir:
                Server(name, serverText);
                script << QStringLiteral("CopyDir ") + folder;
                expected = serverText;
                break;
            case Extract: {
                const QString zip = FServer + folder + QStringLiteral("pack.zip");
                QDir().mkpath(FServer + folder);
                // The entry is named as the file without a folder, and Extract places it in the
                // archive's local folder "c2/".
                BuildZip(zip, {{QFile::encodeName(QString::fromLatin1(f.Kind) + QStringLiteral(".txt")), serverText,
                                DosStamp(2020, 1, 1, 0, 0, 0), false, false}});
                script << QStringLiteral("Extract ") + folder + QStringLiteral("pack");
                expected = serverText;
                break;
            }
            case AddBefore:
                Server(name, serverText);
                script << QStringLiteral("AddBefore ") + name;
                // The text goes after the BOM: for the UTF-8 file, EF BB BF, then the added text
                // in UTF-8, then the old text without its BOM.
                expected = bom + addedBytes + f.Bytes.mid(bom.size());
                break;
            case Add:
                Server(name, serverText);
                script << QStringLiteral("Add ") + name;
                expected = oldEnded + addedBytes;
                break;
            case EditSave:
                script << QStringLiteral("Edit ") + name << QStringLiteral("Line Write \"neu ä\"")
                       << QStringLiteral("Save");
                // "Line Write" followed by Save appends the same bytes as Add.
                expected = oldEnded + addedBytes;
                break;
            }
            ASSERT_TRUE(Run(script)) << FProtokoll.Text().toStdString();
            EXPECT_EQ(LocalFile(name), expected);
            struct stat st;
            // lstat on the name sees the link itself; stat on the real path checks the mode, owner
            // and group of the file it leads to.
            ASSERT_EQ(::lstat(QFile::encodeName(FInst + name).constData(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), f.Link);
            ASSERT_EQ(::stat(realPath.constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, f.Mode);
            EXPECT_EQ(st.st_uid, f.Foreign ? 65534U : 0U);
            EXPECT_EQ(st.st_gid, f.Foreign ? 65534U : 0U);
            // Nothing of the run's own stays beside the file.
            const QStringList beside = QDir(FInst + folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
            EXPECT_TRUE(beside.filter(QStringLiteral(".part")).isEmpty()) << beside.join(u' ').toStdString();
            EXPECT_TRUE(beside.filter(QStringLiteral(".tmp")).isEmpty()) << beside.join(u' ').toStdString();
        }
    }
}

// New files get 0666 less the umask, and 0777 less the umask where their source is
// executable.
TEST_F(UpdateExecuteTest, NewFilesTakeTheUmaskAndTheSourcesExecuteBit)
{
    // With umask 027, a new plain file gets 0666 & ~027 = 0640, and one whose source is executable
    // gets 0777 & ~027 = 0750. tool.sh at 0755 and run.sh at 0700 both end as 0750, so only
    // whether the source is executable counts.
    const mode_t saved = ::umask(027);
    Server(QStringLiteral("neu.txt"), "t");
    Server(QStringLiteral("tool.sh"), "#!/bin/sh\n");
    Server(QStringLiteral("Tree/a.txt"), "a");
    Server(QStringLiteral("Tree/run.sh"), "#!/bin/sh\n");
    ::chmod(QFile::encodeName(FServer + QStringLiteral("tool.sh")).constData(), 0755);
    ::chmod(QFile::encodeName(FServer + QStringLiteral("Tree/run.sh")).constData(), 0700);
    const bool ok = Run({QStringLiteral("Copy neu.txt"), QStringLiteral("Copy tool.sh"), QStringLiteral("CopyDir Tree"),
                         QStringLiteral("Edit neu2.txt"), QStringLiteral("Line Write \"x\""), QStringLiteral("Save")});
    ::umask(saved);
    // The umask was restored before this assertion could end the test.
    ASSERT_TRUE(ok);
    const struct {
        const char* Name;
        unsigned Mode;
    } cases[] = {{"neu.txt", 0640}, {"tool.sh", 0750}, {"Tree/a.txt", 0640}, {"Tree/run.sh", 0750}, {"neu2.txt", 0640}};
    for (const auto& c : cases) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(FInst + QString::fromLatin1(c.Name)).constData(), &st), 0) << c.Name;
        EXPECT_EQ(st.st_mode & 07777, c.Mode) << c.Name;
    }
}

// A character that the file's encoding cannot hold fails the step with the reason,
// and the file keeps every byte.
TEST_F(UpdateExecuteTest, TextTheFileCannotHoldFailsTheStepAndKeepsTheFile)
{
    Local(QStringLiteral("ansi.txt"), "alt\r\n");
    // The local file is Windows-1252 without a BOM. The server text is UTF-8 with a BOM and holds
    // "Ł", which the reason says Windows-1252 cannot hold.
    Server(QStringLiteral("ansi.txt"), QByteArray("\xEF\xBB\xBF") + QStringLiteral("Łódź\r\n").toUtf8());
    const QStringList scripts[] = {
        {QStringLiteral("Add ansi.txt")},
        {QStringLiteral("AddBefore ansi.txt")},
        {QStringLiteral("Edit ansi.txt"), QStringLiteral("Line Write \"Łódź\""), QStringLiteral("Save")},
    };
    for (const QStringList& script : scripts) {
        SCOPED_TRACE(script.first().toStdString());
        QString reason;
        // The failure may arrive in the protocol or as an EVarnError; the reason is taken from
        // whichever comes.
        try {
            EXPECT_FALSE(Run(script));
            reason = FProtokoll.Text();
        } catch (const EVarnError& e) {
            reason = e.Message();
        }
        EXPECT_TRUE(reason.contains(QStringLiteral("Das Zeichen \"Ł\" (U+0141) ist in der Kodierung der Datei "
                                                   "(Windows-1252) nicht darstellbar.")))
            << reason.toStdString();
        EXPECT_EQ(LocalFile(QStringLiteral("ansi.txt")), QByteArray("alt\r\n"));
    }
}

// A text that would begin a Windows-1252 file with the bytes of a byte-order mark
// ("ÿþ", "þÿ", "ï»¿") fails the step with the reason, and the file keeps every byte:
// read back as UTF-16 or UTF-8, it would be another text.
TEST_F(UpdateExecuteTest, TextThatWouldBeginAsAByteOrderMarkFailsTheStep)
{
    const QByteArray u8 = Bytes("\xEF\xBB\xBF");
    // For each mark-like start, startBytes is its Windows-1252 form. It begins the second line in
    // the Delete case, so deleting the first line brings it to the top.
    for (const TMarkStart& s : MarkStarts()) {
        const QByteArray startBytes = UnicodeToAnsi(s.Start);
        const struct {
            const char* Name;
            QByteArray Old; // null: no file
            QStringList Script;
            QString Step;
        } cases[] = {
            {"AddBefore",
             "alt\r\n",
             {QStringLiteral("AddBefore t.txt")},
             QStringLiteral("Füge neuen Inhalt am Anfang der Datei \"t.txt\" hinzu")},
            {"Edit, Insert at the top",
             "alt\r\n",
             {QStringLiteral("Edit t.txt"), QStringLiteral("Line Insert \"0\":\"") + s.Start + QStringLiteral("Kopf\""),
              QStringLiteral("Save")},
             QStringLiteral("Save Datei \"t.txt\"")},
            {"Edit, Replace the first line",
             "alt\r\nzwei\r\n",
             {QStringLiteral("Edit t.txt"), QStringLiteral("Line Replace \"0\":\"") + s.Start + QStringLiteral("\""),
              QStringLiteral("Save")},
             QStringLiteral("Save Datei \"t.txt\"")},
            {"Edit, Delete brings a line up",
             "eins\r\n" + startBytes + "zwei\r\n",
             {QStringLiteral("Edit t.txt"), QStringLiteral("Line Delete \"0\""), QStringLiteral("Save")},
             QStringLiteral("Save Datei \"t.txt\"")},
            {"Edit of an empty file",
             "",
             {QStringLiteral("Edit t.txt"), QStringLiteral("Line Write \"") + s.Start + QStringLiteral("\""),
              QStringLiteral("Save")},
             QStringLiteral("Save Datei \"t.txt\"")},
            {"Edit of a missing file",
             QByteArray(),
             {QStringLiteral("Edit t.txt"), QStringLiteral("Line Write \"") + s.Start + QStringLiteral("Kopf\""),
              QStringLiteral("Save")},
             QStringLiteral("Save Datei \"t.txt\"")},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(s.Start.toStdString() + ", " + c.Name);
            // The file is removed and rewritten per case: a null Old means no file, and "" an
            // empty one.
            QFile::remove(FInst + QStringLiteral("t.txt"));
            if (!c.Old.isNull())
                Local(QStringLiteral("t.txt"), c.Old);
            // The server text begins with the same characters, for the AddBefore case.
            Server(QStringLiteral("t.txt"), u8 + (s.Start + QStringLiteral("Kopf\r\n")).toUtf8());
            EXPECT_FALSE(Run(c.Script));
            const QStringList& protokoll = FProtokoll.Lines();
            EXPECT_TRUE(protokoll.contains(c.Step + QStringLiteral(" - Fehler"))) << FProtokoll.Text().toStdString();
            // The reason names the full path, followed by MarkStartReason(s).
            EXPECT_TRUE(protokoll.contains(QStringLiteral("Fehlermeldung: Datei \"") + FInst
                                           + QStringLiteral("t.txt\": ") + MarkStartReason(s)))
                << FProtokoll.Text().toStdString();
            if (c.Old.isNull()) {
                EXPECT_FALSE(LocalExists(QStringLiteral("t.txt")));
            } else {
                EXPECT_EQ(LocalFile(QStringLiteral("t.txt")), c.Old);
            }
        }
    }
}

// Elsewhere than at a Windows-1252 file's start, "ÿþ" is two Windows-1252 bytes, and
// the file stays Windows-1252 for the next command. An empty file takes the added file
// as it is, and reads back as the added text.
TEST_F(UpdateExecuteTest, ByteOrderMarkCharactersElsewhereAreWindows1252Text)
{
    const QByteArray u8 = Bytes("\xEF\xBB\xBF");
    const struct {
        const char* Name;
        QString File;
        QString ServerText;
        QByteArray Old;
        QStringList Script;
        QByteArray Expected;
    } cases[] = {
        {"Add after the text",
         QStringLiteral("a.txt"),
         QStringLiteral("ÿþKopf\r\n"),
         "alt\r\n",
         {QStringLiteral("Add a.txt"), QStringLiteral("Add a.txt")},
         Bytes("alt\r\n\xFF\xFEKopf\r\n\xFF\xFEKopf\r\n")},
        {"AddBefore, not at the start",
         QStringLiteral("b.txt"),
         QStringLiteral("Mitte ÿþ\r\n"),
         "alt\r\n",
         {QStringLiteral("AddBefore b.txt"), QStringLiteral("Add b.txt")},
         Bytes("Mitte \xFF\xFE\r\nalt\r\nMitte \xFF\xFE\r\n")},
        {"Edit, a later line",
         QStringLiteral("c.txt"),
         QStringLiteral("ä\r\n"),
         "alt\r\n",
         {QStringLiteral("Edit c.txt"), QStringLiteral("Line Write \"ÿþ zwei\""), QStringLiteral("Save"),
          QStringLiteral("Add c.txt")},
         Bytes("alt\r\n\xFF\xFE zwei\r\n\xE4\r\n")},
        {"Add onto an empty file",
         QStringLiteral("d.txt"),
         QStringLiteral("ÿþKopf\r\n"),
         "",
         {QStringLiteral("Add d.txt")},
         u8 + QStringLiteral("ÿþKopf\r\n").toUtf8()},
    };
    // Add twice appends FF FE "Kopf" CRLF twice after "alt\r\n". AddBefore puts "Mitte ÿþ" first,
    // and Add repeats it at the end. After "Line Write" of "ÿþ zwei", Add appends "ä" as the byte
    // E4. The empty file takes the server file whole, BOM and UTF-8 included.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Local(c.File, c.Old);
        Server(c.File, u8 + c.ServerText.toUtf8());
        ASSERT_TRUE(Run(c.Script)) << FProtokoll.Text().toStdString();
        // Compared as spaced hex, so a failure shows the bytes.
        EXPECT_EQ(LocalFile(c.File).toHex(' '), c.Expected.toHex(' '));
    }
    // The formerly empty file now reads back through its UTF-8 BOM as the single line "ÿþKopf".
    TStringList back;
    ASSERT_TRUE(back.LoadFromFile(FInst + QStringLiteral("d.txt")));
    EXPECT_EQ(back.Lines(), QStringList{QStringLiteral("ÿþKopf")});
}

// Edit and Save change only the lines that were edited: the others keep their
// bytes, their line breaks and what no encoding reads.
TEST_F(UpdateExecuteTest, SaveKeepsTheBytesOfLinesThatWereNotEdited)
{
    // The old bytes follow a UTF-8 BOM and mix a "\n" break, a NUL byte, a "\r\n" break, a stray
    // 0xC3 byte and a lone "\r", with no break at the end.
    const QByteArray old = Bytes("eins\nzwei\0mit NUL\r\nbad \xC3 utf\rletzte");
    Local(QStringLiteral("mixed.txt"), QByteArray("\xEF\xBB\xBF") + old);
    ASSERT_TRUE(Run({QStringLiteral("Edit mixed.txt"), QStringLiteral("Line Replace \"eins\":\"EINS\""),
                     QStringLiteral("Line Write \"neu\""), QStringLiteral("Save")}));
    // Only the first line changes, to "EINS"; the rest keeps its bytes. The last line gains "\n",
    // and the new line also ends in "\n".
    EXPECT_EQ(LocalFile(QStringLiteral("mixed.txt")),
              QByteArray("\xEF\xBB\xBF") + Bytes("EINS\nzwei\0mit NUL\r\nbad \xC3 utf\rletzte\nneu\n"));
}
