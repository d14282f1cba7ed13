#pragma once
// Where the main window is in its life and what runs in it: one value. The window
// changes it in one place only, along the changes that FormStateChanges lists; each
// kind of event (a search begins, a run ends, the close is agreed, ...) is a function
// from the state before to the state after.
//
// Three things make up a state: how far the start-up has come (created, starting up,
// started), what runs (the search thread, a run on the UI thread: the update run, the
// self-update, the start-up's server calls, the batch update) and how far a close has
// come. Only the combinations that occur are states. Once the close is agreed the
// start-up no longer counts: it ends with the close.

#include <QString>

#include <vector>

enum class TFormState {
    // Created; the first activation has not begun.
    Created,
    // A search started before the first activation.
    CreatedSearching,
    // A run before the first activation.
    CreatedRunning,
    // The first activation runs: the interactive start-up or the batch run.
    StartingUp,
    // ... while a search that began before it goes on.
    StartingUpSearching,
    // ... inside a run: the start-up's own server calls, the batch update.
    StartingUpRunning,
    // ... inside a run while a search that began before the start-up goes on.
    StartingUpSearchingRunning,
    // Started; nothing runs.
    Idle,
    // The search thread runs.
    Searching,
    // A run on the UI thread. A close waits for its end.
    Running,
    // The close was agreed during a run: the window closes once the run has ended.
    CloseWaiting,
    // ... while a search goes on.
    CloseWaitingSearching,
    // That run has ended: the window closes when the handler that ran it returns.
    CloseDue,
    // ... while a search goes on.
    CloseDueSearching,
    // The window is closing: the history is saved, the server access released.
    Closing,
    // ... and a search still running is stopped and awaited first.
    ClosingSearching,
    // The window has closed; nothing starts any more.
    Closed,
};

// The state's name as written here ("CloseWaiting"), for messages.
QString FormStateName(TFormState aState);

struct TFormStateChange {
    TFormState From;
    TFormState To;
};

// Every change of state that the window makes.
const std::vector<TFormStateChange>& FormStateChanges();
bool FormStateChangeAllowed(TFormState aFrom, TFormState aTo);

// The search thread runs.
bool StateSearching(TFormState aState);
// A run on the UI thread is active (a close waits for it).
bool StateRunning(TFormState aState);
// The first activation has begun (or the close has been agreed before it did).
bool StateStartUpBegun(TFormState aState);
// The first activation has ended and no close has been agreed.
bool StateStartedUp(TFormState aState);
// The close has been agreed: it waits, is due or runs.
bool StateCloseAgreed(TFormState aState);
// The close is due: the handler that ran the run it waited for is returning.
bool StateCloseDue(TFormState aState);

// The state after an event; the state itself where the event does not apply to it.
// A search begins; it is not begun during a run nor once the close is agreed, except
// in a close that is due (which a run ended).
TFormState AfterSearchBegins(TFormState aState);
TFormState AfterSearchEnds(TFormState aState);
// A run begins: not inside another run, during a search after the start-up, nor on a
// closing window.
TFormState AfterRunBegins(TFormState aState);
TFormState AfterRunEnds(TFormState aState);
TFormState AfterStartUpBegins(TFormState aState);
TFormState AfterStartUpEnds(TFormState aState);
// The user agreed to close: during a run the close waits for it, otherwise it begins.
TFormState AfterCloseAgreed(TFormState aState);
TFormState AfterClosed(TFormState aState);
