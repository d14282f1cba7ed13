#include "platform/uTextCodec.h"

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
    static const std::array<char16_t, 256> table = [] {
        std::array<char16_t, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[i] = static_cast<char16_t>(i);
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
        if (c < 0x80) {
            r.append(static_cast<char>(c));
            continue;
        }
        auto it = rev.find(c);
        r.append(it != rev.end() ? it->second : '?');
    }
    return r;
}
