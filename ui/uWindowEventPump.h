#pragma once
// The window's one event pump. Every place where pending events are handled in the
// middle of work comes here: the main window's own handlers and, through the engine's
// event-pump service, the update run, the script interpreter, the server access's waits
// and the progress display.

#include "engine/uEventPump.h"

// Handles the pending events of the UI thread (up to aMaxTimeMs when given); on any
// other thread it does nothing.
void PumpEvents(int aMaxTimeMs = 0);

class TWindowEventPump : public IEventPump {
public:
    void ProcessMessages() override;
    // Serves the worker's calls, and the window's drawing and timers, until it has
    // ended; no user input.
    void WaitForThread(QThread& aThread) override;
};

void Register_uWindowEventPump(TContainer& aContainer);
