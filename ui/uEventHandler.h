#pragma once
// Event handlers of the windows run guarded: no error leaves a handler; each one is
// shown as the "Fehler" box and written to the log.

#include "platform/uSysUtils.h"

#include <QString>

#include <functional>

class QWidget;

// Shows the error as the "Fehler" box over aForm and writes it to the log. Without a
// logger the box alone reports it; when even the box fails, the text goes to stderr.
void ReportError(QWidget* aForm, const QString& aMessage);

// An event handler of aForm: RunGuarded with ReportError over aForm.
void Guarded(QWidget* aForm, const std::function<void()>& aHandler);
