/*
 * Lists the files of one name below a folder through the injected file finder, after checking that
 * the folder exists.
 */
#include "engine/uDirectoryList.h"

#include "platform/uContainer.h"
#include "platform/uPaths.h"

bool TDirectoryList::GetLocalDirectoryList(const QString& aRoot, const QString& aSearchFile, TStringList& aOutputList,
                                           bool aRecursive)
{
    // An empty root is refused before DirectoryExists sees it, and the output list stays
    // untouched.
    if (aRoot.isEmpty() || !DirectoryExists(aRoot))
        return false;
    FCollectFiles->FindAllFiles(aOutputList, aRoot, aSearchFile, aRecursive, false, true);
    return true;
}

void Register_uDirectoryList(TContainer& aContainer)
{
    aContainer.RegisterType<TDirectoryList>().Implements<IDirectoryList>().Inject(&TDirectoryList::FCollectFiles);
}
