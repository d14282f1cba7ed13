#pragma once
// The "ANSI code page" of the program is Windows-1252 on every platform. Bytes that
// Windows-1252 leaves undefined map to U+0080..U+009F and back, so every byte round-trips.
//
// File names are bytes. Every name and path that goes to the system or comes from it
// passes through EncodeFileName and DecodeFileName: UTF-8 is read as UTF-8, and each
// byte that is not part of valid UTF-8 (a Latin-1 name from old media, "\xe4rger")
// becomes a code point reserved for it, U+EF80..U+EFFF for the bytes 0x80..0xFF, and
// goes back to that byte. A valid UTF-8 sequence that would itself decode to one of
// the reserved code points is taken byte by byte in the same way, so distinct names
// always decode to distinct texts and every decoded text encodes to its bytes again.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

QString AnsiToUnicode(const QByteArray& aBytes);
QByteArray UnicodeToAnsi(const QString& aText);
// UTF-8 with every character kept: a U+FEFF at the start is text, not a byte-order mark
// to drop (QString::fromUtf8 drops it).
QString Utf8ToUnicode(QByteArrayView aBytes);

// The position of the first byte that is not part of valid UTF-8 (overlong forms and
// encoded surrogates are not valid), or -1 when every byte is.
qsizetype FirstInvalidUtf8Byte(QByteArrayView aBytes);
// The position of the first surrogate code unit that is not part of a pair, or -1.
qsizetype FirstLoneSurrogate(QStringView aText);

// The first and last of the code points that stand for single bytes of a file name.
constexpr char16_t cFirstNameByteCode = 0xEF80;
constexpr char16_t cLastNameByteCode = 0xEFFF;

QString DecodeFileName(QByteArrayView aBytes);
// One step of DecodeFileName: the code point that the name's bytes at aIndex stand
// for, and the number of bytes it takes.
int NextFileNameCodePoint(const unsigned char* aBytes, qsizetype aSize, qsizetype aIndex, char32_t& aCode);
QByteArray EncodeFileName(QStringView aName);
// The text of a decoded name or path for the user's eyes: each byte that is not UTF-8
// is shown as its Windows-1252 character (Latin-1 for letters such as "ä"). Two names
// may look alike there; the name itself stays as it was decoded.
QString FileNameForDisplay(const QString& aName);
