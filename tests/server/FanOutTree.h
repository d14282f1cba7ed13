#pragma once
// A tree whose links fan out: each level but the last holds the links "a" and "b" to
// the next level, so a copy that follows every link meets 2^(levels+1) - 2 folders.

#include <QString>

#include <functional>

// The path (below the start, names joined by "/") of the aNumber-th folder, counted
// from 1, that a walk through the sorted entries meets in such a tree of aLevels
// levels below its start.
inline QString FanOutPath(int aLevels, qint64 aNumber)
{
    qint64 seen = 0;
    QString found;
    const std::function<bool(const QString&, int)> walk = [&](const QString& aPath, int aLevel) {
        if (aLevel == aLevels)
            return false;
        for (const char* name : {"a", "b"}) {
            const QString path = aPath.isEmpty() ? QLatin1String(name) : aPath + u'/' + QLatin1String(name);
            if (++seen == aNumber) {
                found = path;
                return true;
            }
            if (walk(path, aLevel + 1))
                return true;
        }
        return false;
    };
    walk(QString(), 0);
    return found;
}
