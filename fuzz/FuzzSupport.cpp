/*
 * Gives each fuzz run its input as a file in one temporary folder of the process, and stops the
 * process when a check fails.
 */
#include "fuzz/FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

QString FuzzFolder()
{
    static QTemporaryDir folder;
    return folder.path();
}

QString FuzzFile(const QByteArray& aBytes, const char* aName)
{
    const QString name = QDir(FuzzFolder()).filePath(QString::fromLatin1(aName));
    QFile file(name);
    // A file that cannot be written whole aborts rather than let the target read something other
    // than its input.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(aBytes) != aBytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(name));
        std::abort();
    }
    return name;
}

void FuzzCheck(bool aCondition, const char* aWhat)
{
    if (!aCondition) {
        std::fprintf(stderr, "check failed: %s\n", aWhat);
        std::abort();
    }
}
