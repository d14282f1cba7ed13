#pragma once
// The drop-down lists of the main menu items "Protokoll" and "Readme": one entry per
// protocol or readme file that an update run leaves in an installation folder;
// choosing an entry opens the file with the desktop's opener, or tells why it cannot.

#include "engine/uInterfaces.h"

#include <QPointer>

class QMenu;
class TContainer;

class TMenuItems : public IMenuItems {
public:
    void AddSubItemToProtokollMenuItem(const QString& aProtokollFilename) override;
    void AddSubItemToReadmeMenuItem(const QString& aReadmeFilename) override;
    // aProtokollMenuItem, aReadmeMenuItem: the two parent menus.
    void Init(QObject* aProtokollMenuItem, QObject* aReadmeMenuItem) override;
    // Removes every entry of both menus and disables them; numbering starts again at 0.
    void ResetSubmenus() override;

    // The click handler of every entry: opens the file named in the entry's hint (its
    // status tip); a file that is gone or cannot be opened gets a message naming it.
    static void MenuItemOnClick(QObject* aSender);

private:
    void AddSubItem(QMenu* aParent, const QString& aNamePrefix, const QString& aFilename);

    // Not owned; cleared by Qt when the menus go.
    QPointer<QMenu> FProtokollMenuItem;
    QPointer<QMenu> FReadmeMenuItem;
};

void Register_uMenuItems(TContainer& aContainer);
