#include "server/uSFTPClient.h"

#include "engine/uGlobals.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uPaths.h"
#include "server/uLoginDaten.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <QCryptographicHash>

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const QString cKeyStoragePath = QStringLiteral("Software\\Tarvik\\SecureBridge\\Keys");
const QByteArray cPemBegin = QByteArrayLiteral("-----BEGIN RSA PUBLIC KEY-----");
const QByteArray cPemEnd = QByteArrayLiteral("-----END RSA PUBLIC KEY-----");
// Host key algorithms that the client offers, most wanted first; the algorithms of a
// stored key are moved to the front so that the server shows the key we know.
const QStringList cHostKeyAlgorithms = {
    QStringLiteral("ssh-ed25519"),         QStringLiteral("ecdsa-sha2-nistp521"),
    QStringLiteral("ecdsa-sha2-nistp384"), QStringLiteral("ecdsa-sha2-nistp256"),
    QStringLiteral("rsa-sha2-512"),        QStringLiteral("rsa-sha2-256"),
};
// LastStatus when the session itself has gone, not one request.
constexpr int cConnectionLost = -2;
constexpr size_t cReadBlock = 64 * 1024;

// While one blocking request to the server runs, a watchdog shuts the connection's
// socket down when no answer has come within the time-out: libssh waits for an SFTP
// reply without end. The request then fails as a lost connection.
class TStallGuard {
public:
    TStallGuard(ssh_session aSession, int aTimeoutMs)
    {
        const socket_t fd = aSession ? ssh_get_fd(aSession) : SSH_INVALID_SOCKET;
        if (fd == SSH_INVALID_SOCKET)
            return;
        FThread = std::thread([this, fd, aTimeoutMs] {
            std::unique_lock lock(FMutex);
            if (!FWake.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [this] { return FDone; }))
                ::shutdown(fd, SHUT_RDWR);
        });
    }
    ~TStallGuard()
    {
        if (!FThread.joinable())
            return;
        {
            const std::lock_guard lock(FMutex);
            FDone = true;
        }
        FWake.notify_one();
        FThread.join();
    }
    TStallGuard(const TStallGuard&) = delete;
    TStallGuard& operator=(const TStallGuard&) = delete;

private:
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FDone = false;
    std::thread FThread;
};

QString Quoted(const QString& s)
{
    return QStringLiteral("\"") + s + QStringLiteral("\"");
}

// libssh writes nothing anywhere: its log output could carry details of the session.
void SilentLog(int, const char*, const char*, void*) {}

void SilenceLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ssh_set_log_callback(SilentLog);
        ssh_set_log_level(SSH_LOG_NOLOG);
    });
}

