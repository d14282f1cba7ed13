// The main window's state: the table of allowed changes and the events that change it.

#include "ui/uFormMainState.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace {

using S = TFormState;

// The seventeen states that the loops below take as the whole state space; a state left out of
// this list escapes every check in this file, including the check that names are distinct.
const std::vector<S> cAllStates{
    S::Created,
    S::CreatedSearching,
    S::CreatedRunning,
    S::StartingUp,
    S::StartingUpSearching,
    S::StartingUpRunning,
    S::StartingUpSearchingRunning,
    S::Idle,
    S::Searching,
    S::Running,
    S::CloseWaiting,
    S::CloseWaitingSearching,
    S::CloseDue,
    S::CloseDueSearching,
    S::Closing,
    S::ClosingSearching,
    S::Closed,
};

// Pairs each transition function with a printable name, so a failing expectation says which event
// produced the change.
struct TEvent {
    const char* Name;
    std::function<S(S)> After;
};

// Each function maps a state to the state after the event. When the event does not apply it
// returns the same state, and the tests treat that as no change.
const std::vector<TEvent> cEvents{
    {"SearchBegins", AfterSearchBegins},   {"SearchEnds", AfterSearchEnds},
    {"RunBegins", AfterRunBegins},         {"RunEnds", AfterRunEnds},
    {"StartUpBegins", AfterStartUpBegins}, {"StartUpEnds", AfterStartUpEnds},
    {"CloseAgreed", AfterCloseAgreed},     {"Closed", AfterClosed},
};

// Converts the QString name to std::string so gtest's message streams can print it.
std::string Name(S aState)
{
    return FormStateName(aState).toStdString();
}

TEST(FormMainStateTest, EveryEventLeadsAlongTheTable)
{
    for (const S from : cAllStates) {
        for (const TEvent& event : cEvents) {
            const S to = event.After(from);
            // An unchanged result means the event was ignored, and that needs no row in the table.
            if (to != from) {
                EXPECT_TRUE(FormStateChangeAllowed(from, to))
                    << event.Name << ": " << Name(from) << " -> " << Name(to) << " is not in the table";
            }
        }
    }
}

// The converse check: each listed change must be made by some event, must really change the state,
// and must appear only once.
TEST(FormMainStateTest, EveryChangeOfTheTableHasItsEvent)
{
    // Holds every (from, after) pair, identity pairs included; the EXPECT_NE below keeps identity
    // rows out of the table anyway.
    std::set<std::pair<S, S>> made;
    for (const S from : cAllStates) {
        for (const TEvent& event : cEvents)
            made.insert({from, event.After(from)});
    }
    std::set<std::pair<S, S>> seen;
    for (const TFormStateChange& change : FormStateChanges()) {
        EXPECT_NE(change.From, change.To) << Name(change.From);
        // std::set::insert returns false in .second when the pair is already present, so a
        // repeated row fails here.
        EXPECT_TRUE(seen.insert({change.From, change.To}).second)
            << Name(change.From) << " -> " << Name(change.To) << " is listed twice";
        EXPECT_TRUE(made.count({change.From, change.To}))
            << Name(change.From) << " -> " << Name(change.To) << " is made by no event";
    }
}

TEST(FormMainStateTest, NothingLeavesTheClosedWindowAndEveryStateCanClose)
{
    // Closed is terminal: no change out of it is allowed, not even to itself.
    for (const S to : cAllStates)
        EXPECT_FALSE(FormStateChangeAllowed(S::Closed, to)) << Name(to);
    for (const S from : cAllStates) {
        // Agreeing, the runs ending, the search stopped and the close itself lead to
        // Closed from everywhere.
        S state = from;
        // At most six rounds of five events each. For Running, the first three calls give
        // CloseWaiting, then CloseDue, then Closing, as the test further down checks.
        for (int step = 0; step < 6 && state != S::Closed; ++step) {
            state = AfterCloseAgreed(state);
            state = AfterRunEnds(state);
            state = AfterCloseAgreed(state);
            state = AfterSearchEnds(state);
            state = AfterClosed(state);
        }
        EXPECT_EQ(state, S::Closed) << Name(from);
    }
}

