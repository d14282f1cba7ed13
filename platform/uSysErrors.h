#pragma once
// The user's texts for system errors and for files that cannot be opened or created.

#include <QString>

#include <cerrno>

// The errno value with which the program's reads refuse what is no regular file (a
// folder, a pipe, a socket, a device): such a thing is never read, as a read of it may
// wait for ever for a writer. A value that no read of a file gives otherwise.
inline constexpr int cNotAFileError = EMEDIUMTYPE;
// The errno value with which a removal of a folder tree refuses to enter a file system
// mounted inside it: its mount point stays, with everything in it. A value that no
// removal gives otherwise.
inline constexpr int cMountPointError = ENOTUNIQ;

// The German system message for an errno value.
QString SysErrorMessage(int aErrno);
// Puts that message into *aError where the caller asks for one (aError not null).
void SetError(QString* aError, int aErrno);

// The run-time library's texts for a file that cannot be opened or created, with the
// reason (a system message) after them. A file that could not be opened because it is
// no file at all is told as NotAFileText says it.
QString FileOpenErrorText(const QString& aFilename, const QString& aReason);
QString FileCreateErrorText(const QString& aFilename, const QString& aReason);
// The one text for a path to be read that names no regular file: "\"…\" ist keine Datei."
QString NotAFileText(const QString& aFilename);