struct TKeyDeleter {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using TKey = std::unique_ptr<ssh_key_struct, TKeyDeleter>;

// --- SSH wire format and PKCS#1 ---------------------------------------------------

void AppendString(QByteArray& aBlob, const QByteArray& aBytes)
{
    const quint32 n = static_cast<quint32>(aBytes.size());
    aBlob.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    aBlob.append(aBytes);
}

bool ReadString(const QByteArray& aBlob, qsizetype& aPos, QByteArray& aOut)
{
    if (aPos + 4 > aBlob.size())
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(aBlob.constData() + aPos);
    const quint32 n = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    aPos += 4;
    if (n > quint32(aBlob.size() - aPos))
        return false;
    aOut = aBlob.mid(aPos, n);
    aPos += n;
    return true;
}

// One DER element of the expected tag: its content.
bool ReadDer(const QByteArray& aDer, qsizetype& aPos, unsigned char aTag, QByteArray& aContent)
{
    if (aPos + 2 > aDer.size() || static_cast<unsigned char>(aDer[aPos]) != aTag)
        return false;
    ++aPos;
    qsizetype len = static_cast<unsigned char>(aDer[aPos++]);
    if (len & 0x80) {
        const int bytes = len & 0x7f;
        if (bytes == 0 || bytes > 3 || aPos + bytes > aDer.size())
            return false;
        len = 0;
        for (int i = 0; i < bytes; ++i)
            len = (len << 8) | static_cast<unsigned char>(aDer[aPos++]);
    }
    if (len > aDer.size() - aPos)
        return false;
    aContent = aDer.mid(aPos, len);
    aPos += len;
    return true;
}

// The OpenSSH public key (Base64 of the wire form) of a PEM-encoded PKCS#1 RSA public
// key; empty when the text is not one.
QByteArray RsaPemToOpenSsh(const QByteArray& aPem)
{
    const qsizetype begin = aPem.indexOf(cPemBegin);
    const qsizetype end = aPem.indexOf(cPemEnd);
    if (begin < 0 || end < begin)
        return QByteArray();
    const QByteArray body = aPem.mid(begin + cPemBegin.size(), end - begin - cPemBegin.size()).simplified();
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray(body).replace(' ', QByteArray()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return QByteArray();
    QByteArray sequence;
    QByteArray modulus;
    QByteArray exponent;
    qsizetype pos = 0;
    if (!ReadDer(*decoded, pos, 0x30, sequence))
        return QByteArray();
    pos = 0;
    if (!ReadDer(sequence, pos, 0x02, modulus) || !ReadDer(sequence, pos, 0x02, exponent))
        return QByteArray();
    // A DER INTEGER and an SSH mpint share their content bytes.
    QByteArray blob;
    AppendString(blob, QByteArrayLiteral("ssh-rsa"));
    AppendString(blob, exponent);
    AppendString(blob, modulus);
    return blob.toBase64();
}

// A key as the store holds it: the PEM form of the pinned key, or "type base64" of a
// key that the user accepted. Null when the value is no readable key.
TKey ImportStoredKey(const QByteArray& aValue)
{
    QByteArray type;
    QByteArray base64;
    if (aValue.contains(cPemBegin)) {
        type = QByteArrayLiteral("ssh-rsa");
        base64 = RsaPemToOpenSsh(aValue);
    } else {
        const QList<QByteArray> parts = aValue.simplified().split(' ');
        if (parts.size() >= 2) {
            type = parts[0];
            base64 = parts[1];
        }
    }
    if (type.isEmpty() || base64.isEmpty())
        return nullptr;
    const ssh_keytypes_e keyType = ssh_key_type_from_name(type.constData());
    if (keyType == SSH_KEYTYPE_UNKNOWN)
        return nullptr;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(base64.constData(), keyType, &key) != SSH_OK)
        return nullptr;
    return TKey(key);
}

QByteArray ExportKey(ssh_key aKey)
{
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(aKey, &b64) != SSH_OK)
        return QByteArray();
    const QByteArray result = QByteArray(ssh_key_type_to_char(ssh_key_type(aKey))) + ' ' + QByteArray(b64);
    ssh_string_free_char(b64);
    return result;
}

QStringList AlgorithmsOf(ssh_keytypes_e aType)
{
    switch (aType) {
    case SSH_KEYTYPE_RSA:
        return {QStringLiteral("rsa-sha2-512"), QStringLiteral("rsa-sha2-256")};
    case SSH_KEYTYPE_ED25519:
        return {QStringLiteral("ssh-ed25519")};
    case SSH_KEYTYPE_ECDSA_P256:
        return {QStringLiteral("ecdsa-sha2-nistp256")};
    case SSH_KEYTYPE_ECDSA_P384:
        return {QStringLiteral("ecdsa-sha2-nistp384")};
    case SSH_KEYTYPE_ECDSA_P521:
        return {QStringLiteral("ecdsa-sha2-nistp521")};
    default:
        return {};
    }
}

int BitLength(const QByteArray& aMpint)
{
    qsizetype i = 0;
    while (i < aMpint.size() && aMpint[i] == 0)
        ++i;
    if (i == aMpint.size())
        return 0;
    int bits = static_cast<int>(aMpint.size() - i - 1) * 8;
    for (unsigned char top = static_cast<unsigned char>(aMpint[i]); top; top >>= 1)
        ++bits;
    return bits;
}

