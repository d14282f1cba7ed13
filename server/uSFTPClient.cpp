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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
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

// The kind of a name by the mode bits that come with it, as the long listing form
// shows it ("d", "-", "l" ...); "?" without them.
char KindOf(const TSftpAttributes& aAttributes)
{
    if (!aAttributes.Permissions)
        return '?';
    switch (*aAttributes.Permissions & 0170000) {
    case 0040000:
        return 'd';
    case 0100000:
        return '-';
    case 0120000:
        return 'l';
    case 0020000:
        return 'c';
    case 0060000:
        return 'b';
    case 0010000:
        return 'p';
    case 0140000:
        return 's';
    default:
        return '?';
    }
}

// The kind of a listed name: by its long form, else by its mode bits.
char ListedKind(const TSftpName& aName)
{
    return aName.LongType ? aName.LongType : KindOf(aName.Attributes);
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
    // A wait that the program's stop request ended lost nothing: the stop is the reason.
    if (StopRequested())
        throw EVarnError(StopReason());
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
        if (lost)
            ThrowConnectionLost();
        CloseSsh();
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
    FSftpChannel = nullptr;
    sftp_session sftp = nullptr;
    ssh_channel channel = nullptr;
    bool ok = false;
    Call([&] {
        // The SFTP channel is the access's own, handed to the library's session, so
        // that the download path can write on it through the library's public calls.
        channel = ssh_channel_new(FSession);
        if (!channel || ssh_channel_open_session(channel) != SSH_OK || ssh_channel_request_sftp(channel) != SSH_OK)
            return;
        sftp = sftp_new_channel(FSession, channel);
        ok = sftp && sftp_init(sftp) == SSH_OK;
    });
    if (!ok) {
        const QString reason = QString::fromUtf8(ssh_get_error(FSession));
        // The session owns the channel once it exists (and closes it when it is freed).
        if (sftp)
            sftp_free(sftp);
        else if (channel)
            ssh_channel_free(channel);
        if (!SshConnected())
            ThrowConnectionLost();
        throw EVarnError(QStringLiteral("Die SFTP-Sitzung konnte nicht eingerichtet werden (") + reason
                         + QStringLiteral(")"));
    }
    FSftp = sftp;
    FSftpChannel = channel;
    FWireIds = TSftpIds();
}

void TSFTPClient::CloseSsh()
{
    if (FSession || FSftp) {
        // Closing sends a last message or two; a server that takes nothing more cannot
        // hold it up longer than the time-out.
        ssh_session session = FSession;
        sftp_session sftp = FSftp;
        FSftp = nullptr;
        FSftpChannel = nullptr;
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
                    if (const std::shared_ptr<TSession> session = FRunSession.lock())
                        session->Connected = true;
                }
                FServerDirectory = FServerRoot;
                FLogger->Write(QStringLiteral("Verbindung aufgebaut"));
            } catch (const EVarnError& e) {
                LogConnectFailure(e.Message());
            }
        } else {
            FLogger->Write(QStringLiteral("Verbindungsfehler"));
        }
    } catch (const EVarnError& e) {
        LogConnectFailure(e.Message());
    }
    return true;
}

