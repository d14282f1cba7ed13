#pragma once
// The texts whose Windows-1252 bytes are those of a byte-order mark: a Windows-1252 file
// that began with them would be read back as UTF-16 or UTF-8, so no save may begin one
// with them. For the tests of every way a text reaches a file.

#include <QByteArray>
#include <QString>

#include <vector>

struct TMarkStart {
    // The characters, their Windows-1252 bytes, and how the program names those bytes.
    QString Start;
    QByteArray Bytes;
    QString Mark;
};

inline std::vector<TMarkStart> MarkStarts()
{
    return {
        {QStringLiteral("ÿþ"), QByteArray("\xFF\xFE"),
         QStringLiteral("(die Bytes FF FE, das Byte-Order-Mark von UTF-16 LE)")},
        {QStringLiteral("þÿ"), QByteArray("\xFE\xFF"),
         QStringLiteral("(die Bytes FE FF, das Byte-Order-Mark von UTF-16 BE)")},
        {QStringLiteral("ï»¿"), QByteArray("\xEF\xBB\xBF"),
         QStringLiteral("(die Bytes EF BB BF, das Byte-Order-Mark von UTF-8)")},
    };
}

// Why a Windows-1252 file cannot begin with aStart.
inline QString MarkStartReason(const TMarkStart& aStart)
{
    return QStringLiteral("Der Textanfang \"") + aStart.Start + QStringLiteral("\" ") + aStart.Mark
           + QStringLiteral(" ist in der Kodierung der Datei (Windows-1252) nicht darstellbar.");
}
