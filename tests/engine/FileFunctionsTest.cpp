/*
 * Tests the file-function service taken from the service locator: splitting of quoted parameters,
 * line editing of string lists, reading and saving lists in the encoding they were read in, adding
 * one file's text to another, renaming, deleting and unpacking ZIP archives. SetUp resolves a
 * fresh service after the base fixture's set-up, and each test works only on files it writes
 * through FTemp. The table-driven tests trace every row with SCOPED_TRACE, so a failure names its
 * case. The encoding tests compare raw bytes on disk, not just what reads back, so a changed
 * byte-order mark or line break shows up.
 */
#include "engine/uFileFunctions.h"
#include "platform/uContainer.h"
#include "platform/uTextCodec.h"
#include "support/MarkStarts.h"
#include "support/TestSupport.h"
#include "tests/engine/ZipBuilder.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace {

// Fixture that resolves IFileFunctions after the base set-up, so each test body starts with its
// own service object in FFiles.
class FileFunctionsTest : public TServiceTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so the resolution below sees whatever the base fixture
        // prepares.
        TServiceTest::SetUp();
        FFiles = TServiceLocator::GetService<IFileFunctions>();
    }

    // Held as the interface; a test casts it to TFileFunctions only where it needs members of the
    // concrete class.
    std::shared_ptr<IFileFunctions> FFiles;
};

} // namespace

// A second GetService call must give a different pointer, so the locator builds a new object per
// resolution rather than handing out one shared instance.
TEST_F(FileFunctionsTest, EachResolutionBuildsItsOwnObjectWithItsExtractor)
{
    auto other = TServiceLocator::GetService<IFileFunctions>();
    EXPECT_NE(other, FFiles);
    auto concrete = std::dynamic_pointer_cast<TFileFunctions>(FFiles);
    ASSERT_TRUE(concrete);
    // Only checks that the concrete object arrives with FExtractFunctions set, not what it does.
    EXPECT_TRUE(concrete->FExtractFunctions);
}

// The rows show the rules. Outer quotes are stripped only when they are quotes: xa":"bx keeps both
// x's. The split is on quote-colon-quote. The result is 0 for one part, 1 for two and 2 for more,
// and with 2 line2 is cleared. Empty input, or input that is only quotes, gives -1.
TEST_F(FileFunctionsTest, SplitParameter)
{
    const struct {
        QString Parameter;
        int Result;
        QString Line1;
        QString Line2;
    } cases[] = {
        {R"("a b":"c:d")", 1, "a b", "c:d"},
        {R"(a b":"c:d")", 1, "a b", "c:d\""}, // no opening quote: nothing is dropped
        {R"(xa":"bx)", 1, "xa", "bx"},
        {R"("only")", 0, "only", ""},
        {"plain", 0, "plain", ""},
        {R"("a":"b":"c")", 2, "a", ""},
        {R"("say "hi": there")", 0, R"(say "hi": there)", ""},
        {R"("a":"":"c")", 2, "a", ""},
        {R"("":"b")", 1, "", "b"},
        {R"("a":"")", 1, "a", ""},
        {"", -1, "", ""},
        {R"("")", -1, "", ""},
        {R"(")", -1, "", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start as "stale", and no row expects that value, so every call, even one
        // returning -1, must overwrite or clear both.
        QString line1 = QStringLiteral("stale");
        QString line2 = QStringLiteral("stale");
        SCOPED_TRACE(c.Parameter.toStdString());
        EXPECT_EQ(FFiles->SplitParameter(c.Parameter, line1, line2), c.Result);
        EXPECT_EQ(line1, c.Line1);
        EXPECT_EQ(line2, c.Line2);
    }
}

