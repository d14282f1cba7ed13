/*
 * Gives each window state a name, holds the table of allowed state changes and maps each event to
 * the state that follows it. Each After function is pure: it takes the state before and returns
 * the state after, or returns the same state where the event does not apply. Its result can then
 * be checked against the table with FormStateChangeAllowed. The predicates group the states by
 * what runs and by how far the start-up and the close have come, reading only the enum value. The
 * table, built once on the first call, is the only state the file keeps.
 */
#include "ui/uFormMainState.h"

#include <algorithm>

using S = TFormState;

QString FormStateName(TFormState aState)
{
    switch (aState) {
    case S::Created:
        return QStringLiteral("Created");
    case S::CreatedSearching:
        return QStringLiteral("CreatedSearching");
    case S::CreatedRunning:
        return QStringLiteral("CreatedRunning");
    case S::StartingUp:
        return QStringLiteral("StartingUp");
    case S::StartingUpSearching:
        return QStringLiteral("StartingUpSearching");
    case S::StartingUpRunning:
        return QStringLiteral("StartingUpRunning");
    case S::StartingUpSearchingRunning:
        return QStringLiteral("StartingUpSearchingRunning");
    case S::Idle:
        return QStringLiteral("Idle");
    case S::Searching:
        return QStringLiteral("Searching");
    case S::Running:
        return QStringLiteral("Running");
    case S::CloseWaiting:
        return QStringLiteral("CloseWaiting");
    case S::CloseWaitingSearching:
        return QStringLiteral("CloseWaitingSearching");
    case S::CloseDue:
        return QStringLiteral("CloseDue");
    case S::CloseDueSearching:
        return QStringLiteral("CloseDueSearching");
    case S::Closing:
        return QStringLiteral("Closing");
    case S::ClosingSearching:
        return QStringLiteral("ClosingSearching");
    case S::Closed:
        return QStringLiteral("Closed");
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an int; its
    // number is returned so that a message still shows something.
    return QString::number(static_cast<int>(aState));
}

const std::vector<TFormStateChange>& FormStateChanges()
{
    // A function-local static, built on the first call and returned by reference each time; the
    // order of its 43 pairs does not matter to FormStateChangeAllowed.
    static const std::vector<TFormStateChange> changes{
        // Before the first activation.
        {S::Created, S::CreatedSearching},
        {S::Created, S::CreatedRunning},
        {S::Created, S::StartingUp},
        {S::Created, S::Closing},
        {S::CreatedSearching, S::Created},
        {S::CreatedSearching, S::StartingUpSearching},
        {S::CreatedSearching, S::ClosingSearching},
        {S::CreatedRunning, S::Created},
        {S::CreatedRunning, S::StartingUpRunning},
        {S::CreatedRunning, S::CloseWaiting},
        // The start-up.
        {S::StartingUp, S::StartingUpSearching},
        {S::StartingUp, S::StartingUpRunning},
        {S::StartingUp, S::Idle},
        {S::StartingUp, S::Closing},
        {S::StartingUpSearching, S::StartingUp},
        {S::StartingUpSearching, S::StartingUpSearchingRunning},
        {S::StartingUpSearching, S::Searching},
        {S::StartingUpSearching, S::ClosingSearching},
        {S::StartingUpRunning, S::StartingUp},
        // The start-up began during a run and ends before it.
        {S::StartingUpRunning, S::Running},
        {S::StartingUpRunning, S::CloseWaiting},
        {S::StartingUpSearchingRunning, S::StartingUpSearching},
        {S::StartingUpSearchingRunning, S::StartingUpRunning},
        {S::StartingUpSearchingRunning, S::CloseWaitingSearching},
        // Started.
        {S::Idle, S::Searching},
        {S::Idle, S::Running},
        {S::Idle, S::Closing},
        {S::Searching, S::Idle},
        {S::Searching, S::ClosingSearching},
        {S::Running, S::Idle},
        {S::Running, S::CloseWaiting},
        // The close.
        {S::CloseWaiting, S::CloseDue},
        {S::CloseWaitingSearching, S::CloseWaiting},
        {S::CloseWaitingSearching, S::CloseDueSearching},
        {S::CloseDue, S::CloseDueSearching},
        {S::CloseDue, S::CloseWaiting},
        {S::CloseDue, S::Closing},
        {S::CloseDueSearching, S::CloseDue},
        {S::CloseDueSearching, S::CloseWaitingSearching},
        {S::CloseDueSearching, S::ClosingSearching},
        {S::Closing, S::Closed},
        {S::ClosingSearching, S::Closing},
        // An error ended the close's work before the search was stopped.
        {S::ClosingSearching, S::Closed},
    };
    return changes;
}

bool FormStateChangeAllowed(TFormState aFrom, TFormState aTo)
{
    const auto& changes = FormStateChanges();
    // A linear scan of the table. No pair leads from a state to itself, so an After function that
    // returns its input unchanged yields a change this test rejects: FormStateChangeAllowed(Idle,
    // Idle) is false.
    return std::any_of(changes.begin(), changes.end(),
                       [&](const TFormStateChange& c) { return c.From == aFrom && c.To == aTo; });
}

// True for the seven states whose name carries Searching. This includes
// StartingUpSearchingRunning, which counts as both searching and running.
bool StateSearching(TFormState aState)
{
    switch (aState) {
    case S::CreatedSearching:
    case S::StartingUpSearching:
    case S::StartingUpSearchingRunning:
    case S::Searching:
    case S::CloseWaitingSearching:
    case S::CloseDueSearching:
    case S::ClosingSearching:
        return true;
    default:
        return false;
    }
}

// CloseWaiting and CloseWaitingSearching count as running because their run has not ended.
// CloseDue does not count, since its run is over.
bool StateRunning(TFormState aState)
{
    switch (aState) {
    case S::CreatedRunning:
    case S::StartingUpRunning:
    case S::StartingUpSearchingRunning:
    case S::Running:
    case S::CloseWaiting:
    case S::CloseWaitingSearching:
        return true;
    default:
        return false;
    }
}

// Every state past the three Created ones counts. So Closing reached straight from Created, a
// close before the first activation, also reads as begun.
bool StateStartUpBegun(TFormState aState)
{
    return aState != S::Created && aState != S::CreatedSearching && aState != S::CreatedRunning;
}

// A close agreed after the start-up finished makes this false, because the close states are not
// listed here.
bool StateStartedUp(TFormState aState)
{
    return aState == S::Idle || aState == S::Searching || aState == S::Running;
}

// Closed itself is not among the six states, so this turns false once the window has closed.
bool StateCloseAgreed(TFormState aState)
{
    switch (aState) {
    case S::CloseWaiting:
    case S::CloseWaitingSearching:
    case S::CloseDue:
    case S::CloseDueSearching:
    case S::Closing:
    case S::ClosingSearching:
        return true;
    default:
        return false;
    }
}

bool StateCloseDue(TFormState aState)
{
    return aState == S::CloseDue || aState == S::CloseDueSearching;
}

// Only four states take a search: Created, StartingUp, Idle and CloseDue. Running, CloseWaiting or
// a state that already searches comes back unchanged.
TFormState AfterSearchBegins(TFormState aState)
{
    switch (aState) {
    case S::Created:
        return S::CreatedSearching;
    case S::StartingUp:
        return S::StartingUpSearching;
    case S::Idle:
        return S::Searching;
    case S::CloseDue:
        return S::CloseDueSearching;
    default:
        return aState;
    }
}

// Drops the searching part and keeps the rest; for example, StartingUpSearchingRunning becomes
// StartingUpRunning.
TFormState AfterSearchEnds(TFormState aState)
{
    switch (aState) {
    case S::CreatedSearching:
        return S::Created;
    case S::StartingUpSearching:
        return S::StartingUp;
    case S::StartingUpSearchingRunning:
        return S::StartingUpRunning;
    case S::Searching:
        return S::Idle;
    case S::CloseWaitingSearching:
        return S::CloseWaiting;
    case S::CloseDueSearching:
        return S::CloseDue;
    case S::ClosingSearching:
        return S::Closing;
    default:
        return aState;
    }
}

// StartingUpSearching can take a run, but Searching cannot: Searching comes back unchanged.
TFormState AfterRunBegins(TFormState aState)
{
    switch (aState) {
    case S::Created:
        return S::CreatedRunning;
    case S::StartingUp:
        return S::StartingUpRunning;
    case S::StartingUpSearching:
        return S::StartingUpSearchingRunning;
    case S::Idle:
        return S::Running;
    // A close agreed before stays agreed: it now waits for this run.
    case S::CloseDue:
        return S::CloseWaiting;
    case S::CloseDueSearching:
        return S::CloseWaitingSearching;
    default:
        return aState;
    }
}

// The end of a run during a waiting close only makes the close due: CloseWaitingSearching becomes
// CloseDueSearching. Reaching ClosingSearching from there takes a further AfterCloseAgreed.
TFormState AfterRunEnds(TFormState aState)
{
    switch (aState) {
    case S::CreatedRunning:
        return S::Created;
    case S::StartingUpRunning:
        return S::StartingUp;
    case S::StartingUpSearchingRunning:
        return S::StartingUpSearching;
    case S::Running:
        return S::Idle;
    case S::CloseWaiting:
        return S::CloseDue;
    case S::CloseWaitingSearching:
        return S::CloseDueSearching;
    default:
        return aState;
    }
}

// Moves each Created variant to its StartingUp variant and keeps the search and the run. Any later
// state is unchanged, so a second activation leaves the state as it was.
TFormState AfterStartUpBegins(TFormState aState)
{
    switch (aState) {
    case S::Created:
        return S::StartingUp;
    case S::CreatedSearching:
        return S::StartingUpSearching;
    case S::CreatedRunning:
        return S::StartingUpRunning;
    default:
        return aState;
    }
}

// StartingUpSearchingRunning has no case and comes back unchanged. Its run must end first; the
// resulting StartingUpSearching then becomes Searching.
TFormState AfterStartUpEnds(TFormState aState)
{
    switch (aState) {
    case S::StartingUp:
        return S::Idle;
    case S::StartingUpSearching:
        return S::Searching;
    case S::StartingUpRunning:
        return S::Running;
    default:
        return aState;
    }
}

// A state with a run becomes a waiting close. A state without one goes straight to Closing, or to
// ClosingSearching when a search goes on. Examples: Searching gives ClosingSearching and
// StartingUpRunning gives CloseWaiting. Waiting, closing and closed states come back unchanged.
TFormState AfterCloseAgreed(TFormState aState)
{
    switch (aState) {
    case S::CreatedRunning:
    case S::StartingUpRunning:
    case S::Running:
        return S::CloseWaiting;
    case S::StartingUpSearchingRunning:
        return S::CloseWaitingSearching;
    case S::Created:
    case S::StartingUp:
    case S::Idle:
    case S::CloseDue:
        return S::Closing;
    case S::CreatedSearching:
    case S::StartingUpSearching:
    case S::Searching:
    case S::CloseDueSearching:
        return S::ClosingSearching;
    default:
        return aState;
    }
}

TFormState AfterClosed(TFormState aState)
{
    // Only the two closing states lead to Closed. ClosingSearching goes there directly as well, as
    // the table's last pair allows.
    return aState == S::Closing || aState == S::ClosingSearching ? S::Closed : aState;
}
