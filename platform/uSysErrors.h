#pragma once
// The user's texts for system errors and for files that cannot be opened or created.

#include <QString>

// The German system message for an errno value.
QString SysErrorMessage(int aErrno);
// Puts that message into *aError where the caller asks for one (aError not null).
void SetError(QString* aError, int aErrno);

// The run-time library's texts for a file that cannot be opened or created, with the
// reason (a system message) after them.
QString FileOpenErrorText(const QString& aFilename, const QString& aReason);
QString FileCreateErrorText(const QString& aFilename, const QString& aReason);
