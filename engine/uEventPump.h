#pragma once
// Long work on the UI thread lets the window breathe through this one service, and a
// wait of the UI thread for a worker serves the calls that the worker hands to it. The
// window layer registers the window's pump; without a window (a batch run without a
// display, the engine's tests) the quiet default lets nothing of a window run in between.
//
// Every call of ProcessMessages is a point where the window's handlers run again in
// the middle of the caller's work: the caller has to reckon with whatever they did.

class QThread;
class TContainer;

class IEventPump {
public:
    virtual ~IEventPump() = default;
    // Lets the window handle its pending events (drawing, input, timers) between two
    // steps of long work. Only on the UI thread; elsewhere it does nothing.
    virtual void ProcessMessages() = 0;
    // Waits on the UI thread until aThread has ended. Meanwhile the calls that it hands
    // to the UI thread run there, in order; no user input is handled.
    virtual void WaitForThread(QThread& aThread) = 0;
};

// Runs nothing of a window: ProcessMessages does nothing, and a wait for a worker runs
// only the calls that it hands to the UI thread.
class TQuietEventPump : public IEventPump {
public:
    void ProcessMessages() override;
    void WaitForThread(QThread& aThread) override;
};

void Register_uEventPump(TContainer& aContainer);
