// The replies of an FTP server as the access reads them from the lines of the control
// connection, and the texts of the replies it uses: sizes (SIZE), folders (PWD, MKD)
// and features (FEAT). Pure parsers: tables of lines as servers send them.

#include "server/uFTPClient.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>
#include <vector>

using namespace std::literals;

// Readable texts in failure messages.
[[maybe_unused]] static void PrintTo(const QString& aText, std::ostream* aOut)
{
    *aOut << aText.toStdString();
}

namespace {

// Tests that turn control-connection lines into FTP replies and then into sizes, folders and
// features. Read passes each line to ParseFTPReplyLine with one shared TFTPReplyState, so a reply
// of several lines can span calls, and keeps only the replies that a line completes. ReplyOf
// requires exactly one completed reply and a closed state, then hands that reply to
// ParseFTPSizeReply, ParseFTPDirectoryReply or ParseFTPFeatures. Each test runs a table of cases
// under SCOPED_TRACE so a failure names its case.
QByteArray Bytes(std::string_view aText)
{
    // The length is passed explicitly so bytes after an embedded NUL survive, as in "550 a\0b"sv;
    // building from a bare char pointer would stop at the NUL.
    return QByteArray(aText.data(), qsizetype(aText.size()));
}

// Feeds the lines one by one, as libcurl hands them over; the replies they complete.
QList<TFTPReply> Read(const std::vector<std::string_view>& aLines, TFTPReplyState& aState)
{
    QList<TFTPReply> replies;
    for (const std::string_view line : aLines) {
        // A line that continues an open reply, or is no reply line at all, yields an empty
        // optional and adds nothing here.
        if (std::optional<TFTPReply> reply = ParseFTPReplyLine(Bytes(line), aState))
            replies << *reply;
    }
    return replies;
}

// The one reply that the lines make.
TFTPReply ReplyOf(const std::vector<std::string_view>& aLines)
{
    // A fresh state per call, so no open reply from an earlier case leaks into this one.
    TFTPReplyState state;
    const QList<TFTPReply> replies = Read(aLines, state);
    EXPECT_EQ(replies.size(), 1);
    EXPECT_FALSE(state.InMultiLineReply);
    // value(0) gives a default TFTPReply when nothing was completed, so the parser tests fail on
    // the EXPECTs above instead of reading past the list.
    return replies.value(0);
}

// Code is the three ASCII digits; Lines are written in UTF-8 so that Windows-1252 bytes from the
// server can be expected as readable text like "Ärger € ÿ".
struct TExpectedReply {
    const char* Code;
    std::vector<const char*> Lines; // UTF-8
};

struct TReplyCase {
    const char* What;
    std::vector<std::string_view> Lines; // as they come from the server
    std::vector<TExpectedReply> Replies;
    // Compared with InMultiLineReply after the last line has been read.
    bool Open; // a reply of several lines has not ended
};

} // namespace