int KeyBits(ssh_key aKey)
{
    switch (ssh_key_type(aKey)) {
    case SSH_KEYTYPE_RSA: {
        char* b64 = nullptr;
        if (ssh_pki_export_pubkey_base64(aKey, &b64) != SSH_OK)
            return 0;
        const QByteArray blob = QByteArray::fromBase64(QByteArray(b64));
        ssh_string_free_char(b64);
        QByteArray type, exponent, modulus;
        qsizetype pos = 0;
        if (!ReadString(blob, pos, type) || !ReadString(blob, pos, exponent) || !ReadString(blob, pos, modulus))
            return 0;
        return BitLength(modulus);
    }
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
        return 256;
    case SSH_KEYTYPE_ECDSA_P384:
        return 384;
    case SSH_KEYTYPE_ECDSA_P521:
        return 521;
    default:
        return 0;
    }
}

QString Md5Fingerprint(ssh_key aKey)
{
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(aKey, SSH_PUBLICKEY_HASH_MD5, &hash, &len) != SSH_OK)
        return QString();
    const QByteArray bytes(reinterpret_cast<const char*>(hash), static_cast<qsizetype>(len));
    ssh_clean_pubkey_hash(&hash);
    return QString::fromLatin1(bytes.toHex(':'));
}

QString StatusText(int aCode)
{
    switch (aCode) {
    case SSH_FX_EOF:
        return QStringLiteral("End of file");
    case SSH_FX_NO_SUCH_FILE:
        return QStringLiteral("No such file");
    case SSH_FX_PERMISSION_DENIED:
        return QStringLiteral("Permission denied");
    case SSH_FX_FAILURE:
        return QStringLiteral("Failure");
    case SSH_FX_BAD_MESSAGE:
        return QStringLiteral("Bad message");
    case SSH_FX_NO_CONNECTION:
        return QStringLiteral("No connection");
    case SSH_FX_CONNECTION_LOST:
        return QStringLiteral("Connection lost");
    case SSH_FX_OP_UNSUPPORTED:
        return QStringLiteral("Operation unsupported");
    default:
        return QStringLiteral("SFTP error %1").arg(aCode);
    }
}

