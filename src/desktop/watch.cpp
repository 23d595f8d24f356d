#include "desktop/watch.h"

#include <algorithm>

#include "agent/channel.h"
#include "model/failures.h"
#include "model/manifest.h"
#include "engine/notify.h"
#include "model/state.h"
#include "model/state_update_policy.h"
#include "desktop/resident.h"
#include "diagnostics/diagnostics.h"
#include "selfmaint/release.h"
#include "selfmaint/selfupdate.h"

namespace desktop {

namespace {

constexpr base::Duration kDefaultInterval = std::chrono::hours(24);
// A timer further away than this is as good as never; keeps the deadline arithmetic in range.
constexpr base::Duration kLongestTimer = std::chrono::hours(24 * 365 * 10);

// The one check-interval rule of the launcher (minutes first, at least 5; then hours; then 24 hours),
// applied to the values the state keeps from the manifest.
base::Duration intervalFromPolicy(const model::updatePolicyState& policy) {
  model::releaseManifest m;
  m.notify_interval_minutes = policy.notify_interval_minutes;
  m.notify_interval_hours = policy.notify_interval_hours;
  return engine::notifyInterval(m);
}

// One one-shot timer of the loop on base::monotonicNow: when it was armed, with which interval, and
// when it fires.
class loopTimer {
 public:
  void arm(base::Duration every) {
    armedAt_ = base::monotonicNow();
    setEvery(every);
  }
  // A changed interval counts from when the timer was armed (at once when that is past already).
  void follow(base::Duration every) {
    if (every != every_) setEvery(every);
  }
  base::TimePoint at() const { return at_; }

 private:
  void setEvery(base::Duration every) {
    every_ = every;
    at_ = armedAt_ + std::clamp(every, base::Duration::zero(), kLongestTimer);
  }
  base::TimePoint armedAt_{};
  base::Duration every_{};
  base::TimePoint at_{};
};

}  // namespace

base::Duration storedNotifyInterval(const model::launcherEnv& env) {
  auto loaded = model::ensureState(env);
  if (!loaded) return kDefaultInterval;
  return intervalFromPolicy(*loaded->state.update_policy);
}

base::Duration storedTelemetryPeriod(const model::launcherEnv& env) {
  auto loaded = model::ensureState(env);
  if (!loaded) return kDefaultInterval;
  return diagnostics::telemetryPeriodFor(loaded->state);
}

base::Duration residentSelfUpdateEvery(const model::launcherEnv& env) {
  auto [state, ok] = diagnostics::loadStateForTelemetry(env);
  if (!ok) return kDefaultInterval;
  return intervalFromPolicy(*state.update_policy);
}

watchSteps defaultWatchSteps(std::weak_ptr<updateWatch> watch) {
  watchSteps s;
  s.checkInterval = storedNotifyInterval;
  s.telemetryPeriod = storedTelemetryPeriod;
  s.selfUpdate = selfUpdateStepManual;
  s.check = check;
  s.sendReports = [](const model::launcherEnv& env) {
    diagnostics::sendTelemetryIfDue(env);
    diagnostics::sendCrashReportsIfDue(env);
    diagnostics::sendMinidumpsIfDue(env);
  };
  s.residentUpdate = [watch](const std::shared_ptr<ui::Window>& window, std::string_view action, consent given,
                             const model::launcherEnv& env) {
    auto w = watch.lock();
    if (!w) return;
    residentRunSeams seams(w->runs);
    seams.steps = [watch] { return notingStoredIntervals(updateWorkerSteps(), watch); };
    seams.hooks.performSelfUpdatePhase = [watch](const model::launcherEnv& e) {
      auto w = watch.lock();
      return residentLauncherFile(e, w && w->selfReplaced ? engine::launcherFile::replaced : engine::launcherFile::kept);
    };
    runResidentUpdate(window, action, given, env, seams);
  };
  s.selfUpdateAvailable = selfmaint::selfUpdateAvailable;
  s.performSelfUpdatePhase = [watch](const model::launcherEnv& env) {
    auto w = watch.lock();
    const bool present = w && w->userPresent();
    return selfmaint::performSelfUpdatePhase(env, present ? selfmaint::userPresence::present : selfmaint::userPresence::absent);
  };
  return s;
}

updateWatch::updateWatch(std::shared_ptr<agent::agentChannel> agentChannel, base::Duration selfUpdateInterval,
                         std::shared_ptr<base::taskOwner> tasks, std::shared_ptr<model::runSlot> runs)
    : agent(std::move(agentChannel)), steps(defaultWatchSteps()), tasks(std::move(tasks)), runs(std::move(runs)) {
  selfUpdate.interval = selfUpdateInterval;
  selfUpdate.next = base::now() + selfUpdate.every();
}

std::shared_ptr<updateWatch> newUpdateWatch(std::shared_ptr<agent::agentChannel> agentChannel,
                                            base::Duration selfUpdateInterval, std::shared_ptr<base::taskOwner> tasks,
                                            std::shared_ptr<model::runSlot> runs) {
  auto watch = std::make_shared<updateWatch>(std::move(agentChannel), selfUpdateInterval, std::move(tasks), std::move(runs));
  watch->steps = defaultWatchSteps(watch);
  return watch;
}

bool updateWatch::tryTakeUpdating() {
  bool expected = false;
  return updating.compare_exchange_strong(expected, true);
}

void updateWatch::releaseUpdating() { updating.store(false); }

bool updateWatch::startHoldingUpdating(std::function<void()> task) {
  if (!tryTakeUpdating()) return false;
  const bool started = tasks->start([this, keep = weak_from_this().lock(), task = std::move(task)](std::stop_token) {
    struct clearFlag {
      updateWatch* w;
      ~clearFlag() { w->releaseUpdating(); }
    } clear{this};
    task();
  });
  // The run has ended: nothing runs, and the flag is free again.
  if (!started) releaseUpdating();
  return started;
}

void updateWatch::close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  });
}