// DistinctParameter drops the first and last character whatever they are (the x's of xold":"newx
// go), then splits on quote-colon-quote. Input of two characters or fewer gives an empty list. The
// friendly form joins the parts with spaces and skips an empty first part, but an empty middle
// part still leaves two spaces ("a  c").
TEST_F(FileFunctionsTest, DistinctParameterAndItsFriendlyForm)
{
    const struct {
        QString Parameter;
        QStringList Parts;
        QString Friendly;
    } cases[] = {
        {R"("old.txt":"new.txt")", {"old.txt", "new.txt"}, "old.txt new.txt"},
        {R"(xold":"newx)", {"old", "new"}, "old new"},
        {R"("a":"":"c")", {"a", "", "c"}, "a  c"},
        {R"("":"b")", {"", "b"}, "b"},
        {R"("single")", {"single"}, "single"},
        {"ab", {}, ""},
        {"a", {}, ""},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Parameter.toStdString());
        EXPECT_EQ(FFiles->DistinctParameter(c.Parameter), c.Parts);
        EXPECT_EQ(FFiles->GetParameterUserFriendly(c.Parameter), c.Friendly);
    }
    // The edit command is the text before the first space, the whole text when there is no space,
    // and empty for empty input.
    EXPECT_EQ(FFiles->GetEditCommand(QStringLiteral("Add \"1\":\"x y\"")), QStringLiteral("Add"));
    EXPECT_EQ(FFiles->GetEditCommand(QStringLiteral("Write")), QStringLiteral("Write"));
    EXPECT_EQ(FFiles->GetEditCommand(QString()), QString());
}

TEST_F(FileFunctionsTest, LineEditor)
{
    // Beta and beta are both present, so rows can show that a search is case-insensitive and stops
    // at the first match.
    const QStringList start = {"alpha", "Beta", "gamma", "beta"};
    const struct {
        QString Command;
        QString Parameter;
        bool Result;
        QStringList Lines;
    } cases[] = {
        {"Add", R"("beta":"new")", true, {"alpha", "Beta", "new", "gamma", "beta"}}, // first match, any case
        {"Add", R"("1":"new")", true, {"alpha", "Beta", "new", "gamma", "beta"}},
        {"Add", R"("3":"new")", true, {"alpha", "Beta", "gamma", "beta", "new"}},
        {"Add", R"("none":"new")", true, {"alpha", "Beta", "gamma", "beta", "new"}},
        {"Add", R"("alpha":"GAMMA")", true, start}, // already there
        {"Add", R"("alpha":"2")", true, start},     // a line number
        {"Insert", R"("gamma":"new")", true, {"alpha", "Beta", "new", "gamma", "beta"}},
        {"Insert", R"("none":"new")", true, {"new", "alpha", "Beta", "gamma", "beta"}},
        {"Insert", R"("4":"new")", true, {"alpha", "Beta", "gamma", "beta", "new"}},
        {"Insert", R"("0":"Alpha")", true, start},
        {"Delete", R"("BETA")", true, {"alpha", "gamma", "beta"}},
        {"Delete", R"("none")", true, start},
        {"Delete", R"("-1")", true, start},
        {"Replace", R"("gamma":"new")", true, {"alpha", "Beta", "new", "beta"}},
        {"Replace", R"("0":"")", true, {"", "Beta", "gamma", "beta"}},
        {"Replace", R"("none":"new")", true, start},
        {"Write", R"("one+CRLF+two")", true, {"alpha", "Beta", "gamma", "beta", "one", "two"}},
        {"Write", R"("+CRLF+x+CRLF+")", true, {"alpha", "Beta", "gamma", "beta", "", "x", ""}},
        {"Write", R"("one+crlf+two")", true, {"alpha", "Beta", "gamma", "beta", "one+crlf+two"}},
        {"Write", R"("-5")", true, {"alpha", "Beta", "gamma", "beta", "-5"}},
        {"Write", R"("GAMMA")", true, start},
        {"Write", R"("2")", true, start},
        {"Write", R"("":"x")", true, {"alpha", "Beta", "gamma", "beta", ""}},
        {"Write", R"("a":"b":"c")", true, {"alpha", "Beta", "gamma", "beta", "a"}},
        // Refused: the list stays as it was.
        {"add", R"("1":"new")", false, start},
        {"Add", R"("1":"2":"3":"4")", false, start},
        {"Add", "", false, start},
        {"Write", "", false, start},
        {"Add", R"("4":"new")", false, start},
        {"Delete", R"("4")", false, start},
        {"Replace", R"("99":"x")", false, start},
        {"Insert", R"("5":"new")", false, start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.Command + u' ' + c.Parameter).toStdString());
        TStringList lines;
        // The list is rebuilt from start for every row, so one row's edit cannot leak into the
        // next.
        lines.Lines() = start;
        EXPECT_EQ(FFiles->EditFile(c.Command, c.Parameter, lines), c.Result);
        EXPECT_EQ(lines.Lines(), c.Lines);
    }
}

