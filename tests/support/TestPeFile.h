#pragma once
// A small Windows PE file (PE32+, one ".rsrc" section) for tests that read file
// versions or start Windows programs.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// aResourceType 16 gives a version resource with the file version a.b.c.d; another
// type (3, an icon) gives a resource tree without one.
inline QByteArray MakePEFile(quint16 a, quint16 b, quint16 c, quint16 d, quint32 aResourceType = 16)
{
    QByteArray f(0x400, '\0');
    auto put16 = [&f](int at, quint32 v) {
        f[at] = char(v & 0xFF);
        f[at + 1] = char((v >> 8) & 0xFF);
    };
    auto put32 = [&](int at, quint32 v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    // DOS header and PE signature.
    f[0] = 'M';
    f[1] = 'Z';
    put32(0x3C, 0x40);
    f.replace(0x40, 4, QByteArray("PE\0\0", 4));
    // COFF header: x86-64, one section, optional header of 240 bytes.
    const int coff = 0x44;
    put16(coff, 0x8664);
    put16(coff + 2, 1);
    put16(coff + 16, 240);
    put16(coff + 18, 0x22);
    // Optional header (PE32+) with 16 data directories; the resource one is third.
    const int opt = coff + 20;
    put16(opt, 0x20B);
    put16(opt + 68, 2); // a program with windows
    put32(opt + 108, 16);
    const int rsrcRva = 0x1000;
    const int rsrcSize = 0x58 + 92;
    put32(opt + 112 + 16, rsrcRva);
    put32(opt + 112 + 20, rsrcSize);
    // Section table.
    const int sec = opt + 240;
    f.replace(sec, 5, QByteArray(".rsrc"));
    put32(sec + 8, rsrcSize);
    put32(sec + 12, rsrcRva);
    put32(sec + 16, 0x200);
    put32(sec + 20, 0x200);
    put32(sec + 36, 0x40000040);
    // Resource tree: type -> name 1 -> language 0x407 -> data entry.
    const int r = 0x200;
    put16(r + 14, 1);
    put32(r + 16, aResourceType);
    put32(r + 20, 0x80000000u | 0x18);
    put16(r + 0x18 + 14, 1);
    put32(r + 0x18 + 16, 1);
    put32(r + 0x18 + 20, 0x80000000u | 0x30);
    put16(r + 0x30 + 14, 1);
    put32(r + 0x30 + 16, 0x407);
    put32(r + 0x30 + 20, 0x48);
    put32(r + 0x48, rsrcRva + 0x58);
    put32(r + 0x48 + 4, 92);
    // VS_VERSIONINFO with VS_FIXEDFILEINFO.
    const int v = r + 0x58;
    put16(v, 92);
    put16(v + 2, 52);
    const QString key = QStringLiteral("VS_VERSION_INFO");
    for (int i = 0; i < key.size(); ++i)
        put16(v + 6 + 2 * i, key.at(i).unicode());
    const int fixed = v + 40;
    put32(fixed, 0xFEEF04BD);
    put32(fixed + 4, 0x10000);
    put32(fixed + 8, (quint32(a) << 16) | b);
    put32(fixed + 12, (quint32(c) << 16) | d);
    put32(fixed + 16, (quint32(a) << 16) | b);
    put32(fixed + 20, (quint32(c) << 16) | d);
    put32(fixed + 32, 0x40004);
    put32(fixed + 36, 1);
    return f;
}
