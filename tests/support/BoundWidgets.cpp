/*
 * Binds the program's own logger, menu, progress and list-view services to real Qt widgets, in the
 * order the window does. Tests can then read what the widgets show and point the session at a
 * mirror folder.
 */
#include "support/BoundWidgets.h"

#include "engine/uSession.h"
#include "platform/uContainer.h"

#include <QDir>

void TBoundWidgetsTest::SetUp()
{
    TServiceTest::SetUp();
    FLogger = TServiceLocator::GetService<ILogger>();
    FLogger->Init(&FPane);
    FLogger->EnableLogging(true);
    TServiceLocator::GetService<IMenuItems>()->Init(&FProtokollMenu, &FReadmeMenu);
    TServiceLocator::GetService<IShowProgress>()->Init(nullptr, &FProgressLabel, &FProgressBar);
    FTable.setColumnCount(6);
    FTable.setHorizontalHeaderLabels({QStringLiteral("Nr"), QStringLiteral("Name"), QStringLiteral("Status"),
                                      QStringLiteral("Version"), QStringLiteral("Protokoll"),
                                      QStringLiteral("Readme")});
    FListView = TServiceLocator::GetService<IUpdateList>(QStringLiteral("ListView"));
    FListView->Init(&FTable, nullptr);
}

void TBoundWidgetsTest::UseMirror(const QString& aMirrorRoot)
{
    QDir().mkpath(aMirrorRoot);
    // The config is one line, LocalURL set to the mirror root and ended by CRLF. A failing
    // ASSERT_TRUE returns only from this helper, not from the calling test.
    const QString cfg = FTemp.Write(QStringLiteral("VarnUpdateAll.cfg"), ("LocalURL=" + aMirrorRoot).toUtf8() + "\r\n");
    ASSERT_TRUE(TServiceLocator::GetService<IConfig>()->Init(cfg));
    Session().ProgramDir = FTemp.File(QStringLiteral("programm/"));
    QDir().mkpath(Session().ProgramDir);
    Session().Server = TServiceLocator::GetService<IFTPClient>(QStringLiteral("LocalAccess"));
}

QStringList TBoundWidgetsTest::LogLines() const
{
    const QString text = FPane.toPlainText();
    // Splitting an empty text would give one empty line, so an empty pane yields no lines.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}