// The second Add finds y=2 already present and changes nothing, so repeating the same step leaves
// one copy right after the matched header.
TEST_F(FileFunctionsTest, AddingTheSameLineTwiceAddsItOnce)
{
    TStringList lines;
    lines.Lines() = {"[Section]", "x=1"};
    const QString p = QStringLiteral(R"("[Section]":"y=2")");
    EXPECT_TRUE(FFiles->EditFile(QStringLiteral("Add"), p, lines));
    EXPECT_TRUE(FFiles->EditFile(QStringLiteral("Add"), p, lines));
    EXPECT_EQ(lines.Lines(), (QStringList{"[Section]", "y=2", "x=1"}));
}

// Each sample is read, then saved to a new file, and the bytes must match exactly. So the list
// keeps its encoding and byte-order mark through the round trip, and bytes with no defined
// character survive too.
TEST_F(FileFunctionsTest, ListsRoundTripByteForByteInTheirEncoding)
{
    // The UTF-16 LE sample passes its length, 10, because the QByteArray constructor without a
    // length stops at the first NUL byte.
    const QByteArray cases[] = {
        QByteArray("Gr\xFC\xDF"
                   "e \x80\x81\x9F\r\nzweite\r\n"), // Windows-1252, undefined bytes too
        QByteArray("\xEF\xBB\xBF"
                   "Gr\xC3\xBC\xC3\x9F"
                   "e \xE2\x82\xAC\r\n\r\n"), // UTF-8 with signature
        QByteArray("\xFF\xFE"
                   "a\0\xFC\0\r\0\n\0",
                   10),                     // UTF-16 LE
        Bytes("\xFE\xFF\0a\0\xFC\0\r\0\n"), // UTF-16 BE
    };
    // n numbers the file names and the trace, so each sample gets its own pair of files.
    int n = 0;
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(n);
        const QString in = FTemp.Write(QStringLiteral("in%1.txt").arg(n), bytes);
        const QString out = FTemp.File(QStringLiteral("out%1.txt").arg(n));
        TStringList lines;
        ASSERT_TRUE(FFiles->ReadFileIntoStringList(in, lines));
        ASSERT_TRUE(FFiles->SaveFileFromStringList(out, lines));
        EXPECT_EQ(ReadAll(out), bytes);
        ++n;
    }
    // Lines end with CR LF once saved, whatever they ended with before.
    const QString lf = FTemp.Write(QStringLiteral("lf.txt"), "a\nb");
    TStringList lines;
    ASSERT_TRUE(FFiles->ReadFileIntoStringList(lf, lines));
    // The save's result is not checked here; the bytes compared below show it happened and that a
    // CR LF follows the last line too.
    FFiles->SaveFileFromStringList(lf, lines);
    EXPECT_EQ(ReadAll(lf), QByteArray("a\r\nb\r\n"));
}

// A failed read, of a missing path or of a folder, leaves the list's earlier content. A save into
// a folder that does not exist throws EVarnError instead of returning false.
TEST_F(FileFunctionsTest, ReadingAMissingFileKeepsTheList)
{
    TStringList lines{"keep"};
    EXPECT_FALSE(FFiles->ReadFileIntoStringList(FTemp.File(QStringLiteral("missing.txt")), lines));
    EXPECT_FALSE(FFiles->ReadFileIntoStringList(FTemp.Path(), lines));
    EXPECT_EQ(lines.Lines(), QStringList{"keep"});
    EXPECT_THROW(FFiles->SaveFileFromStringList(FTemp.File(QStringLiteral("no/such/folder/x.txt")), lines), EVarnError);
}

// The second file has no mark and is read as single-byte text, yet its line is written after the
// first file's content in that file's UTF-16 LE form, mark kept. The second file stays as it was.
// A missing file on either side throws, and a missing target is not created.
TEST_F(FileFunctionsTest, AppendKeepsTheFirstFilesEncoding)
{
    const QString first = FTemp.Write(QStringLiteral("first.txt"), QByteArray("\xFF\xFE"
                                                                              "a\0\r\0\n\0",
                                                                              8));
    const QString second = FTemp.Write(QStringLiteral("second.txt"), "\xFC\r\n");
    FFiles->AppendFile(first, second);
    EXPECT_EQ(ReadAll(first), QByteArray("\xFF\xFE"
                                         "a\0\r\0\n\0\xFC\0\r\0\n\0",
                                         14));
    EXPECT_EQ(ReadAll(second), QByteArray("\xFC\r\n"));
    EXPECT_THROW(FFiles->AppendFile(first, FTemp.File(QStringLiteral("missing.txt"))), EVarnError);
    EXPECT_THROW(FFiles->AppendFile(FTemp.File(QStringLiteral("missing.txt")), second), EVarnError);
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("missing.txt")));
}

