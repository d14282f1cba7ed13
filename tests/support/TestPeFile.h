#pragma once
// Small Windows PE files for tests that read file versions or start Windows programs,
// and for the seeds of the fuzz target that reads version resources: 32-bit (PE32)
// and 64-bit (PE32+) files with a code section and, when they have resources, a
// ".rsrc" section with a resource tree as a resource compiler lays it out.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <tuple>
#include <vector>

enum class TPeFormat { Pe32, Pe32Plus };

// One resource: its type (the number Type, or the name TypeName when that is set), its
// name, its language and its bytes.
struct TPeResource {
    quint32 Type = 16;
    QString TypeName;
    quint32 Name = 1;
    quint16 Language = 0x407;
    QByteArray Data;
};

namespace PeFileDetail {

inline void Put16(QByteArray& aBytes, int aAt, quint32 aValue)
{
    aBytes[aAt] = char(aValue & 0xFF);
    aBytes[aAt + 1] = char((aValue >> 8) & 0xFF);
}

inline void Put32(QByteArray& aBytes, int aAt, quint32 aValue)
{
    Put16(aBytes, aAt, aValue & 0xFFFF);
    Put16(aBytes, aAt + 2, aValue >> 16);
}

inline int Align(int aValue, int aTo)
{
    return (aValue + aTo - 1) / aTo * aTo;
}

// A block of a version resource: length, value length, type, the key with its NUL,
// padding to 32 bits, the value, padding, the children.
inline QByteArray VersionBlock(const QString& aKey, quint16 aType, const QByteArray& aValue, quint16 aValueLength,
                               const QByteArray& aChildren)
{
    QByteArray b(6, '\0');
    for (const QChar ch : aKey) {
        b.append(char(ch.unicode() & 0xFF));
        b.append(char(ch.unicode() >> 8));
    }
    b.append(2, '\0');
    b.append(Align(int(b.size()), 4) - b.size(), '\0');
    b.append(aValue);
    if (!aChildren.isEmpty())
        b.append(Align(int(b.size()), 4) - b.size(), '\0');
    b.append(aChildren);
    Put16(b, 0, quint32(b.size()));
    Put16(b, 2, aValueLength);
    Put16(b, 4, aType);
    return b;
}

} // namespace PeFileDetail

// A VS_VERSIONINFO block: the fixed file information with the file (and product)
// version a.b.c.d, then the translation table naming aLanguage with code page 1252.
inline QByteArray MakeVersionInfo(quint16 a, quint16 b, quint16 c, quint16 d, quint16 aLanguage = 0x407)
{
    using namespace PeFileDetail;
    QByteArray fixed(52, '\0');
    Put32(fixed, 0, 0xFEEF04BD);
    Put32(fixed, 4, 0x10000);
    Put32(fixed, 8, (quint32(a) << 16) | b);
    Put32(fixed, 12, (quint32(c) << 16) | d);
    Put32(fixed, 16, (quint32(a) << 16) | b);
    Put32(fixed, 20, (quint32(c) << 16) | d);
    Put32(fixed, 24, 0x3F);
    Put32(fixed, 32, 0x40004); // VOS_NT_WINDOWS32
    Put32(fixed, 36, 1);       // VFT_APP
    QByteArray translation(4, '\0');
    Put16(translation, 0, aLanguage);
    Put16(translation, 2, 1252);
    const QByteArray var = VersionBlock(QStringLiteral("Translation"), 0, translation, 4, QByteArray());
    const QByteArray varFileInfo = VersionBlock(QStringLiteral("VarFileInfo"), 1, QByteArray(), 0, var);
    return VersionBlock(QStringLiteral("VS_VERSION_INFO"), 0, fixed, 52, varFileInfo);
}

