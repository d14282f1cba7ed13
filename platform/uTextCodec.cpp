/*
 * Converts between Windows-1252 bytes and QString, and between file-name bytes and QString. The
 * code page table is built once on first use, and its reverse map serves encoding. Valid UTF-8
 * file names decode normally. A byte outside valid UTF-8 maps to a code point from
 * cFirstNameByteCode onward, offset by its distance from 0x80, and EncodeFileName applies the
 * inverse offset to get the byte back. A shared Utf8Sequence check decides validity for decoding
 * and for the validity scan.
 */
#include "platform/uTextCodec.h"

#include <QStringDecoder>

#include <array>
#include <unordered_map>

namespace {

// 0x80..0x9F of Windows-1252; undefined positions keep their C1 control code.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const std::array<char16_t, 256>& Table()
{
    // A function-local static is initialised once, on the first call, even when several threads
    // call at the same time.
    static const std::array<char16_t, 256> table = [] {
        std::array<char16_t, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[i] = static_cast<char16_t>(i);
        // Every byte outside 0x80..0x9F maps to the code point of the same value.
        for (int i = 0; i < 32; ++i)
            t[0x80 + i] = kHigh[i];
        return t;
    }();
    return table;
}

const std::unordered_map<char16_t, char>& Reverse()
{
    static const std::unordered_map<char16_t, char> reverse = [] {
        std::unordered_map<char16_t, char> r;
        const auto& t = Table();
        // The reverse map is built from the table, so encoding inverts decoding for every code
        // point the table holds.
        for (int i = 0; i < 256; ++i)
            r.emplace(t[i], static_cast<char>(i));
        return r;
    }();
    return reverse;
}

} // namespace

QString AnsiToUnicode(const QByteArray& aBytes)
{
    const auto& t = Table();
    // One character per byte, written in place into an uninitialised string of the same length.
    QString r(aBytes.size(), Qt::Uninitialized);
    QChar* out = r.data();
    for (qsizetype i = 0; i < aBytes.size(); ++i)
        out[i] = QChar(t[static_cast<unsigned char>(aBytes[i])]);
    return r;
}

QByteArray UnicodeToAnsi(const QString& aText)
{
    const auto& rev = Reverse();
    QByteArray r;
    r.reserve(aText.size());
    for (const QChar ch : aText) {
        const char16_t c = ch.unicode();
        // ASCII is written without a lookup; any character not in the table becomes '?', so this
        // conversion can lose text.
        if (c < 0x80) {
            r.append(static_cast<char>(c));
            continue;
        }
        auto it = rev.find(c);
        r.append(it != rev.end() ? it->second : '?');
    }
    return r;
}

// --- File names ---------------------------------------------------------------

namespace {

// The length of the valid UTF-8 sequence at aBytes[i] (which is 0x80 or above) and
// its code point; 0 when the bytes there are not valid UTF-8.
int Utf8Sequence(const unsigned char* aBytes, qsizetype aSize, qsizetype i, char32_t& aCode)
{
    const unsigned char b0 = aBytes[i];
    int length;
    char32_t min;
    // Lead bytes C0, C1 and F5 to FF are rejected, as are continuation bytes 80 to BF in lead
    // position.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        aCode = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        aCode = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        aCode = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the data is invalid.
    if (i + length > aSize)
        return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char b = aBytes[i + k];
        if ((b & 0xC0) != 0x80)
            return 0;
        aCode = (aCode << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below the 0x800 minimum), values past
    // U+10FFFF and surrogate code points.
    if (aCode < min || aCode > 0x10FFFF || (aCode >= 0xD800 && aCode <= 0xDFFF))
        return 0;
    return length;
}

bool IsNameByteCode(char32_t aCode)
{
    return aCode >= cFirstNameByteCode && aCode <= cLastNameByteCode;
}

} // namespace

int NextFileNameCodePoint(const unsigned char* aBytes, qsizetype aSize, qsizetype aIndex, char32_t& aCode)
{
    const unsigned char b = aBytes[aIndex];
    if (b < 0x80) {
        aCode = b;
        return 1;
    }
    const int length = Utf8Sequence(aBytes, aSize, aIndex, aCode);
    // A sequence that is invalid, or valid but decoding into the name-byte range, is taken one
    // byte at a time. Its first byte maps into the name-byte range and the next call starts at the
    // following byte. A genuine character in that range would otherwise be written back as a raw
    // byte.
    if (length == 0 || IsNameByteCode(aCode)) {
        aCode = cFirstNameByteCode + (b - 0x80);
        return 1;
    }
    return length;
}

