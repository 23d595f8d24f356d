// model: the install gate, which lets exactly one task of this process change the
// installation at a time (an update run, a module or language install, a verification).
//
// Taking the gate is one compare-and-swap that hands the taker an installLease; there is no queue and
// no fairness. The lease is the only way to free the gate: it is move-only, frees the gate when it is
// destroyed or reset, and nothing else can. One more process-wide flag, false at start: the user's
// confirmation that the launcher may quit while an install runs (the note that the set of installed
// modules changed belongs to the run it makes stale: model/run.h). Separate launcher processes are
// kept apart by the single-instance mutex, not by this gate.
//
// Any thread may call anything here; the waiting helpers sleep on the calling thread and count their
// pauses there (installGatePauses). A lease is used by one thread at a time (it may be handed to
// another). Nothing fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace model {

// The hold on the install gate. An empty lease holds nothing; a lease from tryHoldInstallGate or
// holdInstallGate holds the gate when it converts to true. Freeing clears the exit confirmation
// first, then the gate, so that a confirmation given during one install never carries over to the next.
class installLease {
 public:
  installLease() = default;
  installLease(installLease&& other) noexcept : held_(other.held_) { other.held_ = false; }
  installLease& operator=(installLease&& other) noexcept;
  installLease(const installLease&) = delete;
  installLease& operator=(const installLease&) = delete;
  ~installLease() { reset(); }

  explicit operator bool() const { return held_; }
  // Frees the gate now when this lease holds it; the lease then holds nothing. Safe twice.
  void reset();

 private:
  friend installLease tryHoldInstallGate();
  explicit installLease(bool held) : held_(held) {}
  bool held_ = false;
};

// True when the user, asked while an install ran, chose to leave anyway (confirmInstallInterrupt).
extern std::atomic<bool> installExitConfirmed;

// The pause between two looks at the gate while waiting.
inline constexpr std::chrono::milliseconds kInstallGatePoll{50};

// Whether some task holds the gate now (a snapshot: it may change right after).
bool installGateHeld();

// One compare-and-swap of the gate from free to held: a lease that holds it when this call took it,
// else an empty one.
[[nodiscard]] installLease tryHoldInstallGate();

// Takes the gate, trying at once and then every 50 ms until the time-out has passed; with a time-out
// of 0 exactly one attempt is made. An empty lease when it was not taken.
[[nodiscard]] installLease holdInstallGate(std::chrono::milliseconds timeout);

// Waits until the gate is free or the exit was confirmed (true), or the time-out has passed (false).
bool waitInstallIdle(std::chrono::milliseconds timeout);
// The pauses that holdInstallGate and waitInstallIdle have made so far on the calling thread: a count
// for a test to tell whether a take or a wait waited, whatever other threads do meanwhile.
uint64_t installGatePauses();

// Whether the launcher may quit now: true at once while the gate is free (ask is not called);
// otherwise ask() decides, and its answer is stored as the exit confirmation.
bool confirmInstallInterrupt(const std::function<bool()>& ask);

}  // namespace model
