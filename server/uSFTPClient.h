#pragma once
// Server access over SFTP (SSH-2, user name and password). Server paths are absolute
// SFTP paths below the root "/" with a current folder of the access's own. The server's
// host key is checked on every connection against the key stored for the host in the
// registry ("Software\Tarvik\SecureBridge\Keys"); the program's pinned key is stored
// there before the first connection. A key that is not known, or that differs, is
// accepted only when the user confirms it, and is then stored; a refused key stays
// refused for the rest of the program run. Server names travel as
// Windows-1252 bytes. No wait for the server lasts longer than the time-out.

#include "engine/uEventPump.h"
#include "engine/uInterfaces.h"
#include "platform/uFileHandle.h"
#include "platform/uTreeCopy.h"
#include "server/uSFTPWire.h"

#include <QByteArray>

#include <algorithm>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class TSession;
class TContainer;
class TServerCalls;
class TStopAction;
struct ssh_session_struct;
struct ssh_key_struct;
struct sftp_session_struct;
struct ssh_channel_struct;
struct ssh_callbacks_struct;

class TSFTPClient : public IFTPClient {
public:
    TSFTPClient();
    ~TSFTPClient() override;
    TSFTPClient(const TSFTPClient&) = delete;
    TSFTPClient& operator=(const TSFTPClient&) = delete;

    bool ChangeServerDir(const QString& aServerDirectory) override;
    // Always True; whether a connection stands tells the session's Connected.
    bool Connect() override;
    // Asked while a request waits for the server (from an event handled meanwhile),
    // it ends that request as a lost connection; otherwise it closes the session.
    void Disconnect() override;
    // Ends the request that waits for the server now, from any thread, and makes every
    // later one fail at once: for a program that is closing. The thread that uses the
    // access closes the session itself.
    void Stop();
    bool GetDir(const QString& aServerDirectory, const QString& aLocalDirectory) override;
    bool GetFile(const QString& aServerFilename, const QString& aLocalFilename) override;
    void GetServerStatus(TStringList& aList) override;
    // Takes the login data and pins the server key; the container calls it once the
    // fields are injected.
    void Init() override;
    bool MakeDir(const QString& aServerDirectory) override;
    bool PutFile(const QString& aLocalFilename, const QString& aServerFilename, bool aAppend) override;

    // Asks the user whether the server's key may be used; on OK the key is stored
    // under aHostKeyName. Without aKnownKey the store holds no key for the name and
    // the question is the first contact's; with it the server's key differs from the
    // stored one and a warning of its own says that it has changed, with the
    // fingerprints of both. Cancel is the default answer and the answer without a
    // display. Returns whether it was accepted.
    bool DoServerKeyValidate(const QString& aHostKeyName, ssh_key_struct* aNewServerKey,
                             ssh_key_struct* aKnownKey = nullptr);
    // A key that the user refused is refused again, without a question, by every
    // later connection of the same program run to the same host and port. Forgets
    // those refusals (tests).
    static void ForgetRefusedKeys();

    // Copies the listing of the current server folder ("D:" or "F:" and the name per
    // line) into aMemo. False when the folder could not be read (the error is shown).
    bool ListDir(TStringList& aMemo);
    // How many names a folder's listing may hold, far above any real folder: a server
    // whose listing never ends fails the listing there. Its whole listing must also
    // arrive within the time-out.
    static constexpr int cMaxListedNames = 1000000;
    // Another limit of names (tests).
    void SetMaxListedNames(int aNames) { FMaxListedNames = aNames; }
    // Another time a whole listing may take, in milliseconds; negative: the time-out
    // (tests).
    void SetListingTime(int aMilliseconds) { FListingMs = aMilliseconds; }
    // Prepares the random source of the key exchange; the first Connect calls it.
    void Randomize();
    bool Randomized() const { return FRandomized; }

    // Injected.
    // Lets the window breathe while a request waits for the server.
    std::shared_ptr<IEventPump> FEventPump;
    // What the run shares: the connection flag and the detailed messages.
    std::weak_ptr<TSession> FRunSession;
    std::shared_ptr<ILogger> FLogger;
    // The store of the known server keys.
    std::shared_ptr<IRegistryFunctions> FRegistryFunctions;
    // The login that Init takes.
    std::shared_ptr<ILoginDaten> FLoginDaten;

    // How long the server may leave the access without any answer (connecting, the
    // login, a request, a running download) before the connection counts as lost
    // (milliseconds).
    void SetTimeout(int aMilliseconds) { FTimeoutMs = aMilliseconds; }
    static constexpr int cDefaultTimeoutMs = 30000;
    // Read requests of a download that are in flight at once, and their size.
    static constexpr int cReadsInFlight = TSftpWire::cReadsInFlight;
    static constexpr quint32 cReadBlock = TSftpWire::cReadBlock;
    // Another size of the read requests, at most cMaxReadBlock (tests: above the
    // server's limit, its answers come short).
    void SetReadBlock(quint32 aBytes) { FReadBlock = std::clamp<quint32>(aBytes, 1, cMaxReadBlock); }
    static constexpr quint32 cMaxReadBlock = TSftpWire::cMaxReadBlock;

