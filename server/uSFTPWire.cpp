/*
 * Speaks the SFTP packet format by hand over a libssh channel: TSftpWire frames requests into an
 * output buffer and cuts answers out of a shared input buffer, and TAnswerReader walks an answer's
 * payload with bounds checks. TSftpDownload and TSftpListing each drive a series of requests on
 * one wire. A download sends OPEN and STAT together, then keeps up to cReadsInFlight READs
 * pending, writes data to a local descriptor and asks again for the rest of short reads. A listing
 * opens a folder, reads its names one request at a time, closes it, then pipelines STAT and
 * REALPATH for chosen names. Both demand a quiet channel before and after a series, and callers
 * read the outcome from members such as Lost, Invalid, Short and Status.
 */
#include "server/uSFTPWire.h"

#include "platform/uFileHandle.h"
#include "platform/uTreeCopy.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <cerrno>
#include <cstring>

namespace {

// Names an answer type for the reason texts below; any type not listed appears as its number.
QString TypeName(quint8 aType)
{
    switch (aType) {
    case SSH_FXP_STATUS:
        return QStringLiteral("STATUS");
    case SSH_FXP_HANDLE:
        return QStringLiteral("HANDLE");
    case SSH_FXP_DATA:
        return QStringLiteral("DATA");
    case SSH_FXP_NAME:
        return QStringLiteral("NAME");
    case SSH_FXP_ATTRS:
        return QStringLiteral("ATTRS");
    default:
        return QString::number(aType);
    }
}

// The reasons why an answer is none that the requests can have.
QString UnaskedAnswerText()
{
    // Each helper returns the reason text that ends up in Invalid; the argument is filled into the
    // text.
    return QStringLiteral("eine Antwort, nach der nicht gefragt wurde");
}

QString UnknownIdText(quint32 aId)
{
    return QStringLiteral("Antwort auf keine offene Anfrage, Nummer %1").arg(aId);
}

QString TooShortText(quint8 aType)
{
    return QStringLiteral("Antwort %1 kürzer als ihr Inhalt").arg(TypeName(aType));
}

QString UnexpectedText(quint8 aType, const char* aRequest)
{
    return QStringLiteral("Antwort %1 auf %2").arg(TypeName(aType), QString::fromLatin1(aRequest));
}

} // namespace

// --- TSftpWire ----------------------------------------------------------------------

TSftpWire::TSftpWire(ssh_channel_struct* aChannel, TSftpIds& aIds, std::vector<char>& aBuffer,
                     std::function<void()> aAnswered)
    : FChannel(aChannel),
      FIds(aIds),
      FIn(aBuffer),
      FAnswered(std::move(aAnswered))
{
    // The input buffer is shared with the caller and is only ever grown here, so it can hold a
    // window's worth of incoming data; without a channel it is left alone, since Next and Quiet
    // never read then.
    if (FChannel && FIn.size() < cWindow)
        FIn.resize(cWindow);
}

quint32 TSftpWire::Open(const QByteArray& aPath)
{
    // Begin draws the id from the shared FIds, so ids stay distinct across every wire that shares
    // them; the caller keys its pending map on the returned id.
    const quint32 id = Begin(SSH_FXP_OPEN);
    String(aPath);
    U32(SSH_FXF_READ);
    // An attribute block whose flags are zero carries no fields after them.
    U32(0); // no attributes
    End();
    return id;
}

quint32 TSftpWire::OpenDir(const QByteArray& aPath)
{
    return Request(SSH_FXP_OPENDIR, aPath);
}

quint32 TSftpWire::ReadDir(const QByteArray& aHandle)
{
    return Request(SSH_FXP_READDIR, aHandle);
}

quint32 TSftpWire::RealPath(const QByteArray& aPath)
{
    return Request(SSH_FXP_REALPATH, aPath);
}

quint32 TSftpWire::Stat(const QByteArray& aPath)
{
    return Request(SSH_FXP_STAT, aPath);
}

quint32 TSftpWire::Read(const QByteArray& aHandle, quint64 aOffset, quint32 aLength)
{
    const quint32 id = Begin(SSH_FXP_READ);
    String(aHandle);
    // The 64-bit offset goes out as two big-endian 32-bit halves, high half first.
    U32(quint32(aOffset >> 32));
    U32(quint32(aOffset));
    U32(aLength);
    End();
    return id;
}