void TSFTPClient::LogConnectFailure(const QString& aReason)
{
    // A connection that the program's stop request broke off did not fail: the stop's
    // reason is the only one.
    if (StopRequested()) {
        FLogger->Write(QStringLiteral("Fehlermeldung: ") + StopReason());
        return;
    }
    FLogger->Write(QStringLiteral("Fehler beim Verbindungsaufbau zum Server"));
    FLogger->Write(QStringLiteral("Fehlermeldung: ") + aReason);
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
    // The dialogs that answer without a display print the question on standard error.
    const std::shared_ptr<IDialogs> dialogs = Dialogs();
    const bool headless = !dialogs->CanAsk();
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
                   + cCRLF;
        if (!headless) {
            question += QStringLiteral("Wählen Sie \"OK\" nur, wenn der Betreiber des Servers Ihnen diesen neuen "
                                       "Schlüssel bestätigt hat: Er ersetzt dann den gespeicherten. \"Abbrechen\" "
                                       "baut keine Verbindung auf.");
        } else {
            // Nobody can answer here: the text says how the key is accepted on purpose.
            question += QStringLiteral("Ohne Anzeige wird ein geänderter Schlüssel nicht angenommen; es wird keine "
                                       "Verbindung aufgebaut. Um den neuen Schlüssel bewusst anzunehmen, starten Sie "
                                       "VarnUpdateAll einmal mit seinem Fenster und vergleichen Sie den SHA-256-"
                                       "Fingerabdruck des neuen Schlüssels mit dem, den Ihnen der Betreiber des "
                                       "Servers nennt. Nur wenn beide gleich sind, wählen Sie dort \"OK\": Der neue "
                                       "Schlüssel ersetzt dann den gespeicherten.");
        }
    }
    // Enter, and every display-less run, answers Cancel.
    if (dialogs->MessageDlgWithDefault(question, type, mbOK | mbCancel, nullptr, mbCancel) != mrOk)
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
    // The program is asked to end: no request goes to the server any more.
    if (StopRequested())
        throw EVarnError(StopReason());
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
        // With detailed messages, and in a batch run, where a missing folder fails the
        // run and is its reason; the search passes such folders over without a word.
        const std::shared_ptr<TSession> session = FRunSession.lock();
        if (session && (session->Verbose || session->Batch.Batch)) {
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
    // A new file gets the execute bits of its server file, as a copy from a mirror does;
    // a file that is replaced keeps its own mode.
    const bool isNew = !EntryExists(aLocalFilename);
    std::optional<quint32> permissions;
    if (!DownloadFile(aServerFilename, aLocalFilename, std::nullopt, &permissions))
        return false;
    const QString failure = MakeExecutableWhenNew(aLocalFilename,
                                                  isNew && permissions && CopyIsExecutable(*permissions));
    if (!failure.isEmpty())
        throw EVarnError(failure);
    return true;
}

QString TSFTPClient::MakeExecutableWhenNew(const QString& aLocalFilename, bool aNewAndExecutable)
{
    QString error;
    if (!aNewAndExecutable || MakeNewFileExecutable(aLocalFilename, &error))
        return QString();
    return QStringLiteral("Die Datei ") + Quoted(aLocalFilename)
           + QStringLiteral(" konnte nicht ausführbar gemacht werden: ") + error;
}

bool TSFTPClient::DownloadFile(const QString& aServerFilename, const QString& aLocalFilename,
                               std::optional<quint64> aSize, std::optional<quint32>* aPermissions)
{
    const QString source = aServerFilename.startsWith(u'/') ? aServerFilename : FServerDirectory + aServerFilename;
    RefuseWhenBusy();
    RequireSftp();
    int remoteStatus = SSH_FX_OK;
    bool lost = false;
    QString invalid;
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
                    TSftpWire wire(FSftpChannel, FWireIds, FReadBuffer, [this] { FCalls->Progress(); });
                    TSftpDownload download(wire, path, aFd, aSize, FReadBlock);
                    const bool done = download.Run();
                    lost = download.Lost;
                    invalid = download.Invalid;
                    remoteStatus = download.Status;
                    shortFile = download.Short;
                    localFailed = download.LocalFailed;
                    if (aPermissions)
                        *aPermissions = download.Permissions;
                    errno = download.LocalErrno;
                    return done;
                },
                &localError);
        });
    }
    if (ok)
        return FileExists(aLocalFilename);
    if (!invalid.isEmpty()) {
        // The server's answers no longer match the requests: nothing that follows on
        // this session could be trusted.
        CloseSsh();
        throw EVarnError(QStringLiteral("Der Server hat eine ungültige Antwort gesendet (Datei ")
                         + Quoted(aServerFilename) + QStringLiteral(": ") + invalid + QStringLiteral(")"));
    }
    // A broken connection: no request can follow on this session.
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
        FLogger->Write(QStringLiteral("GetFile-Error: ") + QString::number(remoteStatus) + QStringLiteral(" (")
                       + StatusText(remoteStatus) + QStringLiteral(") bei Datei ") + Quoted(source));
        return false;
    }
}

