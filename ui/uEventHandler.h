#pragma once
// Event handlers of the windows run guarded: no error leaves a handler; each one is
// shown as the "Fehler" box and written to the window's log.

#include "platform/uSysUtils.h"

#include <QString>

#include <functional>
#include <memory>

class ILogger;
class QWidget;

// Shows the error as the "Fehler" box over aForm and writes it to aLogger. Without a
// logger the box alone reports it; when even the box fails, the text goes to stderr.
void ReportError(QWidget* aForm, const std::shared_ptr<ILogger>& aLogger, const QString& aMessage);

// An event handler of aForm: RunGuarded with ReportError over aForm. aLogger is read
// when an error is reported (a handler may set it).
void Guarded(QWidget* aForm, const std::shared_ptr<ILogger>& aLogger, const std::function<void()>& aHandler);
