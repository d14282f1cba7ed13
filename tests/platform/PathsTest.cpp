#include "platform/uAtomicWrite.h"
#include "platform/uFolderNames.h"
#include "platform/uPaths.h"
#include "support/TestSupport.h"

#include <QFile>

TEST(Paths, DriveAndNetworkPathsAreUnreachable)
{
    for (const char* p : {"C:\\Windows\\x.txt", "c:/x", "\\\\srv\\share\\x", "abc:def", "a\\\\b"}) {
        EXPECT_TRUE(ResolvePath(QString::fromLatin1(p)).isEmpty()) << p;
        EXPECT_FALSE(FileExists(QString::fromLatin1(p))) << p;
        EXPECT_FALSE(WriteFileAtomic(QString::fromLatin1(p), "x")) << p;
    }
}

TEST(Paths, RenameNeverReplacesAnExistingTarget)
{
    TTempDir dir;
    dir.Write(QStringLiteral("a.txt"), "a");
    dir.Write(QStringLiteral("b.txt"), "b");
    EXPECT_FALSE(RenameNoReplace(dir.File(QStringLiteral("a.txt")), dir.File(QStringLiteral("b.txt"))));
    EXPECT_EQ(dir.Read(QStringLiteral("b.txt")), QByteArray("b"));
    EXPECT_TRUE(RenameNoReplace(dir.File(QStringLiteral("a.txt")), dir.File(QStringLiteral("c.txt"))));
    EXPECT_EQ(dir.Read(QStringLiteral("c.txt")), QByteArray("a"));
}

TEST(Paths, DeleteTreeDoesNotFollowLinksOutOfTheTree)
{
    TTempDir dir;
    dir.Write(QStringLiteral("outside/keep.txt"), "k");
    dir.Write(QStringLiteral("tree/sub/x.txt"), "x");
    ASSERT_TRUE(QFile::link(dir.File(QStringLiteral("outside")), dir.File(QStringLiteral("tree/link"))));
    EXPECT_TRUE(DeleteTree(dir.File(QStringLiteral("tree"))));
    EXPECT_FALSE(dir.Exists(QStringLiteral("tree")));
    EXPECT_TRUE(dir.Exists(QStringLiteral("outside/keep.txt")));
}
