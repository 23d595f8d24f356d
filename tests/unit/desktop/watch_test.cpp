#include "desktop/watch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/services.h"
#include "model/failures.h"
#include "model/state.h"
#include "model/state_update_policy.h"
#include "support/run_env.h"
#include "support/test_clock.h"
#include "support/testing.h"
#include "support/window_thread.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::TestClock;

// --- the three intervals --------------------------------------------------------------------------

class WatchIntervals : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  model::launcherEnv env = testing_support::runEnv(dir.path());

  void storePolicy(int64_t minutes, int64_t hours, int64_t telemetryMinutes) {
    auto st = model::ensureState(env);
    ASSERT_TRUE(st);
    st->state.update_policy->notify_interval_minutes = minutes;
    st->state.update_policy->notify_interval_hours = hours;
    st->state.update_policy->telemetry_period_minutes = telemetryMinutes;
    ASSERT_TRUE(model::saveState(env.rootDir, st->state));
  }
};

TEST_F(WatchIntervals, FollowTheStoredPolicy) {
  struct Case {
    const char* name;
    int64_t minutes, hours, telemetry;
    base::Duration check, period;
  };
  const Case cases[] = {
      {"minutes below 5 count as 5", 3, 6, 0, 5min, 24h},
      {"minutes win over hours", 7, 6, 1, 7min, 1min},
      {"hours when no minutes", 0, 6, 30, 6h, 30min},
      {"nothing stored: 24 hours", 0, 0, 0, 24h, 24h},
      {"negative values count as none", -5, -1, -3, 24h, 24h},
  };
  for (const auto& c : cases) {
    storePolicy(c.minutes, c.hours, c.telemetry);
    EXPECT_EQ(desktop::storedNotifyInterval(env), c.check) << c.name;
    EXPECT_EQ(desktop::residentSelfUpdateEvery(env), c.check) << c.name;
    EXPECT_EQ(desktop::storedTelemetryPeriod(env), c.period) << c.name;
  }
}

TEST_F(WatchIntervals, UnloadableStateGivesADay) {
  // A schema this launcher does not know cannot be loaded, whatever it says.
  dir.write("state\\state.json",
            R"({"schema_version": 2, "update_policy": {"notify_interval_minutes": 10, "telemetry_period_minutes": 2}})");
  EXPECT_EQ(desktop::storedNotifyInterval(env), 24h);
  EXPECT_EQ(desktop::storedTelemetryPeriod(env), 24h);
  dir.write("state\\state.json", "{ not json");
  EXPECT_EQ(desktop::residentSelfUpdateEvery(env), 24h);
}

TEST_F(WatchIntervals, SelfUpdateIntervalNeverCreatesTheState) {
  EXPECT_EQ(desktop::residentSelfUpdateEvery(env), 24h);
  EXPECT_FALSE(base::fs::exists(model::statePath(env.rootDir)));
}

TEST(WatchSchedule, NewWatchIsDueOneIntervalFromNow) {
  base::TimePoint t0 = base::fromUnix(1'700'000'000);
  base::scopedServices clock(base::services{.clock = [&] { return t0; }});
  auto w = desktop::newUpdateWatch(nullptr, 2h, std::make_shared<base::taskOwner>(),
                                   std::make_shared<model::runSlot>());
  EXPECT_EQ(w->selfUpdate.next, t0 + 2h);
  auto zero = desktop::newUpdateWatch(nullptr, base::Duration(0), std::make_shared<base::taskOwner>(),
                                      std::make_shared<model::runSlot>());
  EXPECT_EQ(zero->selfUpdate.next, t0 + 24h);
}

// --- the loop with played steps ------------------------------------------------------------------

// Plays every step of the loop and logs what ran.
struct playedSteps {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  std::atomic<base::Duration> checkEvery{1h};
  std::atomic<base::Duration> telemetryEvery{1h};
  // When set, a check stores this interval (as a check stores the server's).
  std::atomic<base::Duration> checkStores{base::Duration::zero()};
  std::atomic<int> checkIntervalReads{0}, telemetryPeriodReads{0};
  desktop::selfUpdateResult selfResult = desktop::selfUpdateResult::notDue;
  // While set, the check step waits until it is cleared.
  bool holdCheck = false;
  bool checkEntered = false;

  void add(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mu);
    return log;
  }
  size_t count(const std::string& s) {
    std::lock_guard lock(mu);
    return std::count(log.begin(), log.end(), s);
  }
  // True once a check step has begun.
  bool waitCheckEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [this] { return checkEntered; });
  }
  void release() {
    std::lock_guard lock(mu);
    holdCheck = false;
    cv.notify_all();
  }

  desktop::watchSteps steps() {
    desktop::watchSteps s;
    s.checkInterval = [this](const model::launcherEnv&) {
      ++checkIntervalReads;
      return checkEvery.load();
    };
    s.telemetryPeriod = [this](const model::launcherEnv&) {
      ++telemetryPeriodReads;
      return telemetryEvery.load();
    };
    s.selfUpdate = [this](desktop::updateWatch&, const std::shared_ptr<ui::Window>&, desktop::passKind kind,
                          const model::launcherEnv&) {
      add(kind == desktop::passKind::manual ? "self:manual" : "self:auto");
      return selfResult;
    };
    s.check = [this](desktop::updateWatch&, const std::shared_ptr<ui::Window>&, desktop::passKind kind,
                     const model::launcherEnv&) {
      std::unique_lock lock(mu);
      checkEntered = true;
      cv.notify_all();
      cv.wait(lock, [this] { return !holdCheck; });
      log.push_back(kind == desktop::passKind::manual ? "check:manual" : "check:auto");
      if (checkStores.load() != base::Duration::zero()) checkEvery = checkStores.load();
      cv.notify_all();
    };
    s.sendReports = [this](const model::launcherEnv&) { add("sends"); };
    return s;
  }
};

