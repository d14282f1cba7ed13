// The program: registers every service, builds the container, starts the application
// with its windows and runs until the main window has closed.
//
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY) Qt's offscreen platform is
// used and every dialog takes its safe answer, so that batch runs work on servers: the
// window is never shown, a verbose or output run writes its log lines to standard
// output, failures and their reasons go to standard error, and the exit code tells the
// outcome (0 on success).

#include "platform/uContainer.h"
#include "platform/uDialogs.h"
#include "platform/uFileHandle.h"
#include "platform/uPaths.h"
#include "platform/uTextCodec.h"
#include "ui/uDialogsQt.h"
#include "ui/uFormInfo.h"
#include "ui/uFormMain.h"
#include "ui/uFormUpdateList.h"
#include "ui/uUiRegistration.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <cstdio>

namespace {

bool DisplayAvailable()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool IsHeadlessPlatform()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

// Without a display, standard error is for the batch run's failures: Qt's own notes
// (such as on the missing desktop session) stay out of it unless they are serious.
void QuietMessages(QtMsgType aType, const QMessageLogContext& /*aContext*/, const QString& aMessage)
{
    if (aType == QtCriticalMsg || aType == QtFatalMsg)
        std::fprintf(stderr, "%s\n", EncodeFileName(aMessage).constData());
}

} // namespace

int main(int argc, char** argv)
{
    if (!DisplayAvailable() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler(QuietMessages);
    }

    try {
        RegisterAllServices(TContainer::Instance());
        TContainer::Instance().Build();
    } catch (const EVarnError& e) {
        std::fprintf(stderr, "%s\n", EncodeFileName(e.Message()).constData());
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VarnUpdateAll"));

    // Qt's own texts (folder dialog, context menus of the text fields) in German: from
    // Qt's translations folder, else from one beside the program.
    QTranslator qtTranslator;
    for (const QString& folder : {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                                  ExtractFileDir(ProgramFilePath()) + QStringLiteral("/translations")}) {
        if (qtTranslator.load(QLocale(QLocale::German), QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
            QApplication::installTranslator(&qtTranslator);
            break;
        }
    }

    TFormMainOptions options;
    options.HasDisplay = !IsHeadlessPlatform();
    // Without a display nobody could answer the interactive window: only batch runs work.
    // The arguments as the file names they may be (an installation folder whose name
    // is not UTF-8 must stay reachable).
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << DecodeFileName(argv[i]);
    options.Arguments = arguments;
    if (!options.HasDisplay
        && (arguments.size() < 2 || arguments.at(1).compare(QStringLiteral("batch"), Qt::CaseInsensitive) != 0)) {
        std::fprintf(
            stderr, "%s\n%s\n",
            QStringLiteral("Ohne Anzeige (DISPLAY oder WAYLAND_DISPLAY) läuft VarnUpdateAll nur im Batch-Modus.")
                .toUtf8()
                .constData(),
            BatchUsageText().toUtf8().constData());
        return 2;
    }
    if (options.HasDisplay)
        SetDialogs(std::make_shared<TDialogsQt>());
    else
        SetDialogs(nullptr);

    int exitCode = 0;
    {
        TFormMain formMain(options);
        // The two smaller windows stay hidden until the main window's menus show them.
        auto* formInfo = new TFormInfo(&formMain);
        auto* formUpdateList = new TFormUpdateList(&formMain);
        FormInfo = formInfo;
        FormUpdateList = formUpdateList;
        formMain.SetFormInfo(formInfo);
        formMain.SetFormUpdateList(formUpdateList);
        // The main window's close ends the program, also while a smaller window is open.
        QObject::connect(&formMain, &TFormMain::FormClosed, &app, [&] { QCoreApplication::exit(formMain.ExitCode()); });
        if (options.HasDisplay) {
            formMain.show();
        } else {
            // Nobody sees a window without a display: it is never shown or laid out,
            // and the first activation runs once the event loop runs.
            QTimer::singleShot(0, &formMain, [&formMain] { formMain.FormActivate(); });
        }
        exitCode = QApplication::exec();
        if (exitCode == 0)
            exitCode = formMain.ExitCode();
    }
    SetDialogs(nullptr);
    return exitCode;
}