quint32 TSftpWire::Close(const QByteArray& aHandle)
{
    return Request(SSH_FXP_CLOSE, aHandle);
}

bool TSftpWire::Send()
{
    if (FOut.isEmpty())
        return true;
    if (!FChannel)
        return false;
    // Everything queued since the last Send goes out in a single write.
    const int n = ssh_channel_write(FChannel, FOut.constData(), static_cast<uint32_t>(FOut.size()));
    const bool ok = n == FOut.size();
    // The queue is dropped even when the write fell short, so a failed Send never repeats a
    // partial packet.
    FOut.clear();
    return ok;
}

bool TSftpWire::Next(TAnswer& aAnswer)
{
    if (!FChannel)
        return false;
    for (;;) {
        const size_t have = FEnd - FBegin;
        if (have >= 4) {
            // Each answer is a 4-byte big-endian length followed by that many bytes: one type
            // byte, a 4-byte id and the payload. A length of 9 gives a type, an id and a 4-byte
            // payload, so Size is 4.
            const quint32 length = Be32(FIn.data() + FBegin);
            // Type and id at least; no answer to what the wire asks is longer.
            if (length < 5 || length > cMaxAnswer) {
                Invalid = QStringLiteral("Paketlänge %1 Bytes").arg(length);
                return false;
            }
            if (have >= 4 + size_t(length)) {
                const char* p = FIn.data() + FBegin + 4;
                aAnswer.Type = static_cast<quint8>(p[0]);
                aAnswer.Id = Be32(p + 1);
                // Data points into FIn, so it stays valid only until the next call to Next, which
                // may shift or overwrite the buffer.
                aAnswer.Data = p + 5;
                aAnswer.Size = length - 5;
                FBegin += 4 + size_t(length);
                // Only a whole answer is progress: a server that sends its answers
                // byte by byte cannot hold the download beyond the time-out.
                FAnswered();
                return true;
            }
        }
        // No whole answer is buffered: the partial bytes are moved to the front so the read below
        // has the most room to append to.
        if (FBegin > 0) {
            std::memmove(FIn.data(), FIn.data() + FBegin, have);
            FBegin = 0;
            FEnd = have;
        }
        // Asking for more than the library holds and the server may still send makes
        // the library widen the window to what is asked for.
        const int n = ssh_channel_read(FChannel, FIn.data() + FEnd, static_cast<uint32_t>(FIn.size() - FEnd), 0);
        if (n < 0)
            return false;
        // A zero read is retried unless the channel has ended, in which case the answer never
        // comes.
        if (n == 0) {
            if (ssh_channel_is_eof(FChannel) || ssh_channel_is_closed(FChannel))
                return false;
            continue;
        }
        FEnd += size_t(n);
    }
}

bool TSftpWire::Quiet()
{
    // Bytes already cut from the channel but not yet handed out count as an answer waiting.
    if (FEnd > FBegin)
        return false;
    // What has arrived already, without waiting for more.
    return !FChannel || ssh_channel_poll(FChannel, 0) <= 0;
}

quint32 TSftpWire::Request(quint8 aType, const QByteArray& aString)
{
    const quint32 id = Begin(aType);
    String(aString);
    End();
    return id;
}

// Every Begin must be closed by End before the next Begin, because FStart holds only the start of
// the packet being built.
quint32 TSftpWire::Begin(quint8 aType)
{
    FStart = FOut.size();
    U32(0); // the length, filled in by End
    FOut.append(char(aType));
    const quint32 id = FIds.Next();
    U32(id);
    return id;
}

void TSftpWire::End()
{
    // The length excludes its own 4 bytes. For a request with a 3-byte string that is 1 type + 4
    // id + 4 string length + 3 = 12.
    const quint32 length = quint32(FOut.size() - FStart - 4);
    for (int i = 0; i < 4; ++i)
        FOut[FStart + i] = char(length >> (24 - 8 * i));
}

void TSftpWire::U32(quint32 aValue)
{
    const char bytes[4] = {char(aValue >> 24), char(aValue >> 16), char(aValue >> 8), char(aValue)};
    FOut.append(bytes, 4);
}

void TSftpWire::String(const QByteArray& aBytes)
{
    // An SFTP string is its byte count as a big-endian U32 followed by the bytes, with no
    // terminator.
    U32(quint32(aBytes.size()));
    FOut.append(aBytes);
}

// --- Answers ------------------------------------------------------------------------

