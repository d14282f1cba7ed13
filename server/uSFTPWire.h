#pragma once
// The SFTP protocol (version 3) of the download path, spoken on the SFTP channel that
// the access opens itself and shares with libssh's session: the framing of packets,
// the requests a download sends and the answers it reads. libssh waits for each of its
// answers in turn and keeps its receive window narrow; here all requests of a batch go
// out in one write and every read of the channel asks for the whole window, which keeps
// the server's window wide open (a distant server would otherwise wait a round trip for
// every window adjustment).
//
// The wire uses only what libssh publishes: the channel and its read, write and poll
// calls. Its requests carry ids of their own range (TSftpIds), above every id that
// libssh's counter gives, and a series of requests collects every answer before the
// session's own calls go on.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

struct ssh_channel_struct;

// The ids of the wire's requests: from 2^31 upwards, while libssh counts from 1.
class TSftpIds {
public:
    static constexpr quint32 cFirst = 0x80000000u;
    quint32 Next()
    {
        const quint32 id = cFirst | FCount;
        FCount = (FCount + 1) & ~cFirst;
        return id;
    }

private:
    quint32 FCount = 0;
};

class TSftpWire {
public:
    struct TAnswer {
        quint8 Type = 0;
        quint32 Id = 0;
        const char* Data = nullptr; // after the id
        quint32 Size = 0;
    };

    // Read requests of a download that are in flight at once, and their size.
    static constexpr int cReadsInFlight = 128;
    static constexpr quint32 cReadBlock = 64 * 1024;
    static constexpr quint32 cMaxReadBlock = 256 * 1024;
    // The longest answer taken, and the receive window offered to the server.
    static constexpr quint32 cMaxAnswer = cMaxReadBlock + 1024;
    static constexpr size_t cWindow = size_t(cReadsInFlight) * cReadBlock + cMaxAnswer;

    // aChannel may be null for a wire that only builds requests (Pending). aAnswered is
    // called for every whole answer: a part of one is no progress.
    TSftpWire(ssh_channel_struct* aChannel, TSftpIds& aIds, std::vector<char>& aBuffer,
              std::function<void()> aAnswered);

    quint32 Open(const QByteArray& aPath);
    quint32 OpenDir(const QByteArray& aPath);
    quint32 ReadDir(const QByteArray& aHandle);
    quint32 Stat(const QByteArray& aPath);
    quint32 RealPath(const QByteArray& aPath);
    quint32 Read(const QByteArray& aHandle, quint64 aOffset, quint32 aLength);
    quint32 Close(const QByteArray& aHandle);
    // The requests made since the last Send, as they go on the wire.
    const QByteArray& Pending() const { return FOut; }

    // Writes the requests made since the last call in one go.
    bool Send();
    // The next answer; it stays valid until the next call. False when the connection
    // broke or, with Invalid set, when what came is no SFTP packet.
    bool Next(TAnswer& aAnswer);
    // Nothing has come that no request asked for: no byte waits behind the last answer.
    bool Quiet();

    // Why the server's bytes are no SFTP answer (in the program's words); empty while
    // they are, or when only the connection broke.
    QString Invalid;

    static quint32 Be32(const char* p)
    {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
    }

private:
    // A request whose one field is a string (a path or a handle).
    quint32 Request(quint8 aType, const QByteArray& aString);
    quint32 Begin(quint8 aType);
    void End();
    void U32(quint32 aValue);
    void String(const QByteArray& aBytes);

    ssh_channel_struct* FChannel;
    TSftpIds& FIds;
    std::vector<char>& FIn;
    std::function<void()> FAnswered;
    size_t FBegin = 0;
    size_t FEnd = 0;
    QByteArray FOut;
    qsizetype FStart = 0;
};

// Reads the fields of an answer in order; each read fails when the answer is too short.
struct TAnswerReader {
    const char* P;
    quint32 Left;

    bool U32(quint32& aValue);
    bool U64(quint64& aValue);
    bool String(const char*& aData, quint32& aSize);
};

// The attributes of a name as the server sends them: the fields the program uses.
struct TSftpAttributes {
    std::optional<quint64> Size;
    std::optional<quint32> Permissions;
};

// Reads a whole set of attributes (every field the flags announce); False when the
// answer is too short for them.
bool ReadAttributes(TAnswerReader& aReader, TSftpAttributes& aAttributes);

