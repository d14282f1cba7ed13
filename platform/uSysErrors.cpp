/*
 * Maps errno values to German messages and builds the file-open and file-create sentences from
 * them. SysErrorMessage covers a fixed set of codes, including the program's own cNotAFileError
 * and cMountPointError, and falls back to the code number with the C library's text. SetError
 * writes that message only where a target is given. FileOpenErrorText recognises the not-a-file
 * case by comparing message text, which works because the text for cNotAFileError is given by no
 * other listed code.
 */
#include "platform/uSysErrors.h"

#include <cerrno>
#include <cstring>

QString SysErrorMessage(int aErrno)
{
    // Several codes share one message: EACCES, EPERM, EROFS and EISDIR all give the access-denied
    // text, and EINVAL and ESRCH give the wrong-parameter text.
    switch (aErrno) {
    case 0:
        return QStringLiteral("Der Vorgang wurde erfolgreich beendet.");
    case ENOENT:
        return QStringLiteral("Das System kann die angegebene Datei nicht finden.");
    case ENOTDIR:
        return QStringLiteral("Das System kann den angegebenen Pfad nicht finden.");
    case EACCES:
    case EPERM:
    case EROFS:
        return QStringLiteral("Zugriff verweigert");
    case EEXIST:
        return QStringLiteral("Eine Datei kann nicht erstellt werden, wenn sie bereits vorhanden ist.");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("Auf dem Datenträger ist nicht genügend Speicherplatz vorhanden.");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral(
            "Der Prozess kann nicht auf die Datei zugreifen, da sie von einem anderen Prozess verwendet wird.");
    case EFBIG:
        return QStringLiteral("Die Datei ist zu groß für das Zieldateisystem.");
    case ENOTEMPTY:
        return QStringLiteral("Das Verzeichnis ist nicht leer.");
    case EISDIR:
        return QStringLiteral("Zugriff verweigert");
    case ENOEXEC:
        return QStringLiteral("Die angegebene Datei ist keine zulässige Win32-Anwendung.");
    case ENOMEM:
        return QStringLiteral("Nicht genügend Speicher verfügbar, um diesen Befehl auszuführen.");
    case EINVAL:
        return QStringLiteral("Falscher Parameter.");
    case ENAMETOOLONG:
        return QStringLiteral("Der Dateiname oder die Erweiterung ist zu lang.");
    case ELOOP:
        return QStringLiteral("Der Name der Datei kann vom System nicht aufgelöst werden.");
    case ESRCH:
        return QStringLiteral("Falscher Parameter.");
    case cNotAFileError:
        return QStringLiteral("Das ist keine Datei.");
    case cMountPointError:
        return QStringLiteral("Dort ist ein anderes Dateisystem eingehängt.");
    case EIO:
        return QStringLiteral("Die Anforderung konnte wegen eines E/A-Gerätefehlers nicht ausgeführt werden.");
    default:
        // Any other code gives its number and the C library's description, decoded from the local
        // 8-bit encoding.
        return QStringLiteral("Systemfehler (Code %1): %2")
            .arg(aErrno)
            .arg(QString::fromLocal8Bit(std::strerror(aErrno)));
    }
}

void SetError(QString* aError, int aErrno)
{
    if (aError)
        *aError = SysErrorMessage(aErrno);
}

QString FileOpenErrorText(const QString& aFilename, const QString& aReason)
{
    // The reason comes as text from the readers: the one of a read refused for what the
    // path names gives the sentence that names the file itself.
    if (aReason == SysErrorMessage(cNotAFileError))
        return NotAFileText(aFilename);
    // Otherwise the quoted file name is followed by the reason after a blank, as in: Datei "a.txt"
    // kann nicht geöffnet werden. Zugriff verweigert
    return QStringLiteral("Datei \"%1\" kann nicht geöffnet werden. %2").arg(aFilename, aReason);
}

QString FileCreateErrorText(const QString& aFilename, const QString& aReason)
{
    return QStringLiteral("Datei \"%1\" kann nicht erstellt werden. %2").arg(aFilename, aReason);
}

QString NotAFileText(const QString& aFilename)
{
    return QStringLiteral("\"%1\" ist keine Datei.").arg(aFilename);
}
