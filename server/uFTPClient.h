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

#include <memory>
#include <optional>

class TSession;
class TContainer;

// An error of the FTP access: a refused reply (its code) or a failed transport.
class EFTPError : public EVarnError {
public:
    EFTPError(const QString& aMessage, int aReplyCode, bool aConnectionLost)
        : EVarnError(aMessage),
          FReplyCode(aReplyCode),
          FConnectionLost(aConnectionLost)
    {
    }
    // The code of the reply that refused the command, 0 for other errors.
    int ReplyCode() const { return FReplyCode; }
    // The network connection could not be made or broke.
    bool ConnectionLost() const { return FConnectionLost; }

private:
    int FReplyCode;
    bool FConnectionLost;
};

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
    std::shared_ptr<TSession> FSession;
    std::shared_ptr<ICreator> FCreator;
    std::shared_ptr<ILogger> FLogger;

    // Seconds that making the connection (with greeting and login), waiting for one
    // reply of the server, or a transfer without any data may take before the access
    // gives up; a server that hangs never freezes the program.
    int FTimeoutSeconds = 30;

    // The server's current folder (tests).
    QString ServerDirectory() const { return FServerDirectory; }

    // One reply of the server: its code as sent (three digits) and its text lines
    // without the code.
    struct TReply {
        QString Code;
        QStringList Lines;
        int NumericCode() const { return Code.toInt(); }
        QString Text() const { return Lines.join(QStringLiteral("\r\n")); }
    };

private:
    // What one request to libcurl sends; everything else is the same for all.
    struct TRequest {
        QString Path;       // absolute server path; empty: the folder after login
        bool NoBody = true; // no transfer: only the commands of Quote
        QStringList Quote;  // raw commands sent first
        bool Upload = false;
        int Descriptor = -1; // file to write a download into or to read an upload from
        qint64 UploadSize = -1;
        QByteArray* Listing = nullptr; // receives a folder listing
    };

    void CreateHandle();
    void ReleaseHandle();
    // Runs the transfer set up on the easy handle; libcurl's result code.
    int RunTransfer();
    // Runs one request; raises EFTPError when it fails. Returns the replies that came
    // after the login of a new connection.
    QList<TReply> Perform(const TRequest& aRequest);
    // Sends raw commands; the replies to them, in order.
    QList<TReply> Command(const QStringList& aCommands);
    // CWD, then PWD to learn where the server now stands; the code of the CWD reply.
    int ChangeDirRaw(const QString& aServerDirectory);
    void ChangeDirUpRaw();
    // Downloads one file through a temporary file beside the target.
    // aSize: the file's size from a listing.
    void Download(const QString& aServerFilename, const QString& aLocalFilename,
                  std::optional<qint64> aSize = std::nullopt);
    bool GetDirRecursive(const QString& aServerDirectory, const QString& aLocalDirectory);
    // Drops the connection after a network failure.
    void ConnectionLost();
    QString AbsoluteServerPath(const QString& aServerName) const;
    QString MakeUrl(const QString& aAbsolutePath) const;
    void ShowFTPError(const TReply& aLastReply, const QString& aMessage);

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
    // The connection has been switched to binary type.
    bool FBinary = false;
    CURL* FCurl = nullptr;
    CURLM* FMulti = nullptr;
    QString FHost;
    int FPort = 21;
    QString FServerDirectory = QStringLiteral("/");

    // The state of the running request.
    const TRequest* FRequest = nullptr;
    QList<TReply> FReplies;
    TReply FPartialReply;
    bool FInMultiLineReply = false;
    int FLocalErrno = 0;
    // Bytes of the running download.
    qint64 FReceived = 0;
    // The last complete reply of the server.
    TReply FLastReply;
    char FErrorBuffer[256] = {};
};

void Register_uFTPClient(TContainer& aContainer);