bool WriteBlock(int aFd, const char* aData, ssize_t aSize)
{
    while (aSize > 0) {
        const ssize_t n = ::write(aFd, aData, static_cast<size_t>(aSize));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        aData += n;
        aSize -= n;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------

TSFTPClient::TSFTPClient()
{
    SilenceLibrary();
    FConnected = false;
    Init();
}

TSFTPClient::~TSFTPClient()
{
    if (FSftp)
        sftp_free(FSftp);
    if (FSession) {
        ssh_disconnect(FSession);
        ssh_free(FSession);
    }
}

QByteArray TSFTPClient::PinnedServerKey()
{
    const QByteArray body = QByteArrayLiteral(VARN_SFTP_HOST_KEY);
    QByteArray pem = cPemBegin + '\n';
    for (qsizetype i = 0; i < body.size(); i += 64)
        pem += body.mid(i, 64) + '\n';
    pem += cPemEnd + '\n';
    return pem;
}

QString TSFTPClient::KeyStoragePath()
{
    return cKeyStoragePath;
}

void TSFTPClient::Init()
{
    FRegistryFunctions = TServiceLocator::GetService<IRegistryFunctions>();
    {
        const auto login = TServiceLocator::GetService<ILoginDaten>();
        FUser = login->GetUsername();
        FPassword = login->GetPValue();
        FHostname = login->GetHost(false);
        FPort = login->GetPort(false);
    }
    // The update server's key is pinned before the first connection; a key already
    // stored for the host, whatever it holds, stays.
    if (!FRegistryFunctions->BinaryValueExists(cKeyStoragePath, FHostname))
        FRegistryFunctions->WriteBinaryValue(cKeyStoragePath, FHostname, PinnedServerKey());
    FServerRoot = QStringLiteral("/");
    FServerDirectory = QStringLiteral("/");
}

QString TSFTPClient::GetServerPath(const QString& aPath) const
{
    const QString doubled = QStringLiteral("//");
    const QString single = QStringLiteral("/");
    if (aPath.startsWith(u'/')) {
        if (aPath == single)
            return FServerRoot;
        QString joined = FServerRoot + aPath + single;
        return joined.replace(doubled, single);
    }
    QString relative = aPath + single;
    return FServerDirectory + relative.replace(doubled, single);
}

// --- Connection ------------------------------------------------------------------

bool TSFTPClient::SshConnected() const
{
    return FSession && FSessionUp && ssh_is_connected(FSession);
}

void TSFTPClient::ConnectSsh()
{
    if (!IsValidPort(FPort))
        throw EVarnError(InvalidPortText(FPort));
    if (FSession)
        CloseSsh();
    FSession = ssh_new();
    if (!FSession)
        throw EVarnError(QStringLiteral("Die SSH-Sitzung konnte nicht angelegt werden"));

    const QByteArray host = FHostname.toUtf8();
    const QByteArray user = FUser.toUtf8();
    const unsigned int port = static_cast<unsigned int>(FPort);
    const int verbosity = SSH_LOG_NOLOG;
    const bool processConfig = false;
    // The host key algorithms of a stored key come first.
    QStringList algorithms = cHostKeyAlgorithms;
    QByteArray stored;
    if (FRegistryFunctions && FRegistryFunctions->ReadBinaryValue(cKeyStoragePath, FHostname, stored) > 0) {
        if (const TKey key = ImportStoredKey(stored)) {
            const QStringList preferred = AlgorithmsOf(ssh_key_type(key.get()));
            for (const QString& a : preferred)
                algorithms.removeAll(a);
            algorithms = preferred + algorithms;
        }
    }
    const QByteArray hostKeys = algorithms.join(u',').toLatin1();
    ssh_options_set(FSession, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(FSession, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_options_set(FSession, SSH_OPTIONS_HOST, host.constData());
    ssh_options_set(FSession, SSH_OPTIONS_PORT, &port);
    ssh_options_set(FSession, SSH_OPTIONS_USER, user.constData());
    ssh_options_set(FSession, SSH_OPTIONS_HOSTKEYS, hostKeys.constData());

    if (ssh_connect(FSession) != SSH_OK) {
        const QString reason = QString::fromUtf8(ssh_get_error(FSession));
        CloseSsh();
        throw EVarnError(QStringLiteral("Der Server ") + FHostname + QStringLiteral(":") + QString::number(FPort)
                         + QStringLiteral(" ist nicht erreichbar (") + reason + QStringLiteral(")"));
    }
    if (!SSHClientServerKeyValidate()) {
        CloseSsh();
        throw EVarnError(QStringLiteral("Der Schlüssel des Servers wurde nicht bestätigt"));
    }
    const QByteArray password = FPassword.toUtf8();
    const int auth = ssh_userauth_password(FSession, nullptr, password.constData());
    if (auth != SSH_AUTH_SUCCESS) {
        const QString reason = QString::fromUtf8(ssh_get_error(FSession));
        CloseSsh();
        if (auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL) {
            throw EVarnError(
                QStringLiteral("Die Anmeldung am Server wurde abgelehnt (Benutzername oder Passwort falsch)"));
        }
        throw EVarnError(QStringLiteral("Die Anmeldung am Server ist fehlgeschlagen (") + reason
                         + QStringLiteral(")"));
    }
    FSessionUp = true;
}

void TSFTPClient::InitializeSftp()
{
    if (FSftp) {
        sftp_free(FSftp);
        FSftp = nullptr;
    }
    sftp_session sftp = nullptr;
    bool ok = false;
    {
        const TStallGuard guard(FSession, FTimeoutMs);
        sftp = sftp_new(FSession);
        ok = sftp && sftp_init(sftp) == SSH_OK;
    }
    if (!ok) {
        const QString reason = QString::fromUtf8(ssh_get_error(FSession));
        if (sftp)
            sftp_free(sftp);
        throw EVarnError(QStringLiteral("Die SFTP-Sitzung konnte nicht eingerichtet werden (") + reason
                         + QStringLiteral(")"));
    }
    FSftp = sftp;
}

void TSFTPClient::CloseSsh()
{
    if (FSftp) {
        sftp_free(FSftp);
        FSftp = nullptr;
    }
    if (!FSession)
        return;
    // The SFTP session ends with the SSH session that carries it.
    FConnected = false;
    const bool wasUp = FSessionUp;
    ssh_disconnect(FSession);
    ssh_free(FSession);
    FSession = nullptr;
    FSessionUp = false;
    if (wasUp)
        SSHClientAfterDisconnect();
}

bool TSFTPClient::Connect()
{
    try {
        if (!SshConnected())
            ConnectSsh();
        if (SshConnected()) {
            FLogger->Write(QStringLiteral("Verbindungsaufbau zum Server"));
            try {
                if (!FConnected) {
                    InitializeSftp();
                    FConnected = true;
                    gConnected = true;
                }
                FServerDirectory = FServerRoot;
                FLogger->Write(QStringLiteral("Verbindung aufgebaut"));
            } catch (const EVarnError& e) {
                FLogger->Write(QStringLiteral("Fehler beim Verbindungsaufbau zum Server"));
                FLogger->Write(QStringLiteral("Fehlermeldung: ") + e.Message());
            }
        } else {
            FLogger->Write(QStringLiteral("Verbindungsfehler"));
        }
    } catch (const EVarnError& e) {
        FLogger->Write(QStringLiteral("Fehler beim Verbindungsaufbau zum Server"));
        FLogger->Write(QStringLiteral("Fehlermeldung: ") + e.Message());
    }
    return true;
}

void TSFTPClient::Disconnect()
{
    if (FSftp) {
        sftp_free(FSftp);
        FSftp = nullptr;
    }
    CloseSsh();
    FConnected = false;
}

void TSFTPClient::SSHClientAfterDisconnect()
{
    FLogger->Write(QStringLiteral("Verbindung zum Server abgebaut"));
}

bool TSFTPClient::SSHClientServerKeyValidate()
{
    ssh_key serverKey = nullptr;
    if (ssh_get_server_publickey(FSession, &serverKey) != SSH_OK)
        return false;
    const TKey server(serverKey);
    // The key name is the host name: the pinned key and accepted keys are stored under it.
    const QString keyName = FHostname;
    if (FRegistryFunctions) {
        QByteArray stored;
        if (FRegistryFunctions->ReadBinaryValue(cKeyStoragePath, keyName, stored) > 0) {
            const TKey known = ImportStoredKey(stored);
            if (known && ssh_key_cmp(known.get(), server.get(), SSH_KEY_CMP_PUBLIC) == 0)
                return true;
        }
    }
    return DoServerKeyValidate(keyName, server.get());
}

bool TSFTPClient::DoServerKeyValidate(const QString& aHostKeyName, ssh_key_struct* aNewServerKey)
{
    if (!FRegistryFunctions) {
        Dialogs()->MessageDlg(QStringLiteral("KeyStorage not found!"), TMsgDlgType::mtError, mbOK, nullptr);
        return false;
    }
    const QString question = QStringLiteral("The authenticity of server can not be verified.") + cCRLF
                             + QStringLiteral("Fingerprint for the key received from server: ")
                             + Md5Fingerprint(aNewServerKey) + QStringLiteral(".") + cCRLF
                             + QStringLiteral("Key length: ") + QString::number(KeyBits(aNewServerKey))
                             + QStringLiteral(" bits.") + cCRLF
                             + QStringLiteral("Are you sure you want to continue connecting?");
    // Enter, and every display-less run, answers Cancel.
    if (Dialogs()->MessageDlgWithDefault(question, TMsgDlgType::mtConfirmation, mbOK | mbCancel, nullptr, mbCancel)
        != mrOk)
        return false;
    const QByteArray exported = ExportKey(aNewServerKey);
    if (exported.isEmpty())
        return false;
    FRegistryFunctions->WriteBinaryValue(cKeyStoragePath, aHostKeyName, exported);
    return true;
}

// --- Folders and files ------------------------------------------------------------

void TSFTPClient::RequireSftp() const
{
    if (!FSftp || !SshConnected())
        throw EVarnError(QStringLiteral("Keine Verbindung zum Server"));
}

int TSFTPClient::LastStatus() const
{
    if (!SshConnected())
        return cConnectionLost;
    const int code = sftp_get_error(FSftp);
    return code == SSH_FX_OK ? SSH_FX_FAILURE : code;
}

bool TSFTPClient::ChangeServerDir(const QString& aServerDirectory)
{
    FServerDirectory = GetServerPath(aServerDirectory);
    RequireSftp();
    {
        const TStallGuard guard(FSession, FTimeoutMs);
        if (sftp_dir dir = sftp_opendir(FSftp, FServerDirectory.toUtf8().constData())) {
            sftp_closedir(dir);
            return true;
        }
    }
    const int status = LastStatus();
    if (status == cConnectionLost)
        throw EVarnError(QStringLiteral("Die Verbindung zum Server ist unterbrochen"));
    if (status == SSH_FX_NO_SUCH_FILE) {
        if (gVerbose) {
            FLogger->Write(QStringLiteral("Verzeichnis ") + Quoted(aServerDirectory)
                           + QStringLiteral(" ist auf dem Server nicht vorhanden"));
        }
    } else {
        ShowError(StatusText(status) + QStringLiteral(" (") + FServerDirectory + QStringLiteral(")"));
    }
    return false;
}

bool TSFTPClient::GetFile(const QString& aServerFilename, const QString& aLocalFilename)
{
    const QString source = aServerFilename.startsWith(u'/') ? aServerFilename : FServerDirectory + aServerFilename;
    RequireSftp();
    int remoteStatus = SSH_FX_OK;
    QString localError;
    // The download goes to a temporary file beside the target, which replaces the
    // target only once it is complete.
    const bool ok = WriteFileAtomicWith(
        aLocalFilename,
        [&](int aFd) {
            sftp_file file = nullptr;
            {
                const TStallGuard guard(FSession, FTimeoutMs);
                file = sftp_open(FSftp, source.toUtf8().constData(), O_RDONLY, 0);
            }
            if (!file) {
                remoteStatus = LastStatus();
                return false;
            }
            std::vector<char> buffer(cReadBlock);
            for (;;) {
                ssize_t n = 0;
                {
                    const TStallGuard guard(FSession, FTimeoutMs);
                    n = sftp_read(file, buffer.data(), buffer.size());
                }
                if (n < 0) {
                    remoteStatus = LastStatus();
                    CloseRemote(file);
                    return false;
                }
                if (n == 0)
                    break;
                if (!WriteBlock(aFd, buffer.data(), n)) {
                    const int e = errno;
                    CloseRemote(file);
                    errno = e;
                    return false;
                }
            }
            CloseRemote(file);
            return true;
        },
        &localError);
    if (ok)
        return FileExists(aLocalFilename);
    switch (remoteStatus) {
    case SSH_FX_OK:
        throw EVarnError(QStringLiteral("Die Datei ") + Quoted(aLocalFilename)
                         + QStringLiteral(" konnte nicht geschrieben werden: ") + localError);
    case cConnectionLost:
        throw EVarnError(QStringLiteral("Die Verbindung zum Server ist unterbrochen"));
    case SSH_FX_NO_SUCH_FILE:
        FLogger->Write(QStringLiteral("Datei ") + Quoted(aServerFilename) + QStringLiteral(" existiert nicht!"));
        return false;
    default:
        FLogger->Write(QStringLiteral("GetFile-Error: ") + QString::number(remoteStatus));
        return false;
    }
}

void TSFTPClient::CloseRemote(sftp_file_struct* aFile)
{
    const TStallGuard guard(FSession, FTimeoutMs);
    sftp_close(aFile);
}

bool TSFTPClient::GetDir(const QString& aServerDirectory, const QString& aLocalDirectory)
{
    const QString remembered = FServerDirectory;
    ChangeServerDir(GetServerPath(aServerDirectory));
    GetDirRecursive(aLocalDirectory);
    ChangeServerDir(remembered);
    return true;
}

void TSFTPClient::GetDirRecursive(const QString& aLocalDirectory)
{
    const QString local = IncludeTrailingPathDelimiter(aLocalDirectory);
    ForceDirectories(local);
    TStringList listing;
    FFileList = &listing;
    const bool listed = ListServerDirectory();
    FFileList = nullptr;
    if (!listed)
        return;
    QStringList folders;
    for (int i = 0; i < listing.Count(); ++i) {
        const QString line = listing[i];
        if (line.startsWith(QStringLiteral("F:"))) {
            const QString name = line.mid(2);
            if (!GetFile(name, local + name))
                break;
        } else {
            folders << line.mid(2);
        }
    }
    const QString here = FServerDirectory;
    for (const QString& name : folders) {
        ChangeServerDir(name);
        GetDirRecursive(local + name);
        ChangeServerDir(here);
    }
}

bool TSFTPClient::ListServerDirectory()
{
    RequireSftp();
    sftp_dir dir = nullptr;
    {
        const TStallGuard guard(FSession, FTimeoutMs);
        dir = sftp_opendir(FSftp, FServerDirectory.toUtf8().constData());
    }
    if (!dir) {
        ShowError(StatusText(LastStatus()) + QStringLiteral(" (") + FServerDirectory + QStringLiteral(")"));
        return false;
    }
    FFileList->Clear();
    for (;;) {
        sftp_attributes info = nullptr;
        {
            const TStallGuard guard(FSession, FTimeoutMs);
            info = sftp_readdir(FSftp, dir);
        }
        if (!info)
            break;
        SFTPClientDirectoryList(*info);
        sftp_attributes_free(info);
    }
    const bool complete = sftp_dir_eof(dir);
    const int status = complete ? SSH_FX_OK : LastStatus();
    {
        const TStallGuard guard(FSession, FTimeoutMs);
        sftp_closedir(dir);
    }
    if (!complete) {
        ShowError(StatusText(status) + QStringLiteral(" (") + FServerDirectory + QStringLiteral(")"));
        return false;
    }
    return true;
}

void TSFTPClient::SFTPClientDirectoryList(const sftp_attributes_struct& aInfo)
{
    const QString name = QString::fromUtf8(aInfo.name ? aInfo.name : "");
    // Hidden entries (also . and ..) are left out, and so is every name that would
    // lead the download out of its local folder.
    if (name.isEmpty() || name.startsWith(u'.') || name.contains(u'/') || name.contains(u'\\'))
        return;
    const bool folder = aInfo.longname ? aInfo.longname[0] == 'd' : aInfo.type == SSH_FILEXFER_TYPE_DIRECTORY;
    FFileList->Add((folder ? QStringLiteral("D:") : QStringLiteral("F:")) + name);
}

void TSFTPClient::ShowError(const QString& aMessage)
{
    const QString text = QStringLiteral("Fehlermeldung: ") + aMessage;
    Dialogs()->MessageDlg(text, TMsgDlgType::mtWarning, mbOK, nullptr);
    FLogger->Write(text);
}

void TSFTPClient::GetServerStatus(TStringList& aList)
{
    if (!FConnected || !FSftp)
        return;
    QString newline;
    QString versions;
    bool charset = false;
    bool hasNewline = false;
    bool hasVersions = false;
    const unsigned int count = sftp_extensions_get_count(FSftp);
    for (unsigned int i = 0; i < count; ++i) {
        const QString name = QString::fromUtf8(sftp_extensions_get_name(FSftp, i));
        const QString data = QString::fromUtf8(sftp_extensions_get_data(FSftp, i));
        if (name == QStringLiteral("filename-charset")) {
            charset = true;
        } else if (name == QStringLiteral("newline")) {
            hasNewline = true;
            newline = data;
        } else if (name == QStringLiteral("versions")) {
            hasVersions = true;
            versions = data;
        }
    }
    const auto flag = [](bool b) { return b ? QStringLiteral("-1") : QStringLiteral("0"); };
    aList.Add(QStringLiteral("  Server-Properties:"));
    aList.Add(QStringLiteral("    FilenameCharsetAvailable: ") + flag(charset));
    aList.Add(QStringLiteral("    NewlineAvailable: ") + flag(hasNewline));
    if (hasNewline)
        aList.Add(QStringLiteral("    Newline: ") + newline);
    aList.Add(QStringLiteral("    VersionsAvailable: ") + flag(hasVersions));
    if (hasVersions)
        aList.Add(QStringLiteral("    Versions: ") + versions);
}

bool TSFTPClient::MakeDir(const QString& /*aServerDirectory*/)
{
    return false;
}

bool TSFTPClient::PutFile(const QString& /*aLocalFilename*/, const QString& /*aServerFilename*/, bool /*aAppend*/)
{
    return false;
}

void Register_uSFTPClient(TContainer& aContainer)
{
    aContainer.RegisterType<TSFTPClient>()
        .Implements<IFTPClient>(cServiceSFTP)
        .AsSingleton()
        .Inject(&TSFTPClient::FLogger);
}
