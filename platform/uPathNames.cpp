/*
 * Path text helpers: both "/" and "\" are read as separators and the native one is written out. On
 * systems other than Windows, drive, network and colon-bearing relative names are reported
 * unreachable and count as absolute. %VAR% expansion encodes each name with the file name codec
 * for the lookup and decodes the value it finds.
 */
#include "platform/uPathNames.h"

#include "platform/uTextCodec.h"

#include <QDir>

QChar PathDelim()
{
    return QDir::separator();
}

bool IsPathDelimiter(QChar c)
{
    return c == u'/' || c == u'\\';
}

QString ToNativeSeparators(const QString& aPath)
{
    QString r = aPath;
    const QChar native = PathDelim();
    for (auto& ch : r) {
        if (IsPathDelimiter(ch))
            ch = native;
    }
    return r;
}

bool IsUnreachablePath(const QString& aPath)
{
#ifdef Q_OS_WIN
    Q_UNUSED(aPath);
    return false;
#else
    // A drive form is an ASCII letter followed by a colon, so "C:" alone already counts.
    if (aPath.size() >= 2 && aPath.at(1) == u':' && aPath.at(0).isLetter() && aPath.at(0).unicode() < 128)
        return true;
    if (aPath.startsWith(QStringLiteral("\\\\")))
        return true;
    // A relative name with a colon or a doubled backslash is a Windows drive, stream or
    // network form; it must never land relative to the working directory.
    if (!aPath.isEmpty() && !IsPathDelimiter(aPath.at(0)))
        return aPath.contains(u':') || aPath.contains(QStringLiteral("\\\\"));
    return false;
#endif
}

bool IsAbsolutePath(const QString& aPath)
{
    if (aPath.isEmpty())
        return false;
#ifdef Q_OS_WIN
    return QDir::isAbsolutePath(aPath);
#else
    return IsPathDelimiter(aPath.at(0)) || IsUnreachablePath(aPath);
#endif
}

QString IncludeTrailingPathDelimiter(const QString& aPath)
{
    if (!aPath.isEmpty() && IsPathDelimiter(aPath.back()))
        return aPath;
    return aPath + PathDelim();
}

QString ExcludeTrailingPathDelimiter(const QString& aPath)
{
    // The size test keeps a lone "/" as the root instead of making it empty.
    if (aPath.size() > 1 && IsPathDelimiter(aPath.back()))
        return aPath.left(aPath.size() - 1);
    return aPath;
}

static qsizetype LastDelimiter(const QString& aPath)
{
    for (qsizetype i = aPath.size() - 1; i >= 0; --i) {
        if (IsPathDelimiter(aPath.at(i)))
            return i;
    }
    return -1;
}

QString ExtractFilePath(const QString& aPath)
{
    return aPath.left(LastDelimiter(aPath) + 1);
}

QString ExtractFileDir(const QString& aPath)
{
    const qsizetype p = LastDelimiter(aPath);
    if (p < 0)
        return QString();
    // A separator only at the front ("/x") gives "/" rather than an empty folder.
    if (p == 0)
        return aPath.left(1);
    return aPath.left(p);
}

QString ExtractFileName(const QString& aPath)
{
    return aPath.mid(LastDelimiter(aPath) + 1);
}

QString ExtractFileExt(const QString& aPath)
{
    const QString name = ExtractFileName(aPath);
    const qsizetype p = name.lastIndexOf(u'.');
    return p < 0 ? QString() : name.mid(p);
}

QString ChangeFileExt(const QString& aPath, const QString& aExt)
{
    const QString name = ExtractFileName(aPath);
    const qsizetype p = name.lastIndexOf(u'.');
    // The dot is sought in the file name only, so "a.b/c" with ".txt" gives "a.b/c.txt". For
    // "x/f.old": size 7, name size 5, dot at 1, so the base is the first 3 characters, "x/f".
    const QString base = p < 0 ? aPath : aPath.left(aPath.size() - name.size() + p);
    return base + aExt;
}

QString ExpandEnvironmentStrings(const QString& aText)
{
    QString r;
    qsizetype i = 0;
    while (i < aText.size()) {
        const qsizetype start = aText.indexOf(u'%', i);
        if (start < 0) {
            r += aText.mid(i);
            break;
        }
        const qsizetype stop = aText.indexOf(u'%', start + 1);
        // An unmatched % and everything after it are copied unchanged.
        if (stop < 0) {
            r += aText.mid(i);
            break;
        }
        r += aText.mid(i, start - i);
        const QString name = aText.mid(start + 1, stop - start - 1);
        // A name with a NUL character names no variable (the system would read it
        // only up to the NUL).
        const QByteArray encoded = name.isEmpty() || name.contains(QChar(0)) ? QByteArray() : EncodeFileName(name);
        if (!encoded.isEmpty() && qEnvironmentVariableIsSet(encoded.constData())) {
            r += DecodeFileName(qgetenv(encoded.constData()));
            i = stop + 1;
        } else {
            r += aText.mid(start, stop - start);
            // For an unknown or empty name, scanning restarts at the closing %, which may open the
            // next pair. With A unset, "%A%B%" keeps "%A" and then tries "%B%". "%%" stays "%%".
            i = stop;
        }
    }
    return r;
}

QString UnreachablePathFor(const QString& aText)
{
    // The form of a Windows path past the usual limit: a network-style prefix, which
    // the file layer never reaches, whatever is appended to it.
    return QStringLiteral("\\\\?\\") + aText;
}

bool IsUnreachableMarker(const QString& aPath)
{
    // Only the prefix that UnreachablePathFor adds is matched, not other network forms.
    return aPath.startsWith(QStringLiteral("\\\\?\\"));
}
