#pragma once
// Shared helpers of the tests: temporary folders, files given byte by byte, scripted
// dialog answers and a fresh service container per test.

#include "engine/uDialogs.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// A temporary folder that is removed with the object.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    // The folder with a trailing separator.
    QString Path() const;
    // A path below the folder ("a/b.txt").
    QString File(const QString& aRelative) const;
    // Writes the bytes, creating missing folders.
    QString Write(const QString& aRelative, const QByteArray& aBytes) const;
    QByteArray Read(const QString& aRelative) const;
    bool Exists(const QString& aRelative) const;

private:
    QTemporaryDir FDir;
};

// The bytes of a string literal, embedded NULs included (the closing NUL left out).
template <size_t N>
QByteArray Bytes(const char (&aText)[N])
{
    return QByteArray(aText, static_cast<qsizetype>(N - 1));
}

QByteArray ReadAll(const QString& aPath);
// Copies the built program aProgramFile into the folder "programm/" below aDir with the
// configuration aConfig beside it (the program reads it and keeps its history there).
// The copy's path, or an empty string when it could not be made.
QString PlaceProgramCopy(const TTempDir& aDir, const QString& aProgramFile, const QByteArray& aConfig);
// A chain of folders "L000", "L001", ... below aStore, each linked to the next by a
// link named aLink ("../L001"): the way from the first to the last follows a link per
// level. The levels' paths, each with a trailing separator.
QStringList MakeLinkedChain(const QString& aStore, int aLevels, const QString& aLink);
// Writes an executable shell script below the folder.
QString WriteScript(const TTempDir& aDir, const QString& aName, const QByteArray& aBody);
// Mirror folders ("LocalURL") that cannot be used, made below aDir: one that is not
// there (an unmounted share, a typo) and a file. Each with the problem the program
// names for it.
struct TUnusableMirror {
    QString Url;
    QString Problem;
};
std::vector<TUnusableMirror> UnusableMirrors(const TTempDir& aDir);
// The problem the program names for a mirror folder aUrl that is not there (an
// unmounted share, a folder gone since the start).
QString MissingMirrorProblem(const QString& aUrl);
// Waits until a program running on its own has written a file ending with a line
// break; returns its trimmed content (empty after two minutes, a bound for a test that
// fails, far beyond a start on a busy machine).
QByteArray WaitForFile(const QString& aPath);
void WriteAll(const QString& aPath, const QByteArray& aBytes);
// Writes a file as an interrupted write of the program leaves it: with the mark that
// proves a temporary file the program's own, which names the file it was written for
// (aPath's name is ".<that name>.part" or ".<that name>.part-<tail>").
void WriteLeftover(const QString& aPath, const QByteArray& aBytes);

// Runs aBody on a new worker thread and returns when it has ended; meanwhile this (the
// UI) thread keeps serving its events, so that calls the worker hands to the UI
// thread are answered.
void RunOnWorkerThread(const std::function<void()>& aBody);

// Programs found on PATH come from the given folder while the object lives.
class TPathOverride {
public:
    explicit TPathOverride(const QString& aPath) : FSaved(qgetenv("PATH")) { qputenv("PATH", aPath.toLocal8Bit()); }
    ~TPathOverride() { qputenv("PATH", FSaved); }

private:
    QByteArray FSaved;
};

// Answers dialogs from a queue and records what they said. An empty queue answers
// with the safe answer.
class TScriptedDialogs : public IDialogs {
public:
    struct TShown {
        QString Message;
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
        // The button asked for as default (MessageDlgWithDefault), else 0.
        TMsgDlgButtons DefaultButton = 0;
    };

    int MessageDlg(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons, QObject* aParentForm) override;
    int MessageDlgWithDefault(const QString& aMessage, TMsgDlgType aType, TMsgDlgButtons aButtons, QObject* aParentForm,
                              TMsgDlgBtn aDefaultButton) override;
    void ShowMessage(const QString& aMessage) override;

    void QueueAnswer(int aModalResult);
    // Runs while a dialog is on the screen, before it is answered (as the user may
    // take time to answer, with the window's events going on).
    void WhileShown(std::function<void(const QString& aMessage)> aCall);
    std::vector<TShown> Shown() const;
    QStringList Messages() const;

private:
    mutable std::mutex FLock;
    std::deque<int> FAnswers;
    std::vector<TShown> FShown;
    std::function<void(const QString&)> FWhileShown;
};

class TContainer;

// Registers the services a test binary offers its tests. Each binary links one
// definition: the binaries without windows (platform, engine, server) register the
// engine's and the servers' services with quiet stand-ins for the window layer's
// sinks (TestServices.cpp); the binaries with windows register every service of the
// program (WidgetTestServices.cpp).
void RegisterTestServices(TContainer& aContainer);

class TSession;
// The run's session in the current container (engine/uSession.h).
TSession& Session();
// Puts the session back to its starting values, as a new run has it.
void ResetSession();

// Every test that uses services derives its fixture from this one: a new container
// (and with it a new session) with the binary's services registered and built, the
// registry store in a temporary file and scripted dialogs.
class TServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    TTempDir FTemp;
    std::shared_ptr<TScriptedDialogs> FDialogs;
};