// A NUL byte in the added file is added like any other character: the text after it
// stays (after the old file for Add, before it for AddBefore).
TEST_F(FileFunctionsTest, AddedTextKeepsWhatFollowsANulByte)
{
    const QString first = FTemp.Write(QStringLiteral("first.txt"), "alt\r\n");
    // The explicit length, 13, keeps the NUL byte. The expected 21 bytes are 5 for the old line, 3
    // + 1 + 4 for the text around the NUL, and 2 for the break that replaces the LF. Then come 4
    // for the last word and 2 for the break added after it.
    const QString second = FTemp.Write(QStringLiteral("second.txt"), QByteArray("vor\0nach\nzwei", 13));
    FFiles->AppendFile(first, second);
    EXPECT_EQ(ReadAll(first), QByteArray("alt\r\nvor\0nach\r\nzwei\r\n", 21));
}

// Add and AddBefore in every encoding of the file: a file that holds nothing but its
// byte-order mark gets no empty line; what the file's encoding cannot hold (a lone
// surrogate of UTF-16 text, a byte of "UTF-8" text that is no UTF-8, a character
// outside Windows-1252) fails with the reason and leaves the file as it was, unless
// the file's encoding holds it as it is.
TEST_F(FileFunctionsTest, AddedTextInEveryEncodingOfTheFile)
{
    // The expected messages are built as a reason plus a suffix naming the file's encoding, and
    // the loop adds the file path in front. So a row states only the reason.
    const QString ansiMessage = QStringLiteral(" ist in der Kodierung der Datei (Windows-1252) nicht darstellbar.");
    const QString utf8Message = QStringLiteral(" ist in der Kodierung der Datei (UTF-8) nicht darstellbar.");
    const QString lone = QStringLiteral("Das Zeichen U+D800 (ein einzelnes Surrogat)");
    const QString badByte = QStringLiteral("Das Byte 0xE4 (kein gültiges UTF-8)");
    const QByteArray u8 = Bytes("\xEF\xBB\xBF");
    const QByteArray le = Bytes("\xFF\xFE");
    const QByteArray be = Bytes("\xFE\xFF");
    const QByteArray badUtf8 = u8 + Bytes("b\xE4") + "c\n";
    const QByteArray loneLe = le + Bytes("\x00\xD8") + Bytes("b\0");
    // Before selects AddBefore, which puts the added text ahead of the old content; false selects
    // Add.
    const struct {
        const char* Name;
        QByteArray Old;
        QByteArray Added;
        bool Before;
        QByteArray Expected; // empty: the step fails
        QString Error;
    } cases[] = {
        {"UTF-8 mark only, Add", u8, "x", false, u8 + "x\r\n", {}},
        {"UTF-8 mark only, AddBefore", u8, "x", true, u8 + "x\r\n", {}},
        {"UTF-16 LE mark only, Add", le, "x", false, le + Bytes("x\0\r\0\n\0"), {}},
        {"UTF-16 BE mark only, Add", be, "x", false, be + Bytes("\0x\0\r\0\n"), {}},
        {"UTF-16 BE mark only, AddBefore", be, "x", true, be + Bytes("\0x\0\r\0\n"), {}},
        {"empty Windows-1252 file", QByteArray(), "x", false, "x", {}},
        {"Windows-1252 line without break", "a", "x", false, "a\r\nx\r\n", {}},
        {"UTF-8 line without break", u8 + "a", "x", false, u8 + "a\r\nx\r\n", {}},
        {"surrogate pair into UTF-8",
         u8,
         le + Bytes("\x3D\xD8\x00\xDE"),
         false,
         u8 + Bytes("\xF0\x9F\x98\x80\r\n"),
         {}},
        {"lone surrogate into UTF-8", u8 + "a\r\n", loneLe, false, QByteArray(), lone + utf8Message},
        {"lone surrogate into UTF-8, AddBefore", u8 + "a\r\n", be + Bytes("\xDC\x00"), true, QByteArray(),
         QStringLiteral("Das Zeichen U+DC00 (ein einzelnes Surrogat)") + utf8Message},
        {"lone surrogate into Windows-1252", "a\r\n", loneLe, false, QByteArray(), lone + ansiMessage},
        {"lone surrogate into UTF-16 LE",
         le + Bytes("a\0\r\0\n\0"),
         loneLe,
         false,
         le + Bytes("a\0\r\0\n\0\x00\xD8") + Bytes("b\0\r\0\n\0"),
         {}},
        {"byte no UTF-8 into UTF-8", u8 + "a\r\n", badUtf8, false, u8 + Bytes("a\r\nb\xE4") + "c\r\n", {}},
        {"byte no UTF-8 into Windows-1252", "a\r\n", badUtf8, false, QByteArray(), badByte + ansiMessage},
        {"byte no UTF-8 into UTF-16 BE", be, badUtf8, true, QByteArray(),
         badByte + QStringLiteral(" ist in der Kodierung der Datei (UTF-16 BE) nicht darstellbar.")},
        {"character outside Windows-1252", "a\r\n", u8 + Bytes("\xC5\x81"), false, QByteArray(),
         QStringLiteral("Das Zeichen \"Ł\" (U+0141)") + ansiMessage},
        // A Windows-1252 file never begins with the bytes of a byte-order mark: it
        // would be read back as UTF-16 or UTF-8. The text's own encoding plays no part.
        {"\"ÿþ\" before Windows-1252", "alt\r\n", u8 + Bytes("\xC3\xBF\xC3\xBEx"), true, QByteArray(),
         QStringLiteral("Der Textanfang \"ÿþ\" (die Bytes FF FE, das Byte-Order-Mark von UTF-16 LE)") + ansiMessage},
        {"\"þÿ\" before Windows-1252", "alt\r\n", u8 + Bytes("\xC3\xBE\xC3\xBFx"), true, QByteArray(),
         QStringLiteral("Der Textanfang \"þÿ\" (die Bytes FE FF, das Byte-Order-Mark von UTF-16 BE)") + ansiMessage},
        {"\"ï»¿\" before Windows-1252", "alt\r\n", u8 + Bytes("\xC3\xAF\xC2\xBB\xC2\xBFx"), true, QByteArray(),
         QStringLiteral("Der Textanfang \"ï»¿\" (die Bytes EF BB BF, das Byte-Order-Mark von UTF-8)") + ansiMessage},
        {"\"ÿþ\" of UTF-16 text before Windows-1252", "alt\r\n", le + Bytes("\xFF\0\xFE\0x\0"), true, QByteArray(),
         QStringLiteral("Der Textanfang \"ÿþ\" (die Bytes FF FE, das Byte-Order-Mark von UTF-16 LE)") + ansiMessage},
        // Elsewhere those characters are Windows-1252 bytes like any other.
        {"\"ÿþ\" added after Windows-1252",
         "alt\r\n",
         u8 + Bytes("\xC3\xBF\xC3\xBEx"),
         false,
         Bytes("alt\r\n\xFF\xFEx\r\n"),
         {}},
        {"\"ÿþ\" after the first character",
         "alt\r\n",
         u8 + Bytes("a\xC3\xBF\xC3\xBE"),
         true,
         Bytes("a\xFF\xFE\r\nalt\r\n"),
         {}},
        {"\"ÿ\" alone before Windows-1252", "alt\r\n", u8 + Bytes("\xC3\xBF"), true, Bytes("\xFF\r\nalt\r\n"), {}},
        // An empty file takes the added file as it is: it reads back as the added text.
        {"\"ÿþ\" into an empty file, AddBefore",
         QByteArray(),
         u8 + Bytes("\xC3\xBF\xC3\xBEx"),
         true,
         u8 + Bytes("\xC3\xBF\xC3\xBEx"),
         {}},
        {"\"ÿþ\" into an empty file, Add",
         QByteArray(),
         le + Bytes("\xFF\0\xFE\0x\0"),
         false,
         le + Bytes("\xFF\0\xFE\0x\0"),
         {}},
        // After a mark, U+FEFF at the text's start is a character and the mark stays.
        {"U+FEFF before UTF-16 LE",
         le + Bytes("a\0\r\0\n\0"),
         u8 + Bytes("\xEF\xBB\xBFx"),
         true,
         le + Bytes("\xFF\xFEx\0\r\0\n\0a\0\r\0\n\0"),
         {}},
        {"U+FEFF before UTF-8",
         u8 + "a\r\n",
         le + Bytes("\xFF\xFEx\0"),
         true,
         u8 + Bytes("\xEF\xBB\xBFx\r\na\r\n"),
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row writes its own numbered file, so a row that leaves bytes behind cannot change
        // another row's starting content.
        const QString file = FTemp.Write(QStringLiteral("text%1.txt").arg(n++), c.Old);
        if (!c.Expected.isEmpty()) {
            JoinTextIntoFile(file, c.Added, c.Before);
            // Comparing hex dumps prints both byte lists in a readable form when they differ.
            EXPECT_EQ(ReadAll(file).toHex(' '), c.Expected.toHex(' '));
            continue;
        }
        // For a row that must fail, the whole message is compared: the path in quotes, then the
        // reason.
        try {
            JoinTextIntoFile(file, c.Added, c.Before);
            ADD_FAILURE() << "no error";
        } catch (const EVarnError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Datei \"") + file + QStringLiteral("\": ") + c.Error);
        }
        // Runs after the catch as well, so the file must still hold Old whether or not an error
        // came.
        EXPECT_EQ(ReadAll(file), c.Old);
    }
}