bool TSFTPClient::GetDir(const QString& aServerDirectory, const QString& aLocalDirectory)
{
    const QString remembered = FServerDirectory;
    bool complete = false;
    try {
        RefuseWhenBusy();
        // The folder is listed without a change into it first: whatever hinders the
        // copy is reported once, by the step that meets it.
        FServerDirectory = GetServerPath(aServerDirectory);
        const QString start = FServerDirectory;
        // The server's real paths tell a loop; every folder is listed and fetched by its
        // real path, however many links lead to it.
        const QByteArray real = RealFolderPath(start);
        if (!real.isEmpty()) {
            TCopyPlan plan(start);
            bool planned = false;
            try {
                plan.Build(real, [&](const TCopyPlan& aPlan, qsizetype aNode, TCopyFolder& aFolder) {
                    ListFolder(aNode == 0 ? real : aPlan.EntryOf(aNode).Where,
                               IncludeTrailingPathDelimiter(aPlan.Shown(aNode)), aFolder);
                });
                planned = true;
            } catch (const ECopyFailed& e) {
                ShowError(e.Message());
            }
            if (planned) {
                const std::shared_ptr<TSession> session = FRunSession.lock();
                if (session && session->Verbose && !plan.PassedOver().empty())
                    FLogger->Write(PassedOverText(start, plan.PassedOver()));
                complete = GetDirRecursive(plan, 0, aLocalDirectory);
            }
        }
    } catch (...) {
        FServerDirectory = remembered;
        throw;
    }
    FServerDirectory = remembered;
    return complete;
}

bool TSFTPClient::GetDirRecursive(const TCopyPlan& aPlan, qsizetype aNode, const QString& aLocalDirectory)
{
    const QString local = IncludeTrailingPathDelimiter(aLocalDirectory);
    QString error;
    if (!ForceDirectories(local, &error)) {
        ShowError(QStringLiteral("Das Verzeichnis ") + Quoted(ExcludeTrailingPathDelimiter(local))
                  + QStringLiteral(" konnte nicht erstellt werden. ") + error);
        return false;
    }
    const TCopyFolder& folder = aPlan.FolderOf(aNode);
    const QString here = IncludeTrailingPathDelimiter(AnsiToUnicode(folder.Where));
    FServerDirectory = here;
    // In name order, the files first.
    for (const TCopyEntry& entry : folder.Entries) {
        if (entry.Kind != TCopyEntry::File)
            continue;
        const QString& name = entry.Name;
        // A new file gets the execute bits of its server file, as a copy from a mirror
        // does; a file that is replaced keeps its own mode.
        const bool isNew = entry.Executable && !EntryExists(local + name);
        const std::optional<quint64> size = entry.Size ? std::optional<quint64>(quint64(*entry.Size)) : std::nullopt;
        // A file that cannot be fetched ends the walk: the folder is incomplete.
        if (!DownloadFile(name, local + name, size))
            return false;
        if (const QString failure = MakeExecutableWhenNew(local + name, isNew); !failure.isEmpty()) {
            ShowError(failure);
            return false;
        }
    }
    for (const qsizetype child : aPlan.Nodes()[size_t(aNode)].Children) {
        if (!GetDirRecursive(aPlan, child, local + aPlan.EntryOf(child).Name))
            return false;
    }
    return true;
}

