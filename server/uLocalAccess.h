#pragma once
// Server access to a local or network folder that holds a copy of the update
// server's tree. Server paths ("/UPDATES/UpdateListe.dat") are mapped onto files
// below the folder's root, and every download is a file copy. Connect tests the root:
// a root that is missing, no folder or cannot be read is a server that cannot be
// reached.

#include "engine/uInterfaces.h"

#include <memory>

class TSession;
class TContainer;

class TLocalAccess : public IFTPClient {
public:
    bool ChangeServerDir(const QString& aServerDirectory) override;
    bool Connect() override;
    void Disconnect() override;
    bool GetDir(const QString& aServerDirectory, const QString& aLocalDirectory) override;
    bool GetFile(const QString& aServerFilename, const QString& aLocalFilename) override;
    void GetServerStatus(TStringList& aList) override;
    void Init() override;
    bool MakeDir(const QString& aServerDirectory) override;
    bool PutFile(const QString& aLocalFilename, const QString& aServerFilename, bool aAppend) override;

    // Injected.
    // What the run shares (program folder, server access, connection, check boxes).
    // The session holds this access, so the access does not hold the session.
    std::weak_ptr<TSession> FSession;
    std::shared_ptr<IConfig> FConfig;
    std::shared_ptr<ILogger> FLogger;

    // The root and the current folder, both with a trailing separator (tests).
    QString ServerRoot() const { return FServerRoot; }
    QString ServerDirectory() const { return FServerDirectory; }
    // The file-system path of a server path.
    QString GetLocalPath(const QString& aServerPath) const;

private:
    // After a Connect that found the root missing or unreadable: every call fails with
    // that reason, until a Connect finds the root usable again.
    void RequireRoot() const;
    // Whether aSource is a file to copy; otherwise the log tells why not (missing, or
    // something that is no file).
    bool SourceFileThere(const QString& aSource);

    QString FServerDirectory;
    QString FServerRoot;
    // Why the root could not be used at the last Connect; empty when it could (and
    // before the first Connect).
    QString FRootProblem;
};

void Register_uLocalAccess(TContainer& aContainer);