bool TAnswerReader::U32(quint32& aValue)
{
    // On too few bytes nothing is consumed and the value is left unchanged.
    if (Left < 4)
        return false;
    aValue = TSftpWire::Be32(P);
    P += 4;
    Left -= 4;
    return true;
}

bool TAnswerReader::U64(quint64& aValue)
{
    quint32 high = 0;
    quint32 low = 0;
    if (!U32(high) || !U32(low))
        return false;
    aValue = (quint64(high) << 32) | low;
    return true;
}

bool TAnswerReader::String(const char*& aData, quint32& aSize)
{
    // The declared size is checked against what is left after the count, so a string can never
    // reach past the answer.
    if (!U32(aSize) || aSize > Left)
        return false;
    aData = P;
    P += aSize;
    Left -= aSize;
    return true;
}

// Reads an attribute block in the order its flags announce the fields: size, uid and gid,
// permissions, access and modification times, then extended name/value pairs. Only size and
// permissions are kept, but every present field must be consumed so that whatever follows in a
// NAME answer is read from the right place.
bool ReadAttributes(TAnswerReader& aReader, TSftpAttributes& aAttributes)
{
    // Cleared first, so fields the flags do not announce keep their defaults rather than values
    // from an earlier call.
    aAttributes = TSftpAttributes();
    quint32 flags = 0;
    if (!aReader.U32(flags))
        return false;
    if (flags & SSH_FILEXFER_ATTR_SIZE) {
        quint64 size = 0;
        if (!aReader.U64(size))
            return false;
        aAttributes.Size = size;
    }
    quint32 skipped = 0;
    if ((flags & SSH_FILEXFER_ATTR_UIDGID) && (!aReader.U32(skipped) || !aReader.U32(skipped)))
        return false;
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        quint32 permissions = 0;
        if (!aReader.U32(permissions))
            return false;
        aAttributes.Permissions = permissions;
    }
    if ((flags & SSH_FILEXFER_ATTR_ACMODTIME) && (!aReader.U32(skipped) || !aReader.U32(skipped)))
        return false;
    if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
        quint32 count = 0;
        if (!aReader.U32(count))
            return false;
        for (quint32 i = 0; i < count; ++i) {
            const char* data = nullptr;
            quint32 size = 0;
            // Each extended entry is two strings, a type and its data, both skipped.
            if (!aReader.String(data, size) || !aReader.String(data, size))
                return false;
        }
    }
    return true;
}

// The reader is taken by value, so the caller's position is not moved. The result is a size only
// when the size flag is set and the permissions, if present, describe a regular file or carry no
// kind at all.
std::optional<quint64> PlainFileSize(TAnswerReader aReader, std::optional<quint32>* aPermissions)
{
    quint32 flags = 0;
    quint64 size = 0;
    if (!aReader.U32(flags) || ((flags & SSH_FILEXFER_ATTR_SIZE) && !aReader.U64(size)))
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
        // The permissions are handed out even when the file turns out not to be plain.
        if (aPermissions)
            *aPermissions = permissions;
        // The kind of file, where the permissions carry it (as the POSIX mode does).
        const quint32 kind = permissions & 0170000;
        // A kind of 040000, a directory in the POSIX mode, therefore yields no size.
        if (kind != 0 && kind != 0100000)
            return std::nullopt;
    }
    if (!(flags & SSH_FILEXFER_ATTR_SIZE))
        return std::nullopt;
    return size;
}

// --- TSftpDownload ------------------------------------------------------------------

TSftpDownload::TSftpDownload(TSftpWire& aWire, QByteArray aPath, int aFd, std::optional<quint64> aSize,
                             quint32 aReadBlock)
    : FWire(aWire),
      FPath(std::move(aPath)),
      FFd(aFd),
      FSize(aSize),
      FReadBlock(aReadBlock)
{
}

