#pragma once
// Starting programs and documents, waiting for a started program and ending a process
// by its id. Programs are started directly, never through a shell: the file name is
// one argument, so blanks or shell characters in it are harmless. Windows programs (PE
// files) run through "wine" when it is installed; documents, folders and URLs open
// with the desktop's opener. Error codes are errno values; SysErrorMessage gives their
// German text.

#include "platform/uFileHandle.h"

#include <QString>
#include <QtGlobal>

#include <functional>

// Wait results as the program reports them.
constexpr quint32 cWaitObject0 = 0;    // the process has ended
constexpr quint32 cWaitTimeout = 258;  // the time ran out
constexpr quint32 cWaitStopped = 1223; // the program was asked to stop (ERROR_CANCELLED)

// True when the file starts with a DOS header that leads to a PE signature.
bool IsPEFile(const QString& aFilename);

// Starts a file the way the desktop shell does and returns at once: an executable
// runs, a PE file runs through wine, anything else (a document, a folder, a
// "mailto:" or "https://" target) goes to the desktop's opener. The verb "runas"
// starts the program as the current user like "open": nothing is ever elevated.
// Returns 0 or the errno value of the failed start.
int ShellExecute(const QString& aFile, const QString& aVerb = QStringLiteral("open"));
// Hands a document, a folder or a URL to the desktop's opener, never running it as a
// program, and returns at once: 0, ENOENT for a missing file or a missing opener, or
// the errno value of the failed start. When the opener ends without success,
// aOpenerFailed learns its exit code (128 + the signal number when a signal ended
// it), on a thread of its own.
int OpenWithDesktop(const QString& aTarget, const std::function<void(int)>& aOpenerFailed = {});
// The desktop's opener (xdg-open) is installed.
bool DesktopOpenerInstalled();
// Why the desktop's opener could not open its target, from its exit code, in German.
QString OpenerFailureMessage(int aExitCode);

// Starts a program (no arguments, no shell) and waits up to aTimeoutMs for its end.
// True when it ended in time; aExitCode then holds its exit code (128 + the signal
// number when a signal ended it). False when it could not be started (aLastError is
// the errno value; a missing program, and a PE file without wine, give ENOENT) or
// when the time ran out (aLastError is cWaitTimeout) or the program was asked to stop
// meanwhile (cWaitStopped); a program that is still running then keeps running. aExitCode stays untouched unless the
// program ended.
bool StartProcessAndWait(const QString& aProgram, int aTimeoutMs, quint32& aExitCode, quint32& aLastError);

// A process opened by its id (a pidfd). Closed with the object.
class TProcessHandle {
public:
    TProcessHandle() = default;

    // False when no process has that id (or the id is no valid one).
    bool Open(qint64 aPid);
    bool IsOpen() const { return FHandle.IsOpen(); }
    // Ends the process at once (SIGKILL). False when it cannot be ended.
    bool Terminate();
    // cWaitObject0 when the process has ended, cWaitTimeout when it still runs after
    // aTimeoutMs, otherwise an errno value.
    quint32 Wait(int aTimeoutMs);
    void Close();

private:
    TFileHandle FHandle;
};
