#include "server/uSFTPClient.h"

#include "engine/uGlobals.h"
#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "platform/uAtomicWrite.h"
#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "platform/uTextCodec.h"
#include "server/uLoginDaten.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <QCryptographicHash>
#include <QSet>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

const QString cKeyStoragePath = QStringLiteral("Software\\Tarvik\\SecureBridge\\Keys");
const QByteArray cPemBegin = QByteArrayLiteral("-----BEGIN RSA PUBLIC KEY-----");
const QByteArray cPemEnd = QByteArrayLiteral("-----END RSA PUBLIC KEY-----");
// Host key algorithms that the client offers, most wanted first; the algorithms of a
// stored key are moved to the front so that the server shows the key we know.
const QStringList cHostKeyAlgorithms = {
    QStringLiteral("ssh-ed25519"),         QStringLiteral("ecdsa-sha2-nistp521"), QStringLiteral("ecdsa-sha2-nistp384"),
    QStringLiteral("ecdsa-sha2-nistp256"), QStringLiteral("rsa-sha2-512"),        QStringLiteral("rsa-sha2-256"),
};
// LastStatus when the session itself has gone, not one request.
constexpr int cConnectionLost = -2;

QString Quoted(const QString& s)
{
    return QStringLiteral("\"") + s + QStringLiteral("\"");
}

// libssh writes nothing anywhere: its log output could carry details of the session.
void SilentLog(int, const char*, const char*, void*)
{
}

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

// The SHA-256 fingerprint as OpenSSH prints it: "SHA256:" and the unpadded Base64 text
// of the digest.
QString Sha256Fingerprint(ssh_key aKey)
{
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(aKey, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK)
        return QString();
    const QByteArray bytes(reinterpret_cast<const char*>(hash), static_cast<qsizetype>(len));
    ssh_clean_pubkey_hash(&hash);
    return QStringLiteral("SHA256:")
           + QString::fromLatin1(bytes.toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals));
}

// The key's kind as OpenSSH names it beside a fingerprint.
QString KeyKind(ssh_key aKey)
{
    switch (ssh_key_type(aKey)) {
    case SSH_KEYTYPE_RSA:
        return QStringLiteral("RSA");
    case SSH_KEYTYPE_ED25519:
        return QStringLiteral("ED25519");
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
        return QStringLiteral("ECDSA");
    default:
        return QString::fromLatin1(ssh_key_type_to_char(ssh_key_type(aKey)));
    }
}

// The lines that describe one key in the changed-key warning.
QString KeyDescription(const QString& aTitle, ssh_key aKey)
{
    return aTitle + QStringLiteral(" (") + KeyKind(aKey) + QStringLiteral(", ") + QString::number(KeyBits(aKey))
           + QStringLiteral(" Bit):") + cCRLF + Sha256Fingerprint(aKey) + cCRLF + QStringLiteral("MD5: ")
           + Md5Fingerprint(aKey);
}

// The keys that the user refused in this program run, by host, port and fingerprint.
std::mutex gRefusedMutex;
QSet<QString> gRefusedKeys;

QString RefusalOf(const QString& aHost, int aPort, ssh_key aKey)
{
    return aHost.toLower() + u'\n' + QString::number(aPort) + u'\n' + Sha256Fingerprint(aKey);
}

bool WasRefused(const QString& aRefusal)
{
    const std::lock_guard lock(gRefusedMutex);
    return gRefusedKeys.contains(aRefusal);
}

void RememberRefusal(const QString& aRefusal)
{
    const std::lock_guard lock(gRefusedMutex);
    gRefusedKeys.insert(aRefusal);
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

// Server names travel as the server stores them: Windows-1252 bytes, no conversion.
QByteArray ServerBytes(const QString& aName)
{
    return UnicodeToAnsi(aName);
}

// A name with a character that Windows-1252 cannot hold cannot exist on the server.
bool FitsServer(const QString& aName)
{
    return AnsiToUnicode(UnicodeToAnsi(aName)) == aName;
}

QString Seconds(int aMilliseconds)
{
    const int s = (aMilliseconds + 999) / 1000;
    return s == 1 ? QStringLiteral("1 Sekunde") : QString::number(s) + QStringLiteral(" Sekunden");
}

bool OnApplicationThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

} // namespace

// ---------------------------------------------------------------------------------

// The library waits for the server without a limit of its own. Every such wait runs on
// this one thread while the caller watches it: when the server has given no answer for
// the time-out, the caller shuts the connection's socket down, which ends the wait as
// a lost connection. On the application's thread the caller meanwhile lets the window
// handle its events through the event pump.
class TServerCalls {
public:
    TServerCalls() : FThread([this] { Loop(); }) {}
    ~TServerCalls()
    {
        {
            const std::lock_guard lock(FMutex);
            FQuit = true;
        }
        FWake.notify_all();
        FThread.join();
    }
    TServerCalls(const TServerCalls&) = delete;
    TServerCalls& operator=(const TServerCalls&) = delete;

