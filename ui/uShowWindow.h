#pragma once

class QWidget;

// Shows a window and brings it to the front; the offscreen platform of batch runs and
// tests has no window stack, so there it is only shown.
void ShowInFront(QWidget* aWindow);
