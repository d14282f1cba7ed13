#include "platform/uAtomicWrite.h"
#include "platform/uFolderNames.h"
#include "platform/uPaths.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <functional>

TEST(FolderNames, MissingComponentsAreFoundWithoutRegardToCase)
{
    TTempDir dir;
    dir.Write(QStringLiteral("Sim/Data/File.TXT"), "x");
    EXPECT_EQ(ResolvePath(dir.Path() + QStringLiteral("sim\\DATA/file.txt")),
              dir.Path() + QStringLiteral("Sim/Data/File.TXT"));
    // A new name keeps the case the caller gave; existing folders are reused.
    EXPECT_EQ(ResolvePath(dir.Path() + QStringLiteral("SIM/data/New.txt")),
              dir.Path() + QStringLiteral("Sim/Data/New.txt"));
    EXPECT_TRUE(FileExists(dir.Path() + QStringLiteral("SIM/DATA/FILE.txt")));
    EXPECT_TRUE(DirectoryExists(dir.Path() + QStringLiteral("sim")));
}

// The folder's names change between lookups, by this process and by others; each
// lookup gives the first match in sorted order of what the folder holds right then.
TEST(FolderNames, LookupFollowsTheFolderAsItChanges)
{
    TTempDir dir;
    dir.Write(QStringLiteral("data/x.txt"), "x");
    const QString base = dir.Path();
    const auto shell = [](const QString& aCommand) {
        return QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), aCommand});
    };
    const struct {
        std::function<void()> Change;
        const char* Expected;
    } steps[] = {
        {[] {}, "data/x.txt"},
        // Another process creates a folder that sorts before the one found so far.
        {[&] { ASSERT_EQ(shell(QStringLiteral("mkdir '%1Data'").arg(base)), 0); }, "Data/x.txt"},
        {[&] { ASSERT_TRUE(QDir().mkdir(base + QStringLiteral("DATA"))); }, "DATA/x.txt"},
        {[&] { ASSERT_EQ(shell(QStringLiteral("rmdir '%1DATA'").arg(base)), 0); }, "Data/x.txt"},
        {[&] { ASSERT_EQ(shell(QStringLiteral("mv '%1Data' '%1zz'").arg(base)), 0); }, "data/x.txt"},
        {[&] { ASSERT_EQ(shell(QStringLiteral("mv '%1data' '%1zz/'").arg(base)), 0); }, "dAtA/x.txt"},
        {[&] { ASSERT_EQ(shell(QStringLiteral("mv '%1zz/data' '%1'").arg(base)), 0); }, "data/x.txt"},
    };
    int step = 0;
    for (const auto& s : steps) {
        s.Change();
        EXPECT_EQ(ResolvePath(base + QStringLiteral("dAtA/x.txt")), base + QString::fromUtf8(s.Expected)) << step;
        ++step;
    }
    // A folder read before is removed and made anew, with other names in it.
    ASSERT_EQ(shell(QStringLiteral("rm -r '%1data' && mkdir -p '%1Data/X.TXT'").arg(base)), 0);
    EXPECT_EQ(ResolvePath(base + QStringLiteral("DATA/x.txt")), base + QStringLiteral("Data/X.TXT"));
    EXPECT_TRUE(DirectoryExists(base + QStringLiteral("data/x.txt")));
}

// Names that the run itself writes are found at once with another case.
TEST(FolderNames, NamesWrittenByTheRunAreFoundWithAnotherCase)
{
    TTempDir dir;
    const QString base = dir.Path();
    dir.Write(QStringLiteral("Quelle.bin"), "q");
    // A first lookup has read the folder before the names below exist.
    EXPECT_FALSE(FileExists(base + QStringLiteral("neu.txt")));
    ASSERT_TRUE(WriteFileAtomic(base + QStringLiteral("Neu.TXT"), "n"));
    EXPECT_EQ(ResolvePath(base + QStringLiteral("NEU.txt")), base + QStringLiteral("Neu.TXT"));
    ASSERT_TRUE(ForceDirectories(base + QStringLiteral("Sub/Tiefer")));
    EXPECT_EQ(ResolvePath(base + QStringLiteral("SUB/tiefer/a.txt")), base + QStringLiteral("Sub/Tiefer/a.txt"));
    ASSERT_TRUE(CopyFileAtomic(base + QStringLiteral("quelle.BIN"), base + QStringLiteral("sub/Kopie.bin"), true));
    EXPECT_EQ(dir.Read(QStringLiteral("Sub/Kopie.bin")), QByteArray("q"));
    EXPECT_TRUE(FileExists(base + QStringLiteral("SUB/KOPIE.BIN")));
    ASSERT_TRUE(RenameNoReplace(base + QStringLiteral("neu.txt"), base + QStringLiteral("Umbenannt.txt")));
    EXPECT_EQ(ResolvePath(base + QStringLiteral("neu.txt")), base + QStringLiteral("neu.txt"));
    EXPECT_EQ(ResolvePath(base + QStringLiteral("UMBENANNT.TXT")), base + QStringLiteral("Umbenannt.txt"));
    ASSERT_TRUE(DeleteTree(base + QStringLiteral("sub")));
    EXPECT_FALSE(DirectoryExists(base + QStringLiteral("SUB")));
    // No temporary file of the writes is left to be found.
    EXPECT_EQ(QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
              QStringList({QStringLiteral("Quelle.bin"), QStringLiteral("Umbenannt.txt")}));
}