    // Runs aJob; with aEventPump the window handles its events meanwhile. False when it
    // went aTimeoutMs without progress and aWatchFd was shut down (the job has ended all
    // the same when Run returns).
    bool Run(const std::function<void()>& aJob, int aTimeoutMs, int aWatchFd, IEventPump* aEventPump)
    {
        using Clock = std::chrono::steady_clock;
        const auto timeout = std::chrono::milliseconds(aTimeoutMs > 0 ? aTimeoutMs : 1);
        const bool handleEvents = aEventPump && OnApplicationThread();
        std::unique_lock lock(FMutex);
        FJob = &aJob;
        FDone = false;
        FError = nullptr;
        FWake.notify_all();
        unsigned seen = FProgress.load();
        auto deadline = Clock::now() + timeout;
        bool stalled = false;
        while (!FDone) {
            auto wakeAt = deadline;
            if (handleEvents || stalled)
                wakeAt = std::min(wakeAt, Clock::now() + std::chrono::milliseconds(20));
            if (stalled && !handleEvents)
                wakeAt = Clock::now() + std::chrono::milliseconds(100);
            FDoneWake.wait_until(lock, wakeAt, [this] { return FDone; });
            if (FDone)
                break;
            if (handleEvents) {
                lock.unlock();
                aEventPump->ProcessMessages();
                lock.lock();
            }
            const unsigned now = FProgress.load();
            if (now != seen) {
                seen = now;
                deadline = Clock::now() + timeout;
            } else if (!stalled && Clock::now() >= deadline) {
                if (aWatchFd >= 0) {
                    ShutdownSocket(aWatchFd);
                    stalled = true;
                } else {
                    // No socket yet (the connection is being made): the library's
                    // own limit ends this wait.
                    deadline = Clock::now() + std::chrono::milliseconds(100);
                }
            }
        }
        FJob = nullptr;
        const std::exception_ptr error = FError;
        FError = nullptr;
        lock.unlock();
        if (error)
            std::rethrow_exception(error);
        return !stalled;
    }