// A list saved without a byte-order mark never begins with the bytes of one: the
// file would be read back as UTF-16 or UTF-8. The save fails and the file stays.
TEST_F(FileFunctionsTest, SavedTextNeverBeginsAsAByteOrderMark)
{
    // One file serves every mark start; WriteAll at the end of each round puts back its content,
    // so the next round's unchanged-bytes check holds.
    const QString file = FTemp.Write(QStringLiteral("list.txt"), "alt\r\n");
    for (const TMarkStart& s : MarkStarts()) {
        SCOPED_TRACE(s.Start.toStdString());
        // MarkStartReason gives the reason text for this start, and the same message is expected
        // from both SaveFileFromStringList and WriteOneLine.
        const QString expected = QStringLiteral("Datei \"") + file + QStringLiteral("\": ") + MarkStartReason(s);
        // No encoding is set on this list; the bytes expected further down, built with
        // UnicodeToAnsi, show it is saved in that single-byte form.
        TStringList lines{s.Start + QStringLiteral("x"), QStringLiteral("y")};
        try {
            FFiles->SaveFileFromStringList(file, lines);
            ADD_FAILURE() << "no error";
        } catch (const EVarnError& e) {
            EXPECT_EQ(e.Message(), expected);
        }
        try {
            FFiles->WriteOneLine(file, s.Start);
            ADD_FAILURE() << "no error";
        } catch (const EVarnError& e) {
            EXPECT_EQ(e.Message(), expected);
        }
        // Both refusals must have left the file's bytes untouched.
        EXPECT_EQ(ReadAll(file), QByteArray("alt\r\n"));

        // On a later line, or after a mark of the list's own, the text is saved.
        TStringList later{QStringLiteral("x"), s.Start};
        // The same characters on a second line are saved as ordinary bytes after the first line.
        FFiles->SaveFileFromStringList(file, later);
        EXPECT_EQ(ReadAll(file), QByteArray("x\r\n") + UnicodeToAnsi(s.Start) + QByteArray("\r\n"));
        // With UTF-8 set, the list writes its own mark first, so the same first line is just text
        // after it and reads back equal.
        lines.SetEncoding(TTextEncoding::UTF8);
        FFiles->SaveFileFromStringList(file, lines);
        TStringList back;
        ASSERT_TRUE(FFiles->ReadFileIntoStringList(file, back));
        EXPECT_EQ(back.Lines(), lines.Lines());
        WriteAll(file, "alt\r\n");
    }
}

