#pragma once
// Collects every file of one name below a folder (the installation marker files
// below the root folder).

#include "engine/uInterfaces.h"

class TContainer;

class TDirectoryList : public IDirectoryList {
public:
    // False, with aOutputList untouched, when aRoot is no existing folder; otherwise
    // aOutputList holds the full path of every file named aSearchFile (without regard
    // to case; wildcards allowed) below aRoot, in the finder's order.
    bool GetLocalDirectoryList(const QString& aRoot, const QString& aSearchFile, TStringList& aOutputList,
                               bool aRecursive) override;

    // Injected.
    std::shared_ptr<IFindAllFiles> FCollectFiles;
};

void Register_uDirectoryList(TContainer& aContainer);
