/*
 * Implements the string list and the text encoding helpers it loads and saves with. Lines live in
 * FLines and object values in FObjects, which covers only a prefix of the lines and is padded with
 * 0 when needed, so every edit keeps the two lists aligned by index. Loading runs bytes through
 * EncodingOfText and DecodeText into SetText and remembers the encoding in FEncoding. Saving runs
 * Text through EncodeText with a mark, then MisreadMark, then WriteFileAtomic. The free functions
 * are also used for other text files and build the German message for a refused save.
 */
#include "platform/uStringList.h"

#include "platform/uAtomicWrite.h"
#include "platform/uPaths.h"
#include "platform/uSysUtils.h"
#include "platform/uTextCodec.h"

#include <QFile>

// FObjects is left as it is: the new line lies past its end, so Objects reports 0 for it without a
// stored entry.
int TStringList::Add(const QString& s)
{
    FLines.append(s);
    return Count() - 1;
}

int TStringList::AddObject(const QString& s, qintptr aObject)
{
    // Pads the object values with 0 up to the current line count so the new value lands at the
    // same index as the new line; with 3 lines and 1 stored value, two zeros are added and the
    // value goes to index 3.
    FObjects.resize(FLines.size(), 0);
    FLines.append(s);
    FObjects.append(aObject);
    return Count() - 1;
}

void TStringList::Insert(int aIndex, const QString& s)
{
    FLines.insert(aIndex, s);
    // A 0 is inserted only inside the stored prefix; a line inserted beyond it already reads as 0.
    if (aIndex < FObjects.size())
        FObjects.insert(aIndex, 0);
}

void TStringList::Delete(int aIndex)
{
    FLines.removeAt(aIndex);
    // A line past the stored prefix has no value to remove.
    if (aIndex < FObjects.size())
        FObjects.removeAt(aIndex);
}

void TStringList::AddStrings(const TStringList& aOther)
{
    // Values are padded and appended only when aOther carries some; otherwise the appended lines
    // lie past the prefix and read as 0.
    if (!aOther.FObjects.isEmpty()) {
        FObjects.resize(FLines.size(), 0);
        FObjects.append(aOther.FObjects);
    }
    FLines.append(aOther.FLines);
}

void TStringList::Assign(const TStringList& aOther)
{
    // The case-sensitivity setting stays this list's own and is not copied.
    FLines = aOther.FLines;
    FObjects = aOther.FObjects;
    FEncoding = aOther.FEncoding;
}