    // The current server folder (tests).
    QString ServerDirectory() const { return FServerDirectory; }
    // The cipher of the standing session, server to client; empty without one (bench).
    QString CipherName() const;
    // The pinned server key as it is written to the registry: a PEM-encoded PKCS#1
    // RSA public key, each line ended by a line feed.
    static QByteArray PinnedServerKey();
    // The registry key of the known host keys.
    static QString KeyStoragePath();

protected:
    bool FRandomized = false;

private:
    QString GetServerPath(const QString& aPath) const;
    // Copies the folder of aNode of a copy's plan into aLocalDirectory: its files, then
    // its folders.
    bool GetDirRecursive(const TCopyPlan& aPlan, qsizetype aNode, const QString& aLocalDirectory);
    // Lists the current folder into FFileList; False, with the reason shown, when it
    // cannot.
    bool ListServerDirectory();
    // Lists the server folder aPath (named aShown in messages) by the copy's rule.
    // Throws ECopyFailed with the reason when the folder cannot be listed, and the
    // lost connection's error when the connection broke.
    void ListFolder(const QByteArray& aPath, const QString& aShown, TCopyFolder& aFolder);
    // The server's real path of the folder aFolder (links resolved); empty, with the
    // reason shown, when the server cannot tell it.
    QByteArray RealFolderPath(const QString& aFolder);
    // Why a request about aFolder failed while the connection stands: the server's
    // status, or an answer that is no valid one.
    QString FolderFailure(const QString& aFolder, int aStatus, const QString& aLibraryError) const;
    void ShowError(const QString& aMessage);
    // Adds one name of the listing of the folder aFolderPath (the server's real path)
    // to aFolder: a link as what it leads to; hidden names and names that the access
    // cannot take are passed over.
    static void SFTPClientDirectoryList(const TSftpName& aInfo, const QByteArray& aFolderPath, TCopyFolder& aFolder);
    void SSHClientBeforeConnect();
    void SSHClientAfterDisconnect();
    bool SSHClientServerKeyValidate();
    // GetFile; aSize is the file's size when the listing told it, for a server that
    // does not tell it as the file is opened.
    bool DownloadFile(const QString& aServerFilename, const QString& aLocalFilename, std::optional<quint64> aSize,
                      std::optional<quint32>* aPermissions = nullptr);
    // Gives a file just downloaded as new the mode of a new executable copy; the reason
    // when that fails, else an empty text.
    static QString MakeExecutableWhenNew(const QString& aLocalFilename, bool aNewAndExecutable);
    // Runs one piece of work that waits for the server on the access's call thread. A
    // server that leaves it without an answer for the time-out ends the connection and
    // raises the lost-connection error.
    void Call(const std::function<void()>& aJob);
    // Throws when a call is still waiting for the server (a call from an event that the
    // window handles meanwhile): such a call changes nothing.
    void RefuseWhenBusy() const;
    // Closes the session and throws why it ended: the program's stop request, no
    // answer within the time-out, or a lost connection.
    [[noreturn]] void ThrowConnectionLost();
    // Logs why Connect failed.
    void LogConnectFailure(const QString& aReason);
    // The end of a call's wait: forgets its socket; True when a Disconnect or Stop ended it.
    bool EndWait();
    // The library reports progress while it connects: the new socket can be watched.
    void WatchConnectingSocket();
    // Shuts the socket of the waiting request down (a later one, while connecting, as
    // soon as it exists); aForGood: every later request fails at once.
    void EndWaitingRequest(bool aForGood);

    // Opens and authenticates the SSH session; throws EVarnError with the reason.
    void ConnectSsh();
    void InitializeSftp();
    void CloseSsh();
    bool SshConnected() const;
    void RequireSftp() const;
    // The SFTP status of the last failed request, or cConnectionLost.
    int LastStatus() const;

    bool FConnected = false;
    TStringList* FFileList = nullptr;
    QString FHostname;
    int FPort = 0;
    QString FUser;
    QString FPassword;
    ssh_session_struct* FSession = nullptr;
    bool FSessionUp = false;
    // A second descriptor of the session's socket: the stall guard shuts it down.
    TFileHandle FWatchFd;
    bool FStalled = false;
    bool FInCall = false;
    // What a Disconnect or Stop from an event or another thread needs of the running
    // call: the socket it waits on (the watch descriptor, or while connecting a second
    // descriptor of the new socket), whether its wait was ended, and whether the access
    // has been stopped.
    std::mutex FWaitLock;
    int FWaitFd = -1;
    bool FWaitEnded = false;
    bool FStopped = false;
    TFileHandle FConnectingFd;
    std::unique_ptr<ssh_callbacks_struct> FConnectCallbacks;
    std::unique_ptr<TServerCalls> FCalls;
    // Ends the waiting request when the program is asked to end.
    std::unique_ptr<TStopAction> FStopAction;
    int FMaxListedNames = cMaxListedNames;
    int FListingMs = -1;
    // Receives the answers of downloads; kept from one download to the next.
    std::vector<char> FReadBuffer;
    sftp_session_struct* FSftp = nullptr;
    // The channel of the SFTP session: the access opens it and hands it to the library,
    // which closes it with the session. The download path writes its requests on it.
    ssh_channel_struct* FSftpChannel = nullptr;
    // The ids of the download path's requests, for the session's lifetime.
    TSftpIds FWireIds;
    QString FServerDirectory;
    QString FServerRoot;
    int FTimeoutMs = cDefaultTimeoutMs;
    quint32 FReadBlock = cReadBlock;
};

void Register_uSFTPClient(TContainer& aContainer);