// OPEN and STAT go out together, and after that every answer may issue more requests; the loop
// ends once no request is pending, which Issue ensures only after CLOSE is answered.
bool TSftpDownload::Run()
{
    // An answer that came after the last series, unasked, would be taken for one of this.
    if (!FWire.Quiet())
        return Refuse(UnaskedAnswerText());
    OpenFile(true);
    if (!FWire.Send())
        return Broken();
    while (!FPending.empty()) {
        TSftpWire::TAnswer answer;
        if (!FWire.Next(answer))
            return FWire.Invalid.isEmpty() ? Broken() : Refuse(FWire.Invalid);
        const auto found = FPending.find(answer.Id);
        if (found == FPending.end())
            return Refuse(UnknownIdText(answer.Id));
        // Copied before erasing, since the map entry it comes from goes away.
        const TRequest request = found->second;
        FPending.erase(found);
        if (const QString why = Take(request, answer); !why.isEmpty())
            return Refuse(why);
        Issue();
        if (!FWire.Send())
            return Broken();
    }
    // Nothing may follow the last answer: an unasked one would put every later request
    // of the session out of step.
    if (!FWire.Quiet())
        return Refuse(UnaskedAnswerText());
    // A failure from the server or the local file is reported through Status, LocalFailed or
    // Short, and is not treated as a broken session.
    if (FFailed)
        return false;
    // Every byte up to the size, or up to the end, has come.
    if (FSize ? FReceived != *FSize : !FEnd || FReceived != *FEnd) {
        Short = true;
        return false;
    }
    return true;
}

bool TSftpDownload::Broken()
{
    Lost = true;
    return false;
}

bool TSftpDownload::Refuse(const QString& aWhy)
{
    Invalid = aWhy;
    return false;
}

void TSftpDownload::FailWith(int aStatus)
{
    // Only the first server status is kept, so later failures do not hide the cause.
    if (Status == SSH_FX_OK)
        Status = aStatus;
    Fail();
}

// FOpening and FSizing hold Issue back until OPEN and STAT are answered. STAT is left out when the
// file is opened again for retries.
void TSftpDownload::OpenFile(bool aWithStat)
{
    FPending.emplace(FWire.Open(FPath), TRequest{TKind::Open});
    FOpening = true;
    if (aWithStat) {
        FPending.emplace(FWire.Stat(FPath), TRequest{TKind::Stat});
        FSizing = true;
    }
}

QString TSftpDownload::Take(const TRequest& aRequest, const TSftpWire::TAnswer& aAnswer)
{
    TAnswerReader reader{aAnswer.Data, aAnswer.Size};
    quint32 status = SSH_FX_OK;
    // A STATUS answer to any kind of request starts with its code, so that code is read once here.
    if (aAnswer.Type == SSH_FXP_STATUS && !reader.U32(status))
        return TooShortText(aAnswer.Type);
    switch (aRequest.Kind) {
    case TKind::Open:
        FOpening = false;
        if (aAnswer.Type == SSH_FXP_HANDLE) {
            const char* handle = nullptr;
            quint32 length = 0;
            if (!reader.String(handle, length))
                return TooShortText(aAnswer.Type);
            FHandle = QByteArray(handle, length);
            FOpen = true;
            return QString();
        }
        if (aAnswer.Type != SSH_FXP_STATUS)
            return UnexpectedText(aAnswer.Type, "OPEN");
        // A STATUS of OK in answer to OPEN still means no handle, so it is turned into a generic
        // failure.
        FailWith(status == SSH_FX_OK ? SSH_FX_FAILURE : int(status));
        return QString();
    case TKind::Stat:
        // The size as the file is opened; without one, the size the listing gave, else
        // the file is read up to the end the server reports.
        FSizing = false;
        // A STAT answer of STATUS leaves the size that was given to the constructor untouched.
        if (aAnswer.Type == SSH_FXP_ATTRS) {
            if (const std::optional<quint64> size = PlainFileSize(reader, &Permissions))
                FSize = size;
            return QString();
        }
        return aAnswer.Type == SSH_FXP_STATUS ? QString() : UnexpectedText(aAnswer.Type, "STAT");
    case TKind::Close:
        FClosing = false;
        return aAnswer.Type == SSH_FXP_STATUS ? QString() : UnexpectedText(aAnswer.Type, "CLOSE");
    case TKind::Read:
        --FReads;
        if (aAnswer.Type == SSH_FXP_DATA) {
            const char* data = nullptr;
            quint32 length = 0;
            if (!reader.String(data, length))
                return TooShortText(aAnswer.Type);
            return TakeData(aRequest, data, length);
        }
        if (aAnswer.Type != SSH_FXP_STATUS)
            return UnexpectedText(aAnswer.Type, "READ");
        // The end is the smallest offset at which any READ reported EOF, because pipelined reads
        // may report EOF out of order.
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
        return QString();
    }
    return UnexpectedText(aAnswer.Type, "?");
}

