#pragma once
// Server access over SFTP (SSH-2, user name and password). Server paths are absolute
// SFTP paths below the root "/" with a current folder of the access's own. The server's
// host key is checked on every connection against the key stored for the host in the
// registry ("Software\Tarvik\SecureBridge\Keys"); the program's pinned key is stored
// there before the first connection. A key that is not known, or that differs, is
// accepted only when the user confirms it, and is then stored.

#include "engine/uInterfaces.h"

#include <QByteArray>
#include <memory>

class TContainer;
struct ssh_session_struct;
struct ssh_key_struct;
struct sftp_session_struct;
struct sftp_attributes_struct;
struct sftp_file_struct;

class TSFTPClient : public IFTPClient {
public:
    TSFTPClient();
    ~TSFTPClient() override;
    TSFTPClient(const TSFTPClient&) = delete;
    TSFTPClient& operator=(const TSFTPClient&) = delete;

    bool ChangeServerDir(const QString& aServerDirectory) override;
    // Always True; whether a connection stands tells gConnected.
    bool Connect() override;
    void Disconnect() override;
    bool GetDir(const QString& aServerDirectory, const QString& aLocalDirectory) override;
    bool GetFile(const QString& aServerFilename, const QString& aLocalFilename) override;
    void GetServerStatus(TStringList& aList) override;
    // Takes the login data and pins the server key; called by the constructor.
    void Init() override;
    bool MakeDir(const QString& aServerDirectory) override;
    bool PutFile(const QString& aLocalFilename, const QString& aServerFilename, bool aAppend) override;

    // Asks the user whether the server's key, which the store does not hold for
    // aHostKeyName or holds differently, may be used; on OK the key is stored under
    // that name. Returns whether it was accepted.
    bool DoServerKeyValidate(const QString& aHostKeyName, ssh_key_struct* aNewServerKey);

    // Injected.
    std::shared_ptr<ILogger> FLogger;

    // How long one request may wait for the server's answer before the connection
    // counts as lost (milliseconds).
    void SetTimeout(int aMilliseconds) { FTimeoutMs = aMilliseconds; }
    static constexpr int cDefaultTimeoutMs = 30000;

    // The current server folder (tests).
    QString ServerDirectory() const { return FServerDirectory; }
    // The pinned server key as it is written to the registry: a PEM-encoded PKCS#1
    // RSA public key, each line ended by a line feed.
    static QByteArray PinnedServerKey();
    // The registry key of the known host keys.
    static QString KeyStoragePath();

private:
    QString GetServerPath(const QString& aPath) const;
    void GetDirRecursive(const QString& aLocalDirectory);
    bool ListServerDirectory();
    void ShowError(const QString& aMessage);
    void SFTPClientDirectoryList(const sftp_attributes_struct& aInfo);
    void SSHClientAfterDisconnect();
    bool SSHClientServerKeyValidate();

    // Opens and authenticates the SSH session; throws EVarnError with the reason.
    void ConnectSsh();
    void InitializeSftp();
    void CloseSsh();
    bool SshConnected() const;
    void RequireSftp() const;
    void CloseRemote(sftp_file_struct* aFile);
    // The SFTP status of the last failed request, or cConnectionLost.
    int LastStatus() const;

    bool FConnected = false;
    TStringList* FFileList = nullptr;
    QString FHostname;
    int FPort = 0;
    QString FUser;
    QString FPassword;
    std::shared_ptr<IRegistryFunctions> FRegistryFunctions;
    ssh_session_struct* FSession = nullptr;
    bool FSessionUp = false;
    sftp_session_struct* FSftp = nullptr;
    QString FServerDirectory;
    QString FServerRoot;
    int FTimeoutMs = cDefaultTimeoutMs;
};

void Register_uSFTPClient(TContainer& aContainer);
