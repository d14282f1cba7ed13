#pragma once
// An OpenSSH server for the SFTP tests: sshd on 127.0.0.1 on a free port, its own host
// keys (RSA and Ed25519), password login of a dedicated test user, ChrootDirectory onto
// a root-owned test tree and internal-sftp only. Needs root. The test user's password
// is new for every server and locked again when the server stops; test processes that
// run at the same time take turns (a lock file).

#include "support/TestProcess.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TSshdServer {
public:
    static constexpr const char* cSshd = "/usr/sbin/sshd";
    static constexpr const char* cUser = "varnsftptest";

    static bool Installed();

    TSshdServer() = default;
    ~TSshdServer();
    TSshdServer(const TSshdServer&) = delete;
    TSshdServer& operator=(const TSshdServer&) = delete;

    // Starts the server; on failure returns False with the reason in aError. With
    // aScriptedSftp (a Python program, tests/server/sftp_script_server.py) the test user's
    // SFTP subsystem is that program, run without a chroot, instead of internal-sftp.
    bool Start(QString& aError, const QString& aScriptedSftp = QString());
    void Stop();

    int Port() const { return FPort; }
    QString Password() const { return FPassword; }
    // The server's RSA key as a PEM-encoded PKCS#1 public key.
    QByteArray RsaPem() const { return FRsaPem; }
    // Another RSA key of the same form, which the server does not have.
    QByteArray OtherRsaPem() const { return FOtherRsaPem; }
    // The keys in OpenSSH form ("ssh-ed25519 AAAA...", no comment).
    QByteArray RsaPublic() const { return FRsaPublic; }
    QByteArray Ed25519Public() const { return FEd25519Public; }
    // MD5 fingerprints ("aa:bb:...") of the server keys.
    QString RsaMd5() const { return FRsaMd5; }
    QString Ed25519Md5() const { return FEd25519Md5; }

    // A file of the test tree (path below the chroot, "UPDATES/Abc/version.txt"),
    // owned by root with the given mode; missing folders are created with mode 0755.
    void WriteFile(const QString& aPath, const QByteArray& aContent, int aMode = 0644) const;
    // The same with a path of raw bytes (a name in Windows-1252, say); its folders must
    // exist.
    void WriteFileRaw(const QByteArray& aPath, const QByteArray& aContent) const;
    void MakeDirRaw(const QByteArray& aPath) const;
    void MakeDir(const QString& aPath, int aMode = 0755) const;
    void MakeLink(const QString& aPath, const QString& aTarget) const;
    // A named pipe (FIFO) in the test tree; its folder must exist.
    void MakeFifo(const QString& aPath) const;

    // Stops the server's session processes (SIGSTOP): the server no longer answers,
    // while its connections stay open. They go on by themselves after aResumeAfterMs
    // at the latest, or at ResumeSessions or Stop.
    void PauseSessions(int aResumeAfterMs);
    void ResumeSessions();

private:
    QString FBase;
    QString FRoot;
    int FPort = 0;
    QString FPassword;
    QByteArray FRsaPem;
    QByteArray FOtherRsaPem;
    QByteArray FRsaPublic;
    QByteArray FEd25519Public;
    QString FRsaMd5;
    QString FEd25519Md5;
    std::unique_ptr<TTestProcess> FProcess;
    int FLockFd = -1;
    bool FScripted = false;
    std::vector<int> FPaused;
    std::thread FResumer;
    std::mutex FPauseMutex;
    std::condition_variable FPauseWake;
};