// Folders made one after another while another process changes the tree: each lands
// where its path leads at that moment, and a folder of the name in another case is
// taken instead of a second one.
TEST(FolderNames, FoldersAreMadeWhereThePathLeadsWhileTheTreeChanges)
{
    TTempDir dir;
    const QString base = dir.Path();
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("Oben/Eltern")));
    const auto shell = [&](const char* aCommand) {
        return QProcess::execute(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("cd '%1' && %2").arg(base, QLatin1String(aCommand))});
    };
    const struct {
        const char* Change;
        const char* Make;
        bool Ok;
        // A folder that must be there afterwards, and one that must not.
        const char* There;
        const char* NotThere;
    } steps[] = {
        {"true", "Oben/Eltern/Neu1", true, "Oben/Eltern/Neu1", nullptr},
        {"true", "Oben/Eltern/Neu2", true, "Oben/Eltern/Neu2", nullptr},
        {"mkdir Oben/Eltern/NEU3", "Oben/Eltern/neu3", true, "Oben/Eltern/NEU3", "Oben/Eltern/neu3"},
        {"true", "OBEN/eltern/Neu3", true, "Oben/Eltern/NEU3", "Oben/Eltern/Neu3"},
        // The folder moves away and another takes its name.
        {"mv Oben/Eltern Oben/Alt && mkdir Oben/Eltern", "Oben/Eltern/Neu4", true, "Oben/Eltern/Neu4", "Oben/Alt/Neu4"},
        // A folder further up moves away.
        {"mv Oben Anders && mkdir -p Oben/Eltern", "Oben/Eltern/Neu5", true, "Oben/Eltern/Neu5", "Anders/Eltern/Neu5"},
        {"rm -r Oben/Eltern && mkdir Oben/Eltern", "Oben/Eltern/Neu6", true, "Oben/Eltern/Neu6", nullptr},
        // A folder moved into the place of another.
        {"mv Oben/Eltern Oben/Weg && mv Anders/Alt Oben/Eltern", "Oben/Eltern/Neu7", true, "Oben/Eltern/Neu7",
         "Oben/Weg/Neu7"},
        // An empty folder replaced by another in one step.
        {"mkdir Oben/Eltern/Kind", "Oben/Eltern/Kind/a", true, "Oben/Eltern/Kind/a", nullptr},
        {"rmdir Oben/Eltern/Kind/a && mkdir Oben/Neu && mv -T Oben/Neu Oben/Eltern/Kind", "Oben/Eltern/Kind/d", true,
         "Oben/Eltern/Kind/d", nullptr},
        // Names that stand for something other than a folder.
        {"touch Oben/Eltern/DATEI", "Oben/Eltern/datei", false, nullptr, "Oben/Eltern/datei"},
        {"ln -s nirgends Oben/Eltern/Kaputt", "Oben/Eltern/Kaputt", false, nullptr, "Oben/nirgends"},
        {"true", "Oben/Eltern/kaputt/Unter", false, nullptr, "Oben/nirgends"},
        {"ln -s nirgends Oben/Eltern/kaputt2", "Oben/Eltern/KAPUTT2", false, nullptr, "Oben/Eltern/KAPUTT2"},
        // A link in the folder's place, then one that points elsewhere.
        {"mv Oben/Eltern Oben/Ziel1 && mkdir Oben/Ziel2 && ln -s Ziel1 Oben/Eltern", "Oben/Eltern/Neu8", true,
         "Oben/Ziel1/Neu8", nullptr},
        {"ln -sfn Ziel2 Oben/Eltern", "Oben/Eltern/Neu9", true, "Oben/Ziel2/Neu9", "Oben/Ziel1/Neu9"},
    };
    int step = 0;
    for (const auto& s : steps) {
        ASSERT_EQ(shell(s.Change), 0) << step;
        QString error;
        EXPECT_EQ(ForceDirectories(base + QLatin1String(s.Make), &error), s.Ok) << step;
        EXPECT_EQ(error.isEmpty(), s.Ok) << step << " " << error.toStdString();
        if (s.There) {
            EXPECT_TRUE(QFileInfo(base + QLatin1String(s.There)).isDir()) << step;
        }
        if (s.NotThere) {
            EXPECT_FALSE(QFileInfo(base + QLatin1String(s.NotThere)).exists()) << step;
        }
        ++step;
    }
}

// More folders than the lookup keeps: those it let go are read afresh, so a name that
// another process gave one of them meanwhile is found in any case.
TEST(FolderNames, FoldersLetGoAreReadAfresh)
{
    TTempDir dir;
    const QString base = dir.Path();
    constexpr int cFolders = 600;
    const auto folder = [&](int i) { return base + QStringLiteral("Ordner%1/").arg(i); };
    for (int i = 0; i < cFolders; ++i) {
        ASSERT_TRUE(ForceDirectories(folder(i) + QStringLiteral("Eins")));
        ASSERT_TRUE(ForceDirectories(folder(i) + QStringLiteral("Zwei")));
    }
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("/bin/sh"),
                          {QStringLiteral("-c"),
                           QStringLiteral("cd '%1' && ls -d Ordner* | sed 's|$|/DREI|' | xargs mkdir").arg(base)}),
        0);
    for (int i = 0; i < cFolders; ++i) {
        ASSERT_TRUE(ForceDirectories(folder(i) + QStringLiteral("drei"))) << i;
        EXPECT_EQ(QDir(folder(i)).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name),
                  QStringList({QStringLiteral("DREI"), QStringLiteral("Eins"), QStringLiteral("Zwei")}))
            << i;
    }
}
