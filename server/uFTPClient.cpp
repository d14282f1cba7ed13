#include "server/uFTPClient.h"

#include "engine/uDialogs.h"
#include "engine/uGlobals.h"
#include "engine/uSession.h"
#include "platform/uAtomicWrite.h"
#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uFolderNames.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "platform/uSysErrors.h"
#include "platform/uTextCodec.h"
#include "platform/uTreeCopy.h"
#include "server/uLoginDaten.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace {

QString Quoted(const QString& s)
{
    return QStringLiteral("\"") + s + QStringLiteral("\"");
}

void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A name with a control character (a line break above all) would end the FTP
// command early and let the rest pass as a command of its own: it never goes out.
// Names travel as the server stores them, as Windows-1252 bytes: a name with a
// character that Windows-1252 cannot hold would reach the server as another name.
void CheckServerName(const QString& aName)
{
    if (AnsiToUnicode(UnicodeToAnsi(aName)) != aName) {
        throw EFTPError(QStringLiteral("Der Name ") + Quoted(aName)
                            + QStringLiteral(" enthält Zeichen, die der Server nicht kennt (Windows-1252), und wird "
                                             "nicht an den Server gesandt."),
                        0, false);
    }
    for (const QChar c : aName) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            QString shown = aName;
            for (QChar& s : shown) {
                if (s.unicode() < 0x20 || s.unicode() == 0x7F)
                    s = u'?';
            }
            throw EFTPError(QStringLiteral("Der Name ") + Quoted(shown)
                                + QStringLiteral(" enthält Steuerzeichen und wird nicht an den Server gesandt."),
                            0, false);
        }
    }
}

// Percent-encodes a server path for the URL; the leading "/" becomes "%2F", which
// tells libcurl that the path is absolute on the server. An empty path stands for
// the folder after login.
QByteArray EncodePath(const QString& aAbsolutePath)
{
    const QByteArray bytes = UnicodeToAnsi(aAbsolutePath);
    QByteArray out = "/";
    for (int i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                           || c == '.' || c == '_' || c == '~' || (c == '/' && i > 0);
        if (plain)
            out += char(c);
        else
            out += '%' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
    }
    return out;
}

bool IsNetworkFailure(CURLcode aCode)
{
    switch (aCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return true;
    default:
        return false;
    }
}

QString NetworkFailureText(CURLcode aCode)
{
    switch (aCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("Der Servername konnte nicht aufgelöst werden.");
    case CURLE_COULDNT_CONNECT:
        return QStringLiteral("Der Server nimmt keine Verbindung an.");
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("Zeitüberschreitung bei der Verbindung zum Server.");
    default:
        return QStringLiteral("Die Verbindung zum Server wurde unterbrochen.");
    }
}

// A name from a listing that is no plain name in its folder ("..", "a/b") would
// write outside the local folder: such items are passed over.
bool IsPlainName(const QString& aName)
{
    for (const QChar c : aName) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return !aName.isEmpty() && aName != QStringLiteral(".") && aName != QStringLiteral("..") && !aName.contains(u'/')
           && !aName.contains(u'\\');
}

} // namespace

// ---------------------------------------------------------------------------------
// Listings

namespace {

bool IsBlank(const QString& aText)
{
    for (const QChar c : aText) {
        if (c != u' ' && c != u'\t')
            return false;
    }
    return true;
}

// "type=file;size=12;modify=20261214090000; name": facts, one blank, the name.
TFTPListLine ParseMachineLine(const QString& aLine, TFTPListEntry& aEntry)
{
    const qsizetype blank = aLine.indexOf(u' ');
    if (blank <= 0 || blank + 1 >= aLine.size())
        return TFTPListLine::Unreadable;
    QString type;
    std::optional<qint64> size;
    QString unique;
    for (const QString& fact : aLine.left(blank).split(u';', Qt::SkipEmptyParts)) {
        const qsizetype eq = fact.indexOf(u'=');
        if (eq <= 0)
            return TFTPListLine::Unreadable;
        const QString key = fact.left(eq).toLower();
        const QString value = fact.mid(eq + 1);
        if (key == QStringLiteral("type")) {
            type = value.toLower();
        } else if (key == QStringLiteral("size")) {
            bool ok = false;
            const qint64 n = value.toLongLong(&ok);
            if (!ok || n < 0)
                return TFTPListLine::Unreadable;
            size = n;
        } else if (key == QStringLiteral("unique")) {
            unique = value;
        }
    }
    if (type.isEmpty())
        return TFTPListLine::Unreadable;
    aEntry.Name = aLine.mid(blank + 1);
    aEntry.Unique = unique;
    if (type == QStringLiteral("file")) {
        aEntry.Kind = TFTPListEntry::File;
        aEntry.Size = size;
    } else if (type == QStringLiteral("dir")) {
        aEntry.Kind = TFTPListEntry::Directory;
    } else if (type == QStringLiteral("cdir") || type == QStringLiteral("pdir")) {
        aEntry.Kind = TFTPListEntry::Self;
    } else if (type.startsWith(QStringLiteral("os.unix=slink"))) {
        aEntry.Kind = TFTPListEntry::Link;
    } else {
        // Devices and whatever else ("OS.unix=chr-...").
        aEntry.Kind = TFTPListEntry::Other;
    }
    return TFTPListLine::Entry;
}

// ls -l: type and rights, links, owner and group (either may be missing), size, the
// date (month, day, time or year; or ISO: date, time with optional seconds and zone),
// one blank, the name.
TFTPListLine ParseUnixLine(const QString& aLine, TFTPListEntry& aEntry)
{
    static const QRegularExpression line(
        QStringLiteral(R"(^([-bcdlpsD])[-rwxsStTlL]{9}[.+@]?\s+\d+\s+(?:\S+\s+){1,2}(\d+)\s+)"
                       R"((?:[A-Za-z]{3}\s+\d{1,2}\s+(?:\d{1,2}:\d{2}|\d{4}))"
                       R"(|\d{4}-\d{2}-\d{2}\s+\d{1,2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:\s+[+-]\d{4})?) (.+)$)"));
    const QRegularExpressionMatch m = line.match(aLine);
    if (!m.hasMatch())
        return TFTPListLine::Unreadable;
    const QChar type = m.captured(1).at(0);
    aEntry.Name = m.captured(3);
    if (type == u'-') {
        aEntry.Kind = TFTPListEntry::File;
        bool ok = false;
        const qint64 size = m.captured(2).toLongLong(&ok);
        if (!ok)
            return TFTPListLine::Unreadable;
        aEntry.Size = size;
    } else if (type == u'd' || type == u'D') {
        aEntry.Kind = TFTPListEntry::Directory;
    } else if (type == u'l') {
        aEntry.Kind = TFTPListEntry::Link;
        const qsizetype arrow = aEntry.Name.indexOf(QStringLiteral(" -> "));
        if (arrow > 0)
            aEntry.Name.truncate(arrow);
    } else {
        aEntry.Kind = TFTPListEntry::Other;
    }
    return TFTPListLine::Entry;
}

// IIS: date, time, then a field of 20 characters (the size at its right end, or
// "<DIR>" at its seventh place), one blank, the name. The name's own leading blanks
// are told from the field's by those places; a listing of the same kind that does
// not keep them takes the name after the blanks that follow "<DIR>".
TFTPListLine ParseDosLine(const QString& aLine, TFTPListEntry& aEntry)
{
    static const QRegularExpression line(QStringLiteral(
        R"(^(?:\d{2}-\d{2}-(?:\d{2}|\d{4})|\d{4}-\d{2}-\d{2})\s+\d{1,2}:\d{2}(?::\d{2})?\s*(?:[AaPp][Mm])?)"
        R"(\s+(<DIR>|\d+)(.*)$)"));
    const QRegularExpressionMatch m = line.match(aLine);
    if (!m.hasMatch())
        return TFTPListLine::Unreadable;
    const QString rest = m.captured(2);
    if (m.captured(1) == QStringLiteral("<DIR>")) {
        aEntry.Kind = TFTPListEntry::Directory;
        constexpr qsizetype cPadding = 10;
        if (rest.size() > cPadding && IsBlank(rest.left(cPadding))) {
            aEntry.Name = rest.mid(cPadding);
        } else {
            qsizetype start = 0;
            while (start < rest.size() && (rest.at(start) == u' ' || rest.at(start) == u'\t'))
                ++start;
            aEntry.Name = rest.mid(start);
        }
    } else {
        aEntry.Kind = TFTPListEntry::File;
        bool ok = false;
        aEntry.Size = m.captured(1).toLongLong(&ok);
        if (!ok || !rest.startsWith(u' '))
            return TFTPListLine::Unreadable;
        aEntry.Name = rest.mid(1);
    }
    return aEntry.Name.isEmpty() ? TFTPListLine::Unreadable : TFTPListLine::Entry;
}

} // namespace

