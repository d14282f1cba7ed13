#pragma once
// Files and mail or web targets that the windows open with the desktop's opener. One
// that cannot be opened gets a message that names it and tells why: the file is
// missing, the desktop has no opener, or the opener fails (that message comes when the
// opener has ended).

#include <QString>

class QWidget;

// Opens a file (a document, never started as a program). aForm: the window that
// asked; the messages stand over the window that is active then.
void OpenDocument(const QString& aFilename, QWidget* aForm);
// Opens a "mailto: " or "https://" target.
void OpenTarget(const QString& aTarget, QWidget* aForm);

// The message for a file or target that cannot be opened.
QString CannotOpenText(const QString& aWhat, bool aIsFile, const QString& aReason);