// A PE file with a code section and, when aResources is not empty, a ".rsrc" section
// that holds them (sorted by type, name and language; named types first); without
// resources the file has no resource directory at all.
inline QByteArray MakePEImage(TPeFormat aFormat, std::vector<TPeResource> aResources)
{
    using namespace PeFileDetail;
    constexpr int cFileAlign = 0x200;
    constexpr int cSectionAlign = 0x1000;
    const bool pe32 = aFormat == TPeFormat::Pe32;
    const bool hasResources = !aResources.empty();

    // The resource section: the directory of types, then one of names per type and one
    // of languages per name, the data entries, the type names, then the data.
    std::stable_sort(aResources.begin(), aResources.end(), [](const TPeResource& x, const TPeResource& y) {
        return std::make_tuple(x.TypeName.isEmpty(), x.TypeName, x.Type, x.Name, x.Language)
               < std::make_tuple(y.TypeName.isEmpty(), y.TypeName, y.Type, y.Name, y.Language);
    });
    auto sameType = [](const TPeResource& x, const TPeResource& y) {
        return x.TypeName == y.TypeName && (!x.TypeName.isEmpty() || x.Type == y.Type);
    };
    std::vector<std::vector<std::vector<int>>> tree; // type -> name -> resource indexes
    for (int i = 0; i < int(aResources.size()); ++i) {
        const TPeResource& r = aResources[i];
        if (tree.empty() || !sameType(aResources[tree.back().front().front()], r))
            tree.push_back({});
        auto& names = tree.back();
        if (names.empty() || aResources[names.back().front()].Name != r.Name)
            names.push_back({});
        names.back().push_back(i);
    }
    int size = 16 + 8 * int(tree.size());
    for (const auto& names : tree) {
        size += 16 + 8 * int(names.size());
        for (const auto& languages : names)
            size += 16 + 8 * int(languages.size());
    }
    const int dataEntries = size;
    size += 16 * int(aResources.size());
    const int typeNames = size;
    for (const auto& names : tree)
        size += 2 + 2 * int(aResources[names.front().front()].TypeName.size());
    size = Align(size, 8);
    std::vector<int> dataAt;
    for (const TPeResource& r : aResources) {
        dataAt.push_back(size);
        size = Align(size + int(r.Data.size()), 8);
    }

    const int headers = cFileAlign;
    const int textRaw = headers;
    const int textRva = cSectionAlign;
    const int rsrcRaw = textRaw + cFileAlign;
    const int rsrcRva = 2 * cSectionAlign;
    const int rsrcSize = hasResources ? size : 0;
    const int imageSize = rsrcRva + Align(rsrcSize, cSectionAlign);
    QByteArray f(rsrcRaw + Align(rsrcSize, cFileAlign), '\0');

    // DOS header and PE signature.
    f[0] = 'M';
    f[1] = 'Z';
    Put32(f, 0x3C, 0x40);
    f.replace(0x40, 4, QByteArray("PE\0\0", 4));
    // COFF header.
    const int coff = 0x44;
    const int optionalSize = pe32 ? 224 : 240;
    Put16(f, coff, pe32 ? 0x14C : 0x8664);
    Put16(f, coff + 2, hasResources ? 2 : 1);
    Put16(f, coff + 16, optionalSize);
    Put16(f, coff + 18, pe32 ? 0x102 : 0x22);
    // Optional header with 16 data directories; the resource one is the third.
    const int opt = coff + 20;
    Put16(f, opt, pe32 ? 0x10B : 0x20B);
    Put32(f, opt + 4, cFileAlign);
    Put32(f, opt + 16, textRva);
    Put32(f, opt + 20, textRva);
    if (pe32) {
        Put32(f, opt + 28, 0x400000);
    } else {
        Put32(f, opt + 24, 0x40000000); // image base 0x140000000
        Put32(f, opt + 28, 0x1);
    }
    Put32(f, opt + 32, cSectionAlign);
    Put32(f, opt + 36, cFileAlign);
    Put16(f, opt + 40, 6);
    Put16(f, opt + 48, 6);
    Put32(f, opt + 56, imageSize);
    Put32(f, opt + 60, headers);
    Put16(f, opt + 68, 2); // a program with windows
    const int directories = opt + (pe32 ? 96 : 112);
    Put32(f, directories - 4, 16);
    if (hasResources) {
        Put32(f, directories + 16, rsrcRva);
        Put32(f, directories + 20, rsrcSize);
    }
    // Section table.
    int sec = opt + optionalSize;
    auto section = [&](const char* aName, int aVirtualSize, int aRva, int aRawSize, int aRaw, quint32 aFlags) {
        f.replace(sec, int(qstrlen(aName)), QByteArray(aName));
        Put32(f, sec + 8, aVirtualSize);
        Put32(f, sec + 12, aRva);
        Put32(f, sec + 16, aRawSize);
        Put32(f, sec + 20, aRaw);
        Put32(f, sec + 36, aFlags);
        sec += 40;
    };
    section(".text", 4, textRva, cFileAlign, textRaw, 0x60000020);
    f[textRaw] = char(0x31); // xor eax, eax; ret
    f[textRaw + 1] = char(0xC0);
    f[textRaw + 2] = char(0xC3);
    if (!hasResources)
        return f;
    section(".rsrc", rsrcSize, rsrcRva, Align(rsrcSize, cFileAlign), rsrcRaw, 0x40000040);

    // The resource tree, breadth first.
    const int r = rsrcRaw;
    auto directory = [&](int aAt, int aNamed, int aIds) {
        Put16(f, r + aAt + 12, aNamed);
        Put16(f, r + aAt + 14, aIds);
    };
    const int named = int(std::count_if(tree.begin(), tree.end(), [&](const auto& names) {
        return !aResources[names.front().front()].TypeName.isEmpty();
    }));
    directory(0, named, int(tree.size()) - named);
    int next = 16 + 8 * int(tree.size());
    int nextName = typeNames;
    for (int t = 0; t < int(tree.size()); ++t) {
        const TPeResource& type = aResources[tree[t].front().front()];
        if (type.TypeName.isEmpty()) {
            Put32(f, r + 16 + 8 * t, type.Type);
        } else {
            Put32(f, r + 16 + 8 * t, 0x80000000u | quint32(nextName));
            Put16(f, r + nextName, type.TypeName.size());
            for (int i = 0; i < type.TypeName.size(); ++i)
                Put16(f, r + nextName + 2 + 2 * i, type.TypeName.at(i).unicode());
            nextName += 2 + 2 * int(type.TypeName.size());
        }
        Put32(f, r + 16 + 8 * t + 4, 0x80000000u | quint32(next));
        const int names = next;
        directory(names, 0, int(tree[t].size()));
        next += 16 + 8 * int(tree[t].size());
        for (int n = 0; n < int(tree[t].size()); ++n) {
            const std::vector<int>& languages = tree[t][n];
            Put32(f, r + names + 16 + 8 * n, aResources[languages.front()].Name);
            Put32(f, r + names + 16 + 8 * n + 4, 0x80000000u | quint32(next));
            directory(next, 0, int(languages.size()));
            for (int l = 0; l < int(languages.size()); ++l) {
                const int index = languages[l];
                Put32(f, r + next + 16 + 8 * l, aResources[index].Language);
                Put32(f, r + next + 16 + 8 * l + 4, dataEntries + 16 * index);
            }
            next += 16 + 8 * int(languages.size());
        }
    }
    for (int i = 0; i < int(aResources.size()); ++i) {
        const int entry = r + dataEntries + 16 * i;
        Put32(f, entry, rsrcRva + dataAt[i]);
        Put32(f, entry + 4, aResources[i].Data.size());
        Put32(f, entry + 8, 1252);
        f.replace(r + dataAt[i], int(aResources[i].Data.size()), aResources[i].Data);
    }
    return f;
}

