#pragma once
// Server access over plain FTP (libcurl): passive data connections, binary transfers,
// one control connection kept open from Connect to Disconnect. The login data come
// anew at every Connect; once that connection is gone, for whatever reason, the access
// is logged out until the next Connect. The server's current folder is kept here as an
// absolute path; every name handed to the server is made absolute against it, just as
// the server itself would resolve it. Names travel as Windows-1252 bytes.

#include "engine/uInterfaces.h"
#include "platform/uSysUtils.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <optional>

class TSession;
class TContainer;

// One entry of a server folder's listing.
struct TFTPListEntry {
    // Self: the folder itself or its parent in a machine listing; Other: devices and
    // whatever else is neither file, folder nor link.
    enum TKind { File, Directory, Link, Self, Other };
    TKind Kind = Other;
    // The name as the server sent it, every character kept.
    QString Name;
    // The size the listing gives for a file.
    std::optional<qint64> Size;
    // The "unique" fact of a machine listing: the entry's identity on the server
    // (for a link, that of what it leads to).
    QString Unique;
};

// What one line of a listing holds.
enum class TFTPListLine { Entry, Nothing, Unreadable };

// Reads one line of a listing (without its line break): a machine listing (MLSD,
// RFC 3659) when aMachine is set, else a LIST answer in the Unix form of ls -l (month
// and day with time or year, or ISO dates) or the DOS form of IIS. An empty line and
// ls's "total" line hold nothing; a line of no known form is unreadable.
TFTPListLine ParseFTPListLine(const QString& aLine, bool aMachine, TFTPListEntry& aEntry);

// Reads a whole listing (Windows-1252 bytes, lines ended by LF or CR LF). Nothing when
// a line cannot be read: aBadLine then holds that line.
std::optional<QList<TFTPListEntry>> ParseFTPListing(const QByteArray& aListing, bool aMachine, QString& aBadLine);

// One reply of an FTP server: its code as sent (three digits) and its text lines
// without the code.
struct TFTPReply {
    QString Code;
    QStringList Lines;
    int NumericCode() const { return Code.toInt(); }
    QString Text() const { return Lines.join(QStringLiteral("\r\n")); }
};

// What has been read of a reply of several lines that has not ended yet.
struct TFTPReplyState {
    TFTPReply Partial;
    bool InMultiLineReply = false;
};

// Reads one line of the control connection (Windows-1252 bytes; any CR and LF at its
// end are dropped) and returns the reply it completes. "123 text" (or "123" alone) is
// a reply of one line; "123-text" opens one of several lines, which ends with the
// first "123 text" of the same code; lines in between belong to it whatever they hold
// (a line "123-text" of the same code without its code). Outside a reply a line
// without a code is passed over (libcurl adds a few of its own). A reply whose last
// line never comes stays in aState.
std::optional<TFTPReply> ParseFTPReplyLine(const QByteArray& aLine, TFTPReplyState& aState);

// The size a "213" reply to SIZE tells: its text is a number of decimal digits
// (blanks around it allowed). Nothing for any other reply, or a number beyond qint64.
std::optional<qint64> ParseFTPSizeReply(const TFTPReply& aReply);

// The folder a "257" reply to PWD or MKD names: the text between the first double
// quote and the next single one ("" stands for one double quote). Nothing for any
// other reply, or one without its closing quote.
std::optional<QString> ParseFTPDirectoryReply(const TFTPReply& aReply);

// The features a "211" reply to FEAT offers: of every line between its first and its
// last the first word in upper case ("MLST" of " MLST type*;size*;"). Empty for any
// other reply, and for one of a single line (a server without features).
QStringList ParseFTPFeatures(const TFTPReply& aReply);

// The facts that a "211" reply to FEAT offers for machine listings (its "MLST" line),
// in lower case, each in use marked with a trailing "*" as the server sends it
// ("type*", "unique"). Empty without that line.
QStringList ParseFTPMachineFacts(const TFTPReply& aReply);

