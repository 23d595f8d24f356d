// model: the install gate, which lets exactly one task of this process change the
// installation at a time (an update run, a module or language install, a verification).
//
// Three process-wide atomic flags, all false at start: the gate itself, the user's confirmation that
// the launcher may quit while an install runs, and the note that the set of installed modules changed
// outside an update run. Taking the gate is one compare-and-swap; there is no queue, no owner record
// and no fairness: each holder remembers that it took the gate and releases it on every way out.
// Separate launcher processes are kept apart by the single-instance mutex, not by this gate.
//
// Any thread may call anything here; the waiting helpers sleep on the calling thread. Nothing fails.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace model {

// True while some task holds the installation. Changed only by tryHoldInstallGate and
// releaseInstallGate; everyone else only reads it.
extern std::atomic<bool> installGate;
// True when the user, asked while an install ran, chose to leave anyway (confirmInstallInterrupt).
extern std::atomic<bool> installExitConfirmed;
// True when the installed modules or languages changed outside an update run, so that a plan made
// before is stale. Writers store true; the update worker and the resident update take it with
// exchange(false) right after they took the gate.
extern std::atomic<bool> moduleSetChanged;

// The pause between two looks at the gate while waiting.
inline constexpr std::chrono::milliseconds kInstallGatePoll{50};

// One compare-and-swap of the gate from free to held: true when this call took it.
bool tryHoldInstallGate();

// Takes the gate, trying at once and then every 50 ms until the time-out has passed; with a time-out
// of 0 exactly one attempt is made. True when taken.
bool holdInstallGate(std::chrono::milliseconds timeout);

// Frees the gate: first clears the exit confirmation, then the gate, so that a confirmation given
// during one install never carries over to the next. Nothing checks that the caller is the holder.
void releaseInstallGate();

// Waits until the gate is free or the exit was confirmed (true), or the time-out has passed (false).
bool waitInstallIdle(std::chrono::milliseconds timeout);

// Whether the launcher may quit now: true at once while the gate is free (ask is not called);
// otherwise ask() decides, and its answer is stored as the exit confirmation.
bool confirmInstallInterrupt(const std::function<bool()>& ask);

}  // namespace model