TEST(FTPReplyTest, LinesMakeRepliesOfOneOrSeveralLines)
{
    // Inside an open 211 reply, lines with another code or four digits ("226 fremd", "2111 …") are
    // kept as text. Outside a reply, the same kinds of line yield nothing.
    const TReplyCase cases[] = {
        {"one line", {"220 Willkommen\r\n"}, {{"220", {"Willkommen"}}}, false},
        {"LF alone", {"220 Willkommen\n"}, {{"220", {"Willkommen"}}}, false},
        {"CR alone", {"220 Willkommen\r"}, {{"220", {"Willkommen"}}}, false},
        {"no line break", {"220 Willkommen"}, {{"220", {"Willkommen"}}}, false},
        {"breaks piled up", {"220 Willkommen\r\r\n\n"}, {{"220", {"Willkommen"}}}, false},
        {"a CR inside stays", {"550 a\rb\r\n"}, {{"550", {"a\rb"}}}, false},
        {"the code alone", {"230\r\n"}, {{"230", {""}}}, false},
        {"blanks of the text kept", {"250  zwei vorne \r\n"}, {{"250", {" zwei vorne "}}}, false},
        {"one after another",
         {"331 Passwort bitte\r\n", "230 Angemeldet\r\n", "257 \"/\"\r\n"},
         {{"331", {"Passwort bitte"}}, {"230", {"Angemeldet"}}, {"257", {"\"/\""}}},
         false},
        {"several lines",
         {"211-Features:\r\n", " MLST type*;size*;\r\n", " SIZE\r\n", "211 End\r\n"},
         {{"211", {"Features:", " MLST type*;size*;", " SIZE", "End"}}},
         false},
        {"several lines ended by the code alone", {"211-Status\r\n", "211\r\n"}, {{"211", {"Status", ""}}}, false},
        {"lines of the same code with a hyphen lose it",
         {"220-Erste\r\n", "220-Zweite\r\n", "220 Letzte\r\n"},
         {{"220", {"Erste", "Zweite", "Letzte"}}},
         false},
        {"another code does not end it",
         {"211-Status\r\n", "226 fremd\r\n", "2111 vier Ziffern\r\n", "211 Ende\r\n"},
         {{"211", {"Status", "226 fremd", "2111 vier Ziffern", "Ende"}}},
         false},
        {"empty lines inside", {"214-Hilfe\r\n", "\r\n", "214 Ende\r\n"}, {{"214", {"Hilfe", "", "Ende"}}}, false},
        {"the last line never comes", {"211-Features:\r\n", " MLST\r\n"}, {}, true},
        {"a reply after an unended one belongs to it", {"211-Features:\r\n", "226 Fertig\r\n"}, {}, true},
        {"lines of libcurl's own outside a reply",
         {"Content-Length: 12\r\n", "Accept-ranges: bytes\r\n", "213 12\r\n"},
         {{"213", {"12"}}},
         false},
        {"lines that only look like codes",
         {"12 kurz\r\n", "1234 vier Ziffern\r\n", "12a x\r\n", "\r\n", "-220 x\r\n", "220x\r\n"},
         {},
         false},
        // Windows-1252 superscripts are no digits of a code.
        {"superscript digits", {"\xb2\xb3\xb9 hoch\r\n"}, {}, false},
        {"Windows-1252 bytes", {"550 \xc4rger \x80 \xff\r\n"}, {{"550", {"Ärger € ÿ"}}}, false},
        {"control bytes", {"550 a\x01\x7f\x1b b\r\n"}, {{"550", {"a\x01\x7f\x1b b"}}}, false},
        {"a huge number",
         {"213 99999999999999999999999999999999\r\n"},
         {{"213", {"99999999999999999999999999999999"}}},
         false},
    };
    for (const TReplyCase& c : cases) {
        SCOPED_TRACE(c.What);
        TFTPReplyState state;
        const QList<TFTPReply> replies = Read(c.Lines, state);
        // ASSERT leaves the whole test, not just this case; it guards the index into c.Replies
        // below.
        ASSERT_EQ(replies.size(), qsizetype(c.Replies.size()));
        for (qsizetype i = 0; i < replies.size(); ++i) {
            const TExpectedReply& expected = c.Replies[size_t(i)];
            EXPECT_EQ(replies[i].Code, QString::fromLatin1(expected.Code));
            // NumericCode must agree with the code text, e.g. "211" gives 211.
            EXPECT_EQ(replies[i].NumericCode(), QByteArray(expected.Code).toInt());
            QStringList lines;
            for (const char* line : expected.Lines)
                lines << QString::fromUtf8(line, qsizetype(std::string_view(line).size()));
            EXPECT_EQ(replies[i].Lines, lines);
        }
        EXPECT_EQ(state.InMultiLineReply, c.Open);
    }
    // The NUL inside a line is kept (the table's text ends at it).
    EXPECT_EQ(ReplyOf({"550 a\0b\r\n"sv}).Text(), QStringLiteral("a") + QChar(0) + QStringLiteral("b"));
}

TEST(FTPReplyTest, AReplyOfSeveralLinesJoinsThemWithCRLF)
{
    // The middle line ended with LF alone, yet Text joins all three lines with CRLF: "Status", "
    // Zeile", "Ende" give "Status\r\n Zeile\r\nEnde".
    EXPECT_EQ(ReplyOf({"211-Status\r\n", " Zeile\n", "211 Ende\r\n"}).Text(),
              QStringLiteral("Status\r\n Zeile\r\nEnde"));
}

TEST(FTPReplyTest, AFreshStateReadsTheNextReplyAfterOneThatNeverEnded)
{
    TFTPReplyState state;
    EXPECT_TRUE(Read({"211-Features:\r\n", " MLST\r\n"}, state).isEmpty());
    // Without this reset "250 ok" would become a line of the unended 211 reply, as the table case
    // "a reply after an unended one belongs to it" shows, and no reply would come back.
    state = TFTPReplyState();
    const QList<TFTPReply> replies = Read({"250 ok\r\n"}, state);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0].Lines, QStringList{QStringLiteral("ok")});
}