QByteArray TSFTPClient::RealFolderPath(const QString& aFolder)
{
    RequireSftp();
    if (!FitsServer(aFolder)) {
        ShowError(FolderFailure(aFolder, SSH_FX_NO_SUCH_FILE, QString()));
        return QByteArray();
    }
    const QByteArray path = ServerBytes(aFolder);
    QByteArray real;
    int status = SSH_FX_OK;
    QString libraryError;
    Call([&] {
        char* resolved = sftp_canonicalize_path(FSftp, path.constData());
        FCalls->Progress();
        if (!resolved) {
            status = LastStatus();
            libraryError = QString::fromUtf8(ssh_get_error(FSession));
            return;
        }
        real = QByteArray(resolved);
        ssh_string_free_char(resolved);
    });
    if (status == cConnectionLost || (real.isEmpty() && !SshConnected()))
        ThrowConnectionLost();
    if (real.isEmpty())
        ShowError(FolderFailure(aFolder, status, libraryError));
    return real;
}

QString TSFTPClient::FolderFailure(const QString& aFolder, int aStatus, const QString& aLibraryError) const
{
    // The library names a status that the server sent; any other failure is an
    // answer that it could not take.
    const bool serverStatus = aLibraryError.isEmpty() || aLibraryError.startsWith(QLatin1String("SFTP server"))
                              || aLibraryError.startsWith(QLatin1String("Unknown error status"));
    if (serverStatus && aStatus == SSH_FX_NO_SUCH_FILE)
        return QStringLiteral("Der Ordner ") + Quoted(aFolder) + QStringLiteral(" ist auf dem Server nicht vorhanden");
    if (serverStatus && aStatus != SSH_FX_BAD_MESSAGE) {
        return QStringLiteral("Der Ordner ") + Quoted(aFolder)
               + QStringLiteral(" auf dem Server kann nicht gelesen werden (") + StatusText(aStatus)
               + QStringLiteral(")");
    }
    return InvalidListingText(aFolder, aLibraryError);
}

void TSFTPClient::ListFolder(const QByteArray& aPath, const QString& aShown, TCopyFolder& aFolder)
{
    RequireSftp();
    aFolder.Where = aPath;
    const size_t maxNames = size_t(std::max(FMaxListedNames, 0));
    const int listingMs = FListingMs >= 0 ? FListingMs : FTimeoutMs;
    // Every answer counts as progress for the stall guard; the listing as a whole, the
    // look-ups of where its links lead included, must also end, within the time-out
    // and the limit of names.
    TSftpWire wire(FSftpChannel, FWireIds, FReadBuffer, [this] { FCalls->Progress(); });
    TSftpListing listing(wire, aPath, maxNames,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(listingMs));
    bool listed = false;
    Call([&] {
        // A link counts as what it leads to, as in a mirror folder.
        listed = listing.Run([](const TSftpName& aName) {
            return ListedKind(aName) == 'l' && !aName.Name.isEmpty() && !aName.Name.startsWith('.')
                   && !aName.Name.contains('/') && !aName.Name.contains('\\');
        });
    });
    if (listing.Lost || (!listed && listing.Invalid.isEmpty() && !SshConnected()))
        ThrowConnectionLost();
    if (!listing.Invalid.isEmpty()) {
        // Answers out of step with the requests: nothing that follows on this session
        // could be trusted.
        if (listing.OutOfStep)
            CloseSsh();
        throw ECopyFailed(InvalidListingText(aShown, listing.Invalid));
    }
    if (listing.TooMany) {
        throw ECopyFailed(QStringLiteral("Die Liste des Ordners ") + Quoted(aShown)
                          + QStringLiteral(" auf dem Server endet nicht: sie hat mehr als %1 Namen. Der Ordner wird "
                                           "nicht kopiert.")
                                .arg(maxNames));
    }
    if (listing.TooLong) {
        throw ECopyFailed(QStringLiteral("Die Liste des Ordners ") + Quoted(aShown)
                          + QStringLiteral(" auf dem Server ist nach ") + Seconds(listingMs)
                          + QStringLiteral(" noch nicht vollständig. Der Ordner wird nicht kopiert."));
    }
    if (!listed)
        throw ECopyFailed(FolderFailure(aShown, listing.Status, QString()));
    for (const TSftpName& name : listing.Names)
        SFTPClientDirectoryList(name, aPath, aFolder);
}