// An error of the FTP access: a refused reply (its code) or a failed transport.
class EFTPError : public EVarnError {
public:
    EFTPError(const QString& aMessage, int aReplyCode, bool aConnectionLost, bool aStopped = false)
        : EVarnError(aMessage),
          FReplyCode(aReplyCode),
          FConnectionLost(aConnectionLost),
          FStopped(aStopped)
    {
    }
    // The code of the reply that refused the command, 0 for other errors.
    int ReplyCode() const { return FReplyCode; }
    // That code as the server sent it; empty when no reply belongs to the error.
    QString ReplyCodeText() const { return FReplyCode > 0 ? QString::number(FReplyCode) : QString(); }
    // The network connection could not be made or broke.
    bool ConnectionLost() const { return FConnectionLost; }
    // The program's stop request broke the request off; the message is the stop's reason.
    bool Stopped() const { return FStopped; }

private:
    int FReplyCode;
    bool FConnectionLost;
    bool FStopped;
};

class TFolderCopy;
class TCopyPlan;
struct TCopyFolder;

class TFTPClient : public IFTPClient {
public:
    TFTPClient();
    ~TFTPClient() override;
    TFTPClient(const TFTPClient&) = delete;
    TFTPClient& operator=(const TFTPClient&) = delete;

    bool ChangeServerDir(const QString& aServerDirectory) override;
    bool Connect() override;
    void Disconnect() override;
    bool GetDir(const QString& aServerDirectory, const QString& aLocalDirectory) override;
    bool GetFile(const QString& aServerFilename, const QString& aLocalFilename) override;
    void GetServerStatus(TStringList& aList) override;
    void Init() override;
    bool MakeDir(const QString& aServerDirectory) override;
    bool PutFile(const QString& aLocalFilename, const QString& aServerFilename, bool aAppend) override;

    // Injected.
    // What the run shares (program folder, server access, connection, check boxes).
    // The session holds this access, so the access does not hold the session.
    std::weak_ptr<TSession> FSession;
    std::shared_ptr<ICreator> FCreator;
    std::shared_ptr<ILogger> FLogger;

    // Seconds that making the connection (with greeting and login), waiting for one
    // reply of the server, or a transfer without any data may take before the access
    // gives up; a server that hangs never freezes the program.
    int FTimeoutSeconds = 30;

    // The server's current folder (tests).
    QString ServerDirectory() const { return FServerDirectory; }
    // The server offers machine listings (MLSD); known after Connect (tests).
    bool UsesMachineListings() const { return FMachineListings; }

    // The server's machine listings tell each entry's identity (the "unique" fact);
    // known after Connect (tests).
    bool UsesUniqueFacts() const { return FUniqueFacts; }

private:
    // What one request to libcurl sends; everything else is the same for all.
    struct TRequest {
        QString Path;       // absolute server path; empty: the folder after login
        bool NoBody = true; // no transfer: only the commands of Quote
        QStringList Quote;  // raw commands sent first
        bool Upload = false;
        int Descriptor = -1; // file to write a download into or to read an upload from
        qint64 UploadSize = -1;
        QByteArray* Listing = nullptr; // receives a listing of the current folder
        bool NamesOnly = false;        // the listing holds the names alone (NLST)
    };

    // Marks one call of the interface as running; a second call that comes while it
    // runs (from another thread, or from a handler of the first one's log or dialog)
    // is refused and changes nothing.
    class TCall {
    public:
        explicit TCall(TFTPClient& aClient);
        ~TCall();
        TCall(const TCall&) = delete;
        TCall& operator=(const TCall&) = delete;
        // False: another call runs; the refusal has been logged.
        explicit operator bool() const { return FOwner; }

    private:
        TFTPClient& FClient;
        bool FOwner;
    };

