// engine: the start-up side of the restart handoff after a launcher self-update.
//
// When a self-update replaced the launcher file, the old process starts the new file with
// ZEL27_SELFUPDATE_DONE=1 in its environment and gives up the single-instance gate; the state's
// launcher.restart_handoff_at stamp tells other launcher processes that a restart is under way.
// These are the decisions start-up takes on that account: whether this process is such a restart
// child, clearing the stamp, noting a lost handoff, and letting an agent-mode start wait for the
// new launcher. State errors are swallowed here (the handoff goes on without the stamp). Any
// thread; the restart guard is an atomic flag and the marker is read from the environment each time.
#pragma once

#include "base/time.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"

namespace engine {

// The restart marker's variable.
inline constexpr const char* kSelfUpdateDoneVariable = "ZEL27_SELFUPDATE_DONE";

// True when this process was started by a self-update restart (the marker is exactly "1") and the
// restart guard is still in force.
bool selfUpdateAlreadyDone();
// Start-up takes the marker only together with the hand-over stamp that the restarting launcher
// wrote into the state just before the start (a live one, selfUpdateHandoffActive): a marker without
// it, such as one set once and for all in the user's environment, is removed from this process's
// environment, so this launcher updates itself like any other. Reads the state, writes nothing.
void adoptRestartMarker(const model::launcherEnv& env);
// Lifts the restart guard for the rest of the process. The self-update component calls it the first
// time it fetches a launcher release; from then on this process updates itself like any other.
void liftSelfUpdateRestartGuard();

// The stamp is live: it parses as RFC 3339, is not in the future and is less than 5 s old.
bool selfUpdateHandoffActive(base::TimePoint now, const model::launcherState& state);

// Empties launcher.restart_handoff_at (loading or creating the state); errors are ignored.
void clearRestartHandoff(const model::launcherEnv& env);
// With a live stamp, waits up to 5 s (polling every 100 ms) until the single-instance mutex exists
// again; returns at once otherwise or when the state cannot be loaded.
void yieldToSelfUpdateRestart(const model::launcherEnv& env);
// In a restart child only: notes on standard error and in the state's self-update diagnostics that
// the restart did not get the single-instance gate.
void noteSelfUpdateRestartLost(const model::launcherEnv& env);

}  // namespace engine
