#include "platform/uStringList.h"
#include "platform/uTextCodec.h"
#include "support/MarkStarts.h"
#include "support/TestSupport.h"

TEST(StringList, SplitsAtEveryLineBreakAndStopsAtNul)
{
    TStringList l;
    l.LoadFromBytes(Bytes("a\r\nb\nc\rd\r\n\r\ne") + Bytes("\0f"));
    EXPECT_EQ(l.Lines(), (QStringList{"a", "b", "c", "d", "", "e"}));
}

TEST(StringList, FinalLineBreakAddsNoEmptyLine)
{
    TStringList l;
    l.SetText(QStringLiteral("x\r\n"));
    EXPECT_EQ(l.Count(), 1);
    l.SetText(QStringLiteral("x\r\n\r\n"));
    EXPECT_EQ(l.Count(), 2);
    l.SetText(QString());
    EXPECT_EQ(l.Count(), 0);
}

// Each encoding is recognised by its byte-order mark (none: Windows-1252) and saved
// back byte for byte, with CR LF line ends.
TEST(StringList, EncodingsRoundTripByteForByte)
{
    const QString text = QStringLiteral("Grüße € Ÿ\r\nzweite Zeile\r\n");
    struct Case {
        TTextEncoding Encoding;
        QByteArray Bytes;
    };
    const std::vector<Case> cases = {
        {TTextEncoding::Ansi, QByteArray("Gr\xFC\xDF"
                                         "e \x80 \x9F\r\nzweite Zeile\r\n")},
        {TTextEncoding::UTF8, QByteArray("\xEF\xBB\xBF") + text.toUtf8()},
        {TTextEncoding::UTF16LE, EncodeText(text, TTextEncoding::UTF16LE, true)},
        {TTextEncoding::UTF16BE, EncodeText(text, TTextEncoding::UTF16BE, true)},
    };
    TTempDir dir;
    for (const auto& c : cases) {
        const QString file = dir.Write(QStringLiteral("f.txt"), c.Bytes);
        TStringList l;
        ASSERT_TRUE(l.LoadFromFile(file));
        EXPECT_EQ(l.Encoding(), c.Encoding);
        EXPECT_EQ(l.Lines(), (QStringList{QStringLiteral("Grüße € Ÿ"), QStringLiteral("zweite Zeile")}));
        ASSERT_TRUE(l.SaveToFile(file));
        EXPECT_EQ(dir.Read(QStringLiteral("f.txt")), c.Bytes);
    }
}

TEST(StringList, ATextThatBeginsWithU_FEFFKeepsIt)
{
    // After the byte-order mark, a second U+FEFF is a character of the text.
    const QByteArray bytes = QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF") + "Zeile\r\n";
    TStringList l;
    l.LoadFromBytes(bytes);
    EXPECT_EQ(l.Encoding(), TTextEncoding::UTF8);
    EXPECT_EQ(l[0], QStringLiteral("\uFEFFZeile"));
    EXPECT_EQ(l.SaveToBytes(), bytes);
}

TEST(StringList, Utf8WithoutMarkIsReadAsAnsi)
{
    TStringList l;
    l.LoadFromBytes(QByteArray("\xC3\xBC"));
    EXPECT_EQ(l[0], QStringLiteral("Ã¼"));
}

TEST(TextCodec, EveryByteRoundTrips)
{
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(static_cast<char>(i));
    EXPECT_EQ(UnicodeToAnsi(AnsiToUnicode(all)), all);
    EXPECT_EQ(AnsiToUnicode(QByteArray("\x80\x81\x9F")), QString::fromUtf16(u"\u20AC\u0081\u0178"));
}

TEST(StringList, NameValueAccessIgnoresCaseOfName)
{
    TStringList l{QStringLiteral("Host=a=b"), QStringLiteral("noequals"), QStringLiteral("host=second")};
    EXPECT_EQ(l.Values(QStringLiteral("HOST")), QStringLiteral("a=b"));
    EXPECT_EQ(l.IndexOfName(QStringLiteral("noequals")), -1);
    EXPECT_EQ(l.IndexOf(QStringLiteral("NOEQUALS")), 1);
    l.SetCaseSensitive(true);
    EXPECT_EQ(l.IndexOf(QStringLiteral("NOEQUALS")), -1);
}

TEST(StringList, FailedLoadLeavesListAndFailedSaveLeavesFile)
{
    TTempDir dir;
    TStringList l{QStringLiteral("keep")};
    QString error;
    EXPECT_FALSE(l.LoadFromFile(dir.File(QStringLiteral("missing.txt")), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(l.Count(), 1);
    EXPECT_FALSE(l.SaveToFile(dir.File(QStringLiteral("no/such/folder/x.txt"))));
}

// A list without a byte-order mark is never saved so that it begins with the bytes of
// one: read back, the file would be UTF-16 or UTF-8. The file stays as it was; after a
// mark of the list's own, or on a later line, the same characters are text.
TEST(StringList, SaveRefusesAStartThatWouldBeReadAsAByteOrderMark)
{
    TTempDir dir;
    for (const TMarkStart& c : MarkStarts()) {
        SCOPED_TRACE(c.Start.toStdString());
        const QString file = dir.Write(QStringLiteral("f.txt"), QByteArray("alt\r\n"));
        TStringList l{c.Start + QStringLiteral("x")};
        EXPECT_EQ(MisreadMark(l.SaveToBytes(), TTextEncoding::Ansi), c.Bytes);
        QString error;
        EXPECT_FALSE(l.SaveToFile(file, &error));
        EXPECT_EQ(error, MarkStartReason(c));
        EXPECT_EQ(dir.Read(QStringLiteral("f.txt")), QByteArray("alt\r\n"));

        for (const TTextEncoding encoding : {TTextEncoding::UTF8, TTextEncoding::UTF16LE, TTextEncoding::UTF16BE}) {
            l.SetEncoding(encoding);
            ASSERT_TRUE(l.SaveToFile(file));
            TStringList back;
            ASSERT_TRUE(back.LoadFromFile(file));
            EXPECT_EQ(back.Encoding(), encoding);
            EXPECT_EQ(back.Lines(), l.Lines());
        }
        TStringList later{QStringLiteral("x"), c.Start};
        ASSERT_TRUE(later.SaveToFile(file));
        EXPECT_EQ(dir.Read(QStringLiteral("f.txt")), QByteArray("x\r\n") + UnicodeToAnsi(c.Start) + "\r\n");
    }
    // A text of its own that begins with U+FEFF keeps its mark before it.
    TStringList own{QStringLiteral("\uFEFFx")};
    own.SetEncoding(TTextEncoding::UTF16LE);
    EXPECT_TRUE(MisreadMark(own.SaveToBytes(), TTextEncoding::UTF16LE).isEmpty());
    EXPECT_EQ(own.SaveToBytes(), Bytes("\xFF\xFE\xFF\xFEx\0\r\0\n\0"));
}
