// The replies on an FTP control connection, one line at a time as libcurl hands them
// over: any bytes are read without a crash; every reply has a code of three digits
// and lines without line breaks at their ends; a size is never negative, a feature is
// one word in upper case; and a folder in quotes, with its quotes doubled, comes back
// as it was sent.

#include "fuzz/FuzzSupport.h"
#include "platform/uTextCodec.h"
#include "server/uFTPClient.h"

namespace {

bool IsAsciiDigit(QChar aChar)
{
    return aChar >= u'0' && aChar <= u'9';
}

void CheckReply(const TFTPReply& aReply)
{
    FuzzCheck(aReply.Code.size() == 3 && IsAsciiDigit(aReply.Code.at(0)) && IsAsciiDigit(aReply.Code.at(1))
                  && IsAsciiDigit(aReply.Code.at(2)),
              "a reply's code is three digits");
    FuzzCheck(aReply.NumericCode() >= 0 && aReply.NumericCode() <= 999, "a code is a number of three digits");
    FuzzCheck(!aReply.Lines.isEmpty(), "a reply has a line");
    for (const QString& line : aReply.Lines) {
        FuzzCheck(!line.contains(u'\n'), "a line holds no line feed");
        FuzzCheck(!line.endsWith(u'\r'), "a line ends without its line break");
    }
    if (const std::optional<qint64> size = ParseFTPSizeReply(aReply)) {
        FuzzCheck(aReply.NumericCode() == 213, "only a 213 reply tells a size");
        FuzzCheck(*size >= 0, "a size is never negative");
    }
    if (const std::optional<QString> path = ParseFTPDirectoryReply(aReply))
        FuzzCheck(path->size() < aReply.Text().size(), "a folder is part of its reply");
    for (const QString& feature : ParseFTPFeatures(aReply)) {
        FuzzCheck(!feature.isEmpty() && !feature.contains(u' '), "a feature is one word");
        FuzzCheck(feature == feature.toUpper(), "a feature is in upper case");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    const QByteArray bytes = FuzzBytes(aData, aSize);

    // The input as the lines of the control connection.
    TFTPReplyState state;
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        end = end < 0 ? bytes.size() : end + 1;
        if (const std::optional<TFTPReply> reply = ParseFTPReplyLine(bytes.mid(start, end - start), state)) {
            FuzzCheck(!state.InMultiLineReply, "a complete reply leaves no reply open");
            CheckReply(*reply);
        }
        start = end;
    }

    // The input as the folder of a PWD reply.
    QByteArray folder = bytes;
    folder.replace('\r', "").replace('\n', "");
    QByteArray quoted = folder;
    quoted.replace('"', "\"\"");
    TFTPReplyState fresh;
    const std::optional<TFTPReply> reply = ParseFTPReplyLine("257 \"" + quoted + "\" ist der aktuelle Ordner\r\n",
                                                             fresh);
    FuzzCheck(reply.has_value(), "a 257 reply of one line is complete");
    CheckReply(*reply);
    FuzzCheck(ParseFTPDirectoryReply(*reply) == AnsiToUnicode(folder), "a quoted folder comes back as it was sent");
    return 0;
}
