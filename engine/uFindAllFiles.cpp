#include "engine/uFindAllFiles.h"

#include "platform/uContainer.h"
#include "platform/uPaths.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

// The names of a folder's entries ("." and ".." left out), hidden ones included, in
// name order without regard to case; empty when the folder cannot be read.
QStringList FolderEntries(const QString& aFolder)
{
    const QDir dir(aFolder);
    if (!dir.isReadable())
        return {};
    QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return names;
}

} // namespace

int TFindAllFiles::FindAllFiles(TStringList& FileList, QString RootFolder, QString Mask, bool Recurse,
                                bool AddFolderNames, bool IgnoreMaskAtFolderNames)
{
    FileList.Clear();
    FFileList = &FileList;
    FMask = Mask.toLower();
    FRecurse = Recurse;
    FAddFolderNames = AddFolderNames;
    FIgnoreMaskAtFolderNames = IgnoreMaskAtFolderNames;
    FOpenFolders.clear();

    // An empty or unreachable root names no folder.
    const QString root = ResolvePath(RootFolder);
    if (!root.isEmpty())
        SearchFolder(IncludeTrailingPathDelimiter(root));

    FFileList = nullptr;
    FOpenFolders.clear();
    return FileList.Count();
}

void TFindAllFiles::SearchFolder(const QString& aFolder)
{
    const QString canonical = QFileInfo(aFolder).canonicalFilePath();
    if (canonical.isEmpty() || FOpenFolders.contains(canonical))
        return;
    FOpenFolders.append(canonical);

    for (const QString& name : FolderEntries(aFolder)) {
        const QString path = aFolder + name;
        const QString lowerName = name.toLower();
        const QFileInfo info(path);
        if (info.isDir()) {
            if (FAddFolderNames && (FIgnoreMaskAtFolderNames || MatchMask(lowerName, FMask)))
                FFileList->Add(path);
            if (FRecurse)
                SearchFolder(path + PathDelim());
        } else if (info.isFile() && MatchMask(lowerName, FMask)) {
            // Only files and folders count: a broken link, a pipe or a device is no
            // file that could be read.
            FFileList->Add(path);
        }
    }

    FOpenFolders.removeLast();
}

bool TFindAllFiles::MatchMask(const QString& aName, const QString& aMask)
{
    // One backtrack point: the mask position after the latest "*" and the name
    // position after the character found last behind it.
    const qsizetype nameEnd = aName.size();
    const qsizetype maskEnd = aMask.size();
    qsizetype t = 0;
    qsizetype m = 0;
    qsizetype starMask = -1;
    qsizetype starName = -1;
    bool afterStar = false;

    for (;;) {
        if (!afterStar) {
            // Plain comparison.
            if (m == maskEnd) {
                if (t == nameEnd)
                    return true;
                if (starMask < 0 || starName < 0)
                    return false;
                t = starName;
                m = starMask;
                afterStar = true;
                continue;
            }
            const QChar c = aMask.at(m);
            if (c == u'*') {
                ++m;
                starMask = m;
                afterStar = true;
                continue;
            }
            if (t == nameEnd)
                return false;
            if (c == u'?' || aName.at(t) == c) {
                ++t;
                ++m;
                continue;
            }
            if (starMask < 0 || starName < 0)
                return false;
            t = starName;
            m = starMask;
            afterStar = true;
            continue;
        }

        // After a star.
        if (m == maskEnd)
            return true;
        const QChar c = aMask.at(m);
        if (c == u'*') {
            ++m;
            starMask = m;
            continue;
        }
        if (c == u'?') {
            if (t == nameEnd)
                return false;
            ++t;
            ++m;
            continue;
        }
        const qsizetype found = aName.indexOf(c, t);
        if (found < 0)
            return false;
        t = found + 1;
        starName = t;
        ++m;
        afterStar = false;
    }
}

void Register_uFindAllFiles(TContainer& aContainer)
{
    aContainer.RegisterType<TFindAllFiles>().Implements<IFindAllFiles>();
}