TFTPListLine ParseFTPListLine(const QString& aLine, bool aMachine, TFTPListEntry& aEntry)
{
    aEntry = TFTPListEntry();
    if (IsBlank(aLine))
        return TFTPListLine::Nothing;
    if (aMachine)
        return ParseMachineLine(aLine, aEntry);
    static const QRegularExpression total(QStringLiteral(R"(^total\s+\d+\s*$)"),
                                          QRegularExpression::CaseInsensitiveOption);
    if (total.match(aLine).hasMatch())
        return TFTPListLine::Nothing;
    if (ParseUnixLine(aLine, aEntry) == TFTPListLine::Entry)
        return TFTPListLine::Entry;
    aEntry = TFTPListEntry();
    if (ParseDosLine(aLine, aEntry) == TFTPListLine::Entry)
        return TFTPListLine::Entry;
    aEntry = TFTPListEntry();
    return TFTPListLine::Unreadable;
}

std::optional<QList<TFTPListEntry>> ParseFTPListing(const QByteArray& aListing, bool aMachine, QString& aBadLine)
{
    QList<TFTPListEntry> entries;
    for (QByteArray raw : aListing.split('\n')) {
        if (raw.endsWith('\r'))
            raw.chop(1);
        const QString line = AnsiToUnicode(raw);
        TFTPListEntry entry;
        switch (ParseFTPListLine(line, aMachine, entry)) {
        case TFTPListLine::Entry:
            entries << entry;
            break;
        case TFTPListLine::Nothing:
            break;
        case TFTPListLine::Unreadable:
            aBadLine = line;
            return std::nullopt;
        }
    }
    return entries;
}

// ---------------------------------------------------------------------------------
// Replies

namespace {

bool IsAsciiDigit(QChar aChar)
{
    return aChar >= u'0' && aChar <= u'9';
}

// "123 text", "123-text" or "123" alone: a line with a reply's code.
bool HasReplyCode(const QString& aLine)
{
    return aLine.size() >= 3 && IsAsciiDigit(aLine.at(0)) && IsAsciiDigit(aLine.at(1)) && IsAsciiDigit(aLine.at(2))
           && (aLine.size() == 3 || aLine.at(3) == u' ' || aLine.at(3) == u'-');
}

} // namespace

std::optional<TFTPReply> ParseFTPReplyLine(const QByteArray& aLine, TFTPReplyState& aState)
{
    qsizetype end = aLine.size();
    while (end > 0 && (aLine.at(end - 1) == '\n' || aLine.at(end - 1) == '\r'))
        --end;
    const QString line = AnsiToUnicode(aLine.left(end));
    const bool hasCode = HasReplyCode(line);
    if (!aState.InMultiLineReply) {
        if (!hasCode)
            return std::nullopt;
        aState.Partial = TFTPReply{line.left(3), {line.mid(4)}};
        if (line.size() > 3 && line.at(3) == u'-') {
            aState.InMultiLineReply = true;
            return std::nullopt;
        }
    } else {
        const bool sameCode = hasCode && QStringView(line).left(3) == aState.Partial.Code;
        if (!sameCode || (line.size() > 3 && line.at(3) == u'-')) {
            aState.Partial.Lines << (sameCode ? line.mid(4) : line);
            return std::nullopt;
        }
        aState.Partial.Lines << line.mid(4);
        aState.InMultiLineReply = false;
    }
    return std::exchange(aState.Partial, TFTPReply());
}