// A 64-bit program whose one resource (type aResourceType, name 1, German) is a version
// block with the file version a.b.c.d: type 16 makes it the version resource; another
// type (3, an icon) gives a resource tree without one, holding the same bytes.
inline QByteArray MakePEFile(quint16 a, quint16 b, quint16 c, quint16 d, quint32 aResourceType = 16)
{
    return MakePEImage(TPeFormat::Pe32Plus, {{aResourceType, QString(), 1, 0x407, MakeVersionInfo(a, b, c, d)}});
}

// The seeds of the fuzz target FuzzPEVersion (fuzz/seeds/FuzzPEVersion, written by
// fuzz/MakePESeeds.cpp): each file's name, its bytes and the version that the reader
// gives for it.
struct TPeSeed {
    const char* Name;
    QByteArray Bytes;
    const char* Version;
};

inline std::vector<TPeSeed> PeVersionSeeds()
{
    const QByteArray icon = QByteArray::fromHex("28000000100000002000000001000400");
    return {
        {"pe32-version.exe", MakePEImage(TPeFormat::Pe32, {{16, {}, 1, 0x407, MakeVersionInfo(1, 6, 0, 75)}}),
         "1.6.0.75"},
        {"pe64-version.exe", MakePEImage(TPeFormat::Pe32Plus, {{16, {}, 1, 0x409, MakeVersionInfo(2, 10, 3, 4)}}),
         "2.10.3.4"},
        {"pe32-no-resources.exe", MakePEImage(TPeFormat::Pe32, {}), "0.0.0.0"},
        {"pe64-no-resources.exe", MakePEImage(TPeFormat::Pe32Plus, {}), "0.0.0.0"},
        // An icon whose bytes look like a version block: only type 16 counts.
        {"pe64-icon-only.exe",
         MakePEImage(TPeFormat::Pe32Plus,
                     {{3, {}, 1, 0x407, MakeVersionInfo(9, 9, 9, 9)}, {14, {}, 1, 0x407, QByteArray(6, '\1')}}),
         "0.0.0.0"},
        // Three languages: the first one in the tree (the lowest id) counts.
        {"pe32-languages.exe",
         MakePEImage(TPeFormat::Pe32, {{16, {}, 1, 0x40C, MakeVersionInfo(3, 0, 0, 3, 0x40C)},
                                       {16, {}, 1, 0x407, MakeVersionInfo(3, 0, 0, 1, 0x407)},
                                       {16, {}, 1, 0x409, MakeVersionInfo(3, 0, 0, 2, 0x409)}}),
         "3.0.0.1"},
        // A named type and an icon before the version resource.
        {"pe64-named-types.exe",
         MakePEImage(TPeFormat::Pe32Plus, {{0, QStringLiteral("TEXTE"), 7, 0x407, QByteArray("Hallo")},
                                           {3, {}, 1, 0x407, icon},
                                           {16, {}, 1, 0x407, MakeVersionInfo(4, 2, 0, 1)},
                                           {24, {}, 1, 0x409, QByteArray("<assembly/>")}}),
         "4.2.0.1"},
    };
}
