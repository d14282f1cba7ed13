#pragma once
// Path names as text: separators, the parts of a name, drive and network forms that
// this system cannot reach, and %VAR% expansion. Local paths use the native
// separator; "\" and "/" are both read as separators in names that come from
// scripts or settings. Nothing here touches the file system.

#include <QChar>
#include <QString>

QChar PathDelim();
// Both separators become the native one.
QString ToNativeSeparators(const QString& aPath);
bool IsPathDelimiter(QChar c);

// A drive path ("C:\...") or a network path ("\\srv\...") on a system that has neither;
// also a relative name holding ":" or "\\", which Windows reads as one of these.
bool IsUnreachablePath(const QString& aPath);
bool IsAbsolutePath(const QString& aPath);

QString IncludeTrailingPathDelimiter(const QString& aPath);
QString ExcludeTrailingPathDelimiter(const QString& aPath);
// Everything up to and including the last separator.
QString ExtractFilePath(const QString& aPath);
// The same without the final separator.
QString ExtractFileDir(const QString& aPath);
QString ExtractFileName(const QString& aPath);
// The extension with its dot, or empty.
QString ExtractFileExt(const QString& aPath);
QString ChangeFileExt(const QString& aPath, const QString& aExt);

// Replaces %NAME% by the environment variable NAME; unknown names stay as written.
QString ExpandEnvironmentStrings(const QString& aText);
// The longest text an expansion of a script path may give (the Windows buffer held
// 1,024 characters with the terminating null).
constexpr qsizetype cMaxExpandedLength = 1023;
// Stands in for a local path that cannot be formed (an expansion past its limit): the
// file layer treats it as unreachable, also with a suffix appended.
QString UnreachablePathFor(const QString& aText);
bool IsUnreachableMarker(const QString& aPath);
