#pragma once
// The "ANSI code page" of the program is Windows-1252 on every platform. Bytes that
// Windows-1252 leaves undefined map to U+0080..U+009F and back, so every byte round-trips.

#include <QByteArray>
#include <QString>

QString AnsiToUnicode(const QByteArray& aBytes);
QByteArray UnicodeToAnsi(const QString& aText);