    void CreateHandle();
    void ReleaseHandle();
    // Runs the transfer set up on the easy handle; libcurl's result code.
    int RunTransfer();
    // Runs one request; raises EFTPError when it fails. Returns the replies that came
    // after the login of a new connection.
    QList<TFTPReply> Perform(const TRequest& aRequest);
    // Sends raw commands; the replies to them, in order.
    QList<TFTPReply> Command(const QStringList& aCommands);
    // CWD, then PWD to learn where the server now stands; the code of the CWD reply.
    int ChangeDirRaw(const QString& aServerDirectory);
    // CWD back to a folder this access has stood in (a path PWD gave).
    void ReturnToDir(const QString& aServerDirectory);
    bool ChangeServerDirUnguarded(const QString& aServerDirectory);
    void DisconnectUnguarded();
    // Downloads one file through a temporary file beside the target.
    // aSize: the file's size from a listing; aFolder: the target's folder, held open
    // by a folder copy.
    void Download(const QString& aServerFilename, const QString& aLocalFilename,
                  std::optional<qint64> aSize = std::nullopt, TFolderCopy* aFolder = nullptr);
    // Copies the folder of aNode of a copy's plan into aLocalDirectory: its files, then
    // its folders. Raises EFTPError when a file cannot be fetched.
    void GetDirRecursive(const TCopyPlan& aPlan, qsizetype aNode, const QString& aLocalDirectory);
    // Lists the server folder aPath by the copy's rule: where links lead, and the
    // identity of every folder where the server tells it. aUnique: the copy goes by
    // the servers "unique" facts. Raises EFTPError, or ECopyFailed with the reason.
    void ListFolder(const QString& aPath, bool aUnique, TCopyFolder& aFolder);
    // The listing of the current folder as the server sends it (MLSD, LIST or NLST).
    QByteArray ListCurrentFolder(bool aNamesOnly);
    // Changes into aPath unless the server stands there; raises EFTPError when it
    // cannot.
    void EnterFolder(const QString& aPath);
    // The "unique" fact of aPath (MLST); empty when the server does not tell it.
    QString UniqueOf(const QString& aPath, TFTPListEntry* aEntry = nullptr);
    // Asks the server whether it offers machine listings.
    void ReadFeatures();
    // Drops the connection after a network failure.
    void ConnectionLost();
    QString AbsoluteServerPath(const QString& aServerName) const;
    QString MakeUrl(const QString& aAbsolutePath) const;
    // The warning of a failed command: aCode is the code of the reply that belongs to
    // the failure, empty when none does.
    void ShowFTPError(const QString& aCode, const QString& aMessage);

    // Event handlers.
    void IdFTPConnected();
    void IdFTPAfterClientLogin();
    void IdFTPDisconnected();

    // libcurl's callbacks.
    static curl_socket_t OpenSocketCallback(void* aSelf, curlsocktype aPurpose, curl_sockaddr* aAddress);
    static int CloseSocketCallback(void* aSelf, curl_socket_t aSocket);
    // Logs "Verbindungsaufbau" once the control connection of a login stands.
    void NoteControlConnectionOpen();
    // The control connection of the login is still open.
    bool ControlConnectionAlive() const;
    static size_t HeaderCallback(char* aBuffer, size_t aSize, size_t aCount, void* aSelf);
    static size_t WriteCallback(char* aBuffer, size_t aSize, size_t aCount, void* aSelf);
    static size_t ReadCallback(char* aBuffer, size_t aSize, size_t aCount, void* aSelf);
    void ReceiveLine(const QByteArray& aLine);

    bool FConnected = false;
    // The socket of the control connection once logged in, -1 when it has gone.
    int FControlSocket = -1;
    // The sockets opened while logging in.
    QList<int> FLoginSockets;
    bool FLoggingIn = false;
    bool FOpenLogged = false;
    // The running request has had the server's data address (227 or 229).
    bool FSawPassive = false;
    // The running request would have needed a new control connection.
    bool FRefusedReconnect = false;
    // The connection is in binary type (a listing switches it to ASCII).
    bool FBinary = false;
    // The server offers MLSD.
    bool FMachineListings = false;
    // Its machine listings carry the "unique" fact.
    bool FUniqueFacts = false;
    std::atomic<bool> FInCall{false};
    CURL* FCurl = nullptr;
    CURLM* FMulti = nullptr;
    QString FHost;
    int FPort = 21;
    QString FServerDirectory = QStringLiteral("/");

    // The state of the running request.
    const TRequest* FRequest = nullptr;
    QList<TFTPReply> FReplies;
    TFTPReplyState FReplyState;
    int FLocalErrno = 0;
    // Bytes of the running download.
    qint64 FReceived = 0;
    // The last complete reply of the server.
    TFTPReply FLastReply;
    char FErrorBuffer[256] = {};
};

void Register_uFTPClient(TContainer& aContainer);
