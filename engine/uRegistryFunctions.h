#pragma once
// String and binary values under the current user's registry. On this platform the
// registry is an INI store (one file for all of the program's keys); a key path
// "A\B\C" is the group "A/B/C". The environment variable VARNUPDATEALL_REGISTRY
// names another store file.

#include "engine/uInterfaces.h"

class TContainer;

class TRegistryFunctions : public IRegistryFunctions {
public:
    bool BinaryValueExists(const QString& aKey, const QString& aName) override;
    bool DeleteValue(const QString& aKey, const QString& aName) override;
    bool KeyExists(const QString& aKey) override;
    int ReadBinaryValue(const QString& aKey, const QString& aName, QByteArray& aValue) override;
    QString ReadStringValue(const QString& aKey, const QString& aName) override;
    bool ValueExists(const QString& aKey, const QString& aName) override;
    void WriteBinaryValue(const QString& aKey, const QString& aName, QByteArray aValue) override;
    void WriteStringValue(const QString& aKey, const QString& aName, const QString& aValue) override;

    // The store file in use.
    static QString StoreFilename();
};

void Register_uRegistryFunctions(TContainer& aContainer);
