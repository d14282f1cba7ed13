#pragma once
// Text constants shared by the engine and the server accesses. What one run of the
// program shares (program folder, server access, flags) is its session
// (engine/uSession.h).

#include <QString>

inline const QString cCRLF = QStringLiteral("\r\n");
inline const QString cTmpExtension = QStringLiteral(".tmp");