    // The job reports that an answer came.
    void Progress() { FProgress.fetch_add(1, std::memory_order_relaxed); }

private:
    void Loop()
    {
        std::unique_lock lock(FMutex);
        for (;;) {
            FWake.wait(lock, [this] { return FQuit || (FJob && !FDone); });
            if (FQuit)
                return;
            const std::function<void()>* job = FJob;
            lock.unlock();
            std::exception_ptr error;
            try {
                (*job)();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            FError = error;
            FDone = true;
            FDoneWake.notify_all();
        }
    }

    std::mutex FMutex;
    std::condition_variable FWake;
    std::condition_variable FDoneWake;
    const std::function<void()>* FJob = nullptr;
    bool FDone = true;
    bool FQuit = false;
    std::exception_ptr FError;
    std::atomic<unsigned> FProgress{0};
    std::thread FThread;
};

TSFTPClient::TSFTPClient() : FCalls(std::make_unique<TServerCalls>())
{
    SilenceLibrary();
    FConnected = false;
    // The program is asked to end: a request that waits for the server ends now.
    FStopAction = std::make_unique<TStopAction>([this] { Stop(); });
}

TSFTPClient::~TSFTPClient()
{
    FStopAction.reset();
    CloseSsh();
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
    FUser = FLoginDaten->GetUsername();
    FPassword = FLoginDaten->GetPValue();
    FHostname = FLoginDaten->GetHost(false);
    FPort = FLoginDaten->GetPort(false);
    // The update server's key is pinned before the first connection; a key already
    // stored for the host, whatever it holds, stays.
    if (!FRegistryFunctions->BinaryValueExists(cKeyStoragePath, FHostname))
        FRegistryFunctions->WriteBinaryValue(cKeyStoragePath, FHostname, PinnedServerKey());
    FServerRoot = QStringLiteral("/");
    FServerDirectory = QStringLiteral("/");
}

void TSFTPClient::Randomize()
{
    // The library's crypto back end seeds its generator from the system; this makes
    // sure it is set up before the first key exchange.
    ssh_init();
    FRandomized = true;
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

void TSFTPClient::RefuseWhenBusy() const
{
    if (FInCall)
        throw EVarnError(QStringLiteral("Der Zugang zum Server ist noch mit einer anderen Anfrage beschäftigt"));
}

void TSFTPClient::Call(const std::function<void()>& aJob)
{
    RefuseWhenBusy();
    bool stopped = false;
    {
        const std::lock_guard lock(FWaitLock);
        FWaitEnded = false;
        stopped = FStopped;
        if (!stopped)
            FWaitFd = FWatchFd.Fd();
    }
    // Stopped for good: no request waits for the server any more.
    if (stopped)
        ThrowConnectionLost();
    FInCall = true;
    bool answered = false;
    try {
        answered = FCalls->Run(aJob, FTimeoutMs, FWatchFd.Fd(), FEventPump.get());
    } catch (...) {
        FInCall = false;
        EndWait();
        throw;
    }
    FInCall = false;
    const bool ended = EndWait();
    if (!answered) {
        FStalled = true;
        ThrowConnectionLost();
    }
    if (ended)
        ThrowConnectionLost();
}

bool TSFTPClient::EndWait()
{
    const std::lock_guard lock(FWaitLock);
    FWaitFd = -1;
    FConnectingFd.Close();
    const bool ended = FWaitEnded || FStopped;
    FWaitEnded = false;
    return ended;
}

void TSFTPClient::WatchConnectingSocket()
{
    // Called by the library on the call thread while it connects: from here on a
    // Disconnect or Stop can end the wait for the server's first answer.
    const std::lock_guard lock(FWaitLock);
    if (FWaitFd >= 0 || !FSession)
        return;
    const socket_t fd = ssh_get_fd(FSession);
    if (fd == SSH_INVALID_SOCKET)
        return;
    FConnectingFd = DuplicateHandle(fd);
    FWaitFd = FConnectingFd.Fd();
    if (FWaitFd >= 0 && (FWaitEnded || FStopped))
        ShutdownSocket(FWaitFd);
}

void TSFTPClient::EndWaitingRequest(bool aForGood)
{
    const std::lock_guard lock(FWaitLock);
    if (aForGood)
        FStopped = true;
    FWaitEnded = true;
    if (FWaitFd >= 0)
        ShutdownSocket(FWaitFd);
}

void TSFTPClient::Stop()
{
    EndWaitingRequest(true);
}

void TSFTPClient::ThrowConnectionLost()
{
    const bool stalled = FStalled;
    CloseSsh();
    if (stalled) {
        throw EVarnError(QStringLiteral("Die Verbindung zum Server ist unterbrochen (keine Antwort innerhalb von ")
                         + Seconds(FTimeoutMs) + QStringLiteral(")"));
    }
    throw EVarnError(QStringLiteral("Die Verbindung zum Server ist unterbrochen"));
}

QString TSFTPClient::CipherName() const
{
    if (!FSession || !FSessionUp)
        return QString();
    const char* name = ssh_get_cipher_in(FSession);
    return name ? QString::fromLatin1(name) : QString();
}

bool TSFTPClient::SshConnected() const
{
    if (!FSession || !FSessionUp || FStalled || !ssh_is_connected(FSession))
        return false;
    return (ssh_get_status(FSession) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

void TSFTPClient::SSHClientBeforeConnect()
{
    if (!Randomized())
        Randomize();
}

void TSFTPClient::ConnectSsh()
{
    if (!IsValidPort(FPort))
        throw EVarnError(InvalidPortText(FPort));
    if (FSession)
        CloseSsh();
    SSHClientBeforeConnect();
    FSession = ssh_new();
    if (!FSession)
        throw EVarnError(QStringLiteral("Die SSH-Sitzung konnte nicht angelegt werden"));
    FStalled = false;

    const QByteArray host = FHostname.toUtf8();
    const QByteArray user = FUser.toUtf8();
    const unsigned int port = static_cast<unsigned int>(FPort);
    const int verbosity = SSH_LOG_NOLOG;
    const bool processConfig = false;
    const int noDelay = 1;
    // Making the connection and the key exchange end within the time-out by the
    // library's own limit; every later wait by the stall guard.
    const long timeoutSeconds = FTimeoutMs / 1000;
    const long timeoutMicros = (FTimeoutMs % 1000) * 1000L;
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
    ssh_options_set(FSession, SSH_OPTIONS_NODELAY, &noDelay);
    ssh_options_set(FSession, SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
    ssh_options_set(FSession, SSH_OPTIONS_TIMEOUT_USEC, &timeoutMicros);

    // The library names the new socket while it connects (its progress report).
    FConnectCallbacks = std::make_unique<ssh_callbacks_struct>();
    *FConnectCallbacks = {};
    FConnectCallbacks->userdata = this;
    FConnectCallbacks->connect_status_function = [](void* aClient, float /*aStatus*/) {
        static_cast<TSFTPClient*>(aClient)->WatchConnectingSocket();
    };
    ssh_callbacks_init(FConnectCallbacks.get());
    ssh_set_callbacks(FSession, FConnectCallbacks.get());

    int connected = SSH_ERROR;
    Call([&] { connected = ssh_connect(FSession); });
    if (connected != SSH_OK) {
        const QString reason = QString::fromUtf8(ssh_get_error(FSession));
        CloseSsh();
        throw EVarnError(QStringLiteral("Der Server ") + FHostname + QStringLiteral(":") + QString::number(FPort)
                         + QStringLiteral(" ist nicht erreichbar (") + reason + QStringLiteral(")"));
    }
    const socket_t fd = ssh_get_fd(FSession);
    FWatchFd = fd == SSH_INVALID_SOCKET ? TFileHandle() : DuplicateHandle(fd);
    // From here the stall guard watches every wait; the library's own limit stays
    // behind it, so that a wait always ends as the guard reports it.
    if (FWatchFd) {
        const long laterSeconds = timeoutSeconds * 4 + 10;
        const long laterMicros = 0;
        ssh_options_set(FSession, SSH_OPTIONS_TIMEOUT, &laterSeconds);
        ssh_options_set(FSession, SSH_OPTIONS_TIMEOUT_USEC, &laterMicros);
    }
    if (!SSHClientServerKeyValidate()) {
        CloseSsh();
        throw EVarnError(QStringLiteral("Der Schlüssel des Servers wurde nicht bestätigt"));
    }
    QByteArray password = FPassword.toUtf8();
    int auth = SSH_AUTH_ERROR;
    try {
        Call([&] { auth = ssh_userauth_password(FSession, nullptr, password.constData()); });
    } catch (...) {
        password.fill('\0');
        throw;
    }
    password.fill('\0');
    if (auth != SSH_AUTH_SUCCESS) {
        const QString reason = QString::fromUtf8(ssh_get_error(FSession));
        const bool lost = !ssh_is_connected(FSession)
                          || (ssh_get_status(FSession) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
        CloseSsh();
        if (lost)
            throw EVarnError(QStringLiteral("Die Verbindung zum Server ist unterbrochen"));
        if (auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL) {
            throw EVarnError(
                QStringLiteral("Die Anmeldung am Server wurde abgelehnt (Benutzername oder Passwort falsch)"));
        }
        throw EVarnError(QStringLiteral("Die Anmeldung am Server ist fehlgeschlagen (") + reason + QStringLiteral(")"));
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
    Call([&] {
        sftp = sftp_new(FSession);
        ok = sftp && sftp_init(sftp) == SSH_OK;
    });
    if (!ok) {
        const QString reason = QString::fromUtf8(ssh_get_error(FSession));
        if (sftp)
            sftp_free(sftp);
        if (!SshConnected())
            ThrowConnectionLost();
        throw EVarnError(QStringLiteral("Die SFTP-Sitzung konnte nicht eingerichtet werden (") + reason
                         + QStringLiteral(")"));
    }
    FSftp = sftp;
}

void TSFTPClient::CloseSsh()
{
    if (FSession || FSftp) {
        // Closing sends a last message or two; a server that takes nothing more cannot
        // hold it up longer than the time-out.
        ssh_session session = FSession;
        sftp_session sftp = FSftp;
        FSftp = nullptr;
        FCalls->Run(
            [session, sftp] {
                if (sftp)
                    sftp_free(sftp);
                if (session)
                    ssh_disconnect(session);
            },
            FTimeoutMs, FWatchFd.Fd(), nullptr);
    }
    FWatchFd.Close();
    std::vector<char>().swap(FReadBuffer);
    if (!FSession)
        return;
    // The SFTP session ends with the SSH session that carries it.
    FConnected = false;
    const bool wasUp = FSessionUp;
    ssh_free(FSession);
    FSession = nullptr;
    FSessionUp = false;
    FStalled = false;
    if (wasUp)
        SSHClientAfterDisconnect();
}

bool TSFTPClient::Connect()
{
    try {
        // Not while a call waits for the server: neither its session nor the current
        // folder may change under it.
        RefuseWhenBusy();
        if (!SshConnected())
            ConnectSsh();
        if (SshConnected()) {
            FLogger->Write(QStringLiteral("Verbindungsaufbau zum Server"));
            try {
                if (!FConnected) {
                    InitializeSftp();
                    FConnected = true;
                    FRunSession->Connected = true;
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
    if (FInCall) {
        // Asked while a request waits for the server (from an event the window handles
        // meanwhile), also while the connection is being made: the request ends as a
        // lost connection, which closes the session.
        EndWaitingRequest(false);
        return;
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
    TKey known;
    if (FRegistryFunctions) {
        QByteArray stored;
        if (FRegistryFunctions->ReadBinaryValue(cKeyStoragePath, keyName, stored) > 0) {
            known = ImportStoredKey(stored);
            if (known && ssh_key_cmp(known.get(), server.get(), SSH_KEY_CMP_PUBLIC) == 0)
                return true;
        }
    }
    // A key refused once is not asked about again in this run.
    const QString refusal = RefusalOf(FHostname, FPort, server.get());
    if (WasRefused(refusal))
        return false;
    const bool accepted = DoServerKeyValidate(keyName, server.get(), known.get());
    if (!accepted)
        RememberRefusal(refusal);
    return accepted;
}

bool TSFTPClient::DoServerKeyValidate(const QString& aHostKeyName, ssh_key_struct* aNewServerKey,
                                      ssh_key_struct* aKnownKey)
{
    if (!FRegistryFunctions) {
        Dialogs()->MessageDlg(QStringLiteral("KeyStorage not found!"), TMsgDlgType::mtError, mbOK, nullptr);
        return false;
    }
    QString question;
    TMsgDlgType type = TMsgDlgType::mtConfirmation;
    if (!aKnownKey) {
        question = QStringLiteral("The authenticity of server can not be verified.") + cCRLF
                   + QStringLiteral("Fingerprint for the key received from server: ") + Md5Fingerprint(aNewServerKey)
                   + QStringLiteral(".") + cCRLF + QStringLiteral("Key length: ")
                   + QString::number(KeyBits(aNewServerKey)) + QStringLiteral(" bits.") + cCRLF
                   + QStringLiteral("Are you sure you want to continue connecting?");
    } else {
        type = TMsgDlgType::mtWarning;
        question = QStringLiteral("Der Schlüssel des Servers ") + aHostKeyName
                   + QStringLiteral(" hat sich seit der letzten Verbindung geändert!") + cCRLF + cCRLF
                   + QStringLiteral("Das kann bedeuten, dass jemand die Verbindung abfängt und sich als der Server "
                                    "ausgibt. Es kann auch sein, dass der Server einen neuen Schlüssel erhalten hat.")
                   + cCRLF + cCRLF + KeyDescription(QStringLiteral("Gespeicherter Schlüssel"), aKnownKey) + cCRLF
                   + cCRLF + KeyDescription(QStringLiteral("Neuer Schlüssel des Servers"), aNewServerKey) + cCRLF
                   + cCRLF
                   + QStringLiteral("Wählen Sie \"OK\" nur, wenn der Betreiber des Servers Ihnen diesen neuen "
                                    "Schlüssel bestätigt hat: Er ersetzt dann den gespeicherten. \"Abbrechen\" baut "
                                    "keine Verbindung auf.");
    }
    // Enter, and every display-less run, answers Cancel.
    if (Dialogs()->MessageDlgWithDefault(question, type, mbOK | mbCancel, nullptr, mbCancel) != mrOk)
        return false;
    const QByteArray exported = ExportKey(aNewServerKey);
    if (exported.isEmpty())
        return false;
    FRegistryFunctions->WriteBinaryValue(cKeyStoragePath, aHostKeyName, exported);
    return true;
}

void TSFTPClient::ForgetRefusedKeys()
{
    const std::lock_guard lock(gRefusedMutex);
    gRefusedKeys.clear();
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
    // A call that cannot run now changes nothing, not even the current folder.
    RefuseWhenBusy();
    FServerDirectory = GetServerPath(aServerDirectory);
    RequireSftp();
    int status = SSH_FX_NO_SUCH_FILE;
    if (FitsServer(FServerDirectory)) {
        const QByteArray path = ServerBytes(FServerDirectory);
        bool opened = false;
        bool other = false; // there, but no folder
        Call([&] {
            // One round trip where the folder's attributes answer it: a folder that
            // everyone may read and enter can be opened. Any other folder is opened
            // and closed again to find out.
            sftp_attributes a = sftp_stat(FSftp, path.constData());
            FCalls->Progress();
            if (!a)
                return;
            const bool folder = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
            const bool open = (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) && (a->permissions & 05) == 05;
            sftp_attributes_free(a);
            if (!folder || open) {
                opened = folder;
                other = !folder;
                return;
            }
            if (sftp_dir dir = sftp_opendir(FSftp, path.constData())) {
                sftp_closedir(dir);
                opened = true;
            }
        });
        if (opened)
            return true;
        status = other ? SSH_FX_NO_SUCH_FILE : LastStatus();
    }
    if (status == cConnectionLost)
        ThrowConnectionLost();
    if (status == SSH_FX_NO_SUCH_FILE) {
        if (FRunSession->Verbose) {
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
    return DownloadFile(aServerFilename, aLocalFilename, std::nullopt);
}

namespace {

// Requests and answers of the SFTP protocol (version 3), written and read on the
// session's channel directly. libssh keeps the channel's receive window at about 1 MB
// unless a single read asks for more; a distant server fills that long before the
// first answer is back and then waits a round trip for every window adjustment. Here
// all requests of a batch go out in one write, and every read of the channel asks for
// up to cWindow bytes, which keeps the server's window that wide.
//
// A series of requests collects every answer to what it sent before the session's own
// calls go on; the ids come from the session's counter, so they never meet the
// library's.
class TSftpWire {
public:
    struct TAnswer {
        quint8 Type = 0;
        quint32 Id = 0;
        const char* Data = nullptr; // after the id
        quint32 Size = 0;
    };

    // The receive window offered to the server, and the longest answer taken.
    static constexpr quint32 cMaxAnswer = 256 * 1024 + 1024;
    static constexpr size_t cWindow = size_t(TSFTPClient::cReadsInFlight) * TSFTPClient::cReadBlock + cMaxAnswer;

    TSftpWire(sftp_session aSftp, std::vector<char>& aBuffer, std::function<void()> aProgress)
        : FSftp(aSftp),
          FIn(aBuffer),
          FProgress(std::move(aProgress))
    {
        if (FIn.size() < cWindow)
            FIn.resize(cWindow);
    }

    quint32 Open(const QByteArray& aPath)
    {
        const quint32 id = Begin(SSH_FXP_OPEN);
        String(aPath);
        U32(SSH_FXF_READ);
        U32(0); // no attributes
        End();
        return id;
    }
    quint32 Stat(const QByteArray& aPath)
    {
        const quint32 id = Begin(SSH_FXP_STAT);
        String(aPath);
        End();
        return id;
    }
    quint32 Read(const QByteArray& aHandle, quint64 aOffset, quint32 aLength)
    {
        const quint32 id = Begin(SSH_FXP_READ);
        String(aHandle);
        U32(quint32(aOffset >> 32));
        U32(quint32(aOffset));
        U32(aLength);
        End();
        return id;
    }
    quint32 Close(const QByteArray& aHandle)
    {
        const quint32 id = Begin(SSH_FXP_CLOSE);
        String(aHandle);
        End();
        return id;
    }

    // Writes the requests made since the last call in one go.
    bool Send()
    {
        if (FOut.isEmpty())
            return true;
        const int n = ssh_channel_write(FSftp->channel, FOut.constData(), static_cast<uint32_t>(FOut.size()));
        const bool ok = n == FOut.size();
        FOut.clear();
        return ok;
    }

    // The next answer; it stays valid until the next call. False when the connection
    // broke or what came is no SFTP answer.
    bool Next(TAnswer& aAnswer)
    {
        for (;;) {
            const size_t have = FEnd - FBegin;
            if (have >= 4) {
                const quint32 length = Be32(FIn.data() + FBegin);
                if (length < 5 || length > cMaxAnswer)
                    return false;
                if (have >= 4 + size_t(length)) {
                    const char* p = FIn.data() + FBegin + 4;
                    aAnswer.Type = static_cast<quint8>(p[0]);
                    aAnswer.Id = Be32(p + 1);
                    aAnswer.Data = p + 5;
                    aAnswer.Size = length - 5;
                    FBegin += 4 + size_t(length);
                    return true;
                }
            }
            if (FBegin > 0) {
                std::memmove(FIn.data(), FIn.data() + FBegin, have);
                FBegin = 0;
                FEnd = have;
            }
            // Asking for more than the library holds and the server may still send
            // makes the library widen the window to what is asked for.
            const int n = ssh_channel_read(FSftp->channel, FIn.data() + FEnd, static_cast<uint32_t>(FIn.size() - FEnd),
                                           0);
            if (n < 0)
                return false;
            if (n == 0) {
                if (ssh_channel_is_eof(FSftp->channel) || ssh_channel_is_closed(FSftp->channel))
                    return false;
                continue;
            }
            FEnd += size_t(n);
            FProgress();
        }
    }

    static quint32 Be32(const char* p)
    {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
    }

private:
    quint32 Begin(quint8 aType)
    {
        FStart = FOut.size();
        U32(0); // the length, filled in by End
        FOut.append(char(aType));
        const quint32 id = ++FSftp->id_counter;
        U32(id);
        return id;
    }
    void End()
    {
        const quint32 length = quint32(FOut.size() - FStart - 4);
        for (int i = 0; i < 4; ++i)
            FOut[FStart + i] = char(length >> (24 - 8 * i));
    }
    void U32(quint32 aValue)
    {
        const char bytes[4] = {char(aValue >> 24), char(aValue >> 16), char(aValue >> 8), char(aValue)};
        FOut.append(bytes, 4);
    }
    void String(const QByteArray& aBytes)
    {
        U32(quint32(aBytes.size()));
        FOut.append(aBytes);
    }

    sftp_session FSftp;
    std::vector<char>& FIn;
    std::function<void()> FProgress;
    size_t FBegin = 0;
    size_t FEnd = 0;
    QByteArray FOut;
    qsizetype FStart = 0;
};

// Reads the fields of an answer in order.
struct TAnswerReader {
    const char* P;
    quint32 Left;

    bool U32(quint32& aValue)
    {
        if (Left < 4)
            return false;
        aValue = TSftpWire::Be32(P);
        P += 4;
        Left -= 4;
        return true;
    }
    bool U64(quint64& aValue)
    {
        quint32 high = 0;
        quint32 low = 0;
        if (!U32(high) || !U32(low))
            return false;
        aValue = (quint64(high) << 32) | low;
        return true;
    }
    bool String(const char*& aData, quint32& aSize)
    {
        if (!U32(aSize) || aSize > Left)
            return false;
        aData = P;
        P += aSize;
        Left -= aSize;
        return true;
    }
};

// The size in the attributes of a STAT answer, when they give one of a plain file.
std::optional<quint64> PlainFileSize(TAnswerReader aReader)
{
    quint32 flags = 0;
    quint64 size = 0;
    if (!aReader.U32(flags) || !(flags & SSH_FILEXFER_ATTR_SIZE) || !aReader.U64(size))
        return std::nullopt;
    if (flags & SSH_FILEXFER_ATTR_UIDGID) {
        quint32 uid = 0;
        quint32 gid = 0;
        if (!aReader.U32(uid) || !aReader.U32(gid))
            return std::nullopt;
    }
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        quint32 permissions = 0;
        if (!aReader.U32(permissions))
            return std::nullopt;
        // The kind of file, where the permissions carry it (as the POSIX mode does).
        const quint32 kind = permissions & 0170000;
        if (kind != 0 && kind != 0100000)
            return std::nullopt;
    }
    return size;
}

// One download through a TSftpWire. It opens the file and asks for its size in the
// same round trip, keeps up to cReadsInFlight reads of a block each on the way,
// writes each answer at its place in the local file and closes the file right behind
// the last read. A file of known size is read exactly up to that size, and must reach
// it; one of unknown size up to the end the server reports. A short answer has the
// rest of its block asked for again (after opening the file anew when it was closed
// meanwhile).
class TDownload {
public:
    TDownload(TSftpWire& aWire, QByteArray aPath, int aFd, std::optional<quint64> aSize, quint32 aReadBlock)
        : FWire(aWire),
          FPath(std::move(aPath)),
          FFd(aFd),
          FSize(aSize),
          FReadBlock(aReadBlock)
    {
    }

    // What went wrong, when Run gives False.
    bool Lost = false;        // the connection broke, or the server's answers make no sense
    int Status = SSH_FX_OK;   // the status of a failed request
    bool Short = false;       // the file ended before its size, or changed while it was read
    bool LocalFailed = false; // the local file could not be written (errno tells why)
    int LocalErrno = 0;

    bool Run()
    {
        OpenFile(true);
        if (!FWire.Send())
            return Broken();
        while (!FPending.empty()) {
            TSftpWire::TAnswer answer;
            if (!FWire.Next(answer))
                return Broken();
            const auto found = FPending.find(answer.Id);
            if (found == FPending.end())
                return Broken();
            const TRequest request = found->second;
            FPending.erase(found);
            if (!Take(request, answer))
                return Broken();
            Issue();
            if (!FWire.Send())
                return Broken();
        }
        if (FFailed)
            return false;
        // Every byte up to the size, or up to the end, has come.
        if (FSize ? FReceived != *FSize : !FEnd || FReceived != *FEnd) {
            Short = true;
            return false;
        }
        return true;
    }

private:
    enum class TKind { Open, Stat, Read, Close };
    struct TRequest {
        TKind Kind;
        quint64 Offset = 0;
        quint32 Length = 0;
    };

    bool Broken()
    {
        Lost = true;
        return false;
    }
    void Fail() { FFailed = true; }

    void OpenFile(bool aWithStat)
    {
        FPending.emplace(FWire.Open(FPath), TRequest{TKind::Open});
        FOpening = true;
        if (aWithStat) {
            FPending.emplace(FWire.Stat(FPath), TRequest{TKind::Stat});
            FSizing = true;
        }
    }

    // False when the answer is none that the request can have.
    bool Take(const TRequest& aRequest, const TSftpWire::TAnswer& aAnswer)
    {
        TAnswerReader reader{aAnswer.Data, aAnswer.Size};
        quint32 status = SSH_FX_OK;
        if (aAnswer.Type == SSH_FXP_STATUS && !reader.U32(status))
            return false;
        switch (aRequest.Kind) {
        case TKind::Open:
            FOpening = false;
            if (aAnswer.Type == SSH_FXP_HANDLE) {
                const char* handle = nullptr;
                quint32 length = 0;
                if (!reader.String(handle, length))
                    return false;
                FHandle = QByteArray(handle, length);
                FOpen = true;
                return true;
            }
            if (aAnswer.Type != SSH_FXP_STATUS)
                return false;
            FailWith(status == SSH_FX_OK ? SSH_FX_FAILURE : int(status));
            return true;
        case TKind::Stat:
            // The size as the file is opened; without one, the size the listing gave,
            // else the file is read up to the end the server reports.
            FSizing = false;
            if (aAnswer.Type == SSH_FXP_ATTRS) {
                if (const std::optional<quint64> size = PlainFileSize(reader))
                    FSize = size;
                return true;
            }
            return aAnswer.Type == SSH_FXP_STATUS;
        case TKind::Close:
            FClosing = false;
            return aAnswer.Type == SSH_FXP_STATUS;
        case TKind::Read:
            --FReads;
            if (aAnswer.Type == SSH_FXP_DATA) {
                const char* data = nullptr;
                quint32 length = 0;
                if (!reader.String(data, length))
                    return false;
                TakeData(aRequest, data, length);
                return true;
            }
            if (aAnswer.Type != SSH_FXP_STATUS)
                return false;
            if (status == SSH_FX_EOF) {
                if (!FEnd || aRequest.Offset < *FEnd)
                    FEnd = aRequest.Offset;
                if (FSize && aRequest.Offset < *FSize) {
                    Short = true; // shorter than its size
                    Fail();
                }
            } else {
                FailWith(status == SSH_FX_OK ? SSH_FX_FAILURE : int(status));
            }
            return true;
        }
        return false;
    }

    void TakeData(const TRequest& aRequest, const char* aData, quint32 aLength)
    {
        if (FFailed)
            return;
        // More than asked for, or nothing without an end (asking again could go on
        // for ever): the server's answers cannot be trusted.
        if (aLength > aRequest.Length || aLength == 0) {
            FailWith(SSH_FX_BAD_MESSAGE);
            return;
        }
        if (FEnd && aRequest.Offset + aLength > *FEnd) {
            // Data behind an end: the file changed while it was read.
            Short = true;
            Fail();
            return;
        }
        if (!WriteAllAt(FFd, aData, aLength, aRequest.Offset)) {
            LocalFailed = true;
            LocalErrno = errno;
            Fail();
            return;
        }
        FReceived += aLength;
        if (aLength < aRequest.Length)
            FRetry.push_back({TKind::Read, aRequest.Offset + aLength, aRequest.Length - aLength});
    }

    void FailWith(int aStatus)
    {
        if (Status == SSH_FX_OK)
            Status = aStatus;
        Fail();
    }

    // Sends what the state calls for: reads while the file is open, its close once
    // nothing more is to be read from it, a new open for the rest of a short answer.
    void Issue()
    {
        if (FOpening || FSizing || FClosing)
            return;
        if (!FOpen) {
            // Closed before a short answer came: the rest is read from the file opened anew.
            if (!FFailed && !FRetry.empty())
                OpenFile(false);
            return;
        }
        if (!FFailed) {
            while (FReads < TSFTPClient::cReadsInFlight && !FRetry.empty()) {
                const TRequest r = FRetry.front();
                FRetry.pop_front();
                ReadAt(r.Offset, r.Length);
            }
            while (FReads < TSFTPClient::cReadsInFlight && (FSize ? FNext < *FSize : !FEnd)) {
                quint32 length = FReadBlock;
                if (FSize && *FSize - FNext < length)
                    length = quint32(*FSize - FNext);
                ReadAt(FNext, length);
                FNext += length;
            }
        }
        // The file is closed right behind its last read: with a known size once every
        // byte has been asked for, else once its end has been seen; at once on a failure.
        const bool allAsked = FSize ? FNext >= *FSize : FEnd.has_value() && FReads == 0;
        if (FFailed || (allAsked && FRetry.empty())) {
            FPending.emplace(FWire.Close(FHandle), TRequest{TKind::Close});
            FOpen = false;
            FClosing = true;
        }
    }

    void ReadAt(quint64 aOffset, quint32 aLength)
    {
        FPending.emplace(FWire.Read(FHandle, aOffset, aLength), TRequest{TKind::Read, aOffset, aLength});
        ++FReads;
    }

    TSftpWire& FWire;
    QByteArray FPath;
    int FFd;
    std::optional<quint64> FSize;
    quint32 FReadBlock;
    std::unordered_map<quint32, TRequest> FPending;
    std::deque<TRequest> FRetry;
    QByteArray FHandle;
    bool FOpening = false;
    bool FSizing = false;
    bool FOpen = false;
    bool FClosing = false;
    bool FFailed = false;
    int FReads = 0;
    quint64 FNext = 0;
    quint64 FReceived = 0;
    std::optional<quint64> FEnd;
};

} // namespace

bool TSFTPClient::DownloadFile(const QString& aServerFilename, const QString& aLocalFilename,
                               std::optional<quint64> aSize)
{
    const QString source = aServerFilename.startsWith(u'/') ? aServerFilename : FServerDirectory + aServerFilename;
    RefuseWhenBusy();
    RequireSftp();
    int remoteStatus = SSH_FX_OK;
    bool lost = false;
    bool shortFile = false;
    bool localFailed = false;
    QString localError;
    bool ok = false;
    if (!FitsServer(source)) {
        remoteStatus = SSH_FX_NO_SUCH_FILE;
    } else {
        const QByteArray path = ServerBytes(source);
        // The download goes to a temporary file beside the target, which replaces the
        // target only once it is complete.
        Call([&] {
            ok = WriteFileAtomicWith(
                aLocalFilename,
                [&](int aFd) {
                    TSftpWire wire(FSftp, FReadBuffer, [this] { FCalls->Progress(); });
                    TDownload download(wire, path, aFd, aSize, FReadBlock);
                    const bool done = download.Run();
                    lost = download.Lost;
                    remoteStatus = download.Status;
                    shortFile = download.Short;
                    localFailed = download.LocalFailed;
                    errno = download.LocalErrno;
                    return done;
                },
                &localError);
        });
    }
    if (ok)
        return FileExists(aLocalFilename);
    // A broken connection, or answers that make no sense: no request can follow on
    // this session.
    if (lost || (remoteStatus == SSH_FX_OK && !localFailed && !shortFile && !SshConnected()))
        ThrowConnectionLost();
    if (localFailed) {
        throw EVarnError(QStringLiteral("Die Datei ") + Quoted(aLocalFilename)
                         + QStringLiteral(" konnte nicht geschrieben werden: ") + localError);
    }
    if (shortFile) {
        FLogger->Write(QStringLiteral("Datei ") + Quoted(aServerFilename)
                       + QStringLiteral(" wurde nicht vollständig übertragen!"));
        return false;
    }
    switch (remoteStatus) {
    case SSH_FX_OK:
        throw EVarnError(QStringLiteral("Die Datei ") + Quoted(aLocalFilename)
                         + QStringLiteral(" konnte nicht geschrieben werden: ") + localError);
    case SSH_FX_NO_SUCH_FILE:
        FLogger->Write(QStringLiteral("Datei ") + Quoted(aServerFilename) + QStringLiteral(" existiert nicht!"));
        return false;
    default:
        FLogger->Write(QStringLiteral("GetFile-Error: ") + QString::number(remoteStatus));
        return false;
    }
}

bool TSFTPClient::GetDir(const QString& aServerDirectory, const QString& aLocalDirectory)
{
    const QString remembered = FServerDirectory;
    bool complete = false;
    try {
        ChangeServerDir(GetServerPath(aServerDirectory));
        complete = GetDirRecursive(aLocalDirectory);
    } catch (...) {
        FServerDirectory = remembered;
        throw;
    }
    ChangeServerDir(remembered);
    return complete;
}

bool TSFTPClient::GetDirRecursive(const QString& aLocalDirectory)
{
    const QString local = IncludeTrailingPathDelimiter(aLocalDirectory);
    ForceDirectories(local);
    TStringList listing;
    FFileList = &listing;
    FListedSizes.clear();
    const bool listed = ListServerDirectory();
    FFileList = nullptr;
    const QHash<QString, quint64> sizes = FListedSizes;
    FListedSizes.clear();
    if (!listed)
        return false;
    QStringList folders;
    for (int i = 0; i < listing.Count(); ++i) {
        const QString line = listing[i];
        if (line.startsWith(QStringLiteral("F:"))) {
            const QString name = line.mid(2);
            const auto size = sizes.constFind(name);
            // A file that cannot be fetched ends the walk: the folder is incomplete.
            if (!DownloadFile(name, local + name,
                              size == sizes.constEnd() ? std::nullopt : std::optional<quint64>(*size)))
                return false;
        } else {
            folders << line.mid(2);
        }
    }
    const QString here = FServerDirectory;
    for (const QString& name : folders) {
        ChangeServerDir(name);
        const bool complete = GetDirRecursive(local + name);
        ChangeServerDir(here);
        if (!complete)
            return false;
    }
    return true;
}

bool TSFTPClient::ListServerDirectory()
{
    RequireSftp();
    const QByteArray path = ServerBytes(FServerDirectory);
    std::vector<TDirEntry> entries;
    bool opened = false;
    bool complete = false;
    int status = SSH_FX_OK;
    Call([&] {
        sftp_dir dir = sftp_opendir(FSftp, path.constData());
        FCalls->Progress();
        if (!dir) {
            status = LastStatus();
            return;
        }
        opened = true;
        while (sftp_attributes info = sftp_readdir(FSftp, dir)) {
            FCalls->Progress();
            TDirEntry entry;
            entry.Name = QByteArray(info->name ? info->name : "");
            entry.LongType = info->longname ? info->longname[0] : 0;
            entry.Type = info->type;
            if (info->flags & SSH_FILEXFER_ATTR_SIZE)
                entry.Size = info->size;
            entries.push_back(std::move(entry));
            sftp_attributes_free(info);
        }
        complete = sftp_dir_eof(dir);
        if (!complete)
            status = LastStatus();
        sftp_closedir(dir);
    });
    if (status == cConnectionLost || (!complete && !SshConnected()))
        ThrowConnectionLost();
    if (!opened || !complete) {
        ShowError(StatusText(status) + QStringLiteral(" (") + FServerDirectory + QStringLiteral(")"));
        return false;
    }
    FFileList->Clear();
    for (const TDirEntry& entry : entries)
        SFTPClientDirectoryList(entry);
    return true;
}

void TSFTPClient::SFTPClientDirectoryList(const TDirEntry& aInfo)
{
    const QString name = AnsiToUnicode(aInfo.Name);
    // Hidden entries (also . and ..) are left out, and so is every name that would
    // lead the download out of its local folder.
    if (name.isEmpty() || name.startsWith(u'.') || name.contains(u'/') || name.contains(u'\\'))
        return;
    const bool folder = aInfo.LongType ? aInfo.LongType == 'd' : aInfo.Type == SSH_FILEXFER_TYPE_DIRECTORY;
    FFileList->Add((folder ? QStringLiteral("D:") : QStringLiteral("F:")) + name);
    // The size of a plain file saves asking for it again; a link's own size is not
    // that of the file it leads to.
    const bool plain = aInfo.LongType ? aInfo.LongType == '-' : aInfo.Type == SSH_FILEXFER_TYPE_REGULAR;
    if (plain && aInfo.Size)
        FListedSizes.insert(name, *aInfo.Size);
}

bool TSFTPClient::ListDir(TStringList& aMemo)
{
    FLogger->Write(QStringLiteral("List Folder ") + Quoted(FServerDirectory) + QStringLiteral(" ..."));
    TStringList listing;
    FFileList = &listing;
    bool listed = false;
    try {
        listed = ListServerDirectory();
    } catch (...) {
        FFileList = nullptr;
        FListedSizes.clear();
        throw;
    }
    FFileList = nullptr;
    FListedSizes.clear();
    aMemo.Clear();
    for (int i = 0; i < listing.Count(); ++i)
        aMemo.Add(listing[i]);
    if (listed)
        FLogger->Write(QStringLiteral("List Folder ") + Quoted(FServerDirectory) + QStringLiteral(" completed"));
    return listed;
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
        .Inject(&TSFTPClient::FEventPump)
        .Inject(&TSFTPClient::FLogger)
        .Inject(&TSFTPClient::FRunSession)
        .Inject(&TSFTPClient::FRegistryFunctions)
        .Inject(&TSFTPClient::FLoginDaten)
        .InitializeWith(&TSFTPClient::Init);
}