bool TSFTPClient::ListServerDirectory()
{
    TCopyFolder folder;
    try {
        ListFolder(ServerBytes(FServerDirectory), FServerDirectory, folder);
    } catch (const ECopyFailed& e) {
        ShowError(e.Message());
        return false;
    }
    FFileList->Clear();
    for (const TCopyEntry& entry : folder.Entries)
        FFileList->Add((entry.Kind == TCopyEntry::Folder ? QStringLiteral("D:") : QStringLiteral("F:")) + entry.Name);
    return true;
}

void TSFTPClient::SFTPClientDirectoryList(const TSftpName& aInfo, const QByteArray& aFolderPath, TCopyFolder& aFolder)
{
    const QString name = AnsiToUnicode(aInfo.Name);
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        return;
    // Hidden entries are left out, and so is every name that would lead the download
    // out of its local folder.
    if (name.startsWith(u'.')) {
        aFolder.PassedOver.emplace_back(name, DotNameReason());
        return;
    }
    if (name.contains(u'/') || name.contains(u'\\')) {
        aFolder.PassedOver.emplace_back(name, UntakableNameReason());
        return;
    }
    char kind = ListedKind(aInfo);
    TSftpAttributes attributes = aInfo.Attributes;
    TCopyEntry entry;
    entry.Name = name;
    if (kind == 'l') {
        // A link stands here as what it leads to.
        entry.Link = true;
        if (aInfo.LookedUp && aInfo.StatStatus == SSH_FX_NO_SUCH_FILE) {
            entry.Kind = TCopyEntry::Dangling;
            aFolder.Entries.push_back(std::move(entry));
            return;
        }
        // Any other reason tells itself when the link is fetched as a file.
        kind = '?';
        attributes = TSftpAttributes();
        if (aInfo.LookedUp && aInfo.StatStatus == 0) {
            attributes = aInfo.Target;
            kind = KindOf(attributes);
        }
    }
    // Only files and folders are copied, as from a mirror folder: devices, pipes and
    // sockets are passed over (reading a pipe would wait for ever).
    if (kind == 'c' || kind == 'b' || kind == 'p' || kind == 's') {
        aFolder.PassedOver.emplace_back(name, NeitherFileNorFolderReason());
        return;
    }
    if (kind == 'd') {
        entry.Kind = TCopyEntry::Folder;
        // A folder below a folder's real path has its real path beside it; a link's
        // the server tells.
        entry.Key = entry.Link && !aInfo.RealPath.isEmpty()
                        ? aInfo.RealPath
                        : (aFolderPath.endsWith('/') ? aFolderPath : aFolderPath + '/') + aInfo.Name;
        entry.Where = entry.Key;
    } else {
        // The size of a plain file saves asking for it again; a link's own size is not
        // that of the file it leads to.
        if (kind == '-' && attributes.Size && *attributes.Size <= quint64(std::numeric_limits<qint64>::max()))
            entry.Size = qint64(*attributes.Size);
        entry.Executable = attributes.Permissions && CopyIsExecutable(*attributes.Permissions);
    }
    aFolder.Entries.push_back(std::move(entry));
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
        throw;
    }
    FFileList = nullptr;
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
    // A batch run reports the reasons of its failure itself (without a display on
    // standard error, once each): a box would say it a second time, or hold up a run
    // that nobody watches.
    const std::shared_ptr<TSession> session = FRunSession.lock();
    if (!session || !session->Batch.Batch)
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
