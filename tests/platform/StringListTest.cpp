#include "platform/uStringList.h"
#include "support/TestSupport.h"

TEST(StringList, SplitsAtEveryLineBreakAndStopsAtNul)
{
    TStringList l;
    l.LoadFromBytes(QByteArray("a\r\nb\nc\rd\r\n\r\ne", 15) + QByteArray("\0f", 2));
    EXPECT_EQ(l.Lines(), (QStringList{"a", "b", "c", "d", "", "e"}));
}