// Checks a DATA answer against its request, then writes it at the request's offset in the local
// file.
QString TSftpDownload::TakeData(const TRequest& aRequest, const char* aData, quint32 aLength)
{
    // More than asked for, or nothing without an end (asking again could go on for
    // ever): the server's answers cannot be trusted.
    if (aLength > aRequest.Length)
        return QStringLiteral("%1 Bytes auf eine Anfrage nach %2").arg(aLength).arg(aRequest.Length);
    if (aLength == 0)
        return QStringLiteral("keine Daten und kein Dateiende");
    // Once failed, further data is dropped, but the answers are still consumed so the series stays
    // in step.
    if (FFailed)
        return QString();
    if (FEnd && aRequest.Offset + aLength > *FEnd) {
        // Data behind an end: the file changed while it was read.
        Short = true;
        Fail();
        return QString();
    }
    if (!WriteAllAt(FFd, aData, aLength, aRequest.Offset)) {
        LocalFailed = true;
        LocalErrno = errno;
        Fail();
        return QString();
    }
    FReceived += aLength;
    // A short answer leaves the rest to be asked for again: 10000 bytes in answer to 32768 at
    // offset 0 queue a retry of 22768 bytes at offset 10000.
    if (aLength < aRequest.Length)
        FRetry.push_back({TKind::Read, aRequest.Offset + aLength, aRequest.Length - aLength});
    return QString();
}

void TSftpDownload::Issue()
{
    // No reads are issued while OPEN, STAT or CLOSE is outstanding, so that the handle and size
    // they settle are known first.
    if (FOpening || FSizing || FClosing)
        return;
    // Without an open handle, this is the point after a CLOSE answer; a retry queued by a short
    // answer that arrived after the close makes the file open again.
    if (!FOpen) {
        // Closed before a short answer came: the rest is read from the file opened anew.
        if (!FFailed && !FRetry.empty())
            OpenFile(false);
        return;
    }
    if (!FFailed) {
        // Retries go first, then new blocks, and together they never exceed cReadsInFlight
        // outstanding reads.
        while (FReads < TSftpWire::cReadsInFlight && !FRetry.empty()) {
            const TRequest r = FRetry.front();
            FRetry.pop_front();
            ReadAt(r.Offset, r.Length);
        }
        while (FReads < TSftpWire::cReadsInFlight && (FSize ? FNext < *FSize : !FEnd)) {
            quint32 length = FReadBlock;
            // The last block is clipped to the size: with size 100000, a block of 32768 and FNext
            // at 98304, the final read asks for 1696 bytes.
            if (FSize && *FSize - FNext < length)
                length = quint32(*FSize - FNext);
            ReadAt(FNext, length);
            FNext += length;
        }
    }
    // The file is closed right behind its last read: with a known size once every byte
    // has been asked for, else once its end has been seen; at once on a failure.
    const bool allAsked = FSize ? FNext >= *FSize : FEnd.has_value() && FReads == 0;
    if (FFailed || (allAsked && FRetry.empty())) {
        FPending.emplace(FWire.Close(FHandle), TRequest{TKind::Close});
        // Clearing FOpen here ensures the close is sent only once, even though Issue runs after
        // every answer.
        FOpen = false;
        FClosing = true;
    }
}

void TSftpDownload::ReadAt(quint64 aOffset, quint32 aLength)
{
    FPending.emplace(FWire.Read(FHandle, aOffset, aLength), TRequest{TKind::Read, aOffset, aLength});
    ++FReads;
}

// --- TSftpListing -------------------------------------------------------------------

TSftpListing::TSftpListing(TSftpWire& aWire, QByteArray aPath, size_t aMaxNames,
                           std::chrono::steady_clock::time_point aDeadline)
    : FWire(aWire),
      FPath(std::move(aPath)),
      FMaxNames(aMaxNames),
      FDeadline(aDeadline)
{
}

bool TSftpListing::Broken()
{
    Lost = true;
    return false;
}

// The first reason is kept; OutOfStep records whether the session can no longer match answers to
// requests.
bool TSftpListing::Refuse(const QString& aWhy, bool aOutOfStep)
{
    if (Invalid.isEmpty())
        Invalid = aWhy;
    OutOfStep = OutOfStep || aOutOfStep;
    return false;
}

