#pragma once
// Short names of installation folders for the list view and the file menus: the last
// one or two folder names of a path.

#include <QString>
#include <QStringList>

// The pieces of a path split at every "/" and "\". An empty piece before the first
// separator or between two separators counts; nothing is taken after a trailing one
// ("/home/Sims/Alpha/" gives "", "home", "Sims", "Alpha").
QStringList SplitPathPieces(const QString& aPath);

// The last two pieces joined by the native separator; a path of two pieces gives its
// last piece, a path of one piece that piece. When that leaves nothing to show (an
// empty path, the root folder) the path itself is returned.
QString LastTwoPathPieces(const QString& aPath);
