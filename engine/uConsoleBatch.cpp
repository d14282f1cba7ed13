#include "engine/uConsoleBatch.h"

#include "engine/uBatchRun.h"
#include "engine/uConsoleLogger.h"
#include "engine/uDialogs.h"
#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uSysUtils.h"
#include "platform/uTextCodec.h"

#include <algorithm>
#include <cstdio>

namespace {

void PrintLine(const QString& aLine)
{
    std::fprintf(stderr, "%s\n", EncodeFileName(aLine).constData());
    std::fflush(stderr);
}

class TQuietShowProgress : public IShowProgress {
public:
    void Actualize(int /*aValue*/) override {}
    void Hide() override {}
    void Init(QObject* /*aApplication*/, QObject* /*aLabelProgress*/, QObject* /*aProgressBar*/) override {}
    void Reset(int /*aMaxValue*/) override {}
};

class TQuietMenuItems : public IMenuItems {
public:
    void AddSubItemToProtokollMenuItem(const QString& /*aProtokollFilename*/) override {}
    void AddSubItemToReadmeMenuItem(const QString& /*aReadmeFilename*/) override {}
    void Init(QObject* /*aProtokollMenuItem*/, QObject* /*aReadmeMenuItem*/) override {}
    void ResetSubmenus() override {}
};

class TQuietUpdateList : public IUpdateList {
public:
    void Append(const std::shared_ptr<IDataRecord>& /*aDataRecord*/) override {}
    void Clear() override {}
    void Init(QObject* /*aList*/, const std::shared_ptr<IGridColumnsPosition>& /*aGridColumnsPosition*/) override {}
    void Repaint(const IDataRecordList& /*aList*/) override {}
    void SetRow(const std::shared_ptr<IDataRecord>& /*aDataRecord*/) override {}
};

// The terminal as the batch run's host: nothing waits for a reader, and the run ends
// whatever its outcome. A failure's report goes to standard error once the run is over
// (the history saved): the lines that tell why, each once, and last the failure's text.
class TConsoleHost : public IBatchHost {
public:
    explicit TConsoleHost(std::shared_ptr<TConsoleLogger> aLogger) : FLogger(std::move(aLogger)) {}

    void AppendLine(const QString& aLine) override { FLogger->AppendLine(aLine); }
    void ReportFailure(const QString& aText, bool aShown) override
    {
        if (aShown)
            FLogger->AppendLine(aText);
        FFailure = aText;
    }
    // The reason goes with the failure's report.
    void ReportError(const QString& aReason) override { Fail(aReason); }
    void ShowUsage() override
    {
        PrintLine(QStringLiteral("Der Aufruf im Batch-Modus ist unvollständig."));
        PrintLine(BatchUsageText());
    }
    void BeginRun(const TBatchOptions& aOptions) override
    {
        // A verbose or output run shows its lines on standard output.
        if (aOptions.Logged())
            FLogger->UseOutput(stdout);
    }
    bool ShowRun(const TBatchOptions& /*aOptions*/) override { return true; }
    bool Breathe() override { return true; }
    bool RunUpdate(const std::function<bool()>& aUpdate) override { return aUpdate(); }
    bool Gone() const override { return false; }

    // A reason found outside the run's log (an error around the run, the history): the
    // run has failed, if it had not already.
    void Fail(const QString& aReason)
    {
        FLateReasons << QStringLiteral("Fehlermeldung: ") + aReason;
        if (FFailure.isEmpty())
            FFailure = QStringLiteral("Update nicht erfolgreich!");
    }
    bool Failed() const { return !FFailure.isEmpty(); }
    // Writes out the log, then the failure's report, if there is one.
    void Finish()
    {
        FLogger->Flush();
        const QStringList kept = FLogger->TakeFailureLines() + FLateReasons;
        FLateReasons.clear();
        if (FFailure.isEmpty())
            return;
        QStringList report;
        for (const QString& line : kept) {
            if (line != FFailure && !report.contains(line))
                report << line;
        }
        report << FFailure;
        for (const QString& line : std::as_const(report))
            PrintLine(line);
    }

private:
    std::shared_ptr<TConsoleLogger> FLogger;
    QString FFailure;
    QStringList FLateReasons;
};

// An error of the program start (a server access or a history that cannot be made):
// shown at once as the "Fehler" dialog, which goes to standard error.
void ShowError(const QString& aMessage)
{
    try {
        Dialogs()->MessageDlg(aMessage, TMsgDlgType::mtError, mbOK, nullptr);
    } catch (...) {
        PrintLine(aMessage);
    }
}

} // namespace

void RegisterQuietWindowSinks(TContainer& aContainer)
{
    aContainer.RegisterType<TQuietShowProgress>().Implements<IShowProgress>().AsSingleton();
    aContainer.RegisterType<TQuietMenuItems>().Implements<IMenuItems>().AsSingleton();
    aContainer.RegisterType<TQuietUpdateList>().Implements<IUpdateList>(cServiceListView).AsSingleton().AsDefault();
}

void RegisterConsoleServices(TContainer& aContainer)
{
    aContainer.RegisterType<TConsoleLogger>().Implements<ILogger>().AsSingleton();
    RegisterQuietWindowSinks(aContainer);
}

int RunConsoleBatch(const TBatchOptions& aOptions, const QString& aProgramDir)
{
    auto logger = std::dynamic_pointer_cast<TConsoleLogger>(TServiceLocator::GetService<ILogger>());
    if (!logger)
        throw EVarnError(QStringLiteral("Ohne Anzeige schreibt nur das Protokoll des Terminals."));
    logger->Init(nullptr);

    const auto session = TServiceLocator::GetService<TSession>();
    session->Batch = aOptions;
    session->Open(aProgramDir);
    // Without a server access the run can still do without the server ("nil"); a
    // history that cannot be read fails the run, which reports it at its end.
    if (!session->ConfigError.isEmpty())
        ShowError(session->ConfigError);
    if (!session->ServerError.isEmpty())
        ShowError(session->ServerError);
    const auto registry = TServiceLocator::GetService<IRegistryFunctions>();
    registry->WriteStringValue(cRegistryKey, cRegProgramDate, cFixedProgramDate);
    registry->WriteStringValue(cRegistryKey, cRegVersion, cFixedRegistryVersion);
    logger->AppendLine(QStringLiteral("Start: ") + DateTimeToStr(TDateTime::Now()));

    TConsoleHost host(logger);
    // An error anywhere below fails the run (exit code 1 at least) and is reported at its end.
    const auto fail = [&](const QString& aReason) { host.Fail(aReason); };
    int exitCode = 1;
    RunGuarded([&] { exitCode = TServiceLocator::GetService<TBatchRunner>()->Run(aOptions, host).ExitCode; }, fail);

    // The end of the run: the history keeps its lines, and the server access goes.
    // The run's lines that do not reach the history make a run that failed.
    if (!session->HistoryError.isEmpty())
        host.Fail(session->HistoryError);
    RunGuarded([] { TServiceLocator::GetService<IHistory>()->Save(); }, fail);
    // What the access says on leaving is no line of the run: it stays unwritten.
    logger->Flush();
    logger->UseOutput(nullptr);
    RunGuarded([&] { session->ReleaseServer(); }, fail);
    if (host.Failed())
        exitCode = std::max(exitCode, 1);
    // The report comes last: its last line is the failure's text.
    host.Finish();
    return exitCode;
}