// ReadFirstLine returns an empty string for a missing or empty file rather than failing. It stops
// at CR LF or LF, and when there is no break it returns the whole file.
TEST_F(FileFunctionsTest, FirstLineAndOneLine)
{
    EXPECT_EQ(FFiles->ReadFirstLine(FTemp.File(QStringLiteral("missing.txt"))), QString());
    EXPECT_EQ(FFiles->ReadFirstLine(FTemp.Write(QStringLiteral("empty.txt"), "")), QString());
    EXPECT_EQ(FFiles->ReadFirstLine(FTemp.Write(QStringLiteral("v.txt"), "Gr\xFC\xDF"
                                                                         "e 12\r\nrest\r\n")),
              QStringLiteral("Grüße 12"));
    EXPECT_EQ(FFiles->ReadFirstLine(FTemp.Write(QStringLiteral("lf.txt"), "7\nrest")), QStringLiteral("7"));
    EXPECT_EQ(FFiles->ReadFirstLine(FTemp.Write(QStringLiteral("none.txt"), "no break")), QStringLiteral("no break"));
    // A damaged file without a line break is read only up to the cap.
    const QByteArray endless(3 * TFileFunctions::cMaxFirstLineBytes + 7, 'x');
    EXPECT_EQ(FFiles->ReadFirstLine(FTemp.Write(QStringLiteral("endless.txt"), endless)),
              QString(TFileFunctions::cMaxFirstLineBytes, u'x'));

    const QString one = FTemp.Write(QStringLiteral("one.txt"), "old\r\ncontent\r\n");
    // WriteOneLine replaces the whole file with the one line plus CR LF, in single-byte form, and
    // drops the old second line.
    FFiles->WriteOneLine(one, QStringLiteral("Grüße"));
    EXPECT_EQ(ReadAll(one), QByteArray("Gr\xFC\xDF"
                                       "e\r\n"));
    EXPECT_THROW(FFiles->WriteOneLine(FTemp.File(QStringLiteral("no/such/x.txt")), QStringLiteral("x")), EVarnError);
}

