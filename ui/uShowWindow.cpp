/*
 * Shows a window, and raises and activates it on any platform but offscreen.
 */
#include "ui/uShowWindow.h"

#include <QGuiApplication>
#include <QWidget>

void ShowInFront(QWidget* aWindow)
{
    aWindow->show();
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        aWindow->raise();
        aWindow->activateWindow();
    }
}