TEST(FTPReplyTest, SizesAreDecimalNumbersOfA213Reply)
{
    struct TCase {
        std::vector<std::string_view> Lines;
        // nullopt when the reply holds no acceptable size.
        std::optional<qint64> Size;
    };
    // Only plain decimal digits with blanks around them count, and leading zeros are allowed. The
    // value must fit qint64: 9223372036854775807 passes, while one more gives nullopt. Signs,
    // exponents, hex, inner blanks, a NUL, another code or a reply of several lines all give
    // nullopt.
    const TCase cases[] = {
        {{"213 1234\r\n"}, 1234},
        {{"213 0\r\n"}, 0},
        {{"213   42  \r\n"}, 42},
        {{"213 0007\r\n"}, 7},
        {{"213 8589934592\r\n"}, 8589934592},
        {{"213 9223372036854775807\r\n"}, std::numeric_limits<qint64>::max()},
        {{"213 9223372036854775808\r\n"}, std::nullopt},
        {{"213 99999999999999999999999999999999\r\n"}, std::nullopt},
        {{"213 -5\r\n"}, std::nullopt},
        {{"213 +5\r\n"}, std::nullopt},
        {{"213 12 34\r\n"}, std::nullopt},
        {{"213 1e3\r\n"}, std::nullopt},
        {{"213 0x10\r\n"}, std::nullopt},
        {{"213 \r\n"}, std::nullopt},
        {{"213\r\n"}, std::nullopt},
        {{"213 \xb2\r\n"}, std::nullopt},
        {{"213 12\0\r\n"sv}, std::nullopt},
        {{"550 1234\r\n"}, std::nullopt},
        {{"213-Status\r\n", "213 12\r\n"}, std::nullopt},
    };
    for (const TCase& c : cases) {
        // The string copy keeps the embedded NUL of the "213 12\0" case.
        SCOPED_TRACE(std::string(c.Lines.front()));
        EXPECT_EQ(ParseFTPSizeReply(ReplyOf(c.Lines)), c.Size);
    }
}

TEST(FTPReplyTest, TheFolderOfA257ReplyIsBetweenItsQuotes)
{
    struct TCase {
        std::string_view Line;
        // An empty but present QString differs from nullopt, which means no path was found.
        std::optional<QString> Path;
    };
    // Within the quotes a doubled quote stands for one quote, and the first closing single quote
    // ends the path. In "257 \"/a\"\"", the "" after /a is an escaped quote, no closing quote
    // follows, so the result is nullopt. Words may come before the path, the text after it is
    // ignored, and only the first quoted path counts.
    const TCase cases[] = {
        {"257 \"/Paket\" is the current directory\r\n", QStringLiteral("/Paket")},
        {"257 \"/\"\r\n", QStringLiteral("/")},
        {"257 \"/mit \"\"Zitat\"\" drin\" ist der aktuelle Ordner\r\n", QStringLiteral("/mit \"Zitat\" drin")},
        {"257 \"/endet mit \"\"\"\r\n", QStringLiteral("/endet mit \"")},
        {"257 \"\"\"\"\r\n", QStringLiteral("\"")},
        {"257 \"/Ordner mit Blank \" ok\r\n", QStringLiteral("/Ordner mit Blank ")},
        {"257 \"/a\" \"/b\"\r\n", QStringLiteral("/a")},
        {"257 Ordner \"/spaeter\" angelegt\r\n", QStringLiteral("/spaeter")},
        {"257 \"/\xc4rger\"\r\n", QStringLiteral("/Ärger")},
        {"257 \"\" leer\r\n", QString()},
        {"257 \"/offen\r\n", std::nullopt},
        {"257 \"/a\"\"\r\n", std::nullopt},
        {"257 kein Pfad\r\n", std::nullopt},
        {"257\r\n", std::nullopt},
        {"250 \"/Paket\"\r\n", std::nullopt},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Line));
        EXPECT_EQ(ParseFTPDirectoryReply(ReplyOf({c.Line})), c.Path);
    }
}

TEST(FTPReplyTest, FeaturesAreTheLinesBetweenTheFirstAndTheLast)
{
    struct TCase {
        const char* What;
        std::vector<std::string_view> Lines;
        QStringList Features;
    };
    // Only the lines between the first and last line of a 211 reply of several lines are read. Of
    // each, only the first word is kept, trimmed and upper-cased, so " REST STREAM" gives "REST"
    // and "mlst size*;" gives "MLST". Blank lines are skipped, and MLSTX stays whole. A reply of
    // one line, a refusal or another code yields no features.
    const TCase cases[] = {
        {"as pyftpdlib sends them",
         {"211-Features supported:\r\n", " EPRT\r\n", " MDTM\r\n", " MLST type*;perm;size*;modify*;\r\n",
          " REST STREAM\r\n", " SIZE\r\n", " UTF8\r\n", "211 End FEAT.\r\n"},
         {"EPRT", "MDTM", "MLST", "REST", "SIZE", "UTF8"}},
        {"without the leading blank, in lower case",
         {"211-Extensions:\r\n", "mlst size*;\r\n", "size\r\n", "211 END\r\n"},
         {"MLST", "SIZE"}},
        {"MLST alone and blank lines", {"211-x\r\n", "\r\n", "  MLST  \r\n", "211 y\r\n"}, {"MLST"}},
        {"a name that only begins with MLST", {"211-x\r\n", " MLSTX\r\n", " MLSD\r\n", "211 y\r\n"}, {"MLSTX", "MLSD"}},
        {"one line: no features", {"211 MLST\r\n"}, {}},
        {"refused", {"500 Unknown command\r\n"}, {}},
        {"another code", {"214-x\r\n", " MLST\r\n", "214 y\r\n"}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(ParseFTPFeatures(ReplyOf(c.Lines)), c.Features);
    }
}