// The size in the attributes of a STAT answer, when they give one of a plain file; the
// permissions, where they are given, in *aPermissions.
std::optional<quint64> PlainFileSize(TAnswerReader aReader, std::optional<quint32>* aPermissions = nullptr);

// One download through a TSftpWire. It opens the file and asks for its size in the
// same round trip, keeps up to cReadsInFlight reads of a block each on the way, writes
// each answer at its place in the local file and closes the file right behind the last
// read. A file of known size is read exactly up to that size, and must reach it; one of
// unknown size up to the end the server reports. A short answer has the rest of its
// block asked for again (after opening the file anew when it was closed meanwhile).
class TSftpDownload {
public:
    TSftpDownload(TSftpWire& aWire, QByteArray aPath, int aFd, std::optional<quint64> aSize, quint32 aReadBlock);

    bool Run();

    // What went wrong, when Run gives False.
    bool Lost = false;        // the connection broke
    QString Invalid;          // the server's answers make no sense: why
    int Status = 0;           // the SFTP status of a failed request (0: none)
    bool Short = false;       // the file ended before its size, or changed while it was read
    bool LocalFailed = false; // the local file could not be written (errno tells why)
    int LocalErrno = 0;
    // The file's permissions as the server told them when the file was opened.
    std::optional<quint32> Permissions;

private:
    enum class TKind { Open, Stat, Read, Close };
    struct TRequest {
        TKind Kind;
        quint64 Offset = 0;
        quint32 Length = 0;
    };

    bool Broken();
    bool Refuse(const QString& aWhy);
    void Fail() { FFailed = true; }
    void FailWith(int aStatus);
    void OpenFile(bool aWithStat);
    // Empty, or why the answer is none that the request can have.
    QString Take(const TRequest& aRequest, const TSftpWire::TAnswer& aAnswer);
    QString TakeData(const TRequest& aRequest, const char* aData, quint32 aLength);
    void Issue();
    void ReadAt(quint64 aOffset, quint32 aLength);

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

// One name of a folder's listing as the server sent it; for a name that was looked up
// (a link), what a STAT and a REALPATH of it told.
struct TSftpName {
    QByteArray Name;
    // The first character of the long form ("d", "-", "l" ...); 0 without one.
    char LongType = 0;
    TSftpAttributes Attributes;
    bool LookedUp = false;
    // The status of a STAT that failed; 0 when its attributes came.
    int StatStatus = 0;
    TSftpAttributes Target;
    // The server's real path of the name; empty when it could not tell it.
    QByteArray RealPath;
};

// The listing of one folder through a TSftpWire: OPENDIR, READDIR up to the end, and
// CLOSE together with a STAT and a REALPATH of every name that the caller picks (the
// links, to learn what they lead to), up to cReadsInFlight requests on the way at once.
// A listing holds at most aMaxNames names and must end by aDeadline, the look-ups
// included.
class TSftpListing {
public:
    TSftpListing(TSftpWire& aWire, QByteArray aPath, size_t aMaxNames, std::chrono::steady_clock::time_point aDeadline);

    bool Run(const std::function<bool(const TSftpName&)>& aLookUp);

    std::vector<TSftpName> Names;
    // What went wrong, when Run gives False.
    bool Lost = false;      // the connection broke
    QString Invalid;        // the server's answers make no sense: why
    bool OutOfStep = false; // ... and the answers no longer match the requests
    int Status = 0;         // the SFTP status of a failed request (0: none)
    bool TooMany = false;   // more than aMaxNames names
    bool TooLong = false;   // not done by the deadline

private:
    enum class TKind { Close, Stat, RealPath };
    struct TRequest {
        TKind Kind;
        size_t Name = 0;
    };

    bool Broken();
    bool Refuse(const QString& aWhy, bool aOutOfStep);
    // The answer to the one request aId; False (with the reason set) for none.
    bool Await(quint32 aId, TSftpWire::TAnswer& aAnswer);
    // Reads the names of a NAME answer to READDIR; empty, or why it is no valid one.
    QString TakeNames(const TSftpWire::TAnswer& aAnswer);
    QString TakeLookUp(const TRequest& aRequest, const TSftpWire::TAnswer& aAnswer);
    bool Expired() const { return std::chrono::steady_clock::now() >= FDeadline; }

    TSftpWire& FWire;
    QByteArray FPath;
    size_t FMaxNames;
    std::chrono::steady_clock::time_point FDeadline;
};
