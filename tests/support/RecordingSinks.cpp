#include "support/RecordingSinks.h"

#include "engine/uConsoleLogger.h"
#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "engine/uThreads.h"

#include <QDir>

void TRecordingLogPane::Init(QObject* /*aOutput*/)
{
    // Each lambda captures by reference, so it relies on RunOnUiThread running it before the call
    // returns.
    RunOnUiThread([&] {
        FLoggingEnabled = false;
        FOpenStep = -1;
    });
}

void TRecordingLogPane::EnableLogging(bool aEnabled)
{
    RunOnUiThread([&] { FLoggingEnabled = aEnabled; });
}

void TRecordingLogPane::OverwriteLastLine(const QString& aLogtext)
{
    RunOnUiThread([&] {
        if (!FLoggingEnabled)
            return;
        const QStringList lines = TConsoleLogger::PaneLines(aLogtext);
        // An empty pane has one empty line.
        if (FLines.isEmpty())
            FLines << QString();
        // By default the last line is replaced. A single-line text that IsResultOf matches to the
        // open step goes to the step's own line instead, if that line still holds the step's text:
        // lines [S, R] with open step 0 and result T become [T, R].
        qsizetype target = FLines.size() - 1;
        if (FOpenStep >= 0 && FOpenStep < FLines.size() && lines.size() == 1
            && TConsoleLogger::IsResultOf(lines.first(), FOpenStepLine) && FLines.at(FOpenStep) == FOpenStepLine)
            target = FOpenStep;
        // Replacing the open step's line closes the step, whether by a result or because it was
        // the last line.
        if (target == FOpenStep)
            FOpenStep = -1;
        // One line is removed and all of the new text's pane lines go in its place.
        FLines.removeAt(target);
        for (qsizetype i = 0; i < lines.size(); ++i)
            FLines.insert(target + i, lines.at(i));
        Changed();
    });
}

void TRecordingLogPane::Write(const QString& aLogtext)
{
    RunOnUiThread([&] {
        if (!FLoggingEnabled)
            return;
        FLines << TConsoleLogger::PaneLines(aLogtext);
        if (TConsoleLogger::IsStepStart(aLogtext)) {
            FOpenStepLine = aLogtext;
            // The open step's index is that of the last pane line just appended.
            FOpenStep = FLines.size() - 1;
        }
        Changed();
    });
}

QStringList TRecordingLogPane::Lines() const
{
    // A pane holding only one empty line has empty text, so it counts as having no lines.
    return Text().isEmpty() ? QStringList() : FLines;
}

void TRecordingLogPane::Clear()
{
    FLines.clear();
    FOpenStep = -1;
}

void TRecordingLogPane::Changed()
{
    if (OnChange)
        OnChange(FLines.isEmpty() ? QString() : FLines.last());
}

void TRecordingProgress::Actualize(int aValue)
{
    RunOnUiThread([&] {
        FValue = aValue;
        ShowLabel(aValue);
        if (OnActualize)
            OnActualize(aValue);
    });
}

void TRecordingProgress::Hide()
{
    RunOnUiThread([&] { FHidden = true; });
}

void TRecordingProgress::Init(QObject* /*aApplication*/, QObject* /*aLabelProgress*/, QObject* /*aProgressBar*/)
{
    RunOnUiThread([&] {
        FValue = 0;
        ShowLabel(0);
    });
}

void TRecordingProgress::Reset(int aMaxValue)
{
    RunOnUiThread([&] {
        // Until Reset gives a maximum, the label ends in a bare slash ("Fortschritt: 0/"). After
        // Reset(5) and Actualize(2) it reads "Fortschritt: 2/5".
        FMaxValue = QString::number(aMaxValue);
        FValue = 0;
        FHidden = false;
        ShowLabel(0);
    });
}

void TRecordingProgress::ShowLabel(int aValue)
{
    FLabelText = QStringLiteral("Fortschritt: ") + QString::number(aValue) + u'/' + FMaxValue;
}

void TRecordingMenus::AddSubItemToProtokollMenuItem(const QString& aProtokollFilename)
{
    RunOnUiThread([&] { FProtokoll << aProtokollFilename; });
}

