// The owner of background tasks: the stop reaches every task, a task that ends in time is joined, one
// that does not is left to the process exit after the bound, and a closed owner starts nothing.
#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/peer.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A gate the test opens; the tasks that wait on it ignore any stop request.
class latch {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls until the condition holds, for at most a minute (a loaded machine is slow, never this slow).
template <class F>
bool within(F f, std::chrono::milliseconds limit = 60s) {
  const auto until = steady::now() + limit;
  while (!f()) {
    if (steady::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(TaskOwner, CloseCutsAWaitOnTheStopTokenShortAndJoinsTheTask) {
  base::taskOwner tasks;
  latch waiting;
  std::atomic<int> slept{-1};
  ASSERT_TRUE(tasks.start([&](std::stop_token stop) {
    waiting.open();
    slept = base::sleepFor(stop, 10min) ? 1 : 0;
  }));
  ASSERT_TRUE(waiting.waitFor(60s));
  // Within the bound, which is far short of the sleep: the stop ended the wait, and the task was joined.
  EXPECT_EQ(tasks.close(60s), 0u);
  EXPECT_EQ(slept.load(), 0);
  EXPECT_EQ(tasks.running(), 0u);
}

// The one way a window's end could hang: a task the stop does not reach. The bound ends the wait; the
// task runs on (the process exit would end it) and is no longer the owner's to wait for.
TEST(TaskOwner, ATaskThatIgnoresTheStopIsLeftToTheProcessExitAfterTheBound) {
  latch release, entered, sleeping;
  std::atomic<bool> finished{false};
  auto tasks = std::make_unique<base::taskOwner>();
  ASSERT_TRUE(tasks->start([&](std::stop_token) {
    entered.open();
    release.wait();
    finished = true;
  }));
  ASSERT_TRUE(tasks->start([&](std::stop_token stop) {
    sleeping.open();
    (void)base::sleepFor(stop, 10min);
  }));
  // Both are under way: within the bound the sleeper only has to wake and end (a bound that a busy
  // machine's start of a thread can outlast would count it as stuck).
  ASSERT_TRUE(entered.waitFor(60s));
  ASSERT_TRUE(sleeping.waitFor(60s));

  const auto t0 = steady::now();
  EXPECT_EQ(tasks->close(2s), 1u) << "the stuck task, not the one that stopped";
  const auto took = steady::now() - t0;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(tasks->running(), 1u);
  // The owner itself may go; the task it left keeps running.
  tasks.reset();
  EXPECT_FALSE(finished.load());
  release.open();
  ASSERT_TRUE(within([&] { return finished.load(); }));
}

// A task left to the process exit runs until the very end of the process: the end (base::endProcess,
// as the launcher's main ends) must not destroy the statics the task still uses. The peer's task reads
// them in a loop and tells when it met one destroyed; its exit code is the one the process ended with.
TEST(TaskOwner, ATaskLeftToTheProcessExitReachesNoDestroyedObject) {
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    testing_support::Peer peer({std::to_string(code)}, L"exit_peer.exe");
    EXPECT_EQ(peer.line(), "left 1");
    ASSERT_TRUE(peer.ended());
    EXPECT_EQ(peer.line(), "") << "the task ran into the destroyed statics";
    EXPECT_EQ(peer.exitCode(), static_cast<DWORD>(code));
  }
}

// Every stop ends a sleep: a wait that slept through a stop that came as it began (one in a few here,
// with the library's own stop callbacks) left the window's end waiting its whole bound.
TEST(TaskOwner, EveryStopEndsASleepUnderWay) {
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    base::taskOwner tasks;
    latch sleeping;
    ASSERT_TRUE(tasks.start([&](std::stop_token stop) {
      sleeping.open();
      (void)base::sleepFor(stop, 10min);
    }));
    ASSERT_TRUE(sleeping.waitFor(60s));
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
    ASSERT_EQ(tasks.close(30s), 0u);
  }
}

// What a task waits on besides the token ends through onStop: on the closing thread before the wait
// for the tasks, or at once once the close has begun.
TEST(TaskOwner, OnStopEndsAWaitTheTokenDoesNotReach) {
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    base::taskOwner tasks;
    latch own, waiting;
    tasks.onStop([&] { own.open(); });
    ASSERT_TRUE(tasks.start([&](std::stop_token) {
      waiting.open();
      own.wait();
    }));
    ASSERT_TRUE(waiting.waitFor(60s));
    // The task ended within the bound: only onStop could end its wait.
    ASSERT_EQ(tasks.close(30s), 0u);
    std::atomic<bool> late{false};
    tasks.onStop([&] { late = true; });
    EXPECT_TRUE(late.load()) << "after the close it runs at once";
  }
}

// A task refused by a closed owner is dropped at once: what it holds is let go before start returns,
// so it can never run later.
TEST(TaskOwner, AClosedOwnerStartsNothing) {
  base::taskOwner tasks;
  EXPECT_EQ(tasks.close(1s), 0u);
  EXPECT_TRUE(tasks.stopToken().stop_requested());
  auto held = std::make_shared<int>(7);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(tasks.start([&ran, held](std::stop_token) { ran = true; }));
  EXPECT_EQ(held.use_count(), 1) << "the refused task is still kept somewhere";
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(tasks.running(), 0u);
}

// Only the first close waits: a later one (the owner's destructor after endWindowRun) returns at once,
// even while a task the first one left to the process exit still runs. It runs on a thread of its own,
// which the stuck task's release waits for; a close that waited for the task would return only after
// that release, a minute later.
TEST(TaskOwner, OnlyTheFirstCloseWaits) {
  latch release, entered;
  base::taskOwner tasks;
  ASSERT_TRUE(tasks.start([&](std::stop_token) {
    entered.open();
    release.wait();
  }));
  ASSERT_TRUE(entered.waitFor(60s));
  EXPECT_EQ(tasks.close(100ms), 1u);
  std::atomic<bool> released{false}, secondReturned{false}, beforeRelease{false};
  std::atomic<size_t> second{99};
  std::thread closer([&] {
    second = tasks.close(10min);
    beforeRelease = !released.load();
    secondReturned = true;
  });
  (void)within([&] { return secondReturned.load(); }, 60s);
  released = true;
  release.open();
  closer.join();
  EXPECT_TRUE(beforeRelease.load()) << "the second close waited for the task the first one left";
  EXPECT_EQ(second.load(), 0u);
}

// A task's captures are released when it ends, not when its owner next collects the thread: a window
// held by a finished task would otherwise outlive its run.
TEST(TaskOwner, AnEndedTaskHasLetGoOfWhatItHeld) {
  base::taskOwner tasks;
  auto held = std::make_shared<int>(7);
  ASSERT_TRUE(tasks.start([held](std::stop_token) {}));
  ASSERT_TRUE(within([&] { return tasks.running() == 0; }));
  EXPECT_EQ(held.use_count(), 1);
}

// A task that drops the last reference to its own owner (the run it belongs to ends with it) must not
// join itself, nor wait for itself until the bound.
// The close from the task itself is given a bound of ten minutes, and the minute allowed for it is the
// behaviour: a close that waited for its own task would take the whole bound.
TEST(TaskOwner, ATaskMayEndItsOwnOwner) {
  auto tasks = std::make_shared<base::taskOwner>();
  latch ready;
  std::atomic<bool> done{false};
  std::atomic<long long> tookMs{-1};
  std::atomic<size_t> left{99};
  ASSERT_TRUE(tasks->start([&, owner = tasks](std::stop_token) mutable {
    ready.wait();
    const auto t0 = steady::now();
    left = owner->close(10min);
    owner.reset();  // the last reference: the owner goes from here
    tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
    done = true;
  }));
  tasks.reset();
  ready.open();
  ASSERT_TRUE(within([&] { return done.load(); }, 11min));
  EXPECT_EQ(left.load(), 0u) << "the task counted itself as left to the exit";
  EXPECT_LT(tookMs.load(), std::chrono::duration_cast<std::chrono::milliseconds>(1min).count())
      << "the close waited for its own task";
}

TEST(SleepFor, TheWholeTimeWithoutAStopNoneAfterOne) {
  std::stop_source source;
  auto t0 = steady::now();
  EXPECT_TRUE(base::sleepFor(source.get_token(), 100ms));
  EXPECT_GE(steady::now() - t0, 100ms);

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  t0 = steady::now();
  EXPECT_FALSE(base::sleepFor(source.get_token(), 10min));
  EXPECT_LT(steady::now() - t0, 30s);
  stopper.join();
  // Asked to stop already: no wait at all.
  t0 = steady::now();
  EXPECT_FALSE(base::sleepFor(source.get_token(), 10min));
  EXPECT_LT(steady::now() - t0, 30s);
}

}  // namespace