// Sends whatever is queued and expects the very next answer to carry aId, since the listing asks
// only one question at a time until the folder is closed.
bool TSftpListing::Await(quint32 aId, TSftpWire::TAnswer& aAnswer)
{
    if (!FWire.Send())
        return Broken();
    if (!FWire.Next(aAnswer))
        return FWire.Invalid.isEmpty() ? Broken() : Refuse(FWire.Invalid, true);
    if (aAnswer.Id != aId)
        return Refuse(UnknownIdText(aAnswer.Id), true);
    return true;
}

QString TSftpListing::TakeNames(const TSftpWire::TAnswer& aAnswer)
{
    TAnswerReader reader{aAnswer.Data, aAnswer.Size};
    quint32 count = 0;
    if (!reader.U32(count))
        return TooShortText(aAnswer.Type);
    // A listing that goes on must bring names: an empty answer would go on for ever.
    if (count == 0)
        return QStringLiteral("Antwort NAME ohne einen Namen");
    for (quint32 i = 0; i < count; ++i) {
        const char* name = nullptr;
        quint32 nameSize = 0;
        const char* longName = nullptr;
        quint32 longSize = 0;
        TSftpName entry;
        // The long name and attributes are read for every entry so the reader stays aligned on the
        // next one.
        if (!reader.String(name, nameSize) || !reader.String(longName, longSize)
            || !ReadAttributes(reader, entry.Attributes))
            return TooShortText(SSH_FXP_NAME);
        entry.Name = QByteArray(name, nameSize);
        // No name holds a null byte: cut there, it would name another file.
        if (entry.Name.contains('\0'))
            return NullByteNameWhy(entry.Name);
        // Only the first byte of the long name is kept, or 0 when it is empty.
        entry.LongType = longSize > 0 ? longName[0] : 0;
        Names.push_back(std::move(entry));
    }
    return QString();
}

QString TSftpListing::TakeLookUp(const TRequest& aRequest, const TSftpWire::TAnswer& aAnswer)
{
    TAnswerReader reader{aAnswer.Data, aAnswer.Size};
    quint32 status = SSH_FX_OK;
    if (aAnswer.Type == SSH_FXP_STATUS && !reader.U32(status))
        return TooShortText(aAnswer.Type);
    switch (aRequest.Kind) {
    case TKind::Close:
        return aAnswer.Type == SSH_FXP_STATUS ? QString() : UnexpectedText(aAnswer.Type, "CLOSE");
    case TKind::Stat: {
        // aRequest.Name indexes Names, which stays unchanged while lookups run, so the reference
        // remains valid.
        TSftpName& name = Names[aRequest.Name];
        name.LookedUp = true;
        if (aAnswer.Type == SSH_FXP_STATUS) {
            // As with OPEN, a STATUS of OK counts as a failure, since it brought no attributes.
            name.StatStatus = status == SSH_FX_OK ? SSH_FX_FAILURE : int(status);
            return QString();
        }
        if (aAnswer.Type != SSH_FXP_ATTRS)
            return UnexpectedText(aAnswer.Type, "STAT");
        return ReadAttributes(reader, name.Target) ? QString() : TooShortText(aAnswer.Type);
    }
    case TKind::RealPath: {
        // A REALPATH answered with STATUS leaves RealPath unset without failing the listing.
        if (aAnswer.Type == SSH_FXP_STATUS)
            return QString();
        if (aAnswer.Type != SSH_FXP_NAME)
            return UnexpectedText(aAnswer.Type, "REALPATH");
        quint32 count = 0;
        const char* path = nullptr;
        quint32 size = 0;
        // Only the first name of a REALPATH answer is used.
        if (!reader.U32(count) || count == 0 || !reader.String(path, size))
            return TooShortText(aAnswer.Type);
        const QByteArray real(path, size);
        if (real.contains('\0'))
            return NullByteNameWhy(real);
        Names[aRequest.Name].RealPath = real;
        return QString();
    }
    }
    return QString();
}

