#pragma once
// Event handlers of the windows run guarded: no error leaves a handler; each one is
// shown as the "Fehler" box and written to the log.

#include <QString>

#include <functional>

class QWidget;

// Runs aHandler; an error of any kind is handed to aReport as its text.
void RunGuarded(const std::function<void()>& aHandler, const std::function<void(const QString&)>& aReport);

// Shows the error as the "Fehler" box over aForm and writes it to the log. Without a
// logger the box alone reports it; when even the box fails, the text goes to stderr.
void ReportError(QWidget* aForm, const QString& aMessage);

// An event handler of aForm: RunGuarded with ReportError over aForm.
void Guarded(QWidget* aForm, const std::function<void()>& aHandler);
