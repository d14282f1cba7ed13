// The marker-file finder against real temporary trees.

#include "engine/uDirectoryList.h"
#include "engine/uFindAllFiles.h"
#include "engine/uInterfaces.h"

#include "platform/uContainer.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uTextCodec.h"
#include "support/RecordingServices.h"
#include "support/TestProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Readable failure output for texts.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << "\n  " << l.join(QStringLiteral("\n  ")).toStdString() << "\n";
}

namespace {

TEST(FindAllFilesTest, MatchMaskFollowsTheWildcardRules)
{
    struct TCase {
        const char* Name;
        const char* Mask;
        bool Match;
    };
    const TCase cases[] = {
        {"qvx_____.chr", "qvx_____.chr", true},
        {"qvx_____.chr.bak", "qvx_____.chr", false},
        {"qvx_____.ch", "qvx_____.chr", false},
        {"a.chr", "*.chr", true},
        {".chr", "*.chr", true},
        {"a.chr.txt", "*.chr", false},
        {"abcd", "abc?", true},
        {"abc", "abc?", false},
        {"", "*", true},
        {"", "?", false},
        {"abcbc", "a*bc", true},
        {"abcbd", "a*bc", false},
        {"region", "r*g*n", true},
        {"xyz", "x*?", true},
        {"alpha", "a*", true},
        {"beta", "a*", false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(TFindAllFiles::MatchMask(QString::fromUtf8(c.Name), QString::fromUtf8(c.Mask)), c.Match)
            << c.Name << " / " << c.Mask;
    }
}

class FindAllFilesTreeTest : public TServiceTest {
protected:
    void SetUp() override
    {
        TServiceTest::SetUp();
        FRoot = FTemp.File(QStringLiteral("Sims"));
        FTemp.Write(QStringLiteral("Sims/qvx_____.chr"), "Root\r\n");
        FTemp.Write(QStringLiteral("Sims/Region/Alpha/QVX_____.CHR"), "Alpha\r\n");
        FTemp.Write(QStringLiteral("Sims/Region/Beta/qvx_____.chr.bak"), "Beta\r\n");
        FTemp.Write(QStringLiteral("Sims/Region/Beta/readme.txt"), "x");
        FTemp.Write(QStringLiteral("Sims/.versteckt/Gamma/qvx_____.chr"), "Gamma\r\n");
        QDir().mkpath(FTemp.File(QStringLiteral("Sims/Leer")));
        // A link back to the root and a link to a folder outside the tree.
        FTemp.Write(QStringLiteral("Extern/Delta/qvx_____.chr"), "Delta\r\n");
        QFile::link(FTemp.File(QStringLiteral("Sims")), FTemp.File(QStringLiteral("Sims/Region/Zurueck")));
        QFile::link(FTemp.File(QStringLiteral("Extern")), FTemp.File(QStringLiteral("Sims/Zz-Extern")));
    }

    QStringList Find(const QString& aRoot, const QString& aMask, bool aRecurse = true, bool aAddFolderNames = false,
                     bool aIgnoreMaskAtFolderNames = true)
    {
        TStringList list;
        list.Add(QStringLiteral("alter Eintrag"));
        const int count = TServiceLocator::GetService<IFindAllFiles>()->FindAllFiles(
            list, aRoot, aMask, aRecurse, aAddFolderNames, aIgnoreMaskAtFolderNames);
        EXPECT_EQ(count, list.Count());
        return list.Lines();
    }

    QString FRoot;
};

TEST_F(FindAllFilesTreeTest, ListsEveryMarkerFileDepthFirstWithFullPaths)
{
    const QString r = FRoot + QLatin1Char('/');
    const QStringList expected = {
        r + QStringLiteral(".versteckt/Gamma/qvx_____.chr"),
        r + QStringLiteral("qvx_____.chr"),
        r + QStringLiteral("Region/Alpha/QVX_____.CHR"),
        r + QStringLiteral("Zz-Extern/Delta/qvx_____.chr"),
    };
    EXPECT_EQ(Find(FRoot, QStringLiteral("qvx_____.chr")), expected);
    // With or without a trailing separator, and with the mask in other letter case.
    EXPECT_EQ(Find(r, QStringLiteral("QVX_____.chr")), expected);
    // Only the root folder itself.
    EXPECT_EQ(Find(FRoot, QStringLiteral("qvx_____.chr"), false), QStringList{r + QStringLiteral("qvx_____.chr")});
}

TEST_F(FindAllFilesTreeTest, OnlyFilesAreListed)
{
    // A pipe would block the reader of the marker file; a broken link cannot be read.
    const QString folder = FTemp.File(QStringLiteral("Sims/Region/Alpha/"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + QStringLiteral("qvx_____.chr")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(FTemp.File(QStringLiteral("fehlt")), folder + QStringLiteral("Qvx_____.chr")));
    EXPECT_EQ(Find(folder, QStringLiteral("qvx_____.chr")), QStringList{folder + QStringLiteral("QVX_____.CHR")});
}

TEST_F(FindAllFilesTreeTest, RootIsLookedUpWithoutRegardToCase)
{
    const QStringList found = Find(FTemp.File(QStringLiteral("sims")), QStringLiteral("qvx_____.chr"));
    ASSERT_EQ(found.size(), 4);
    EXPECT_EQ(found.at(1), FRoot + QStringLiteral("/qvx_____.chr"));
}

TEST_F(FindAllFilesTreeTest, MissingRootGivesAnEmptyList)
{
    EXPECT_TRUE(Find(FTemp.File(QStringLiteral("fehlt")), QStringLiteral("*")).isEmpty());
    EXPECT_TRUE(Find(QString(), QStringLiteral("*")).isEmpty());
}

TEST_F(FindAllFilesTreeTest, FolderNamesComeBeforeTheirContents)
{
    const QString r = FRoot + QLatin1Char('/');
    // Folders listed whatever their names; files by the mask.
    const QStringList all = Find(FRoot, QStringLiteral("*.bak"), true, true, true);
    EXPECT_EQ(all.join(u'\n'),
              (QStringList{r + QStringLiteral(".versteckt"), r + QStringLiteral(".versteckt/Gamma"),
                           r + QStringLiteral("Leer"), r + QStringLiteral("Region"), r + QStringLiteral("Region/Alpha"),
                           r + QStringLiteral("Region/Beta"), r + QStringLiteral("Region/Beta/qvx_____.chr.bak"),
                           r + QStringLiteral("Region/Zurueck"), r + QStringLiteral("Zz-Extern"),
                           r + QStringLiteral("Zz-Extern/Delta")})
                  .join(u'\n'));
    // Folder entries carry the object value 1, file entries none.
    TStringList list;
    TServiceLocator::GetService<IFindAllFiles>()->FindAllFiles(list, FRoot, QStringLiteral("*.bak"), true, true, true);
    for (int i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.Objects(i), list[i].endsWith(QStringLiteral(".bak")) ? 0 : 1) << list[i].toStdString();
    // Folders only when their names match; the others are still searched.
    const QStringList matching = Find(FRoot, QStringLiteral("?e*"), true, true, false);
    EXPECT_EQ(matching.join(u'\n'),
              (QStringList{r + QStringLiteral("Leer"), r + QStringLiteral("Region"), r + QStringLiteral("Region/Beta"),
                           r + QStringLiteral("Region/Beta/readme.txt"), r + QStringLiteral("Zz-Extern/Delta")})
                  .join(u'\n'));
}

TEST_F(FindAllFilesTreeTest, DirectoryListCollectsFilesOnly)
{
    auto directoryList = TServiceLocator::GetService<IDirectoryList>();
    TStringList list;
    list.Add(QStringLiteral("bleibt"));
    EXPECT_FALSE(
        directoryList->GetLocalDirectoryList(FTemp.File(QStringLiteral("fehlt")), QStringLiteral("*"), list, true));
    EXPECT_EQ(list.Lines(), QStringList{QStringLiteral("bleibt")});

    EXPECT_TRUE(directoryList->GetLocalDirectoryList(FRoot, QStringLiteral("*"), list, true));
    EXPECT_EQ(list.Count(), 6);
    for (const QString& entry : list)
        EXPECT_TRUE(FileExists(entry)) << entry.toStdString();
}

// Trees whose links lead to folders more than once: every installation is listed
// once, under the first path of the walk's order, and the walk ends (a wine prefix
// links "z:" to the file system's root).
TEST_F(FindAllFilesTreeTest, EveryFolderIsSearchedOnce)
{
    struct TCase {
        const char* Title;
        QStringList Markers;
        std::vector<std::pair<QString, QString>> Links; // link, target
        QStringList Expected;
    };
    std::vector<std::pair<QString, QString>> mesh;
    for (int i = 1; i <= 8; ++i) {
        for (int j = 1; j <= 8; ++j) {
            if (i != j)
                mesh.emplace_back(QStringLiteral("%1/zu-%2").arg(i).arg(j), QStringLiteral("../%1").arg(j));
        }
    }
    const TCase cases[] = {
        {"a ring of three",
         {QStringLiteral("B/qvx_____.chr")},
         {{QStringLiteral("A/zu-B"), QStringLiteral("../B")},
          {QStringLiteral("B/zu-C"), QStringLiteral("../C")},
          {QStringLiteral("C/zu-A"), QStringLiteral("../A")}},
         {QStringLiteral("A/zu-B/qvx_____.chr")}},
        {"eight folders that each link to the other seven",
         {QStringLiteral("1/qvx_____.chr"), QStringLiteral("8/qvx_____.chr")},
         mesh,
         {QStringLiteral("1/qvx_____.chr"), QStringLiteral("1/zu-2/zu-3/zu-4/zu-5/zu-6/zu-7/zu-8/qvx_____.chr")}},
        {"a wine prefix",
         {QStringLiteral("prefix/drive_c/Sims/Alpha/qvx_____.chr")},
         {{QStringLiteral("prefix/dosdevices/c:"), QStringLiteral("../drive_c")},
          {QStringLiteral("prefix/dosdevices/z:"), QStringLiteral("/")}},
         {QStringLiteral("prefix/dosdevices/c:/Sims/Alpha/qvx_____.chr")}},
    };
    int run = 0;
    for (const TCase& c : cases) {
        const QString root = FTemp.File(QStringLiteral("Fall%1/").arg(run++));
        for (const QString& marker : c.Markers)
            WriteAll(root + marker, "Name\r\n");
        for (const auto& [link, target] : c.Links) {
            QDir().mkpath(ExtractFileDir(root + link));
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(root + link).constData()), 0)
                << link.toStdString();
        }
        QStringList expected;
        for (const QString& e : c.Expected)
            expected << root + e;
        EXPECT_EQ(Find(root, QStringLiteral("qvx_____.chr")), expected) << c.Title;
    }
}

// A chain of levels "L000", "L001", ... below aStore, each linked to the next by the
// name aLink, with an installation ("Stufe <level>") on every seventh level. Returns
// the levels that hold one.
std::vector<int> MakeInstallationChain(const QString& aStore, int aLevels, const QString& aLink)
{
    std::vector<int> installed;
    const QStringList levels = MakeLinkedChain(aStore, aLevels, aLink);
    for (int i = 0; i < aLevels; ++i) {
        EXPECT_TRUE(QDir().mkpath(levels[i] + QStringLiteral("zz")));
        if (i % 7 == 0) {
            WriteAll(levels[i] + QStringLiteral("qvx_____.chr"), "Stufe " + QByteArray::number(i) + "\r\n");
            installed.push_back(i);
        }
    }
    return installed;
}

// Installations reached only through a chain of linked folders: the way the search
// takes to most of them follows more links than the system follows in one path (or,
// with long link names, has more bytes than a path may have). Each is listed once, by
// the way taken where the system can follow it, else by its real path, and its marker
// file opens under the listed path; nothing is told in the log.
TEST_F(FindAllFilesTreeTest, BehindAChainOfLinksEachInstallationIsListedOnceUnderAPathThatOpens)
{
    struct TCase {
        const char* Title;
        int Levels;
        QString Link;
        // Some are listed under their real paths.
        bool BeyondTheLimits;
    };
    const TCase cases[] = {
        {"300 levels", 300, QStringLiteral("weiter"), true},
        {"12 levels, within the limits", 12, QStringLiteral("weiter"), false},
        {"60 levels with long link names", 60, QString(150, u'w'), true},
    };
    auto fileFunctions = TServiceLocator::GetService<IFileFunctions>();
    int run = 0;
    for (const TCase& c : cases) {
        const QString store = FTemp.File(QStringLiteral("Kette%1").arg(run++));
        const std::vector<int> installed = MakeInstallationChain(store, c.Levels, c.Link);
        const QString root = store + QStringLiteral("/L000");
        const QString realStore = QFileInfo(store).canonicalFilePath();
        ASSERT_FALSE(realStore.isEmpty());

        // The way taken where it opens, else the real path.
        QStringList expected;
        int taken = 0;
        for (const int level : installed) {
            QString way = root + QLatin1Char('/');
            for (int i = 0; i < level; ++i)
                way += c.Link + QLatin1Char('/');
            way += QStringLiteral("qvx_____.chr");
            struct stat st;
            if (::stat(QFile::encodeName(way).constData(), &st) == 0) {
                expected << way;
                ++taken;
            } else {
                expected << realStore + QStringLiteral("/L%1/qvx_____.chr").arg(level, 3, 10, QChar(u'0'));
            }
        }
        EXPECT_GT(taken, 0) << c.Title;
        EXPECT_EQ(taken < expected.size(), c.BeyondTheLimits) << c.Title;

        auto log = std::make_shared<TRecordingLogger>();
        TFindAllFiles finder;
        finder.FLogger = [log] { return log; };
        TStringList found;
        finder.FindAllFiles(found, root, QStringLiteral("qvx_____.chr"), true, false, true);
        EXPECT_EQ(found.Lines(), expected) << c.Title;
        for (int i = 0; i < found.Count() && i < static_cast<int>(installed.size()); ++i) {
            EXPECT_EQ(fileFunctions->ReadFirstLine(found[i]), QStringLiteral("Stufe %1").arg(installed[i]))
                << c.Title << ": " << found[i].toStdString();
        }
        EXPECT_EQ(log->Lines(), QStringList()) << c.Title;
    }
}

// An installation deeper than any path can reach is not listed but named in the log
// with the reason; the one above it is listed.
TEST_F(FindAllFilesTreeTest, AnInstallationThatNoPathReachesIsNamedInsteadOfListed)
{
    const QString root = FTemp.File(QStringLiteral("Tief"));
    const QString name(200, u'd');
    QString folder = root;
    for (int i = 0; i < 25; ++i) {
        folder += QLatin1Char('/') + name;
        if (i == 3)
            WriteAll(folder + QStringLiteral("/qvx_____.chr"), "Oben\r\n");
    }
    // Made one level at a time: the whole path is too long for the system.
    const int base = ::open(QFile::encodeName(FTemp.File(QString())).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(base, 0);
    ASSERT_TRUE(::mkdirat(base, "Tief", 0700) == 0 || errno == EEXIST);
    int fd = ::openat(base, "Tief", O_RDONLY | O_DIRECTORY);
    ::close(base);
    for (int i = 0; i < 25 && fd >= 0; ++i) {
        const QByteArray bytes = name.toLatin1();
        if (::mkdirat(fd, bytes.constData(), 0700) != 0) {
            ASSERT_EQ(errno, EEXIST);
        }
        const int next = ::openat(fd, bytes.constData(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    const int marker = ::openat(fd, "qvx_____.chr", O_CREAT | O_WRONLY, 0600);
    ::close(fd);
    ASSERT_GE(marker, 0);
    ASSERT_EQ(::write(marker, "Unten\r\n", 7), 7);
    ::close(marker);

    auto log = std::make_shared<TRecordingLogger>();
    TFindAllFiles finder;
    finder.FLogger = [log] { return log; };
    TStringList found;
    finder.FindAllFiles(found, root, QStringLiteral("qvx_____.chr"), true, false, true);
    QString upper = root;
    for (int i = 0; i <= 3; ++i)
        upper += QLatin1Char('/') + name;
    EXPECT_EQ(found.Lines(), QStringList{upper + QStringLiteral("/qvx_____.chr")});
    EXPECT_EQ(log->Lines(),
              QStringList({QStringLiteral("Datei \"") + folder + QStringLiteral("/qvx_____.chr")
                               + QStringLiteral("\" wird nicht aufgeführt, kein Pfad dorthin lässt sich öffnen: "
                                                "Der Dateiname oder die Erweiterung ist zu lang."),
                           QStringLiteral("Die Suche ist unvollständig: 1 Eintrag konnte nicht aufgeführt werden")}));
}

TEST_F(FindAllFilesTreeTest, AMaskWithoutWildcardsNamesOneFileAFolder)
{
    // As on a file system that ignores case, where a folder holds one of them.
    struct TCase {
        const char* Title;
        QStringList Names;
        QString Mask;
        QStringList Expected;
    };
    const TCase cases[] = {
        {"the spelling of the mask wins",
         {QStringLiteral("QVX_____.CHR"), QStringLiteral("qvx_____.chr")},
         QStringLiteral("qvx_____.chr"),
         {QStringLiteral("qvx_____.chr")}},
        {"else the first in order",
         {QStringLiteral("Qvx_____.Chr"), QStringLiteral("QVX_____.CHR")},
         QStringLiteral("qvx_____.chr"),
         {QStringLiteral("QVX_____.CHR")}},
        {"a mask with wildcards names each",
         {QStringLiteral("qvx_____.chr"), QStringLiteral("QVX_____.CHR")},
         QStringLiteral("*.chr"),
         {QStringLiteral("QVX_____.CHR"), QStringLiteral("qvx_____.chr")}},
    };
    int run = 0;
    for (const TCase& c : cases) {
        const QString root = FTemp.File(QStringLiteral("Fall%1/").arg(run++));
        QStringList expected;
        // The same pair in a second folder is listed there as well (first: "Beta" comes
        // before the marker).
        for (const QString& folder : {QStringLiteral("Alpha/Beta/"), QStringLiteral("Alpha/")}) {
            for (const QString& name : c.Names)
                WriteAll(root + folder + name, "Name\r\n");
            for (const QString& name : c.Expected)
                expected << root + folder + name;
        }
        EXPECT_EQ(Find(root, c.Mask), expected) << c.Title;
    }
}

TEST_F(FindAllFilesTreeTest, AFolderThatCannotBeOpenedIsNamedInTheLog)
{
    // A process with no descriptor left for the folders below the root: in a child of
    // its own, whose limit stays its own.
    const std::string report = InChildWithFreeDescriptors(1, [&] {
        auto log = std::make_shared<TRecordingLogger>();
        TFindAllFiles finder;
        finder.FLogger = [log] { return log; };
        TStringList found;
        finder.FindAllFiles(found, FRoot, QStringLiteral("qvx_____.chr"), true, false, true);
        return (found.Lines() + QStringList{QStringLiteral("--")} + log->Lines()).join(u'\n').toStdString();
    });
    const QByteArray text = QByteArray::fromStdString(report);

    const QString r = FRoot + QLatin1Char('/');
    const QString reason = QStringLiteral(
        "\" konnte nicht durchsucht werden: Das Programm hat zu viele Dateien geöffnet.");
    EXPECT_EQ(QString::fromUtf8(text).split(u'\n'),
              QStringList({
                  r + QStringLiteral("qvx_____.chr"),
                  QStringLiteral("--"),
                  QStringLiteral("Verzeichnis \"") + r + QStringLiteral(".versteckt/") + reason,
                  QStringLiteral("Verzeichnis \"") + r + QStringLiteral("Leer/") + reason,
                  QStringLiteral("Verzeichnis \"") + r + QStringLiteral("Region/") + reason,
                  QStringLiteral("Verzeichnis \"") + r + QStringLiteral("Zz-Extern/") + reason,
                  QStringLiteral("Die Suche ist unvollständig: 4 Verzeichnisse konnten nicht durchsucht werden"),
              }));
}

TEST_F(FindAllFilesTreeTest, NamesStandAsTheFileSystemGivesThem)
{
    FTemp.Write(QStringLiteral("Sims/Region/Back\\slash/qvx_____.chr"), "Back\r\n");
    const QStringList found = Find(FRoot, QStringLiteral("qvx_____.chr"));
    EXPECT_TRUE(found.contains(FRoot + QStringLiteral("/Region/Back\\slash/qvx_____.chr")));
}

TEST_F(FindAllFilesTreeTest, AStopRequestOfTheThreadEndsTheWalk)
{
    // The search thread asks its walk to stop through the thread's interruption
    // request; here it is already set when the walk begins.
    TStringList list;
    int count = -1;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QThread::currentThread()->requestInterruption();
        count = TFindAllFiles().FindAllFiles(list, FRoot, QStringLiteral("*"), true, true, true);
    }));
    thread->start();
    ASSERT_TRUE(thread->wait());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list.Count(), 0);
    // The same walk without the request lists the tree.
    EXPECT_GT(Find(FRoot, QStringLiteral("*"), true, true, true).size(), 5);
}

} // namespace

