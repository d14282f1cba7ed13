#include "engine/uZipLibrary.h"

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

template <class F>
bool Bind(QLibrary& aLibrary, F& aFunction, const char* aName, QString& aError)
{
    aFunction = reinterpret_cast<F>(aLibrary.resolve(aName));
    if (!aFunction)
        aError = QStringLiteral("Die Funktion %1 fehlt in %2.").arg(QLatin1String(aName), aLibrary.fileName());
    return aFunction != nullptr;
}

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
        loaded.Ok = Bind(library, f.Fdopen, "zip_fdopen", loaded.Error)
                    && Bind(library, f.FopenIndex, "zip_fopen_index", loaded.Error)
                    && Bind(library, f.Fread, "zip_fread", loaded.Error)
                    && Bind(library, f.Fclose, "zip_fclose", loaded.Error)
                    && Bind(library, f.Discard, "zip_discard", loaded.Error);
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
    static const TLoaded loaded = Load();
    if (!loaded.Ok && aError)
        *aError = loaded.Error;
    return loaded.Ok ? &loaded.Functions : nullptr;
}