QString DecodeFileName(QByteArrayView aBytes)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(aBytes.data());
    const qsizetype size = aBytes.size();
    // Plain UTF-8 (the usual case) goes through Qt's fast conversion.
    bool plain = true;
    // This first pass only decides whether the fast path applies; a length of 0 also sets plain to
    // false, so the loop ends instead of stalling.
    for (qsizetype i = 0; i < size && plain;) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t code;
        const int length = Utf8Sequence(bytes, size, i, code);
        if (length == 0 || IsNameByteCode(code))
            plain = false;
        i += length;
    }
    if (plain)
        return Utf8ToUnicode(aBytes);

    QString r;
    r.reserve(size);
    for (qsizetype i = 0; i < size;) {
        char32_t code;
        i += NextFileNameCodePoint(bytes, size, i, code);
        // Code points above U+FFFF from four-byte sequences become surrogate pairs.
        if (QChar::requiresSurrogates(code)) {
            r.append(QChar(QChar::highSurrogate(code)));
            r.append(QChar(QChar::lowSurrogate(code)));
        } else {
            r.append(QChar(static_cast<char16_t>(code)));
        }
    }
    return r;
}

QByteArray EncodeFileName(QStringView aName)
{
    qsizetype first = -1;
    for (qsizetype i = 0; i < aName.size(); ++i) {
        if (IsNameByteCode(aName[i].unicode())) {
            first = i;
            break;
        }
    }
    // A name without any name-byte character is plain UTF-8.
    if (first < 0)
        return aName.toUtf8();
    QByteArray r = aName.first(first).toUtf8();
    qsizetype start = first;
    // The loop runs up to i == size so the text after the last name-byte character is flushed.
    // Each run of ordinary characters goes out as UTF-8, and each name-byte character as the
    // single byte 0x80 plus its offset.
    for (qsizetype i = first; i <= aName.size(); ++i) {
        if (i < aName.size() && !IsNameByteCode(aName[i].unicode()))
            continue;
        r.append(aName.sliced(start, i - start).toUtf8());
        if (i < aName.size())
            r.append(static_cast<char>(0x80 + (aName[i].unicode() - cFirstNameByteCode)));
        start = i + 1;
    }
    return r;
}

QString FileNameForDisplay(const QString& aName)
{
    QString r = aName;
    const auto& t = Table();
    for (QChar& c : r) {
        if (!IsNameByteCode(c.unicode()))
            continue;
        // The raw byte is shown as its Windows-1252 character.
        const char16_t shown = t[0x80 + (c.unicode() - cFirstNameByteCode)];
        // Bytes that Windows-1252 leaves undefined show as the replacement character.
        c = QChar(shown >= 0x80 && shown <= 0x9F ? char16_t(0xFFFD) : shown);
    }
    return r;
}

qsizetype FirstInvalidUtf8Byte(QByteArrayView aBytes)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(aBytes.data());
    const qsizetype size = aBytes.size();
    // Returns the offset of the first byte that does not start a valid sequence, or -1 for valid
    // UTF-8 and for empty data.
    for (qsizetype i = 0; i < size;) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t code;
        const int length = Utf8Sequence(bytes, size, i, code);
        if (length == 0)
            return i;
        i += length;
    }
    return -1;
}

qsizetype FirstLoneSurrogate(QStringView aText)
{
    for (qsizetype i = 0; i < aText.size(); ++i) {
        const QChar c = aText[i];
        // A high surrogate followed by a low one is a pair and both are skipped. Any other
        // surrogate is lone, including a low one standing first or a high one at the end.
        if (c.isHighSurrogate() && i + 1 < aText.size() && aText[i + 1].isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return i;
    }
    return -1;
}

QString Utf8ToUnicode(QByteArrayView aBytes)
{
    // ConvertInitialBom keeps a leading U+FEFF as a character instead of dropping it.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(aBytes);
}
