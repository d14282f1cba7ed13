#pragma once
// The main window's look: its controls and menus, their pixel places, fonts and colours,
// and how they follow the window when it grows. What the controls do is the window's
// own business (ui/uFormMain.cpp); nothing here reacts to a click.

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

class TFormMainLayout {
public:
    // Gives aWindow its caption, frame, font, size, client area with all controls in
    // their first state (tab order included) and its menu bar.
    void SetupLayout(QMainWindow* aWindow);

    // The hint panels on new updates on the server, shown above the other controls.
    void ShowPanelNewServerUpdates();
    void ShowPanelNoNewServerUpdates();

    // The controls (tests and the program block look at them).
    QLabel* LabelHintergrund = nullptr;
    QLabel* LabelSimulationen = nullptr;
    QLabel* LabelVarn = nullptr;
    QLabel* LabelQOR = nullptr;
    QLabel* LabelTest = nullptr;
    QLabel* LabelMeldungen = nullptr;
    QLabel* LabelUpdates = nullptr;
    QLabel* LabelFortschritt = nullptr;
    QPushButton* ButtonEnde = nullptr;
    QPlainTextEdit* MemoLog = nullptr;
    QLabel* LabelRootDir = nullptr;
    QLineEdit* EditRootDir = nullptr;
    QPushButton* ButtonSuchen = nullptr;
    QPushButton* ButtonUpdate = nullptr;
    QCheckBox* CheckBoxDetails = nullptr;
    QPushButton* ButtonNewVersion = nullptr;
    QPushButton* ButtonAuswahlRootDir = nullptr;
    QCheckBox* CheckBoxVerbose = nullptr;
    QTableWidget* ListViewUpdates = nullptr;
    QPushButton* ButtonAbbruch = nullptr;
    QFrame* PanelNewServerUpdates = nullptr;
    QPushButton* LMDButtonNewServerUpdates = nullptr;
    QPushButton* ButtonUpdateList = nullptr;
    QFrame* PanelNoNewServerUpdates = nullptr;
    QPushButton* LMDButtonNoNewServerUpdates = nullptr;

    QMenu* MenuItemDatei = nullptr;
    QAction* MenuItemBeenden = nullptr;
    QMenu* MenuItemProtokoll = nullptr;
    QMenu* MenuItemReadme = nullptr;
    QMenu* MenuItemHilfe = nullptr;
    QAction* MenuItemBedienungsanleitung = nullptr;
    QMenu* MenuItemInfo = nullptr;
    QAction* MenuItemServerUpdateList = nullptr;
    QAction* MenuItemHistory = nullptr;
    QAction* MenuItemInfoVarnUpdateAll = nullptr;

private:
    void CreateControls(QMainWindow* aWindow);
    void CreateMenu(QMainWindow* aWindow);
};
