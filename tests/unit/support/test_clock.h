// A process clock that stands still until the test moves it (installed as the process's clock for
// the life of the object). Timers and waits on base::monotonicNow follow it, so a test moves a timer by hours at once
// and asserts on what ran, not on how long it took.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "base/services.h"
#include "base/time.h"

namespace testing_support {

class TestClock {
 public:
  explicit TestClock(base::TimePoint start = base::fromUnix(1'700'000'000))
      : now_(start), installed_(base::services{.clock = [this] { return now_.load(); }}) {}
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void advance(base::Duration d) { now_ = now_.load() + d; }
  void set(base::TimePoint t) { now_ = t; }
  base::TimePoint now() const { return now_.load(); }

  // True once every base::waitUntil has looked at the clock as it is now and waits again: whatever
  // the clock made due has run. False after the limit (a waiter that never waits again).
  static bool waitersIdle(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const uint64_t from = base::clockWaitLooks();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (base::clockWaitLooks() < from + 2) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<base::TimePoint> now_;
  base::scopedServices installed_;
};

}  // namespace testing_support
