/*
 * Loads libzip at run time and hands out the five functions the extraction needs, or null with a
 * German reason. Load tries the library under the versioned name and binds each function in turn.
 * ZipLibrary keeps that single result in a static, so every later call, from any thread, gets the
 * same outcome without loading again.
 */
#include "engine/uZipLibrary.h"

#include "platform/uLibraryFunctions.h"
#include <QLibrary>

#ifndef VARN_LIBZIP_VERSION
#define VARN_LIBZIP_VERSION 4
#endif

namespace {

struct TLoaded {
    TZipLibrary Functions;
    bool Ok = false;
    QString Error;
};

TLoaded Load()
{
    TLoaded loaded;
    // The library stays loaded for the rest of the run. The name is the one the
    // program was built against, so an incompatible libzip is never taken.
    static QLibrary library;
    library.setFileNameAndVersion(QStringLiteral("zip"), VARN_LIBZIP_VERSION);
    if (!library.load()) {
        loaded.Error = library.errorString();
    } else {
        TZipLibrary& f = loaded.Functions;
        // The chain stops at the first symbol that cannot be bound, so Error names that one and Ok
        // stays false.
        loaded.Ok = BindLibraryFunction(library, f.Fdopen, "zip_fdopen", loaded.Error)
                    && BindLibraryFunction(library, f.FopenIndex, "zip_fopen_index", loaded.Error)
                    && BindLibraryFunction(library, f.Fread, "zip_fread", loaded.Error)
                    && BindLibraryFunction(library, f.Fclose, "zip_fclose", loaded.Error)
                    && BindLibraryFunction(library, f.Discard, "zip_discard", loaded.Error);
    }
    if (!loaded.Ok)
        loaded.Error = QStringLiteral("Das Archiv kann nicht entpackt werden: libzip (für Einträge, die weder "
                                      "gespeichert noch mit Deflate gepackt sind) kann nicht geladen werden. ")
                       + loaded.Error;
    return loaded;
}

} // namespace

const TZipLibrary* ZipLibrary(QString* aError)
{
    // Initialised once even when threads call at the same time; a failed load is never retried.
    static const TLoaded loaded = Load();
    if (!loaded.Ok && aError)
        *aError = loaded.Error;
    return loaded.Ok ? &loaded.Functions : nullptr;
}
