#pragma once
// The copy of a whole folder tree into another folder, as a mirror on a local or
// mounted drive is copied.

#include <QString>

// Copies everything in the folder aSource (used as given, links followed) into the
// folder aTarget (looked up without regard to case, created with its parents where
// missing), as a copy of one entry after another in name order would: files onto the
// entries that match them without regard to case, each with its source's modification
// time. Only files and folders are copied; other entries and links that lead nowhere
// are passed over. A folder reached twice through links, and the target folders
// themselves, are copied once at most. The files of one folder are copied by a few
// threads at once where their order does not matter. A folder that cannot be read or
// created, or a file that cannot be copied, ends the copy with an EVarnError whose
// message names the first such entry in that order.
void CopyFolderTree(const QString& aSource, const QString& aTarget);
