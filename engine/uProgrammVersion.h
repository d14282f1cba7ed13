#pragma once
// The file version of a program file: four numbers joined by dots. Our own program
// reports the version of its build; for other files it comes from the fixed file
// information of a Windows PE version resource. A file without one reads as "0.0.0.0".

#include "engine/uInterfaces.h"

class TContainer;

class TProgrammVersion : public IProgrammVersion {
public:
    QString GetCurrentVersion(const QString& aProgram) override;
    QString SetProgramVersion(QString aVersion) override;
};

// The full name of the running program's file.
QString ApplicationExeName();
// The four-part version of this build.
QString BuildVersion();
// The file version of a PE file's version resource; False when it has none or is no
// PE file.
bool ReadPEFileVersion(const QString& aFilename, quint32& aVersionMS, quint32& aVersionLS);

void Register_uProgrammVersion(TContainer& aContainer);
