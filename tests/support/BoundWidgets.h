#pragma once
// A fixture whose window controls are bound to the services as the main window binds
// them (log pane, protocol and readme menus, progress display, update list view),
// with a mirror folder as the update server.

#include "support/TestSupport.h"

#include "engine/uSession.h"

#include "engine/uInterfaces.h"

#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTableWidget>

class TBoundWidgetsTest : public TServiceTest {
protected:
    void SetUp() override;
    // The mirror folder at aMirrorRoot serves as the server (Session().Server), and
    // Session().ProgramDir is FTemp's "programm/".
    void UseMirror(const QString& aMirrorRoot);
    // The log pane's lines.
    QStringList LogLines() const;

    QPlainTextEdit FPane;
    QMenu FProtokollMenu;
    QMenu FReadmeMenu;
    QLabel FProgressLabel;
    QProgressBar FProgressBar;
    QTableWidget FTable;
    std::shared_ptr<ILogger> FLogger;
    std::shared_ptr<IUpdateList> FListView;
};
