#pragma once
// The configuration file "VarnUpdateAll.cfg" beside the program: "name=value" lines
// that replace the built-in login data or name a mirror folder.

#include "engine/uInterfaces.h"

class TContainer;

class TConfig : public IConfig {
public:
    bool ConfigFileExists() override;
    QString GetHost() override;
    int GetPort() override;
    QString GetPValue() override;
    QString GetType() override;
    QString GetURL() override;
    QString GetUser() override;
    bool Init(const QString& aFilename) override;

private:
    // The value of the first line whose name matches without regard to case.
    QString Lookup(const QString& aKey) const;

    std::unique_ptr<TStringList> FConfigdaten;
};

void Register_uConfig(TContainer& aContainer);