TEST(FormMainStateTest, TheSearchAndTheRunsArePartOfTheState)
{
    EXPECT_FALSE(StateSearching(S::Idle));
    EXPECT_TRUE(StateSearching(AfterSearchBegins(S::Idle)));
    EXPECT_EQ(AfterSearchEnds(AfterSearchBegins(S::Idle)), S::Idle);
    EXPECT_TRUE(StateRunning(AfterRunBegins(S::Idle)));
    EXPECT_EQ(AfterRunEnds(AfterRunBegins(S::Idle)), S::Idle);

    // No search begins during a run or on a closing window, none twice; no run begins
    // during a started window's search or inside another run.
    for (const S from : {S::Running, S::CloseWaiting, S::Closing, S::Closed, S::Searching})
        EXPECT_EQ(AfterSearchBegins(from), from) << Name(from);
    // A run does not begin while one runs or a search of a started window runs, nor once the
    // window closes.
    for (const S from : {S::Searching, S::Running, S::Closing, S::ClosingSearching, S::Closed})
        EXPECT_EQ(AfterRunBegins(from), from) << Name(from);

    // The start-up's run goes on beside a search that began before it, and returns to it.
    S state = AfterStartUpBegins(AfterSearchBegins(S::Created));
    // A search begun on the created window carries over into the start-up.
    EXPECT_EQ(state, S::StartingUpSearching);
    state = AfterRunBegins(state);
    EXPECT_TRUE(StateSearching(state));
    EXPECT_TRUE(StateRunning(state));
    EXPECT_EQ(AfterRunEnds(state), S::StartingUpSearching);
    // Ending the run returns to StartingUpSearching; ending the start-up then leaves plain
    // Searching.
    EXPECT_EQ(AfterStartUpEnds(AfterRunEnds(state)), S::Searching);

    // A close agreed during a run waits for it; once the run has ended it is due.
    state = AfterCloseAgreed(S::Running);
    EXPECT_EQ(state, S::CloseWaiting);
    EXPECT_TRUE(StateCloseAgreed(state));
    EXPECT_TRUE(StateRunning(state));
    state = AfterRunEnds(state);
    EXPECT_TRUE(StateCloseDue(state));
    EXPECT_FALSE(StateRunning(state));
    // A second agreement on a due close is what moves it to Closing.
    EXPECT_EQ(AfterCloseAgreed(state), S::Closing);
}

TEST(FormMainStateTest, TheStartUpCountsOnceAndEndsWithTheClose)
{
    for (const S from : {S::Created, S::CreatedSearching, S::CreatedRunning})
        EXPECT_FALSE(StateStartUpBegun(from)) << Name(from);
    for (const S from : cAllStates) {
        // Once the start-up has begun, StartUpBegins is a no-op, so a later activation cannot
        // start it twice.
        if (StateStartUpBegun(from)) {
            EXPECT_EQ(AfterStartUpBegins(from), from) << Name(from);
        }
        // Only Idle, Searching and Running count as started up; every waiting, due or closing
        // state does not.
        EXPECT_EQ(StateStartedUp(from), from == S::Idle || from == S::Searching || from == S::Running) << Name(from);
    }
}

TEST(FormMainStateTest, EveryStateHasItsName)
{
    // The set removes duplicates, so equal sizes mean that no two of the seventeen states share a
    // name.
    std::set<QString> names;
    for (const S state : cAllStates)
        names.insert(FormStateName(state));
    EXPECT_EQ(names.size(), cAllStates.size());
    EXPECT_EQ(FormStateName(S::CloseWaitingSearching), QStringLiteral("CloseWaitingSearching"));
}

} // namespace
