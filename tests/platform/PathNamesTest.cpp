#include "platform/uPathNames.h"
#include "support/TestSupport.h"

TEST(PathNames, NameHelpersAcceptBothSeparators)
{
    EXPECT_EQ(ExtractFileName(QStringLiteral("a\\b/c.txt")), QStringLiteral("c.txt"));
    EXPECT_EQ(ExtractFilePath(QStringLiteral("a\\b/c.txt")), QStringLiteral("a\\b/"));
    EXPECT_EQ(ExtractFileExt(QStringLiteral("a.b/c")), QString());
    EXPECT_EQ(ChangeFileExt(QStringLiteral("x/y.txt"), QStringLiteral(".tmp")), QStringLiteral("x/y.tmp"));
    qputenv("VARN_TEST_ROOT", "/opt/sim");
    EXPECT_EQ(ExpandEnvironmentStrings(QStringLiteral("%VARN_TEST_ROOT%\\x %NOPE_UNSET% 50%")),
              QStringLiteral("/opt/sim\\x %NOPE_UNSET% 50%"));
}
