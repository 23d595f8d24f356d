#include "model/installgate.h"

#include <thread>

namespace model {

std::atomic<bool> installGate{false};
std::atomic<bool> installExitConfirmed{false};
std::atomic<bool> moduleSetChanged{false};

bool tryHoldInstallGate() {
  bool expected = false;
  return installGate.compare_exchange_strong(expected, true);
}

bool holdInstallGate(std::chrono::milliseconds timeout) {
  // A monotonic clock: a change of the wall clock must neither cut the wait short nor stretch it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (tryHoldInstallGate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kInstallGatePoll);
  }
}

void releaseInstallGate() {
  installExitConfirmed.store(false);
  installGate.store(false);
}

bool waitInstallIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!installGate.load() || installExitConfirmed.load()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kInstallGatePoll);
  }
}

bool confirmInstallInterrupt(const std::function<bool()>& ask) {
  if (!installGate.load()) return true;
  const bool leave = ask();
  installExitConfirmed.store(leave);
  return leave;
}

}  // namespace model
