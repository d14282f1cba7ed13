#pragma once
// libzip, loaded when an archive first needs it. The program links no libzip: a run
// that unpacks nothing, or only entries that are stored or deflated (which the
// extraction reads itself), never loads it, nor libcrypto, libbz2 and the other
// libraries that it brings along.

#include "platform/uSysUtils.h"

#include <QString>

#include <zip.h>

// The libzip functions that the extraction calls.
struct TZipLibrary {
    decltype(&zip_fdopen) Fdopen = nullptr;
    decltype(&zip_fopen_index) FopenIndex = nullptr;
    decltype(&zip_fread) Fread = nullptr;
    decltype(&zip_fclose) Fclose = nullptr;
    decltype(&zip_discard) Discard = nullptr;
};

// The functions, the library loaded on the first call (once, whichever thread asks);
// null when it cannot be loaded, with the reason, a German sentence, in aError.
const TZipLibrary* ZipLibrary(QString* aError = nullptr);

// An archive that needs libzip when it cannot be loaded: the extraction fails with
// this reason instead of quietly.
class EZipLibraryMissing : public EVarnError {
public:
    using EVarnError::EVarnError;
};