namespace {

// Folder names from old media and archives that are not UTF-8: each must come back as
// its own path, show readably, and lead to its own marker file.
TEST_F(FindAllFilesTreeTest, NamesThatAreNotUtf8StayDistinctReadableAndReachable)
{
    struct TCase {
        QByteArray Name;
        QString Shown;
    };
    const TCase cases[] = {
        {"\xe4rger", QStringLiteral("ärger")},
        {"\xc3\xa4rger", QStringLiteral("ärger")}, // the UTF-8 twin
        {"\xff"
         "alt",
         QStringLiteral("ÿalt")},
        {"Stra\xdf"
         "e",
         QStringLiteral("Straße")},
        {"STRA\xdf"
         "E",
         QStringLiteral("STRAßE")},
        {"halb\xc3", QStringLiteral("halbÃ")},        // a sequence cut short
        {"\xee\xbe\x80", QStringLiteral("î¾€")},      // UTF-8 of a code point reserved for bytes
        {"\x80", QStringLiteral("€")},                // the byte that code point stands for
        {"\xed\xa0\x80", QStringLiteral("í\u00A0€")}, // an encoded surrogate
        {"\xef\xbb\xbf"
         "Marke",
         QStringLiteral("\uFEFFMarke")}, // begins as a byte-order mark does
    };
    const QString root = FTemp.File(QStringLiteral("Alt"));
    ASSERT_TRUE(ForceDirectories(root));
    const QByteArray rootBytes = QFile::encodeName(root);
    int n = 0;
    for (const TCase& c : cases) {
        const QByteArray folder = rootBytes + '/' + c.Name;
        ASSERT_EQ(::mkdir(folder.constData(), 0700), 0) << c.Name.toHex().toStdString();
        const QByteArray marker = folder + "/qvx_____.chr";
        const int fd = ::open(marker.constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray line = "Sim " + QByteArray::number(n++) + "\r\n";
        ASSERT_EQ(::write(fd, line.constData(), line.size()), line.size());
        ::close(fd);
    }

    const QStringList found = Find(root, QStringLiteral("qvx_____.chr"));
    ASSERT_EQ(found.size(), static_cast<qsizetype>(std::size(cases)));
    auto fileFunctions = TServiceLocator::GetService<IFileFunctions>();
    n = 0;
    for (const TCase& c : cases) {
        const QString expected = root + u'/' + DecodeFileName(c.Name) + QStringLiteral("/qvx_____.chr");
        EXPECT_EQ(found.count(expected), 1) << c.Name.toHex().toStdString();
        EXPECT_EQ(EncodeFileName(expected), rootBytes + '/' + c.Name + "/qvx_____.chr");
        EXPECT_TRUE(FileExists(expected)) << c.Name.toHex().toStdString();
        EXPECT_EQ(fileFunctions->ReadFirstLine(expected), QStringLiteral("Sim %1").arg(n++))
            << c.Name.toHex().toStdString();
        EXPECT_EQ(FileNameForDisplay(ExtractFileName(ExtractFileDir(expected))), c.Shown)
            << c.Name.toHex().toStdString();
    }
    // Qt's own removal of the temporary folder would not find these names.
    EXPECT_TRUE(DeleteTree(root));
}

} // namespace