// The watch's loop on a thread of its own; closed and joined at the end.
class runningWatch {
 public:
  explicit runningWatch(playedSteps& played) : watch(desktop::newUpdateWatch(nullptr, 1h, std::make_shared<base::taskOwner>(),
                                                                             std::make_shared<model::runSlot>())) {
    watch->steps = played.steps();
    thread_ = std::thread([this] {
      watch->run(nullptr, model::launcherEnv{});
      ended = true;
    });
  }
  ~runningWatch() {
    watch->close();
    thread_.join();
  }
  std::shared_ptr<desktop::updateWatch> watch;
  std::atomic<bool> ended{false};

 private:
  std::thread thread_;
};

// The loop runs on a test clock that moves only when a test moves it: "nothing more ran" is what the
// loop left behind once it waits again (TestClock::waitersIdle), however slow the machine.
TEST(WatchLoop, NothingRunsAtStartAndAManualPassNeitherSendsNorRearms) {
  TestClock clock;
  playedSteps played;
  runningWatch w(played);
  ASSERT_TRUE(clock.waitersIdle());
  clock.advance(59min);
  ASSERT_TRUE(clock.waitersIdle());
  EXPECT_TRUE(played.entries().empty());

  w.watch->request();
  ASSERT_TRUE(eventually([&] { return played.entries().size() >= 2; }));
  ASSERT_TRUE(clock.waitersIdle());
  EXPECT_EQ(played.entries(), (std::vector<std::string>{"self:manual", "check:manual"}));
  EXPECT_EQ(played.checkIntervalReads.load(), 1);
  EXPECT_EQ(played.telemetryPeriodReads.load(), 1);

  // Both timers still count from the start: an hour after it the sends, then the automatic pass.
  clock.advance(1min);
  ASSERT_TRUE(eventually([&] { return played.entries().size() >= 6; }));
  ASSERT_TRUE(clock.waitersIdle());
  EXPECT_EQ(played.entries(), (std::vector<std::string>{"self:manual", "check:manual", "sends", "self:auto",
                                                        "check:auto", "sends"}));
}

TEST(WatchLoop, RequestsWhileAPassRunsGiveExactlyOneMorePass) {
  TestClock clock;
  playedSteps played;
  played.holdCheck = true;
  runningWatch w(played);
  w.watch->request();
  ASSERT_TRUE(played.waitCheckEntered());
  for (int i = 0; i < 5; ++i) w.watch->request();
  played.release();
  ASSERT_TRUE(eventually([&] { return played.count("check:manual") >= 2; }));
  ASSERT_TRUE(clock.waitersIdle());
  EXPECT_EQ(played.count("check:manual"), 2u);
  EXPECT_EQ(played.count("self:manual"), 2u);
}

TEST(WatchLoop, CheckTimerRunsSelfUpdateCheckAndSendsAndReadsTheIntervalAfresh) {
  TestClock clock;
  playedSteps played;
  played.checkEvery = 1min;
  // The first check stores a long interval: it counts from the re-arm right after that pass.
  played.checkStores = 1h;
  runningWatch w(played);
  ASSERT_TRUE(clock.waitersIdle());
  clock.advance(1min);
  ASSERT_TRUE(eventually([&] { return played.checkIntervalReads.load() >= 2; }));
  ASSERT_TRUE(clock.waitersIdle());
  EXPECT_EQ(played.count("check:auto"), 1u);
  auto log = played.entries();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(log.begin(), log.begin() + 3)),
            (std::vector<std::string>{"self:auto", "check:auto", "sends"}));

  clock.advance(59min);  // the minute read before the first pass is no longer the rule
  ASSERT_TRUE(clock.waitersIdle());
  EXPECT_EQ(played.count("check:auto"), 1u);
  clock.advance(1min);
  EXPECT_TRUE(eventually([&] { return played.count("check:auto") == 2; }));
}