// RenameFile never overwrites. An existing target throws with both names. A missing source returns
// false. Files and folders move into existing folders, and a change of letter case alone is
// allowed.
TEST_F(FileFunctionsTest, RenameNeverReplaces)
{
    const QString a = FTemp.Write(QStringLiteral("a.txt"), "A");
    const QString b = FTemp.Write(QStringLiteral("b.txt"), "B");
    // A rename that the system refuses raises the reason with both names.
    try {
        FFiles->RenameFile(a, b);
        ADD_FAILURE() << "no error";
    } catch (const EVarnError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Datei \"") + a + QStringLiteral("\" kann nicht in \"") + b
                                   + QStringLiteral("\" umbenannt werden. Eine Datei kann nicht erstellt werden, wenn "
                                                    "sie bereits vorhanden ist."));
    }
    EXPECT_EQ(ReadAll(a), QByteArray("A"));
    EXPECT_EQ(ReadAll(b), QByteArray("B"));
    // A missing source is reported by the result, not by an exception.
    EXPECT_FALSE(FFiles->RenameFile(FTemp.File(QStringLiteral("missing.txt")), FTemp.File(QStringLiteral("c.txt"))));

    QDir().mkpath(FTemp.File(QStringLiteral("sub")));
    EXPECT_TRUE(FFiles->RenameFile(a, FTemp.File(QStringLiteral("sub/c.txt"))));
    EXPECT_EQ(FTemp.Read(QStringLiteral("sub/c.txt")), QByteArray("A"));
    // Renaming a folder moves its content along, so c.txt is found under the new name.
    EXPECT_TRUE(FFiles->RenameFile(FTemp.File(QStringLiteral("sub")), FTemp.File(QStringLiteral("folder"))));
    EXPECT_TRUE(FTemp.Exists(QStringLiteral("folder/c.txt")));

    // A new spelling of the same name renames, as on Windows.
    EXPECT_TRUE(FFiles->RenameFile(b, FTemp.File(QStringLiteral("B.TXT"))));
    // The source is given as FOLDER while the folder is named folder, so the source is found
    // regardless of case; the target's trailing slash is accepted.
    EXPECT_TRUE(FFiles->RenameFile(FTemp.File(QStringLiteral("FOLDER")), FTemp.File(QStringLiteral("Folder/"))));
    // The listing proves the case-only renames left just the new spellings, with no second entry.
    EXPECT_EQ(QDir(FTemp.Path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("B.TXT"), QStringLiteral("Folder")}));
    EXPECT_EQ(FTemp.Read(QStringLiteral("B.TXT")), QByteArray("B"));
    // Renaming a name to the very same spelling throws, unlike a change of case.
    EXPECT_THROW(FFiles->RenameFile(FTemp.File(QStringLiteral("B.TXT")), FTemp.File(QStringLiteral("B.TXT"))),
                 EVarnError);
}