std::optional<qint64> ParseFTPSizeReply(const TFTPReply& aReply)
{
    if (aReply.NumericCode() != 213)
        return std::nullopt;
    const QString text = aReply.Text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    qint64 size = 0;
    for (const QChar c : text) {
        if (!IsAsciiDigit(c))
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        if (size > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        size = size * 10 + digit;
    }
    return size;
}

std::optional<QString> ParseFTPDirectoryReply(const TFTPReply& aReply)
{
    if (aReply.NumericCode() != 257)
        return std::nullopt;
    const QString text = aReply.Text();
    const qsizetype start = text.indexOf(u'"');
    if (start < 0)
        return std::nullopt;
    QString path;
    for (qsizetype i = start + 1; i < text.size(); ++i) {
        if (text.at(i) == u'"') {
            if (i + 1 < text.size() && text.at(i + 1) == u'"') {
                path += u'"';
                ++i;
                continue;
            }
            return path;
        }
        path += text.at(i);
    }
    return std::nullopt;
}

QStringList ParseFTPFeatures(const TFTPReply& aReply)
{
    QStringList names;
    if (aReply.NumericCode() != 211)
        return names;
    // The first line and the last ("Features:", "End") name none.
    for (qsizetype i = 1; i + 1 < aReply.Lines.size(); ++i) {
        const QString feature = aReply.Lines.at(i).trimmed();
        if (!feature.isEmpty())
            names << feature.section(u' ', 0, 0).toUpper();
    }
    return names;
}

QStringList ParseFTPMachineFacts(const TFTPReply& aReply)
{
    if (aReply.NumericCode() != 211)
        return {};
    for (qsizetype i = 1; i + 1 < aReply.Lines.size(); ++i) {
        const QString feature = aReply.Lines.at(i).trimmed();
        if (feature.section(u' ', 0, 0).toUpper() != QStringLiteral("MLST"))
            continue;
        QStringList facts;
        for (const QString& fact : feature.section(u' ', 1).split(u';', Qt::SkipEmptyParts)) {
            if (!fact.trimmed().isEmpty())
                facts << fact.trimmed().toLower();
        }
        return facts;
    }
    return {};
}

TFTPClient::TFTPClient()
{
    Init();
}

TFTPClient::~TFTPClient()
{
    ReleaseHandle();
}

void TFTPClient::Init()
{
    InitCurlOnce();
    CreateHandle();
}

void TFTPClient::CreateHandle()
{
    ReleaseHandle();
    FMulti = curl_multi_init();
    FCurl = curl_easy_init();
    if (!FMulti || !FCurl)
        throw EVarnError(QStringLiteral("Der FTP-Zugang konnte nicht eingerichtet werden."));
    // No debug output of the library: it would show the login.
    curl_easy_setopt(FCurl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(FCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(FCurl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(FCurl, CURLOPT_PROTOCOLS_STR, "ftp");
    // Passive mode: the client opens the data connections.
    curl_easy_setopt(FCurl, CURLOPT_FTPPORT, nullptr);
    // The data connection goes to the server of the control connection, whatever
    // address a PASV reply names (a server behind NAT, or one that would send the
    // client elsewhere).
    curl_easy_setopt(FCurl, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // Large files arrive in large pieces: fewer wake-ups and writes.
    curl_easy_setopt(FCurl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // Binary transfers.
    curl_easy_setopt(FCurl, CURLOPT_TRANSFERTEXT, 0L);
    // Every path is sent whole with its command; the server's folder is changed only
    // by the commands of this access.
    curl_easy_setopt(FCurl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(FCurl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(FCurl, CURLOPT_HEADERFUNCTION, &TFTPClient::HeaderCallback);
    curl_easy_setopt(FCurl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(FCurl, CURLOPT_ERRORBUFFER, FErrorBuffer);
    // The access checks the size of a download itself (see Download): libcurl's own
    // check would end the control connection with a transfer that breaks off.
    curl_easy_setopt(FCurl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    // The access opens every socket itself: it knows its control connection, and no
    // lost connection is ever replaced by a new login behind its back.
    curl_easy_setopt(FCurl, CURLOPT_OPENSOCKETFUNCTION, &TFTPClient::OpenSocketCallback);
    curl_easy_setopt(FCurl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(FCurl, CURLOPT_CLOSESOCKETFUNCTION, &TFTPClient::CloseSocketCallback);
    curl_easy_setopt(FCurl, CURLOPT_CLOSESOCKETDATA, this);
}

void TFTPClient::ReleaseHandle()
{
    // The connection belongs to the multi handle: its cleanup closes an open
    // connection (with QUIT); the easy handle's forgets the login.
    if (FMulti) {
        curl_multi_cleanup(FMulti);
        FMulti = nullptr;
    }
    if (FCurl) {
        curl_easy_cleanup(FCurl);
        FCurl = nullptr;
    }
    FControlSocket = -1;
    FLoginSockets.clear();
    FBinary = false;
}

int TFTPClient::RunTransfer()
{
    // The transfer is driven here rather than by curl_easy_perform. The loop sleeps
    // until one of libcurl's sockets is ready or its next time-out is due. In one step
    // of an FTP transfer (the data connection it is about to open) libcurl offers
    // neither a socket nor a time-out although it wants to be called again at once;
    // curl_multi_wait then returns at once, and the next round opens the connection.
    if (curl_multi_add_handle(FMulti, FCurl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    int running = 1;
    // Rounds in a row in which libcurl had nothing to wait for.
    int idleRounds = 0;
    for (;;) {
        // The program is asked to end: the transfer ends as one that was broken off.
        if (StopRequested()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_perform(FMulti, &running) != CURLM_OK)
            break;
        NoteControlConnectionOpen();
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(FMulti, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == FCurl)
                    result = message->data.result;
            }
            break;
        }
        long timeout = -1;
        curl_multi_timeout(FMulti, &timeout);
        // Without a time-out of libcurl's own, a second: its time-outs for the
        // connection, the replies and a stalled transfer are counted in whole seconds.
        const int wait = timeout < 0 ? 1000 : static_cast<int>(std::min(timeout, 1000L));
        if (wait == 0) {
            idleRounds = 0;
            continue;
        }
        int ready = 0;
        const QDeadlineTimer started(wait);
        if (curl_multi_wait(FMulti, nullptr, 0, wait, &ready) != CURLM_OK)
            break;
        // Should libcurl offer nothing to wait for over many rounds, the loop yields
        // the processor between them rather than spinning.
        if (ready == 0 && started.remainingTime() > 0) {
            if (++idleRounds > 100)
                curl_multi_poll(FMulti, nullptr, 0, 1, nullptr);
        } else {
            idleRounds = 0;
        }
    }
    curl_multi_remove_handle(FMulti, FCurl);
    return result;
}

// The sockets of the access. While logging in, every socket belongs to the control
// connection (a host may be tried at several addresses). Afterwards a new socket is a
// data connection only after the server has named its address (227 or 229) in the
// running request; any other would be a new control connection with a silent new
// login, which is refused: the connection is lost, the access is logged out.
curl_socket_t TFTPClient::OpenSocketCallback(void* aSelf, curlsocktype aPurpose, curl_sockaddr* aAddress)
{
    auto* self = static_cast<TFTPClient*>(aSelf);
    if (aPurpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKET_BAD;
    const bool control = self->FLoggingIn || self->FControlSocket < 0 || !self->FSawPassive;
    if (control && !self->FLoggingIn) {
        self->FRefusedReconnect = true;
        return CURL_SOCKET_BAD;
    }
    // Commands go out at once, not held back to be joined with the next.
    const int fd = OpenConnectionSocket(aAddress->family, aAddress->socktype, aAddress->protocol);
    if (fd >= 0 && control)
        self->FLoginSockets.push_back(fd);
    return fd;
}

int TFTPClient::CloseSocketCallback(void* aSelf, curl_socket_t aSocket)
{
    auto* self = static_cast<TFTPClient*>(aSelf);
    if (aSocket == self->FControlSocket)
        self->FControlSocket = -1;
    self->FLoginSockets.removeAll(aSocket);
    return TFileHandle(aSocket).Close() ? 0 : -1;
}

void TFTPClient::NoteControlConnectionOpen()
{
    if (!FLoggingIn || FOpenLogged)
        return;
    for (const int fd : std::as_const(FLoginSockets)) {
        if (IsSocketConnected(fd)) {
            FOpenLogged = true;
            IdFTPConnected();
            return;
        }
    }
}

bool TFTPClient::ControlConnectionAlive() const
{
    if (FControlSocket < 0 || FRefusedReconnect)
        return false;
    // A reply nobody asked for keeps it alive; the end of the connection does not.
    return IsConnectionAlive(FControlSocket);
}

// ---------------------------------------------------------------------------------
// Events

void TFTPClient::IdFTPConnected()
{
    FLogger->Write(QStringLiteral("Verbindungsaufbau"));
}

void TFTPClient::IdFTPAfterClientLogin()
{
    FLogger->Write(QStringLiteral("Verbindung zum Server aufgebaut"));
    FConnected = true;
}

void TFTPClient::IdFTPDisconnected()
{
    FLogger->Write(QStringLiteral("Verbindung zum Server abgebaut"));
    FConnected = false;
}

void TFTPClient::ShowFTPError(const QString& aCode, const QString& aMessage)
{
    const QString text = QStringLiteral("Fehler!") + cCRLF + QStringLiteral("Response-Code = ") + aCode
                         + QStringLiteral(": ") + aMessage;
    // A batch run reports the reasons of its failure itself (without a display on
    // standard error, once each): a box would say it a second time, or hold up a run
    // that nobody watches.
    const std::shared_ptr<TSession> session = FSession.lock();
    if (!session || !session->Batch.Batch)
        Dialogs()->MessageDlg(text, TMsgDlgType::mtWarning, mbOK, nullptr);
    FLogger->Write(text);
}

void TFTPClient::ConnectionLost()
{
    if (FConnected)
        IdFTPDisconnected();
    CreateHandle();
}

// ---------------------------------------------------------------------------------
// libcurl

size_t TFTPClient::HeaderCallback(char* aBuffer, size_t aSize, size_t aCount, void* aSelf)
{
    const size_t n = aSize * aCount;
    static_cast<TFTPClient*>(aSelf)->ReceiveLine(QByteArray(aBuffer, qsizetype(n)));
    return n;
}

void TFTPClient::ReceiveLine(const QByteArray& aLine)
{
    // The first line of a login (the greeting) shows that the connection stands.
    if (FLoggingIn && !FOpenLogged) {
        FOpenLogged = true;
        IdFTPConnected();
    }
    std::optional<TFTPReply> reply = ParseFTPReplyLine(aLine, FReplyState);
    if (!reply)
        return;
    if (reply->Code == QStringLiteral("227") || reply->Code == QStringLiteral("229"))
        FSawPassive = true;
    FLastReply = *reply;
    FReplies << std::move(*reply);
}

size_t TFTPClient::WriteCallback(char* aBuffer, size_t aSize, size_t aCount, void* aSelf)
{
    auto* self = static_cast<TFTPClient*>(aSelf);
    const size_t n = aSize * aCount;
    if (self->FRequest->Listing) {
        self->FRequest->Listing->append(aBuffer, qsizetype(n));
        return n;
    }
    if (!WriteAll(self->FRequest->Descriptor, aBuffer, n)) {
        self->FLocalErrno = errno;
        return 0;
    }
    self->FReceived += qint64(n);
    return n;
}

size_t TFTPClient::ReadCallback(char* aBuffer, size_t aSize, size_t aCount, void* aSelf)
{
    auto* self = static_cast<TFTPClient*>(aSelf);
    const qint64 r = ReadSome(self->FRequest->Descriptor, aBuffer, aSize * aCount);
    if (r >= 0)
        return size_t(r);
    self->FLocalErrno = errno;
    return CURL_READFUNC_ABORT;
}

QString TFTPClient::MakeUrl(const QString& aAbsolutePath) const
{
    CURLU* url = curl_url();
    if (!url)
        throw EFTPError(QStringLiteral("Nicht genügend Speicher."), 0, false);
    QString host = FHost;
    if (host.contains(u':') && !host.startsWith(u'['))
        host = u'[' + host + u']';
    // The parts are set one by one, so that no host name can carry a path, a port or
    // a login of its own.
    const bool ok = curl_url_set(url, CURLUPART_SCHEME, "ftp", 0) == CURLUE_OK
                    && curl_url_set(url, CURLUPART_HOST, host.toUtf8().constData(), 0) == CURLUE_OK
                    && curl_url_set(url, CURLUPART_PORT, QByteArray::number(FPort).constData(), 0) == CURLUE_OK
                    && curl_url_set(url, CURLUPART_PATH, EncodePath(aAbsolutePath).constData(), CURLU_PATH_AS_IS)
                           == CURLUE_OK;
    char* text = nullptr;
    if (ok)
        curl_url_get(url, CURLUPART_URL, &text, 0);
    curl_url_cleanup(url);
    if (!text) {
        // As a host that cannot be found: no connection.
        throw EFTPError(QStringLiteral("Ungültige Serveradresse ") + Quoted(FHost) + QStringLiteral(" (Port ")
                            + QString::number(FPort) + QStringLiteral(")."),
                        0, true);
    }
    const QString result = QString::fromUtf8(text);
    curl_free(text);
    return result;
}

QList<TFTPReply> TFTPClient::Perform(const TRequest& aRequest)
{
    const QString url = MakeUrl(aRequest.Path);

    curl_slist* quote = nullptr;
    for (const QString& c : aRequest.Quote)
        // "*": libcurl goes on (and keeps the connection) when the server refuses
        // the command; the replies tell the caller.
        quote = curl_slist_append(quote, (QByteArrayLiteral("*") + UnicodeToAnsi(c)).constData());

    curl_easy_setopt(FCurl, CURLOPT_URL, url.toUtf8().constData());
    curl_easy_setopt(FCurl, CURLOPT_NOBODY, aRequest.NoBody ? 1L : 0L);
    curl_easy_setopt(FCurl, CURLOPT_QUOTE, quote);
    curl_easy_setopt(FCurl, CURLOPT_UPLOAD, aRequest.Upload ? 1L : 0L);
    // A listing of the current folder: MLSD where the server offers it, else LIST.
    curl_easy_setopt(FCurl, CURLOPT_CUSTOMREQUEST,
                     aRequest.Listing && FMachineListings && !aRequest.NamesOnly ? "MLSD" : nullptr);
    curl_easy_setopt(FCurl, CURLOPT_DIRLISTONLY, aRequest.NamesOnly ? 1L : 0L);
    curl_easy_setopt(FCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(aRequest.UploadSize));
    curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, &TFTPClient::WriteCallback);
    curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(FCurl, CURLOPT_READFUNCTION, &TFTPClient::ReadCallback);
    curl_easy_setopt(FCurl, CURLOPT_READDATA, this);
    // Nothing waits without end: not the connection, not a reply, not a transfer
    // that stalls (less than one byte a second for the whole time).
    const long seconds = FTimeoutSeconds > 0 ? FTimeoutSeconds : 30;
    curl_easy_setopt(FCurl, CURLOPT_CONNECTTIMEOUT, seconds);
    curl_easy_setopt(FCurl, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
    curl_easy_setopt(FCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(FCurl, CURLOPT_LOW_SPEED_TIME, seconds);

    FRequest = &aRequest;
    FReceived = 0;
    FSawPassive = false;
    FRefusedReconnect = false;
    FReplies.clear();
    FReplyState = TFTPReplyState();
    FLocalErrno = 0;
    FErrorBuffer[0] = 0;
    const CURLcode code = static_cast<CURLcode>(RunTransfer());
    FRequest = nullptr;
    curl_easy_setopt(FCurl, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(quote);

    // A connection that libcurl had to open anew starts with the greeting and the
    // login; they are no answers to this request.
    QList<TFTPReply> replies = FReplies;
    long connects = 0;
    curl_easy_getinfo(FCurl, CURLINFO_NUM_CONNECTS, &connects);
    if (connects > 0) {
        for (qsizetype i = 0; i < replies.size(); ++i) {
            if (replies[i].NumericCode() == 230) {
                qsizetype end = i + 1;
                if (end < replies.size() && replies[end].NumericCode() == 257)
                    ++end;
                replies = replies.mid(end);
                break;
            }
        }
    }

    // Once logged in, a control connection that has gone (closed by either side after
    // an error, or refused to be replaced) means: logged out.
    const bool lost = !FLoggingIn && FConnected && !ControlConnectionAlive();
    if (lost)
        ConnectionLost();

    if (code == CURLE_OK)
        return replies;
    // Broken off because the program is asked to end: that is the reason, and the
    // control connection, left in the middle of a request, is given up.
    if (code == CURLE_ABORTED_BY_CALLBACK && StopRequested())
        throw EFTPError(StopReason(), 0, true, true);
    if (FLocalErrno != 0)
        throw EFTPError(SysErrorMessage(FLocalErrno), 0, lost);
    // The control connection had gone before the request (the server closed it while
    // idle): not a refused connection, a broken one.
    if (FRefusedReconnect)
        throw EFTPError(NetworkFailureText(CURLE_RECV_ERROR), 0, true);
    if (IsNetworkFailure(code))
        throw EFTPError(NetworkFailureText(code), 0, true);
    // Refused by the server: the reply that ended this request, in its own words. (A
    // refused command that the request went on after, such as SIZE, is no cause.)
    if (!FReplies.isEmpty() && FReplies.last().NumericCode() >= 400)
        throw EFTPError(FReplies.last().Text(), FReplies.last().NumericCode(), false);
    if (code == CURLE_PARTIAL_FILE)
        throw EFTPError(QStringLiteral("Die Übertragung der Datei brach vor ihrem Ende ab."), 0, lost);
    const QString detail = FErrorBuffer[0] ? QString::fromUtf8(FErrorBuffer)
                                           : QString::fromUtf8(curl_easy_strerror(code));
    throw EFTPError(QStringLiteral("FTP-Fehler: ") + detail, 0, lost);
}

QList<TFTPReply> TFTPClient::Command(const QStringList& aCommands)
{
    if (!FConnected)
        throw EFTPError(QStringLiteral("Nicht verbunden"), 0, false);
    for (const QString& c : aCommands)
        CheckServerName(c);
    TRequest request;
    request.Quote = aCommands;
    QList<TFTPReply> replies;
    try {
        replies = Perform(request).mid(0, aCommands.size());
    } catch (const EFTPError& e) {
        if (e.ConnectionLost())
            ConnectionLost();
        throw;
    }
    // A refused command is the caller's error, with the server's words; the
    // connection stays.
    for (const TFTPReply& r : std::as_const(replies)) {
        if (r.NumericCode() >= 400)
            throw EFTPError(r.Text(), r.NumericCode(), false);
    }
    return replies;
}

QString TFTPClient::AbsoluteServerPath(const QString& aServerName) const
{
    CheckServerName(aServerName);
    if (aServerName.startsWith(u'/'))
        return aServerName;
    if (FServerDirectory.endsWith(u'/'))
        return FServerDirectory + aServerName;
    return FServerDirectory + u'/' + aServerName;
}

int TFTPClient::ChangeDirRaw(const QString& aServerDirectory)
{
    const QList<TFTPReply> replies = Command(
        {QStringLiteral("CWD ") + AbsoluteServerPath(aServerDirectory), QStringLiteral("PWD")});
    if (replies.size() == 2) {
        if (const std::optional<QString> path = ParseFTPDirectoryReply(replies[1]))
            FServerDirectory = *path;
    }
    return replies.isEmpty() ? 0 : replies[0].NumericCode();
}

void TFTPClient::ReturnToDir(const QString& aServerDirectory)
{
    Command({QStringLiteral("CWD ") + aServerDirectory});
    FServerDirectory = aServerDirectory;
}

void TFTPClient::ReadFeatures()
{
    FMachineListings = false;
    FUniqueFacts = false;
    try {
        const QList<TFTPReply> replies = Command({QStringLiteral("FEAT")});
        if (replies.isEmpty())
            return;
        FMachineListings = ParseFTPFeatures(replies[0]).contains(QStringLiteral("MLST"));
        // A folder copy knows each folder by the server's "unique" fact where the
        // listings carry it: a server that does not send it by default is asked to.
        const QStringList facts = ParseFTPMachineFacts(replies[0]);
        if (FMachineListings && facts.contains(QStringLiteral("unique*"))) {
            FUniqueFacts = true;
        } else if (FMachineListings && facts.contains(QStringLiteral("unique"))) {
            try {
                Command({QStringLiteral("OPTS MLST type;size;unique;")});
                FUniqueFacts = true;
            } catch (const EFTPError& e) {
                if (e.ConnectionLost())
                    throw;
            }
        }
    } catch (const EFTPError& e) {
        // A server without FEAT lists with LIST; a lost connection is the caller's.
        if (e.ConnectionLost())
            throw;
    }
}

TFTPClient::TCall::TCall(TFTPClient& aClient) : FClient(aClient), FOwner(!aClient.FInCall.exchange(true))
{
    if (!FOwner)
        FClient.FLogger->Write(QStringLiteral("Der Zugang zum Server ist noch mit einer anderen Anfrage beschäftigt"));
}

TFTPClient::TCall::~TCall()
{
    if (FOwner)
        FClient.FInCall = false;
}

// ---------------------------------------------------------------------------------
// IFTPClient

bool TFTPClient::Connect()
{
    const TCall call(*this);
    if (!call)
        return false;
    std::shared_ptr<ILoginDaten> login = FCreator->CreateLoginDaten();
    FHost = login->GetHost(true);
    FPort = login->GetPort(true);
    const QByteArray user = login->GetUsername().toUtf8();
    QString secret = login->GetPValue();
    QByteArray pvalue = secret.toUtf8();
    login.reset();
    if (!IsValidPort(FPort)) {
        FLogger->Write(InvalidPortText(FPort));
        return false;
    }

    // A new login always starts on a new connection.
    if (FConnected)
        DisconnectUnguarded();
    CreateHandle();
    curl_easy_setopt(FCurl, CURLOPT_USERNAME, user.constData());
    curl_easy_setopt(FCurl, CURLOPT_PASSWORD, pvalue.constData());
    pvalue.fill('\0');
    FServerDirectory = QStringLiteral("/");

    bool result = true;
    TRequest request;
    bool opened = false;
    bool loggedIn = false;
    FOpenLogged = false;
    FLoggingIn = true;
    try {
        try {
            // "Verbindungsaufbau" is logged as soon as the connection stands, before
            // the greeting is read.
            Perform(request);
        } catch (const EFTPError&) {
            FLoggingIn = false;
            opened = FOpenLogged;
            for (const TFTPReply& r : std::as_const(FReplies)) {
                if (r.NumericCode() == 230) {
                    IdFTPAfterClientLogin();
                    break;
                }
            }
            throw;
        }
        FLoggingIn = false;
        opened = true;
        if (!FOpenLogged)
            IdFTPConnected();
        // The one socket left of the login is the control connection.
        if (FLoginSockets.size() == 1) {
            FControlSocket = FLoginSockets.first();
        } else {
            curl_socket_t active = CURL_SOCKET_BAD;
            if (curl_easy_getinfo(FCurl, CURLINFO_ACTIVESOCKET, &active) == CURLE_OK && active != CURL_SOCKET_BAD)
                FControlSocket = active;
        }
        FLoginSockets.clear();
        IdFTPAfterClientLogin();
        loggedIn = true;
        char* entry = nullptr;
        if (curl_easy_getinfo(FCurl, CURLINFO_FTP_ENTRY_PATH, &entry) == CURLE_OK && entry && entry[0] == '/')
            FServerDirectory = AnsiToUnicode(QByteArray(entry));
        ReadFeatures();
        if (const std::shared_ptr<TSession> session = FSession.lock())
            session->Connected = true;
    } catch (const EFTPError& e) {
        // The connection is closed after any failure of the login (a connection lost
        // after the login has said so already).
        if (opened && (!loggedIn || FConnected))
            IdFTPDisconnected();
        FConnected = false;
        CreateHandle();
        if (e.Stopped()) {
            // Broken off by the program's stop request: that is the only reason, and
            // no connection failed.
            FLogger->Write(QStringLiteral("Fehlermeldung: ") + e.Message());
        } else if (e.ConnectionLost()) {
            Dialogs()->MessageDlg(QStringLiteral("Keine Verbindung zum Server!") + cCRLF, TMsgDlgType::mtError, mbOK,
                                  nullptr);
            result = false;
        } else {
            QString message = e.Message();
            if (e.ReplyCode() == 530) {
                message = QStringLiteral("Der Server hat die Anmeldung abgelehnt; Benutzername oder Passwort ist "
                                         "falsch. (Antwort des Servers: ")
                          + message + QStringLiteral(")");
            }
            // Should a server repeat the password in its reply, it is not shown.
            if (!secret.isEmpty())
                message.replace(secret, QStringLiteral("***"));
            ShowFTPError(e.ReplyCodeText(), message);
        }
    }
    secret.fill(u'\0');
    return result;
}

void TFTPClient::Disconnect()
{
    const TCall call(*this);
    if (call)
        DisconnectUnguarded();
}

void TFTPClient::DisconnectUnguarded()
{
    const bool wasConnected = FConnected;
    // Cleaning up the handle sends QUIT on an open connection and closes it.
    CreateHandle();
    if (wasConnected)
        IdFTPDisconnected();
}

bool TFTPClient::ChangeServerDir(const QString& aServerDirectory)
{
    const TCall call(*this);
    return call && ChangeServerDirUnguarded(aServerDirectory);
}

bool TFTPClient::ChangeServerDirUnguarded(const QString& aServerDirectory)
{
    if (!FConnected) {
        FLogger->Write(QStringLiteral("Nicht verbunden"));
        return false;
    }
    try {
        return ChangeDirRaw(aServerDirectory) == 250;
    } catch (const EFTPError& e) {
        // The program's stop request ends the caller's work as a lost connection does.
        if (e.Stopped())
            throw;
        if (e.ReplyCode() == 550) {
            // With detailed messages, and in a batch run, where a missing folder fails
            // the run and is its reason.
            const std::shared_ptr<TSession> session = FSession.lock();
            if (session && (session->Verbose || session->Batch.Batch)) {
                FLogger->Write(QStringLiteral("Verzeichnis ") + Quoted(aServerDirectory)
                               + QStringLiteral(" nicht vorhanden"));
            }
        } else {
            ShowFTPError(e.ReplyCodeText(), e.Message());
        }
    }
    return false;
}

void TFTPClient::Download(const QString& aServerFilename, const QString& aLocalFilename, std::optional<qint64> aSize,
                          TFolderCopy* aFolder)
{
    TRequest request;
    request.Path = AbsoluteServerPath(aServerFilename);
    request.NoBody = false;
    if (!FConnected)
        throw EFTPError(QStringLiteral("Nicht verbunden"), 0, false);
    // The size of the file, unless a listing gave it, comes with the same request;
    // the download must reach it.
    if (!aSize) {
        // A server tells the size in binary type only (a listing leaves the
        // connection in ASCII type); libcurl would set the type after the SIZE, for
        // the transfer.
        if (!FBinary)
            request.Quote << QStringLiteral("TYPE I");
        request.Quote << QStringLiteral("SIZE ") + request.Path;
    }

    std::optional<EFTPError> failure;
    QString error;
    const auto writer = [&](int aFd) {
        request.Descriptor = aFd;
        try {
            const QList<TFTPReply> replies = Perform(request);
            FBinary = true;
            std::optional<qint64> size = aSize;
            const qsizetype sizeReply = request.Quote.size() - 1;
            if (!size && sizeReply >= 0 && replies.size() > sizeReply)
                size = ParseFTPSizeReply(replies[sizeReply]);
            if (size && FReceived != *size)
                throw EFTPError(QStringLiteral("Die Übertragung der Datei brach vor ihrem Ende ab."), 0, false);
            return true;
        } catch (const EFTPError& e) {
            failure = e;
            errno = 0;
            return false;
        }
    };
    // In a folder copy the folder stays open and knows its names.
    const bool written = aFolder ? aFolder->WriteFile(ExtractFileName(aLocalFilename), writer, &error)
                                 : WriteFileAtomicWith(aLocalFilename, writer, &error);
    if (failure) {
        if (failure->ConnectionLost())
            ConnectionLost();
        throw *failure;
    }
    if (!written) {
        throw EFTPError(FileCreateErrorText(aLocalFilename, error), 0, false);
    }
}

bool TFTPClient::GetFile(const QString& aServerFilename, const QString& aLocalFilename)
{
    const TCall call(*this);
    if (!call)
        return false;
    if (!FConnected) {
        FLogger->Write(QStringLiteral("Nicht verbunden"));
        return false;
    }
    try {
        Download(aServerFilename, aLocalFilename);
        return FileExists(aLocalFilename);
    } catch (const EFTPError& e) {
        if (e.Stopped())
            throw;
        if (e.ReplyCode() != 550)
            ShowFTPError(e.ReplyCodeText(), e.Message());
    }
    return false;
}

namespace {

// A listing that could not be read or that is no valid answer: the copy fails with
// the reason, shown as the error it is.
class EListingFailed : public ECopyFailed {
public:
    using ECopyFailed::ECopyFailed;
};

QString JoinServerPath(const QString& aFolder, const QString& aName)
{
    return aFolder.endsWith(u'/') ? aFolder + aName : aFolder + u'/' + aName;
}

// A folder's identity in a copy's plan: the server's "unique" fact, or the path the
// server names after changing into the folder; the prefix keeps the two apart.
QByteArray UniqueKey(const QString& aUnique)
{
    return QByteArray("u:") + aUnique.toUtf8();
}

QByteArray PathKey(const QString& aPath)
{
    return QByteArray("p:") + aPath.toUtf8();
}

} // namespace

bool TFTPClient::GetDir(const QString& aServerDirectory, const QString& aLocalDirectory)
{
    const TCall call(*this);
    if (!call)
        return false;
    ForceDirectories(aLocalDirectory);
    // Without the folder the walk would copy whatever folder the server stands in.
    if (!ChangeServerDirUnguarded(aServerDirectory))
        return false;
    const QString start = FServerDirectory;
    bool complete = false;
    try {
        // Each folder is known by the server's "unique" fact where the server tells it,
        // else by the path the server names after changing into it: exact on a server
        // that names the real path, and the bounds end a loop on any other.
        QString unique;
        if (FUniqueFacts) {
            try {
                unique = UniqueOf(start);
            } catch (const EFTPError& e) {
                if (e.ConnectionLost())
                    throw;
            }
        }
        const bool byUnique = !unique.isEmpty();
        TCopyPlan plan(start);
        plan.Build(
            byUnique ? UniqueKey(unique) : PathKey(start),
            [&](const TCopyPlan& aPlan, qsizetype aNode, TCopyFolder& aFolder) {
                ListFolder(aNode == 0 ? start : QString::fromUtf8(aPlan.EntryOf(aNode).Where), byUnique, aFolder);
            },
            [&](const TCopyPlan& aPlan, qsizetype aNode, qsizetype aEntry) {
                const TCopyEntry& entry = aPlan.FolderOf(aNode).Entries[size_t(aEntry)];
                EnterFolder(QString::fromUtf8(entry.Where));
                return PathKey(FServerDirectory);
            });
        const std::shared_ptr<TSession> session = FSession.lock();
        if (session && session->Verbose && !plan.PassedOver().empty())
            FLogger->Write(PassedOverText(start, plan.PassedOver()));
        GetDirRecursive(plan, 0, aLocalDirectory);
        complete = true;
    } catch (const EListingFailed& e) {
        // A folder that cannot be listed cannot be copied.
        Dialogs()->MessageDlg(e.Message(), TMsgDlgType::mtError, mbOK, nullptr);
    } catch (const ECopyFailed& e) {
        ShowFTPError(QString(), e.Message());
    } catch (const EFTPError& e) {
        // A file or folder that cannot be fetched: the copy is incomplete.
        ShowFTPError(e.ReplyCodeText(), e.Message());
    }
    // The walk ends where it started.
    if (FConnected && FServerDirectory != start) {
        try {
            ReturnToDir(start);
        } catch (const EFTPError& e) {
            if (complete)
                ShowFTPError(e.ReplyCodeText(), e.Message());
            complete = false;
        }
    }
    return complete;
}

QString TFTPClient::UniqueOf(const QString& aPath, TFTPListEntry* aEntry)
{
    const QList<TFTPReply> replies = Command({QStringLiteral("MLST ") + aPath});
    // "250-Listing", then the facts after one blank, then "250 End".
    if (replies.isEmpty() || replies[0].Lines.size() < 2)
        return QString();
    QString line = replies[0].Lines.at(1);
    if (line.startsWith(u' '))
        line.remove(0, 1);
    TFTPListEntry entry;
    if (ParseFTPListLine(line, true, entry) != TFTPListLine::Entry)
        return QString();
    if (aEntry)
        *aEntry = entry;
    return entry.Unique;
}

void TFTPClient::EnterFolder(const QString& aPath)
{
    if (FServerDirectory == aPath)
        return;
    const int code = ChangeDirRaw(aPath);
    if (code != 200 && code != 250 && code != 257)
        throw EFTPError(QStringLiteral("Der Server wechselt nicht in den Ordner ") + Quoted(aPath)
                            + QStringLiteral("."),
                        code, false);
}

QByteArray TFTPClient::ListCurrentFolder(bool aNamesOnly)
{
    if (!FConnected)
        throw EFTPError(QStringLiteral("Nicht verbunden"), 0, false);
    QByteArray listing;
    TRequest request;
    request.NoBody = false;
    request.Listing = &listing;
    request.NamesOnly = aNamesOnly;
    try {
        Perform(request);
    } catch (const EFTPError& e) {
        if (e.ConnectionLost())
            ConnectionLost();
        throw;
    }
    // libcurl lists in ASCII type.
    FBinary = false;
    return listing;
}

void TFTPClient::ListFolder(const QString& aPath, bool aUnique, TCopyFolder& aFolder)
{
    QList<TFTPListEntry> entries;
    QByteArray names;
    QString here = aPath;
    try {
        EnterFolder(aPath);
        // The folder as the server names it: its files are fetched by that path.
        here = FServerDirectory;
        aFolder.Where = here.toUtf8();
        QByteArray listing;
        try {
            listing = ListCurrentFolder(false);
        } catch (const EFTPError& e) {
            if (e.ConnectionLost())
                throw;
            // A listing that fails is no empty folder.
            throw EFTPError(QStringLiteral("Die Liste des Ordners ") + Quoted(here)
                                + QStringLiteral(" auf dem Server kann nicht gelesen werden (") + e.ReplyCodeText()
                                + (e.ReplyCodeText().isEmpty() ? QString() : QStringLiteral(" ")) + e.Message()
                                + QStringLiteral("). Der Ordner wird nicht kopiert."),
                            e.ReplyCode(), false);
        }
        QString badLine;
        const auto parsed = ParseFTPListing(listing, FMachineListings, badLine);
        if (!parsed) {
            // A line passed over would be a file or folder missing from the copy.
            throw EFTPError(QStringLiteral("Die Liste des Ordners ") + Quoted(here)
                                + QStringLiteral(" auf dem Server enthält eine Zeile, die nicht gelesen werden kann: ")
                                + Quoted(badLine) + QStringLiteral(". Der Ordner wird nicht kopiert."),
                            0, false);
        }
        entries = *parsed;
        // A machine listing leaves out what the server cannot tell the kind of (a link
        // that leads nowhere, or into too many other links): the names alone show it.
        if (FMachineListings) {
            try {
                names = ListCurrentFolder(true);
            } catch (const EFTPError& e) {
                // Some servers refuse to list the names of an empty folder.
                if (e.ConnectionLost() || !entries.isEmpty() || (e.ReplyCode() != 450 && e.ReplyCode() != 550))
                    throw;
            }
        }
    } catch (const EFTPError& e) {
        if (e.ConnectionLost())
            throw;
        throw EListingFailed(e.Message());
    }

    QSet<QString> listed;
    for (const TFTPListEntry& item : std::as_const(entries)) {
        // No name holds a null byte: cut there, it would name another file.
        if (item.Name.contains(QChar(0)))
            throw EListingFailed(InvalidListingText(here, NullByteNameWhy(UnicodeToAnsi(item.Name))));
        listed.insert(item.Name);
        if (item.Kind == TFTPListEntry::Self || item.Name == QStringLiteral(".") || item.Name == QStringLiteral(".."))
            continue;
        if (!IsPlainName(item.Name)) {
            aFolder.PassedOver.emplace_back(item.Name, UntakableNameReason());
            continue;
        }
        TCopyEntry entry;
        entry.Name = item.Name;
        const QString path = JoinServerPath(here, item.Name);
        TFTPListEntry::TKind kind = item.Kind;
        QString unique = item.Unique;
        std::optional<qint64> size = item.Size;
        QString linkedFolder;
        if (kind == TFTPListEntry::Link) {
            // What a link leads to: what the server tells of it, or a folder it can
            // change into, or a file with a size; else it leads nowhere.
            entry.Link = true;
            const auto refused = [](const EFTPError& e) {
                return !e.ConnectionLost() && (e.ReplyCode() == 550 || e.ReplyCode() == 450);
            };
            try {
                TFTPListEntry target;
                if (aUnique && !(unique = UniqueOf(path, &target)).isEmpty()) {
                    kind = target.Kind;
                    size = target.Size;
                } else {
                    unique.clear();
                    try {
                        EnterFolder(path);
                        kind = TFTPListEntry::Directory;
                        linkedFolder = FServerDirectory;
                    } catch (const EFTPError& e) {
                        if (!refused(e))
                            throw;
                        // The server's reason why it cannot go there tells more than
                        // the refused SIZE of a folder or of nothing.
                        try {
                            // A server tells sizes in binary type only.
                            if (!FBinary) {
                                Command({QStringLiteral("TYPE I")});
                                FBinary = true;
                            }
                            const QList<TFTPReply> replies = Command({QStringLiteral("SIZE ") + path});
                            size = replies.isEmpty() ? std::nullopt : ParseFTPSizeReply(replies[0]);
                            kind = TFTPListEntry::File;
                        } catch (const EFTPError& f) {
                            if (!refused(f))
                                throw;
                            throw e;
                        }
                    }
                }
            } catch (const EFTPError& e) {
                if (!refused(e))
                    throw;
                entry.Kind = TCopyEntry::Dangling;
                entry.Why = e.Message();
                aFolder.Entries.push_back(std::move(entry));
                continue;
            }
        }
        if (kind == TFTPListEntry::File) {
            entry.Size = size;
            aFolder.Entries.push_back(std::move(entry));
        } else if (kind == TFTPListEntry::Directory) {
            // Folders whose names begin with a dot are passed over.
            if (item.Name.startsWith(u'.')) {
                aFolder.PassedOver.emplace_back(item.Name, DotNameReason());
                continue;
            }
            entry.Kind = TCopyEntry::Folder;
            entry.Where = (linkedFolder.isEmpty() ? path : linkedFolder).toUtf8();
            if (aUnique && !unique.isEmpty())
                entry.Key = UniqueKey(unique);
            else if (!linkedFolder.isEmpty())
                entry.Key = PathKey(linkedFolder);
            aFolder.Entries.push_back(std::move(entry));
        } else {
            aFolder.PassedOver.emplace_back(item.Name, NeitherFileNorFolderReason());
        }
    }
    // Names the server gives alone but cannot tell the kind of.
    for (QByteArray raw : names.split('\n')) {
        if (raw.endsWith('\r'))
            raw.chop(1);
        QString name = AnsiToUnicode(raw);
        name = name.mid(name.lastIndexOf(u'/') + 1);
        if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..") || listed.contains(name))
            continue;
        listed.insert(name);
        if (!IsPlainName(name)) {
            aFolder.PassedOver.emplace_back(name, UntakableNameReason());
            continue;
        }
        QString why;
        try {
            UniqueOf(JoinServerPath(here, name));
            why = QStringLiteral("der Server nennt den Namen, sagt aber nicht, was er ist");
        } catch (const EFTPError& e) {
            if (e.ConnectionLost())
                throw;
            why = QStringLiteral("der Server nennt den Namen, sagt aber nicht, was er ist: ") + e.Message();
        }
        TCopyEntry entry;
        entry.Kind = TCopyEntry::Dangling;
        entry.Link = true;
        entry.Name = name;
        entry.Why = why;
        aFolder.Entries.push_back(std::move(entry));
    }
}

void TFTPClient::GetDirRecursive(const TCopyPlan& aPlan, qsizetype aNode, const QString& aLocalDirectory)
{
    const QString local = IncludeTrailingPathDelimiter(aLocalDirectory);
    TFolderCopy folder;
    const bool folderOpen = folder.Open(local);
    const TCopyFolder& source = aPlan.FolderOf(aNode);
    const QString here = QString::fromUtf8(source.Where);
    // All files of a folder first, then its folders, depth first.
    for (const TCopyEntry& entry : source.Entries) {
        if (entry.Kind == TCopyEntry::File)
            Download(JoinServerPath(here, entry.Name), local + entry.Name, entry.Size, folderOpen ? &folder : nullptr);
    }
    for (const qsizetype child : aPlan.Nodes()[size_t(aNode)].Children)
        GetDirRecursive(aPlan, child, local + aPlan.EntryOf(child).Name);
}

void TFTPClient::GetServerStatus(TStringList& aList)
{
    const TCall call(*this);
    if (!call)
        return;
    if (!FConnected) {
        aList.Clear();
        aList.Add(QStringLiteral("Nicht mit dem Server verbunden"));
        return;
    }
    try {
        const QList<TFTPReply> replies = Command({QStringLiteral("STAT")});
        if (!replies.isEmpty()) {
            const int code = replies[0].NumericCode();
            if (code == 211 || code == 212 || code == 213) {
                aList.Clear();
                for (const QString& line : replies[0].Lines)
                    aList.Add(line);
            } else {
                throw EFTPError(replies[0].Text(), code, false);
            }
        }
    } catch (const EFTPError& e) {
        if (e.ReplyCode() != 500)
            throw;
    }
}

bool TFTPClient::MakeDir(const QString& aServerDirectory)
{
    const TCall call(*this);
    if (!call)
        return false;
    try {
        const QList<TFTPReply> replies = Command({QStringLiteral("MKD ") + AbsoluteServerPath(aServerDirectory)});
        const int code = replies.isEmpty() ? 0 : replies[0].NumericCode();
        if (code != 257)
            throw EFTPError(replies.isEmpty() ? QString() : replies[0].Text(), code, false);
        return ChangeServerDirUnguarded(aServerDirectory);
    } catch (const EFTPError& e) {
        if (e.Stopped())
            throw;
        if (e.ReplyCode() == 550)
            return true;
        ShowFTPError(e.ReplyCodeText(), e.Message());
    }
    return false;
}

bool TFTPClient::PutFile(const QString& aLocalFilename, const QString& aServerFilename, bool /*aAppend*/)
{
    const TCall call(*this);
    if (!call)
        return false;
    // Always a plain store that replaces the server file.
    try {
        const QString serverName = aServerFilename.isEmpty() ? ExtractFileName(aLocalFilename) : aServerFilename;
        TRequest request;
        request.Path = AbsoluteServerPath(serverName);
        request.NoBody = false;
        request.Upload = true;
        if (!FConnected)
            throw EFTPError(QStringLiteral("Nicht verbunden"), 0, false);

        const QString local = ResolvePath(aLocalFilename);
        // A folder, a pipe or a device is refused before the store would empty the
        // server file.
        TFileHandle file = local.isEmpty() ? TFileHandle() : OpenForReading(local);
        if (!file) {
            const int e = local.isEmpty() ? ENOENT : errno;
            throw EFTPError(FileOpenErrorText(aLocalFilename, SysErrorMessage(e)), 0, false);
        }
        TFileInfo info;
        if (GetFileInfo(file.Fd(), info))
            request.UploadSize = qint64(info.Size);
        request.Descriptor = file.Fd();
        try {
            Perform(request);
        } catch (const EFTPError& e) {
            file.Close();
            if (e.ConnectionLost())
                ConnectionLost();
            throw;
        }
        file.Close();
        // Every completion reply reports a stored file.
        const int code = FLastReply.NumericCode();
        return code == 226 || code == 225 || code == 250;
    } catch (const EFTPError& e) {
        if (e.Stopped())
            throw;
        ShowFTPError(e.ReplyCodeText(), e.Message());
    }
    return false;
}

void Register_uFTPClient(TContainer& aContainer)
{
    aContainer.RegisterType<TFTPClient>()
        .Implements<IFTPClient>()
        .AsSingleton()
        .AsDefault()
        .Inject(&TFTPClient::FCreator)
        .Inject(&TFTPClient::FLogger)
        .Inject(&TFTPClient::FSession);
}
