#pragma once
// Recording stand-ins for the sinks of the window layer (log pane, history) and for
// the window's event pump, for tests of services that use them. Register them in the
// container before the service under test is resolved; a later registration replaces
// an earlier one.

#include "engine/uEventPump.h"
#include "engine/uInterfaces.h"

#include <QCoreApplication>
#include <QStringList>

#include <mutex>

class TRecordingLogger : public ILogger {
public:
    void EnableLogging(bool aEnabled) override { FEnabled = aEnabled; }
    void Init(QObject* /*aOutput*/) override {}
    void OverwriteLastLine(const QString& aLogtext) override
    {
        std::lock_guard lock(FLock);
        if (FLines.isEmpty())
            FLines << aLogtext;
        else
            FLines.last() = aLogtext;
    }
    void Write(const QString& aLogtext) override
    {
        std::lock_guard lock(FLock);
        FLines << aLogtext;
    }

    QStringList Lines() const
    {
        std::lock_guard lock(FLock);
        return FLines;
    }
    void Clear()
    {
        std::lock_guard lock(FLock);
        FLines.clear();
    }
    bool Enabled() const { return FEnabled; }

private:
    mutable std::mutex FLock;
    QStringList FLines;
    bool FEnabled = true;
};

class TRecordingHistory : public IHistory {
public:
    bool Exists() override { return true; }
    void Init(const QString& aFilename) override { FFilename = aFilename; }
    void Save() override { ++FSaves; }
    void Write(const QString& aText) override { FLines << aText; }

    QStringList Lines() const { return FLines; }
    int Saves() const { return FSaves; }

private:
    QString FFilename;
    QStringList FLines;
    int FSaves = 0;
};

// The window's pump for tests without a window: the events that a test has queued
// (timers, posted calls) are handled whenever a service lets the window breathe. It
// counts how often it was asked.
class TProcessingEventPump : public IEventPump {
public:
    void ProcessMessages() override
    {
        ++FCalls;
        QCoreApplication::processEvents();
    }
    void WaitForThread(QThread& aThread) override { FQuiet.WaitForThread(aThread); }

    int Calls() const { return FCalls; }

private:
    TQuietEventPump FQuiet;
    int FCalls = 0;
};