// The window's start-up plan stores the server's intervals after the loop has armed its timers with
// the ones stored before: the timers follow them at once, counted from when they were armed.
TEST(WatchLoop, TimersFollowIntervalsAPlanStored) {
  TestClock clock;
  playedSteps played;
  runningWatch w(played);
  ASSERT_TRUE(clock.waitersIdle());
  clock.advance(10min);
  const auto rows = desktop::notingStoredIntervals(
      {{"plan", model::kStagePlan, [](model::launcherEnv, model::updateRun&) { return base::Result<model::stepReport>{}; }},
       {"download", model::kStageDownload, [](model::launcherEnv, model::updateRun&) { return base::Result<model::stepReport>{}; }}},
      w.watch);
  // A step other than the plan stores nothing.
  played.checkEvery = 5min;
  model::updateRun record;
  ASSERT_TRUE(rows[1].run({}, record));
  ASSERT_TRUE(clock.waitersIdle());
  EXPECT_EQ(played.count("check:auto"), 0u);
  EXPECT_EQ(played.checkIntervalReads.load(), 1);

  // After the plan the check timer fires within one pass, already overdue since it was armed ten
  // minutes ago; from there the new interval is the rule.
  const int reads = played.checkIntervalReads.load();
  ASSERT_TRUE(rows[0].run({}, record));
  ASSERT_TRUE(eventually([&] { return played.count("check:auto") >= 1; }));
  EXPECT_GT(played.checkIntervalReads.load(), reads);
  ASSERT_TRUE(clock.waitersIdle());
  EXPECT_EQ(played.count("check:auto"), 1u);
  for (size_t n = 2; n <= 3; ++n) {
    clock.advance(5min);
    ASSERT_TRUE(eventually([&] { return played.count("check:auto") >= n; })) << n;
    ASSERT_TRUE(clock.waitersIdle());
    EXPECT_EQ(played.count("check:auto"), n);
  }

  // The telemetry period too: armed at the start, so overdue at once, then every 5 minutes.
  played.checkEvery = 1h;
  played.telemetryEvery = 5min;
  const size_t sends = played.count("sends");
  w.watch->intervalsStored();
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(eventually([&] { return played.count("sends") >= sends + n; })) << n;
    ASSERT_TRUE(clock.waitersIdle());
    EXPECT_EQ(played.count("sends"), sends + n);
    clock.advance(5min);
  }
}

TEST(WatchLoop, TelemetryTimerOnlySends) {
  TestClock clock;
  playedSteps played;
  played.telemetryEvery = 1min;
  runningWatch w(played);
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock.waitersIdle());
    clock.advance(1min);
    ASSERT_TRUE(eventually([&] { return played.count("sends") >= n; })) << n;
  }
  ASSERT_TRUE(clock.waitersIdle());
  EXPECT_EQ(played.count("sends"), 3u);
  EXPECT_EQ(played.count("self:auto"), 0u);
  EXPECT_EQ(played.count("check:auto"), 0u);
  EXPECT_GE(played.telemetryPeriodReads.load(), 3);
}

TEST(WatchLoop, RestartedSelfUpdateEndsTheLoopBeforeTheCheck) {
  for (bool manual : {true, false}) {
    TestClock clock;
    playedSteps played;
    played.selfResult = desktop::selfUpdateResult::restarted;
    if (!manual) played.checkEvery = 1min;
    runningWatch w(played);
    if (manual) {
      w.watch->request();
    } else {
      ASSERT_TRUE(clock.waitersIdle());
      clock.advance(1min);
    }
    ASSERT_TRUE(eventually([&] { return w.ended.load(); })) << manual;
    EXPECT_EQ(played.entries(), (std::vector<std::string>{manual ? "self:manual" : "self:auto"}));
    // A later close does nothing harmful.
    w.watch->close();
  }
}

TEST(WatchLoop, CloseLetsThePassUnderWayFinishAndActsOnce) {
  playedSteps played;
  played.holdCheck = true;
  runningWatch w(played);
  w.watch->request();
  ASSERT_TRUE(played.waitCheckEntered());
  w.watch->close();
  w.watch->close();
  w.watch->request();
  EXPECT_FALSE(w.ended.load());
  played.release();
  // Ended, the loop has done all it will: the request after the close ran no pass.
  ASSERT_TRUE(eventually([&] { return w.ended.load(); }));
  EXPECT_EQ(played.entries(), (std::vector<std::string>{"self:manual", "check:manual"}));
}

// --- the one-update-at-a-time flag ------------------------------------------------------------------

TEST(WatchUpdating, OnlyOneHolderAtATime) {
  auto w = desktop::newUpdateWatch(nullptr, 1h, std::make_shared<base::taskOwner>(),
                                   std::make_shared<model::runSlot>());
  EXPECT_TRUE(w->tryTakeUpdating());
  EXPECT_FALSE(w->tryTakeUpdating());
  std::atomic<bool> ran{false};
  EXPECT_FALSE(w->startHoldingUpdating([&] { ran = true; }));
  w->releaseUpdating();

  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  ASSERT_TRUE(w->startHoldingUpdating([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    ran = true;
  }));
  EXPECT_TRUE(w->updating.load());
  EXPECT_FALSE(w->tryTakeUpdating());
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return !w->updating.load(); }));
  EXPECT_TRUE(ran.load());
}

}  // namespace
