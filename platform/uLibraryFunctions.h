#pragma once
// Functions of a library loaded on first use (QLibrary): one binding at a time, the
// first missing one named in a German sentence.

#include <QLibrary>
#include <QString>

// Binds aFunction to the symbol aName of the loaded aLibrary. False when the library
// lacks it; aError then names the first function found missing.
template <class F>
bool BindLibraryFunction(QLibrary& aLibrary, F& aFunction, const char* aName, QString& aError)
{
    aFunction = reinterpret_cast<F>(aLibrary.resolve(aName));
    if (!aFunction && aError.isEmpty())
        aError = QStringLiteral("Die Funktion %1 fehlt in %2.").arg(QLatin1String(aName), aLibrary.fileName());
    return aFunction != nullptr;
}
