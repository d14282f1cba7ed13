/*
 * Checks the name helpers and environment expansion. A name splits at its last '/' or '\\',
 * whichever comes later. %NAME% is replaced only when NAME is set and holds no NUL; otherwise the
 * text stays as written.
 */
#include "platform/uPathNames.h"
#include "support/TestSupport.h"

TEST(PathNames, NameHelpersAcceptBothSeparators)
{
    EXPECT_EQ(ExtractFileName(QStringLiteral("a\\b/c.txt")), QStringLiteral("c.txt"));
    EXPECT_EQ(ExtractFilePath(QStringLiteral("a\\b/c.txt")), QStringLiteral("a\\b/"));
    // The dot in "a.b/c" lies before the last separator, so it belongs to the folder and "c" has
    // no extension.
    EXPECT_EQ(ExtractFileExt(QStringLiteral("a.b/c")), QString());
    EXPECT_EQ(ChangeFileExt(QStringLiteral("x/y.txt"), QStringLiteral(".tmp")), QStringLiteral("x/y.tmp"));
    qputenv("VARN_TEST_ROOT", "/opt/sim");
    // Only the set variable is replaced. The unset name, the lone trailing '%' and the backslash
    // after the value all pass through unchanged.
    EXPECT_EQ(ExpandEnvironmentStrings(QStringLiteral("%VARN_TEST_ROOT%\\x %NOPE_UNSET% 50%")),
              QStringLiteral("/opt/sim\\x %NOPE_UNSET% 50%"));
}

// A name that holds a NUL character names no variable, even where the part before the
// NUL does: the text stays as written.
TEST(PathNames, AVariableNameWithANulIsUndefined)
{
    qputenv("VARN_TEST_NUL", "/opt/sim");
    const QString withNul = QStringLiteral("%VARN_TEST_NUL") + QChar(0) + QStringLiteral("X%/f");
    EXPECT_EQ(ExpandEnvironmentStrings(withNul), withNul);
    const QString nulAtEnd = QStringLiteral("a%VARN_TEST_NUL") + QChar(0) + QStringLiteral("%b");
    EXPECT_EQ(ExpandEnvironmentStrings(nulAtEnd), nulAtEnd);
    EXPECT_EQ(ExpandEnvironmentStrings(QStringLiteral("%VARN_TEST_NUL%/f")), QStringLiteral("/opt/sim/f"));
    qunsetenv("VARN_TEST_NUL");
}