// Delete finds the tree under the name TREE, regardless of case. The link inside it is removed
// without being followed, so the folder it points to keeps its file.
TEST_F(FileFunctionsTest, DeleteStaysInsideTheTree)
{
    FTemp.Write(QStringLiteral("outside/precious.txt"), "keep");
    FTemp.Write(QStringLiteral("tree/a/b.txt"), "x");
    // QFile::encodeName turns each path into the local 8-bit form that the POSIX symlink call
    // takes; 0 means the link was made.
    ASSERT_EQ(::symlink(QFile::encodeName(FTemp.File(QStringLiteral("outside"))).constData(),
                        QFile::encodeName(FTemp.File(QStringLiteral("tree/a/link"))).constData()),
              0);
    FFiles->Delete(FTemp.File(QStringLiteral("TREE"))); // found without regard to case
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("tree")));
    EXPECT_EQ(FTemp.Read(QStringLiteral("outside/precious.txt")), QByteArray("keep"));

    const QString f = FTemp.Write(QStringLiteral("f.txt"), "x");
    FFiles->Delete(f);
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("f.txt")));
    // Deleting a path that does not exist does not throw.
    FFiles->Delete(FTemp.File(QStringLiteral("missing")));

    // DeleteFiles carries on past the missing entry to delete 2.txt, and the folder named in the
    // list keeps its file.
    TStringList list{FTemp.Write(QStringLiteral("1.txt"), "1"), FTemp.File(QStringLiteral("missing.txt")),
                     FTemp.File(QStringLiteral("outside")), FTemp.Write(QStringLiteral("2.txt"), "2")};
    FFiles->DeleteFiles(list);
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("1.txt")));
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("2.txt")));
    EXPECT_TRUE(FTemp.Exists(QStringLiteral("outside/precious.txt")));
}

// The expected path shows the entry Pack/x.txt of inst/Pack.zip landing at inst/Pack/x.txt.
// ExtractFile puts y.txt straight into inst.
TEST_F(FileFunctionsTest, ExtractFileAndExtractDir)
{
    const QString base = FTemp.File(QStringLiteral("inst/Pack"));
    QDir().mkpath(FTemp.File(QStringLiteral("inst")));
    BuildZip(base + ".zip", {{"Pack/x.txt", "x", DosStamp(2020, 5, 6, 7, 8, 9), false, false}});
    // ExtractDir takes the base path without .zip and opens the archive of that name.
    EXPECT_TRUE(FFiles->ExtractDir(base));
    EXPECT_EQ(FTemp.Read(QStringLiteral("inst/Pack/x.txt")), QByteArray("x"));
    EXPECT_TRUE(FTemp.Exists(QStringLiteral("inst/Pack.zip"))); // the script deletes it

    BuildZip(FTemp.File(QStringLiteral("inst/file.zip")),
             {{"y.txt", "y", DosStamp(2020, 5, 6, 7, 8, 9), false, false}});
    EXPECT_TRUE(FFiles->ExtractFile(FTemp.File(QStringLiteral("inst/file"))));
    EXPECT_EQ(FTemp.Read(QStringLiteral("inst/y.txt")), QByteArray("y"));

    // No ZIP behind the name: both report failure; ExtractDir still made its folder.
    FTemp.Write(QStringLiteral("inst/Broken.zip"), "no archive");
    // The broken archive makes both calls fail, but ExtractDir leaves behind an empty folder of
    // the base name.
    EXPECT_FALSE(FFiles->ExtractDir(FTemp.File(QStringLiteral("inst/Broken"))));
    EXPECT_TRUE(QDir(FTemp.File(QStringLiteral("inst/Broken"))).isEmpty());
    EXPECT_FALSE(FFiles->ExtractFile(FTemp.File(QStringLiteral("inst/Broken"))));
    EXPECT_FALSE(FFiles->ExtractFile(FTemp.File(QStringLiteral("inst/missing"))));
    EXPECT_FALSE(FFiles->ExtractDir(FTemp.File(QStringLiteral("inst/missing"))));
    // Unlike the broken archive, a missing one leaves no folder behind.
    EXPECT_FALSE(FTemp.Exists(QStringLiteral("inst/missing")));
}