int TStringList::IndexOf(const QString& s) const
{
    // Returns the first matching line or -1; a duplicate after the first match is never found.
    for (int i = 0; i < Count(); ++i) {
        if (FCaseSensitive ? FLines.at(i) == s : FLines.at(i).compare(s, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString TStringList::Names(int i) const
{
    const QString& line = FLines.at(i);
    // A line without '=' has an empty name and value; for "a=b=c" the name is "a" and
    // ValueFromIndex gives "b=c".
    const qsizetype p = line.indexOf(u'=');
    return p < 0 ? QString() : line.left(p);
}

QString TStringList::ValueFromIndex(int i) const
{
    const QString& line = FLines.at(i);
    const qsizetype p = line.indexOf(u'=');
    return p < 0 ? QString() : line.mid(p + 1);
}

int TStringList::IndexOfName(const QString& aName) const
{
    // Lines without '=' are skipped, so a plain line "x" is never found as name "x"; the first
    // matching name wins.
    for (int i = 0; i < Count(); ++i) {
        const QString& line = FLines.at(i);
        const qsizetype p = line.indexOf(u'=');
        if (p < 0)
            continue;
        const QStringView name = QStringView(line).left(p);
        if (FCaseSensitive ? name == aName : name.compare(aName, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString TStringList::Values(const QString& aName) const
{
    const int i = IndexOfName(aName);
    return i < 0 ? QString() : ValueFromIndex(i);
}

void TStringList::SetValue(const QString& aName, const QString& aValue)
{
    // An existing line is rewritten with aName as passed, so its case may change under
    // case-insensitive matching; a new name is appended at the end, and an empty value leaves the
    // line as "name=".
    const int i = IndexOfName(aName);
    if (i < 0)
        Add(aName + u'=' + aValue);
    else
        FLines[i] = aName + u'=' + aValue;
}

QString TStringList::Text() const
{
    // Every line, the last too, gets CR LF, so n lines give n breaks and an empty list gives an
    // empty string; SetText reads this back to the same lines.
    QString r;
    for (const QString& line : FLines) {
        r += line;
        r += QStringLiteral("\r\n");
    }
    return r;
}

void TStringList::SetText(const QString& aText)
{
    FLines.clear();
    FObjects.clear();
    // Everything from the first NUL on is ignored, including any line breaks after it.
    qsizetype end = aText.indexOf(QChar(0));
    if (end < 0)
        end = aText.size();
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < end) {
        const QChar c = aText.at(i);
        // CR, LF and CR LF each end one line: "a\r\n\r\nb" gives "a", "" and "b", while "\n\r"
        // gives two empty lines.
        if (c == u'\r' || c == u'\n') {
            FLines.append(aText.mid(start, i - start));
            if (c == u'\r' && i + 1 < end && aText.at(i + 1) == u'\n')
                ++i;
            ++i;
            start = i;
        } else {
            ++i;
        }
    }
    // Text after the last break forms a final line; text ending in a break adds nothing, so
    // "a\r\n" is one line.
    if (start < end)
        FLines.append(aText.mid(start, end - start));
}

TTextEncoding EncodingOfText(const QByteArray& aBytes)
{
    // Only the three marks are recognised; UTF-8 or UTF-16 text without a mark is taken as
    // Windows-1252.
    if (aBytes.startsWith("\xEF\xBB\xBF"))
        return TTextEncoding::UTF8;
    if (aBytes.startsWith("\xFF\xFE"))
        return TTextEncoding::UTF16LE;
    if (aBytes.startsWith("\xFE\xFF"))
        return TTextEncoding::UTF16BE;
    return TTextEncoding::Ansi;
}

QByteArray ByteOrderMark(TTextEncoding aEncoding)
{
    switch (aEncoding) {
    case TTextEncoding::UTF8:
        return QByteArray("\xEF\xBB\xBF");
    case TTextEncoding::UTF16LE:
        return QByteArray("\xFF\xFE");
    case TTextEncoding::UTF16BE:
        return QByteArray("\xFE\xFF");
    case TTextEncoding::Ansi:
        break;
    }
    return QByteArray();
}

QString DecodeTextAs(QByteArrayView aBytes, TTextEncoding aEncoding)
{
    switch (aEncoding) {
    case TTextEncoding::UTF8:
        // A U+FEFF at the start is the text's own and stays (a plain decode would
        // drop it as a byte-order mark).
        return Utf8ToUnicode(aBytes);
    case TTextEncoding::UTF16LE:
    case TTextEncoding::UTF16BE: {
        const bool le = aEncoding == TTextEncoding::UTF16LE;
        // Two bytes per code unit, so an odd trailing byte is dropped by the integer division;
        // surrogate pairs pass through as two units.
        const qsizetype n = aBytes.size() / 2;
        QString r(n, Qt::Uninitialized);
        for (qsizetype i = 0; i < n; ++i) {
            // le picks which byte of each pair is the low one: the bytes 41 00 give U+0041 for
            // UTF-16 LE, and 00 41 give it for BE.
            const auto lo = static_cast<quint8>(aBytes[2 * i + (le ? 0 : 1)]);
            const auto hi = static_cast<quint8>(aBytes[2 * i + (le ? 1 : 0)]);
            r[i] = QChar(char16_t(lo | (hi << 8)));
        }
        return r;
    }
    case TTextEncoding::Ansi:
        break;
    }
    // Windows-1252 decodes byte by byte through the code page table.
    return AnsiToUnicode(aBytes.toByteArray());
}

QString DecodeText(const QByteArray& aBytes, TTextEncoding& aEncoding)
{
    aEncoding = EncodingOfText(aBytes);
    // The mark is cut off before decoding, so a U+FEFF right after it survives as text; with no
    // mark, sliced(0) keeps all bytes.
    return DecodeTextAs(QByteArrayView(aBytes).sliced(ByteOrderMark(aEncoding).size()), aEncoding);
}

QByteArray EncodeText(const QString& aText, TTextEncoding aEncoding, bool aWithBom)
{
    QByteArray r;
    // ByteOrderMark is empty for Windows-1252, so that case returns the encoded text alone.
    if (aWithBom)
        r = ByteOrderMark(aEncoding);
    switch (aEncoding) {
    case TTextEncoding::Ansi:
        return UnicodeToAnsi(aText);
    case TTextEncoding::UTF8:
        r += aText.toUtf8();
        return r;
    case TTextEncoding::UTF16LE:
    case TTextEncoding::UTF16BE: {
        const bool le = aEncoding == TTextEncoding::UTF16LE;
        // Each code unit takes two bytes, low byte first for LE and high byte first for BE, so
        // U+00E9 becomes E9 00 or 00 E9.
        r.reserve(r.size() + aText.size() * 2);
        for (const QChar ch : aText) {
            const char16_t c = ch.unicode();
            const char lo = static_cast<char>(c & 0xFF);
            const char hi = static_cast<char>(c >> 8);
            r.append(le ? lo : hi);
            r.append(le ? hi : lo);
        }
        return r;
    }
    }
    return r;
}

QByteArray MisreadMark(const QByteArray& aBytes, TTextEncoding aEncoding)
{
    // A text with a mark begins with its own; only one without can be misread.
    const TTextEncoding read = EncodingOfText(aBytes);
    // Compares what a reader would detect with what was written. A Windows-1252 text starting with
    // the bytes FF FE would be read back as UTF-16 LE, so that mark is returned; a UTF-8 file
    // written with its mark detects as UTF-8 and gives nothing.
    return read == aEncoding ? QByteArray() : ByteOrderMark(read);
}

QString EncodingName(TTextEncoding aEncoding)
{
    switch (aEncoding) {
    case TTextEncoding::UTF8:
        return QStringLiteral("UTF-8");
    case TTextEncoding::UTF16LE:
        return QStringLiteral("UTF-16 LE");
    case TTextEncoding::UTF16BE:
        return QStringLiteral("UTF-16 BE");
    case TTextEncoding::Ansi:
        break;
    }
    // Windows-1252 is also the name given for any value not listed.
    return QStringLiteral("Windows-1252");
}

QString NotRepresentableText(const QString& aWhat, TTextEncoding aEncoding)
{
    return QStringLiteral("%1 ist in der Kodierung der Datei (%2) nicht darstellbar.")
        .arg(aWhat, EncodingName(aEncoding));
}

QString MisreadMarkText(const QByteArray& aMark)
{
    // The mark is shown as its Windows-1252 characters and as upper-case hex bytes separated by
    // blanks. It is named by the encoding it would be read as.
    return QStringLiteral("Der Textanfang \"%1\" (die Bytes %2, das Byte-Order-Mark von %3)")
        .arg(AnsiToUnicode(aMark), QString::fromLatin1(aMark.toHex(' ').toUpper()),
             EncodingName(EncodingOfText(aMark)));
}

void TStringList::LoadFromBytes(const QByteArray& aBytes)
{
    // The initial value is overwritten by DecodeText.
    TTextEncoding enc = TTextEncoding::Ansi;
    const QString text = DecodeText(aBytes, enc);
    FEncoding = enc;
    // SetText clears the object values as well as the lines.
    SetText(text);
}

QByteArray TStringList::SaveToBytes() const
{
    // A mark is always written for the UTF encodings; Windows-1252 has none.
    return EncodeText(Text(), FEncoding, true);
}

bool TStringList::LoadFromFile(const QString& aFilename, QString* aError)
{
    QByteArray bytes;
    // On a failed read the lines, object values and encoding stay untouched.
    if (!ReadFileBytes(aFilename, bytes, aError))
        return false;
    LoadFromBytes(bytes);
    return true;
}

bool TStringList::SaveToFile(const QString& aFilename, QString* aError) const
{
    const QByteArray bytes = SaveToBytes();
    // The refusal happens before anything is written, so the target file is not touched.
    const QByteArray mark = MisreadMark(bytes, FEncoding);
    if (!mark.isEmpty()) {
        if (aError)
            *aError = NotRepresentableText(MisreadMarkText(mark), FEncoding);
        return false;
    }
    return WriteFileAtomic(aFilename, bytes, aError);
}
