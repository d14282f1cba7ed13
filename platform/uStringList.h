#pragma once
// The program's string list: lines of text, loaded from and saved to text files.
// Loading recognises a UTF-8 or UTF-16 byte-order mark and otherwise reads
// Windows-1252; the encoding is remembered and used again when saving. Saved lines
// always end with CR LF.

#include <QByteArray>
#include <QString>
#include <QStringList>

enum class TTextEncoding { Ansi, UTF8, UTF16LE, UTF16BE };

class TStringList {
public:
    TStringList() = default;
    TStringList(std::initializer_list<QString> aLines) : FLines(aLines) {}

    int Count() const { return static_cast<int>(FLines.size()); }
    bool IsEmpty() const { return FLines.isEmpty(); }
    const QString& operator[](int i) const { return FLines.at(i); }
    QString& operator[](int i) { return FLines[i]; }
    QString Strings(int i) const { return FLines.at(i); }
    void SetString(int i, const QString& s) { FLines[i] = s; }

    int Add(const QString& s);
    // A line with an object value beside it (the platform's AddObject); lines added
    // otherwise carry 0. The values follow Insert, Delete, Clear, Assign and
    // AddStrings; loading or setting the text drops them.
    int AddObject(const QString& s, qintptr aObject);
    qintptr Objects(int i) const { return i < FObjects.size() ? FObjects.at(i) : 0; }
    void Insert(int aIndex, const QString& s);
    void Delete(int aIndex);
    void Clear()
    {
        FLines.clear();
        FObjects.clear();
    }
    void AddStrings(const TStringList& aOther);
    void Assign(const TStringList& aOther);

    // Names compare without regard to case unless CaseSensitive is set, as the
    // platform's string list does.
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool v) { FCaseSensitive = v; }
    int IndexOf(const QString& s) const;

    // "name=value" lines: the name is everything before the first "=".
    QString Names(int i) const;
    QString ValueFromIndex(int i) const;
    int IndexOfName(const QString& aName) const;
    QString Values(const QString& aName) const;
    void SetValue(const QString& aName, const QString& aValue);

    // Every line followed by CR LF.
    QString Text() const;
    // Splits at CR LF, LF or CR; a NUL character ends the text; a final line break
    // adds no empty line.
    void SetText(const QString& aText);

    // Decodes file contents (byte-order mark or Windows-1252) and remembers the encoding.
    void LoadFromBytes(const QByteArray& aBytes);
    QByteArray SaveToBytes() const;
    // False when the file cannot be read; the list is then unchanged.
    bool LoadFromFile(const QString& aFilename, QString* aError = nullptr);
    // Writes a temporary file beside the target and renames it over the target. A
    // Windows-1252 text whose first line begins as a byte-order mark does is refused
    // (MisreadMark); the file then stays as it was.
    bool SaveToFile(const QString& aFilename, QString* aError = nullptr) const;

    TTextEncoding Encoding() const { return FEncoding; }
    void SetEncoding(TTextEncoding e) { FEncoding = e; }

    const QStringList& Lines() const { return FLines; }
    QStringList& Lines() { return FLines; }
    auto begin() const { return FLines.begin(); }
    auto end() const { return FLines.end(); }
    auto begin() { return FLines.begin(); }
    auto end() { return FLines.end(); }

private:
    QStringList FLines;
    // The object values of the first lines; missing ones are 0.
    QList<qintptr> FObjects;
    TTextEncoding FEncoding = TTextEncoding::Ansi;
    bool FCaseSensitive = false;
};

// Decodes text file contents as the string list does; aEncoding receives what was found.
QString DecodeText(const QByteArray& aBytes, TTextEncoding& aEncoding);
// The encoding that a text's byte-order mark names; without one, Windows-1252.
TTextEncoding EncodingOfText(const QByteArray& aBytes);
// The byte-order mark of aEncoding (none for Windows-1252).
QByteArray ByteOrderMark(TTextEncoding aEncoding);
// Text in aEncoding that has no byte-order mark; an odd last byte of UTF-16 text is
// passed over.
QString DecodeTextAs(QByteArrayView aBytes, TTextEncoding aEncoding);
QByteArray EncodeText(const QString& aText, TTextEncoding aEncoding, bool aWithBom);

// A file written without a byte-order mark must not begin with the bytes of one: a
// Windows-1252 text that begins with "ÿþ", "þÿ" or "ï»¿" (the bytes FF FE, FE FF or
// EF BB BF) would be read back as UTF-16 or UTF-8. MisreadMark gives the mark that the
// whole file aBytes, written in aEncoding, would be read by instead, else nothing.
QByteArray MisreadMark(const QByteArray& aBytes, TTextEncoding aEncoding);
// The name of an encoding in messages: "Windows-1252", "UTF-8", "UTF-16 LE", "UTF-16 BE".
QString EncodingName(TTextEncoding aEncoding);
// "<aWhat> ist in der Kodierung der Datei (<encoding>) nicht darstellbar."
QString NotRepresentableText(const QString& aWhat, TTextEncoding aEncoding);
// How a start that MisreadMark found is named in that message:
// Der Textanfang "ÿþ" (die Bytes FF FE, das Byte-Order-Mark von UTF-16 LE)
QString MisreadMarkText(const QByteArray& aMark);