void updateWatch::intervalsStored() {
  {
    std::lock_guard lock(mu_);
    intervals_ = true;
  }
  cv_.notify_all();
}

std::vector<engine::updateStepRow> notingStoredIntervals(std::vector<engine::updateStepRow> rows,
                                                        std::weak_ptr<updateWatch> watch) {
  for (auto& row : rows) {
    if (row.code != model::kStagePlan) continue;
    row.run = [plan = std::move(row.run), watch](model::launcherEnv env, model::updateRun& run) {
      auto s = plan(std::move(env), run);
      if (auto w = watch.lock()) w->intervalsStored();
      return s;
    };
  }
  return rows;
}

void updateWatch::request() {
  {
    std::lock_guard lock(mu_);
    if (manual_) return;  // one is waiting already: this one is absorbed
    manual_ = true;
  }
  cv_.notify_all();
}

updateWatch::wake updateWatch::waitUntil(base::TimePoint deadline) {
  std::unique_lock lock(mu_);
  base::waitUntil(cv_, lock, deadline, [this] { return stop_ || manual_ || intervals_; });
  if (stop_) return wake::stop;
  if (manual_) {
    manual_ = false;
    return wake::manual;
  }
  if (intervals_) {
    intervals_ = false;
    return wake::intervals;
  }
  return wake::none;
}

void updateWatch::run(std::shared_ptr<ui::Window> window, model::launcherEnv env) {
  // Nothing runs at the start: the first automatic pass comes one interval after the loop begins.
  loopTimer checkTimer, telemetryTimer;
  checkTimer.arm(steps.checkInterval(env));
  telemetryTimer.arm(steps.telemetryPeriod(env));
  for (;;) {
    switch (waitUntil(std::min(checkTimer.at(), telemetryTimer.at()))) {
      case wake::stop:
        return;
      case wake::manual:
        // A manual pass moves neither timer and sends nothing.
        if (steps.selfUpdate(*this, window, passKind::manual, env) == selfUpdateResult::restarted) return;
        steps.check(*this, window, passKind::manual, env);
        continue;
      case wake::intervals:
        // The interval stored before this process fetched its first manifest is not the server's.
        checkTimer.follow(steps.checkInterval(env));
        telemetryTimer.follow(steps.telemetryPeriod(env));
        continue;
      case wake::none:
        break;
    }
    auto now = base::monotonicNow();
    if (now >= telemetryTimer.at()) {
      steps.sendReports(env);
      telemetryTimer.arm(steps.telemetryPeriod(env));
      continue;
    }
    if (now >= checkTimer.at()) {
      if (steps.selfUpdate(*this, window, passKind::automatic, env) == selfUpdateResult::restarted) return;
      steps.check(*this, window, passKind::automatic, env);
      steps.sendReports(env);
      // Read afresh, so an interval the check stored counts from this pass on.
      checkTimer.arm(steps.checkInterval(env));
    }
  }
}

}  // namespace desktop
