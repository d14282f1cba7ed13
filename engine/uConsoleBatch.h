#pragma once
// The batch run without a display: no window, no widget, no GUI library. Its log
// lines go to standard output (verbose and output mode), every failure with the lines
// that tell why goes to standard error, every question takes its safe answer, and the
// exit code tells the outcome.

#include "engine/uCommandLine.h"

#include <QString>

class TContainer;

// Sinks for the window's progress display, menus and list view that show nothing.
void RegisterQuietWindowSinks(TContainer& aContainer);

// The stand-ins for the window's log pane, progress display, menus and list view: the
// terminal's log and the quiet sinks.
void RegisterConsoleServices(TContainer& aContainer);

// Runs aOptions' batch job with the program in aProgramDir on the registered and built
// services; the process exit code.
int RunConsoleBatch(const TBatchOptions& aOptions, const QString& aProgramDir);