bool TSftpListing::Run(const std::function<bool(const TSftpName&)>& aLookUp)
{
    // An answer that came after the last series, unasked, would be taken for one of this.
    if (!FWire.Quiet())
        return Refuse(UnaskedAnswerText(), true);
    TSftpWire::TAnswer answer;
    // OPENDIR is sent and answered alone; a failure here returns before any handle exists, so
    // there is nothing to close.
    if (!Await(FWire.OpenDir(FPath), answer))
        return false;
    TAnswerReader reader{answer.Data, answer.Size};
    if (answer.Type == SSH_FXP_STATUS) {
        quint32 status = 0;
        if (!reader.U32(status))
            return Refuse(TooShortText(answer.Type), false);
        Status = status == SSH_FX_OK ? SSH_FX_FAILURE : int(status);
        return false;
    }
    const char* handleData = nullptr;
    quint32 handleSize = 0;
    if (answer.Type != SSH_FXP_HANDLE)
        return Refuse(UnexpectedText(answer.Type, "OPENDIR"), false);
    if (!reader.String(handleData, handleSize))
        return Refuse(TooShortText(answer.Type), false);
    const QByteArray handle(handleData, handleSize);

    // The names, up to the end or a bound; the folder is closed in every case.
    bool complete = false;
    for (;;) {
        // The bounds are checked before each READDIR, so once a limit is hit no further request
        // goes out, but the folder is still closed below.
        if (Names.size() > FMaxNames) {
            TooMany = true;
            break;
        }
        if (Expired()) {
            TooLong = true;
            break;
        }
        if (!Await(FWire.ReadDir(handle), answer))
            return false;
        TAnswerReader r{answer.Data, answer.Size};
        if (answer.Type == SSH_FXP_STATUS) {
            quint32 status = 0;
            if (!r.U32(status)) {
                // Errors inside the loop break rather than return, so the handle is still closed.
                Refuse(TooShortText(answer.Type), false);
                break;
            }
            // Only the end is the end: any other status fails the listing.
            complete = status == SSH_FX_EOF;
            if (!complete)
                Status = status == SSH_FX_OK ? SSH_FX_FAILURE : int(status);
            break;
        }
        if (answer.Type != SSH_FXP_NAME) {
            Refuse(UnexpectedText(answer.Type, "READDIR"), false);
            break;
        }
        if (const QString why = TakeNames(answer); !why.isEmpty()) {
            Refuse(why, false);
            break;
        }
    }

    // The last answer may have brought more names than the bound allows.
    if (complete && Names.size() > FMaxNames) {
        TooMany = true;
        complete = false;
    }

    // CLOSE, and where the picked names lead, a few at a time.
    std::vector<TRequest> queue;
    // CLOSE is queued first so it is always sent, even if the deadline passes at once; lookups are
    // queued only for a complete listing.
    queue.push_back({TKind::Close});
    if (complete) {
        for (size_t i = 0; i < Names.size(); ++i) {
            if (aLookUp(Names[i])) {
                queue.push_back({TKind::Stat, i});
                queue.push_back({TKind::RealPath, i});
            }
        }
    }
    std::unordered_map<quint32, TRequest> pending;
    size_t next = 0;
    QString why;
    while (next < queue.size() || !pending.empty()) {
        // Past the deadline nothing more is asked; what is on the way is read.
        if (complete && next > 0 && next < queue.size() && Expired()) {
            TooLong = true;
            next = queue.size();
        }
        while (next < queue.size() && pending.size() < size_t(TSftpWire::cReadsInFlight)) {
            const TRequest& request = queue[next++];
            quint32 id = 0;
            if (request.Kind == TKind::Close) {
                id = FWire.Close(handle);
            } else {
                const QByteArray& name = Names[request.Name].Name;
                // Joins the folder and name with exactly one slash between them.
                const QByteArray path = FPath.endsWith('/') ? FPath + name : FPath + '/' + name;
                id = request.Kind == TKind::Stat ? FWire.Stat(path) : FWire.RealPath(path);
            }
            pending.emplace(id, request);
        }
        if (!FWire.Send())
            return Broken();
        if (!FWire.Next(answer))
            return FWire.Invalid.isEmpty() ? Broken() : Refuse(FWire.Invalid, true);
        const auto found = pending.find(answer.Id);
        if (found == pending.end())
            return Refuse(UnknownIdText(answer.Id), true);
        const TRequest request = found->second;
        pending.erase(found);
        // The first lookup error is kept, but the loop goes on so every pending answer is consumed
        // and the session stays in step.
        if (const QString w = TakeLookUp(request, answer); !w.isEmpty() && why.isEmpty())
            why = w;
    }
    // Nothing may follow the last answer: an unasked one would put every later request
    // of the session out of step.
    if (!FWire.Quiet())
        return Refuse(UnaskedAnswerText(), true);
    if (!why.isEmpty())
        return Refuse(why, false);
    // Only a listing that reached EOF within its bounds, with no refusal at any stage, counts as
    // success.
    return complete && !TooLong && Invalid.isEmpty();
}
