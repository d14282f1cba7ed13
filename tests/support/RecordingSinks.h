#pragma once
// Recording stand-ins for the sinks that the main window binds (log pane, progress
// display, protocol and readme menus, update list view), and a fixture that puts them
// in the container with a mirror folder as the update server. They do with each call
// what the window's controls show of it, on the UI thread as the window's sinks do:
// a worker's call is handed to the UI thread and waits there.

#include "support/TestSupport.h"

#include "engine/uInterfaces.h"
#include "platform/uContainer.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

// The log pane: its lines as the window shows them. A step's result replaces the
// step's own "..." line, also when a reason was written below it meanwhile; anything
// else that overwrites replaces the last line. While logging is off nothing is shown.
class TRecordingLogPane : public ILogger {
public:
    // Logging goes off; the lines stay, as the window keeps its pane.
    void Init(QObject* aOutput) override;
    void EnableLogging(bool aEnabled) override;
    void OverwriteLastLine(const QString& aLogtext) override;
    void Write(const QString& aLogtext) override;

    // The pane's lines; none while its text is empty.
    QStringList Lines() const;
    // The pane's text, its lines joined by line breaks.
    QString Text() const { return FLines.join(u'\n'); }
    void Clear();
    // Runs on the UI thread after every change of the pane, with its last line; the
    // caller of the logger waits meanwhile.
    std::function<void(const QString& aLastLine)> OnChange;

private:
    void Changed();

    QStringList FLines;
    bool FLoggingEnabled = false;
    // The open step's "..." line and its index, or -1.
    QString FOpenStepLine;
    qsizetype FOpenStep = -1;
};

// The progress display: the label's text and the bar's value.
class TRecordingProgress : public IShowProgress {
public:
    void Actualize(int aValue) override;
    void Hide() override;
    void Init(QObject* aApplication, QObject* aLabelProgress, QObject* aProgressBar) override;
    void Reset(int aMaxValue) override;

    // "Fortschritt: <value>/<maximum>", as the label shows it.
    QString LabelText() const { return FLabelText; }
    int Value() const { return FValue; }
    bool Hidden() const { return FHidden; }
    // Runs on the UI thread for every progress report, with its value; the reporter
    // waits meanwhile.
    std::function<void(int aValue)> OnActualize;

private:
    void ShowLabel(int aValue);

    QString FMaxValue;
    QString FLabelText;
    int FValue = 0;
    bool FHidden = false;
};

// The protocol and readme menus: the file of each entry, in order.
class TRecordingMenus : public IMenuItems {
public:
    void AddSubItemToProtokollMenuItem(const QString& aProtokollFilename) override;
    void AddSubItemToReadmeMenuItem(const QString& aReadmeFilename) override;
    void Init(QObject* aProtokollMenuItem, QObject* aReadmeMenuItem) override;
    void ResetSubmenus() override;

    QStringList ProtokollEntries() const { return FProtokoll; }
    QStringList ReadmeEntries() const { return FReadme; }

private:
    QStringList FProtokoll;
    QStringList FReadme;
};

// The update list view: one row for every record handed over, filled from the record
// at that moment. Which rows the window shows of them (its filter, "Alles anzeigen")
// is the view's own business and not modelled here.
class TRecordingListView : public IUpdateList {
public:
    struct TRow {
        int ID = 0;
        QString Path;
        QString Status;
        bool Update = false;
    };

    void Append(const std::shared_ptr<IDataRecord>& aDataRecord) override;
    void Clear() override;
    void Init(QObject* aList, const std::shared_ptr<IGridColumnsPosition>& aGridColumnsPosition) override;
    void Repaint(const IDataRecordList& aList) override;
    void SetRow(const std::shared_ptr<IDataRecord>& aDataRecord) override;

    std::vector<TRow> Rows() const { return FRows; }

private:
    static TRow RowOf(IDataRecord& aDataRecord);

    std::vector<TRow> FRows;
};

// A fixture whose window sinks are the recording stand-ins, registered in the
// container as the window layer registers its own, with logging on as the main
// window switches it on.
class TRecordingSinksTest : public TServiceTest {
protected:
    void SetUp() override;
    // The mirror folder at aMirrorRoot serves as the server (Session().Server), and
    // Session().ProgramDir is FTemp's "programm/".
    void UseMirror(const QString& aMirrorRoot);
    // The log pane's lines.
    QStringList LogLines() const { return FPane->Lines(); }

    // A service as the program gets it.
    template <class I>
    static std::shared_ptr<I> Resolve(const QString& aName = QString())
    {
        return TContainer::Instance().Resolve<I>(aName);
    }

    std::shared_ptr<TRecordingLogPane> FPane;
    std::shared_ptr<TRecordingProgress> FProgress;
    std::shared_ptr<TRecordingMenus> FMenus;
    std::shared_ptr<TRecordingListView> FList;
    // The same objects as the container hands them out.
    std::shared_ptr<ILogger> FLogger;
    std::shared_ptr<IShowProgress> FShowProgress;
    std::shared_ptr<IUpdateList> FListView;
};
