#pragma once
// Unpacking ZIP archives, optionally giving each extracted file the time that the
// archive records for it.
//
// Only the destination is ever written: entries whose names hold "..", an absolute
// path or a drive letter are refused, symbolic-link entries are refused, and no
// symbolic link inside the destination is followed.
//
// Entries that are neither stored nor deflated need libzip; when it cannot be loaded,
// the extraction raises EZipLibraryMissing with the reason once it has unpacked the
// other entries.

#include "engine/uInterfaces.h"

#include <cstdint>
#include <ctime>

class TContainer;

class TExtractFunctions : public IExtractFunctions {
public:
    // Unpacks into the folder part of aPath (aPath names an item inside the
    // destination). No times are set. True when every entry was extracted.
    bool Extract(const QString& aZipFilename, const QString& aPath) override;
    // Unpacks into the folder aPath itself and sets each file's modification time from
    // the entry's MS-DOS date and time (local time). An entry with an invalid stamp is
    // extracted without a time. True when the archive has entries and every one of
    // them was extracted.
    bool ExtractWithDateTime(const QString& aZipFilename, const QString& aPath) override;
};

// An MS-DOS date (high word) and time (low word) as seconds since the epoch, read as
// local time. False when a component is out of range (month 0, 30 February, 24 hours,
// 60 seconds, ...).
bool DosDateTimeToUnixTime(std::uint32_t aDosDateTime, std::time_t& aTime);

void Register_uExtractFunctions(TContainer& aContainer);