void TRecordingMenus::AddSubItemToReadmeMenuItem(const QString& aReadmeFilename)
{
    RunOnUiThread([&] { FReadme << aReadmeFilename; });
}

// Binding leaves the entries as they are.
void TRecordingMenus::Init(QObject* /*aProtokollMenuItem*/, QObject* /*aReadmeMenuItem*/)
{
}

void TRecordingMenus::ResetSubmenus()
{
    RunOnUiThread([&] {
        FProtokoll.clear();
        FReadme.clear();
    });
}

// A row copies the record's fields at this moment; later changes to the record show only after
// SetRow or Repaint.
TRecordingListView::TRow TRecordingListView::RowOf(IDataRecord& aDataRecord)
{
    return {aDataRecord.GetID(), aDataRecord.GetPath(), aDataRecord.GetStatus(), aDataRecord.GetUpdate()};
}

void TRecordingListView::Append(const std::shared_ptr<IDataRecord>& aDataRecord)
{
    RunOnUiThread([&] {
        if (aDataRecord)
            FRows.push_back(RowOf(*aDataRecord));
    });
}

void TRecordingListView::Clear()
{
    RunOnUiThread([&] { FRows.clear(); });
}

void TRecordingListView::Init(QObject* /*aList*/, const std::shared_ptr<IGridColumnsPosition>& /*aGridColumnsPosition*/)
{
    RunOnUiThread([&] { FRows.clear(); });
}

void TRecordingListView::Repaint(const IDataRecordList& aList)
{
    RunOnUiThread([&] {
        FRows.clear();
        // A null list leaves the view empty, and null records are skipped.
        if (!aList)
            return;
        for (const auto& record : aList->ToVector())
            if (record)
                FRows.push_back(RowOf(*record));
    });
}

void TRecordingListView::SetRow(const std::shared_ptr<IDataRecord>& aDataRecord)
{
    RunOnUiThread([&] {
        // A record whose ID has no row is ignored; nothing is appended here.
        if (!aDataRecord)
            return;
        // The rows of the record's ID are filled anew; their order stays.
        for (TRow& row : FRows)
            if (row.ID == aDataRecord->GetID())
                row = RowOf(*aDataRecord);
    });
}

void TRecordingSinksTest::SetUp()
{
    TServiceTest::SetUp();
    FPane = std::make_shared<TRecordingLogPane>();
    FProgress = std::make_shared<TRecordingProgress>();
    FMenus = std::make_shared<TRecordingMenus>();
    FList = std::make_shared<TRecordingListView>();
    // Registered after the base SetUp, these instances replace earlier registrations of the same
    // interfaces.
    TContainer& container = TContainer::Instance();
    container.RegisterInstance<ILogger>(FPane);
    container.RegisterInstance<IShowProgress>(FProgress);
    container.RegisterInstance<IMenuItems>(FMenus);
    container.RegisterInstance<IUpdateList>(FList, cServiceListView, true);

    // Bound as the main window binds its controls.
    FLogger = Resolve<ILogger>();
    // Init turns the pane's logging off, so EnableLogging(true) must follow it.
    FLogger->Init(nullptr);
    FLogger->EnableLogging(true);
    Resolve<IMenuItems>()->Init(nullptr, nullptr);
    FShowProgress = Resolve<IShowProgress>();
    FShowProgress->Init(nullptr, nullptr, nullptr);
    FListView = Resolve<IUpdateList>(cServiceListView);
    FListView->Init(nullptr, nullptr);
}

void TRecordingSinksTest::UseMirror(const QString& aMirrorRoot)
{
    QDir().mkpath(aMirrorRoot);
    const QString cfg = FTemp.Write(QStringLiteral("VarnUpdateAll.cfg"), ("LocalURL=" + aMirrorRoot).toUtf8() + "\r\n");
    // A failing ASSERT_TRUE returns only from this helper.
    ASSERT_TRUE(Resolve<IConfig>()->Init(cfg));
    Session().ProgramDir = FTemp.File(QStringLiteral("programm/"));
    QDir().mkpath(Session().ProgramDir);
    Session().Server = Resolve<IFTPClient>(QStringLiteral("LocalAccess"));
}
