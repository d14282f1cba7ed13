/*
 * Fills the Protokoll and Readme drop-down menus that Init binds, with one entry per file. The
 * public adders move to the UI thread and call AddSubItem. AddSubItem numbers each entry by the
 * menu's current entry count, stores the full filename as status tip and tool tip, and enables the
 * menu. ResetSubmenus empties and disables both menus, and MenuItemOnClick reads the filename back
 * from the status tip to open it.
 */
#include "ui/uMenuItems.h"

#include "engine/uThreads.h"
#include "platform/uContainer.h"
#include "platform/uFileHandle.h"
#include "platform/uPathNames.h"
#include "platform/uTextCodec.h"
#include "ui/uOpenDocument.h"
#include "ui/uPathCaptions.h"

#include <QAction>
#include <QMenu>

void TMenuItems::AddSubItemToProtokollMenuItem(const QString& aProtokollFilename)
{
    RunOnUiThread([&] { AddSubItem(FProtokollMenuItem, QStringLiteral("MenuItemProtokoll"), aProtokollFilename); });
}

void TMenuItems::AddSubItemToReadmeMenuItem(const QString& aReadmeFilename)
{
    RunOnUiThread([&] { AddSubItem(FReadmeMenuItem, QStringLiteral("MenuItemReadme"), aReadmeFilename); });
}

void TMenuItems::Init(QObject* aProtokollMenuItem, QObject* aReadmeMenuItem)
{
    RunOnUiThread([&] {
        FProtokollMenuItem = qobject_cast<QMenu*>(aProtokollMenuItem);
        FReadmeMenuItem = qobject_cast<QMenu*>(aReadmeMenuItem);
    });
}

void TMenuItems::ResetSubmenus()
{
    RunOnUiThread([&] {
        // A menu that is unbound, or already gone, is skipped.
        for (QMenu* menu : {FProtokollMenuItem.data(), FReadmeMenuItem.data()}) {
            if (!menu)
                continue;
            const QList<QAction*> entries = menu->actions();
            // Removed from last to first. An action whose parent is not the menu is only taken out
            // of it, not deleted.
            for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
                menu->removeAction(*it);
                if ((*it)->parent() == menu)
                    delete *it;
            }
            menu->setEnabled(false);
        }
    });
}

void TMenuItems::AddSubItem(QMenu* aParent, const QString& aNamePrefix, const QString& aFilename)
{
    if (!aParent)
        return;
    // The tag is the count before adding: the first entry gets 0 and the next 1. The same filename
    // added twice makes two entries.
    const int tag = static_cast<int>(aParent->actions().size());
    auto* entry = new QAction(aParent);
    entry->setData(tag);
    // The caption is the last two pieces of the file's folder; an empty result falls back to the
    // full filename.
    QString caption = LastTwoPathPieces(ExtractFileDir(aFilename));
    if (caption.isEmpty())
        caption = aFilename;
    caption = FileNameForDisplay(caption);
    // A folder name is shown as it is: "&" marks no shortcut key here.
    entry->setText(QString(caption).replace(u'&', QStringLiteral("&&")));
    entry->setObjectName(aNamePrefix + QString::number(tag));
    entry->setStatusTip(aFilename);
    entry->setToolTip(aFilename);
    QObject::connect(entry, &QAction::triggered, entry, [entry] { MenuItemOnClick(entry); });
    aParent->addAction(entry);
    aParent->setEnabled(true);
}

void TMenuItems::MenuItemOnClick(QObject* aSender)
{
    const auto* entry = qobject_cast<QAction*>(aSender);
    if (!entry)
        return;
    const QString filename = entry->statusTip();
    if (filename.isEmpty())
        return;
    // The window of the menu: its drop-down list belongs to the menu bar of that window.
    QWidget* form = nullptr;
    // The entry's parent is its menu. The window of the menu's parent widget receives any message,
    // and no window is used when the menu has no parent widget.
    if (auto* menu = qobject_cast<QWidget*>(entry->parent()))
        form = menu->parentWidget() ? menu->parentWidget()->window() : nullptr;
    // A file that is gone, or that the desktop cannot open, is reported over it.
    OpenDocument(filename, form);
}

void Register_uMenuItems(TContainer& aContainer)
{
    aContainer.RegisterType<TMenuItems>().Implements<IMenuItems>().AsSingleton();
}
