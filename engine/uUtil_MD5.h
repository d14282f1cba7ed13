#pragma once
// MD5 message digests (RFC 1321) of files and streams, and their text form of 32
// upper-case hexadecimal digits.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

class QIODevice;

// The 16 bytes of a finished digest, word A's low byte first.
using TMD5Digest = std::array<std::uint8_t, 16>;

// The running state of one digest.
struct TMD5Context {
    std::uint32_t State[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // Bytes added so far; the ones past the last whole block wait in Pending.
    std::uint64_t Length = 0;
    std::uint8_t Pending[64] = {};
};

void MD5ContextInit(TMD5Context& aContext);
void MD5ContextUpdate(TMD5Context& aContext, const void* aData, std::uint32_t aLength);
// Fills the digest and starts the context afresh.
void MD5ContextFinal(TMD5Context& aContext, TMD5Digest& aDigest);

// The digest of the stream's whole content from its start; the stream's position is
// the same afterwards, also when reading fails (the error is raised after that).
TMD5Digest MD5OfStream(QIODevice& aStream);
// Raises EVarnError when the file cannot be opened or read.
TMD5Digest MD5OfFile(const QString& aFilename);
QString MD5DigestToHex(const TMD5Digest& aDigest);
