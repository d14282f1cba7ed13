#include "engine/uConsoleBatch.h"

#include "engine/uBatchRun.h"
#include "engine/uConsoleLogger.h"
#include "engine/uDialogs.h"
#include "engine/uSession.h"
#include "engine/uTexte.h"
#include "platform/uContainer.h"
#include "platform/uTextCodec.h"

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
// whatever its outcome.
class TConsoleHost : public IBatchHost {
public:
    explicit TConsoleHost(std::shared_ptr<TConsoleLogger> aLogger) : FLogger(std::move(aLogger)) {}

    void AppendLine(const QString& aLine) override { FLogger->AppendLine(aLine); }
    void ReportFailure(const QString& aText, bool aShown) override
    {
        if (aShown)
            FLogger->AppendLine(aText);
        FLogger->Flush();
        // Each line once; the text itself comes last, after the lines that tell why.
        QStringList report;
        for (const QString& line : FLogger->TakeFailureLines()) {
            if (line != aText && !report.contains(line))
                report << line;
        }
        report << aText;
        for (const QString& line : std::as_const(report))
            PrintLine(line);
    }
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

private:
    std::shared_ptr<TConsoleLogger> FLogger;
};

// An error that ended the run: logged, and shown as the "Fehler" dialog, which goes to
// standard error.
void ShowError(ILogger& aLogger, const QString& aMessage)
{
    try {
        aLogger.Write(aMessage);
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
    if (!session->ConfigError.isEmpty())
        ShowError(*logger, session->ConfigError);
    if (!session->ServerError.isEmpty())
        ShowError(*logger, session->ServerError);
    if (!session->HistoryError.isEmpty())
        ShowError(*logger, session->HistoryError);
    const auto registry = TServiceLocator::GetService<IRegistryFunctions>();
    registry->WriteStringValue(cRegistryKey, cRegProgramDate, cFixedProgramDate);
    registry->WriteStringValue(cRegistryKey, cRegVersion, cFixedRegistryVersion);
    logger->AppendLine(QStringLiteral("Start: ") + DateTimeToStr(TDateTime::Now()));

    int exitCode = 1;
    TConsoleHost host(logger);
    try {
        exitCode = TServiceLocator::GetService<TBatchRunner>()->Run(aOptions, host).ExitCode;
    } catch (const EVarnError& e) {
        exitCode = 1;
        ShowError(*logger, e.Message());
    } catch (const std::exception& e) {
        exitCode = 1;
        ShowError(*logger, QString::fromLocal8Bit(e.what()));
    }

    // The end of the run: the history keeps its lines, and the server access goes.
    // The run's lines that do not reach the history make a run that failed.
    if (!session->HistoryError.isEmpty()) {
        exitCode = 1;
        ShowError(*logger, session->HistoryError);
    }
    try {
        TServiceLocator::GetService<IHistory>()->Save();
    } catch (const EVarnError& e) {
        exitCode = 1;
        ShowError(*logger, e.Message());
    }
    logger->Flush();
    // What the access says on leaving is no line of the run: it stays unwritten.
    try {
        session->ReleaseServer();
    } catch (const EVarnError& e) {
        ShowError(*logger, e.Message());
    }
    return exitCode;
}
