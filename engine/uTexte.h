#pragma once
// The names the program shares with its files and settings and between its own units:
// the registry key and its values, the files of an installation folder and beside the
// program, and the names under which services are registered. Each is written here
// once. User texts stand at their place of use.

#include <QString>

// The program's settings: one registry key and its values.
inline const QString cRegistryKey = QStringLiteral("Software\\Tarvik\\VarnUpdateAll");
inline const QString cRegRootDir = QStringLiteral("RootDir");
// The date of the previous start, and the date of the server's update list at the
// previous search.
inline const QString cRegLastRunDate = QStringLiteral("LastRunDate");
inline const QString cRegLastUpdateDate = QStringLiteral("LastUpdateDate");
inline const QString cRegProgramDate = QStringLiteral("ProgramDate");
inline const QString cRegVersion = QStringLiteral("Version");

// Fixed on purpose: the release date and version that every start writes into
// "ProgramDate" and "Version", and that the info window names as its date of change.
// They are written as they stand, not derived from the program file's version (the
// project version in CMakeLists.txt, which the window captions show): a new build
// leaves them unchanged. A new release changes them here, together with the project
// version.
inline const QString cFixedProgramDate = QStringLiteral("28.05.2025");
inline const QString cFixedRegistryVersion = QStringLiteral("1.6.0");

// The files of an installation folder, each also under this name in the installation's
// server folder: the update script, the content version, the protocol of the last
// update and the installation's readme.
inline const QString cUpdateScriptFile = QStringLiteral("update.txt");
inline const QString cVersionFile = QStringLiteral("version.txt");
inline const QString cProtokollFile = QStringLiteral("protokoll.txt");
inline const QString cReadmeFile = QStringLiteral("readme.txt");

// The files beside the program: its configuration and its history.
inline const QString cConfigFile = QStringLiteral("VarnUpdateAll.cfg");
inline const QString cHistoryFile = QStringLiteral("VarnUpdateAll.log");

// The names under which the container serves the update list view and the two server
// accesses.
inline const QString cServiceListView = QStringLiteral("ListView");
inline const QString cServiceSFTP = QStringLiteral("SFTP");
inline const QString cServiceLocalAccess = QStringLiteral("LocalAccess");
