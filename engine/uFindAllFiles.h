#pragma once
// Recursive file search with a wildcard mask: fills a string list with the full
// paths of the files (and, when asked, the folders) found below a folder.

#include "engine/uInterfaces.h"
#include "platform/uContainer.h"

class TFindAllFiles : public IFindAllFiles {
public:
    // Empties FileList and fills it with RootFolder (with a trailing separator), the
    // folders on the way (each followed by a separator) and the entry's name exactly
    // as it stands on disk. Mask has the wildcards "*" and "?" and is compared without
    // regard to case. Folder entries carry the object value 1, file entries 0. A
    // folder's own entry comes before its contents; the entries of one folder come in
    // name order without regard to case. Hidden entries and links to folders count,
    // but every folder is searched once only: a link to a folder already searched, or
    // to one that holds the root, is listed (as a folder) and not followed. Only files
    // and folders count (no broken links, pipes or devices). A mask without wildcards
    // names one file per folder, as on a file system that ignores case: of names that
    // differ only in case, the one spelled as the mask is listed, else the first in
    // order. Every path listed opens: where the way through links would need more
    // links or more bytes than the system follows in one path (40 links, 4,096 bytes),
    // the entry is listed under its folder's real path instead. An entry that no path
    // reaches (deeper than the path length allows) is not listed but named in the log
    // with the reason. A folder that cannot be read contributes nothing; it is named in
    // the log with the reason. Either way a closing line says that the search is
    // incomplete. A stop request of the thread it runs on
    // (QThread::requestInterruption) ends the walk between two entries; the list then
    // holds what was found so far. Returns the count.
    int FindAllFiles(TStringList& FileList, QString RootFolder, QString Mask, bool Recurse, bool AddFolderNames,
                     bool IgnoreMaskAtFolderNames) override;

    // The wildcard test; both texts already lower-cased. The whole name must match
    // the whole mask.
    static bool MatchMask(const QString& aName, const QString& aMask);

    // The log for folders that cannot be read (none: not told).
    TServiceFactory<ILogger> FLogger;
};

void Register_uFindAllFiles(TContainer& aContainer);
