/*
 * Keeps the gate as a single process-wide atomic flag beside the flag for a confirmed exit. The
 * hold travels from the compare-and-swap into a lease, and the lease's reset gives it back.
 * Waiting is done by polling: each round looks at the flags, then at the deadline, then sleeps.
 */
#include "model/installgate.h"

#include <thread>

namespace model {

namespace {
std::atomic<bool> gGate{false};
thread_local uint64_t tPauses = 0;
}  // namespace

std::atomic<bool> installExitConfirmed{false};

installLease& installLease::operator=(installLease&& other) noexcept {
  if (this != &other) {
    // A gate this lease already holds must be freed first; overwriting held_ would leave it taken
    // with no lease to free it.
    reset();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void installLease::reset() {
  if (!held_) return;
  held_ = false;
  installExitConfirmed.store(false);
  gGate.store(false);
}

bool installGateHeld() { return gGate.load(); }

installLease tryHoldInstallGate() {
  bool expected = false;
  return installLease(gGate.compare_exchange_strong(expected, true));
}

installLease holdInstallGate(std::chrono::milliseconds timeout) {
  // A monotonic clock: a change of the wall clock must neither cut the wait short nor stretch it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (installLease lease = tryHoldInstallGate()) return lease;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    ++tPauses;
    std::this_thread::sleep_for(kInstallGatePoll);
  }
}

bool waitInstallIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A confirmed exit ends the wait while the gate may still be held, so true is no proof of a
    // free gate.
    if (!gGate.load() || installExitConfirmed.load()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ++tPauses;
    std::this_thread::sleep_for(kInstallGatePoll);
  }
}

uint64_t installGatePauses() { return tPauses; }

bool confirmInstallInterrupt(const std::function<bool()>& ask) {
  if (!gGate.load()) return true;
  const bool leave = ask();
  // A "no" is stored too and withdraws an earlier "yes".
  installExitConfirmed.store(leave);
  return leave;
}

}  // namespace model
