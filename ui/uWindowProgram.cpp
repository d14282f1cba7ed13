#include "ui/uWindowProgram.h"

#include "engine/uDialogs.h"
#include "engine/uSession.h"
#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uPathNames.h"
#include "platform/uSignals.h"
#include "platform/uTextCodec.h"
#include "ui/uDialogsQt.h"
#include "ui/uFormInfo.h"
#include "ui/uFormMain.h"
#include "ui/uFormUpdateList.h"
#include "ui/uUiRegistration.h"
#include "ui/uWindowThreads.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QSessionManager>
#include <QTranslator>

#include <cstdio>

int VarnRunWindow(int argc, char** argv)
{
    // The module has its own copy of the stop request, which the window's work looks
    // at; the program leaves the stop signals to it. Until here a stop signal ends the
    // program at once: nothing has begun that would have to be ended.
    InstallStopSignals();
    try {
        RegisterAllServices(TContainer::Instance());
        TContainer::Instance().Build();
    } catch (const EVarnError& e) {
        std::fprintf(stderr, "%s\n", EncodeFileName(e.Message()).constData());
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VarnUpdateAll"));
    // Workers hand their calls into widgets to the window's UI thread.
    const TWindowUiThreadScope uiThread(app);

    // Qt's own texts (folder dialog, context menus of the text fields) in German: from
    // Qt's translations folder, else from one beside the program.
    const QString programDir = ExtractFileDir(ProgramFilePath());
    QTranslator qtTranslator;
    for (const QString& folder :
         {QLibraryInfo::path(QLibraryInfo::TranslationsPath), programDir + QStringLiteral("/translations")}) {
        if (qtTranslator.load(QLocale(QLocale::German), QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
            QApplication::installTranslator(&qtTranslator);
            break;
        }
    }

    // The run's session: the configuration beside the program, the server access of
    // the whole run and the history.
    TServiceLocator::GetService<TSession>()->Open(programDir);

    // The program loads the window only with a display.
    TFormMainOptions options;
    options.HasDisplay = true;
    // The arguments as the file names they may be (an installation folder whose name
    // is not UTF-8 must stay reachable).
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << DecodeFileName(argv[i]);
    options.Arguments = arguments;
    SetDialogs(std::make_shared<TDialogsQt>());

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
        // The program is asked to end (a signal, the end of the desktop session): a run
        // in progress fails and ends, every box closes, and the window closes without
        // asking (the window itself sees to it).
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &formMain,
                         [](QSessionManager& /*aManager*/) { RequestStop(); });
        formMain.show();
        exitCode = QApplication::exec();
        if (exitCode == 0)
            exitCode = formMain.ExitCode();
    }
    SetDialogs(nullptr);
    EndWithStopSignal();
    return exitCode;
}
