// The program. With a display it loads the window (the module VarnUpdateAll-window.so
// beside the program) and hands the run over to it. Without one it stays a Qt Core
// program, with no GUI library, platform plugin or font: only batch runs work, their
// log lines go to standard output, failures and their reasons to standard error, and
// the exit code tells the outcome (0 on success). SIGTERM, SIGINT and SIGHUP end the
// run as a failed run ends, and the program then ends with that signal.

#include "engine/uCommandLine.h"
#include "engine/uConsoleBatch.h"
#include "engine/uDialogs.h"
#include "engine/uEngineRegistration.h"
#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uPathNames.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "platform/uTextCodec.h"
#include "server/uServerRegistration.h"

#include <QCoreApplication>
#include <QLibrary>

#include <cstdio>

#ifndef VARN_WINDOW_MODULE_DIR
#define VARN_WINDOW_MODULE_DIR ""
#endif

namespace {

const char* const cWindowModule = "VarnUpdateAll-window.so";

void PrintLine(const QString& aLine)
{
    std::fprintf(stderr, "%s\n", EncodeFileName(aLine).constData());
    std::fflush(stderr);
}

// A display to show the window on, and no request for a platform without one.
bool DisplayAvailable()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return false;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    return platform != "offscreen" && platform != "minimal";
}

// Loads the window module (beside the program, else in the build's own folder) and
// runs the window.
int RunWindow(int argc, char** argv)
{
    typedef int (*TRunWindow)(int, char**);
    QStringList tried;
    for (const QString& folder : {ExtractFileDir(ProgramFilePath()), QStringLiteral(VARN_WINDOW_MODULE_DIR)}) {
        if (folder.isEmpty())
            continue;
        const QString file = folder + u'/' + QLatin1String(cWindowModule);
        if (!FileExists(file)) {
            tried << file;
            continue;
        }
        QLibrary module(file);
        const auto run = reinterpret_cast<TRunWindow>(module.resolve("VarnRunWindow"));
        if (!run) {
            PrintLine(QStringLiteral("Das Fenster von VarnUpdateAll kann nicht geladen werden: ")
                      + module.errorString());
            return 1;
        }
        return run(argc, argv);
    }
    PrintLine(QStringLiteral("Das Fenster von VarnUpdateAll kann nicht geladen werden: \"") + tried.join(u'"')
              + QStringLiteral("\" fehlt."));
    return 1;
}

// Without a display, standard error is for the batch run's failures: Qt's own notes
// stay out of it unless they are serious.
void QuietMessages(QtMsgType aType, const QMessageLogContext& /*aContext*/, const QString& aMessage)
{
    if (aType == QtCriticalMsg || aType == QtFatalMsg)
        PrintLine(aMessage);
}

} // namespace

int main(int argc, char** argv)
{
    if (DisplayAvailable()) {
        // The window module has its own copy of the stop request and installs the
        // handlers itself, first thing: a handler of this copy in between would take a
        // signal that the window never learns of. Until then a stop signal ends the
        // program at once, as its default action does. The window ends with the
        // signal that stopped it. What killed runs left in the temporary folders goes.
        RemoveStalePrivateFoldersOnce();
        return RunWindow(argc, argv);
    }
    // SIGTERM, SIGINT and SIGHUP end a run as a failed run ends; the program then ends
    // with the signal. Before any thread starts, so that each takes the handlers.
    InstallStopSignals();
    // What killed runs left in the temporary folders goes.
    RemoveStalePrivateFoldersOnce();
    qInstallMessageHandler(QuietMessages);

    try {
        TContainer& container = TContainer::Instance();
        RegisterEngineServices(container);
        RegisterServerServices(container);
        RegisterConsoleServices(container);
        container.Build();
    } catch (const EVarnError& e) {
        PrintLine(e.Message());
        return 1;
    }

    // Glib's event loop brings a run on the terminal nothing but the time of its set-up:
    // the application takes Qt's own, and the programs that a script starts get the
    // environment as it was.
    const bool ownEventLoop = !qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (ownEventLoop)
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (ownEventLoop)
        qunsetenv("QT_NO_GLIB");
    QCoreApplication::setApplicationName(QStringLiteral("VarnUpdateAll"));

    // Without a display nobody could answer the interactive window: only batch runs work.
    // The arguments as the file names they may be (an installation folder whose name
    // is not UTF-8 must stay reachable).
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << DecodeFileName(argv[i]);
    const TBatchOptions options = ParseCommandLine(arguments);
    if (!options.Batch) {
        PrintLine(
            QStringLiteral("Ohne Anzeige (DISPLAY oder WAYLAND_DISPLAY) läuft VarnUpdateAll nur im Batch-Modus."));
        PrintLine(BatchUsageText());
        return 2;
    }
    // Every question takes its safe answer; its text goes to standard error.
    SetDialogs(nullptr);
    int exitCode = 1;
    try {
        exitCode = RunConsoleBatch(options, ExtractFileDir(ProgramFilePath()));
    } catch (const EVarnError& e) {
        PrintLine(e.Message());
    }
    TContainer::ResetInstance();
    EndWithStopSignal();
    return exitCode;
}
