// desktop: the update watch, the loop that makes a resident launcher (the update window after its
// first run, agent mode) act on its own.
//
// The loop wakes on two timers and on manual requests. The check timer (the stored notify interval)
// runs the launcher's self-update step (desktop/resident_selfupdate.h), the manifest check
// (desktop/resident.h) and the due report sends; the telemetry timer (the stored telemetry period)
// runs the sends alone; a manual request (the tray's check item, the first touch of the tray, the
// agent window's retry) runs the self-update step and the check at once, without the sends and
// without moving either timer. Nothing runs when the loop starts. Each interval is read from the
// state when its timer is armed, so a new interval from the server counts from the next pass; and
// when a manifest fetched meanwhile (the window's worker, the check, a resident update) stored the
// update policy (intervalsStored), the loop reads both again and re-arms a timer whose interval
// changed, counting from when that timer was armed. The timers run on base::monotonicNow (the steady
// clock; a test's clock when it replaced the process clock).
//
// The watch also carries the `updating` flag that keeps the update window's worker, a resident update
// and the update prompt apart: each takes it by compare-and-swap from false to true (tryTakeUpdating),
// does not start when that fails, and clears it on every way out (releaseUpdating).
//
// Threads: `run` is one task of the window run (startWatchLoop, desktop/window_run.h); `request` and
// `close` may be called from any thread and never wait (the window's thread calls `request`). The
// schedule belongs to the loop's task. Nothing here fails.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/tasks.h"
#include "base/time.h"
#include "model/env_fwd.h"
#include "engine/hooks.h"
#include "engine/update.h"
#include "desktop/resident_selfupdate.h"

namespace agent {
class agentChannel;
}
namespace ui {
class Window;
}

namespace desktop {

// Whether the user already agreed to an optional update (the update prompt's "Update now").
enum class consent { notGiven, given };

// What a pass of the loop calls. newUpdateWatch fills every member with the launcher's own step;
// tests replace members before `run` starts.
struct watchSteps {
  std::function<base::Duration(const model::launcherEnv&)> checkInterval;    // storedNotifyInterval
  std::function<base::Duration(const model::launcherEnv&)> telemetryPeriod;  // storedTelemetryPeriod
  std::function<selfUpdateResult(updateWatch&, const std::shared_ptr<ui::Window>&, passKind,
                                 const model::launcherEnv&)>
      selfUpdate;  // selfUpdateStepManual
  std::function<void(updateWatch&, const std::shared_ptr<ui::Window>&, passKind, const model::launcherEnv&)>
      check;  // the manifest check
  // sendTelemetryIfDue, sendCrashReportsIfDue, sendMinidumpsIfDue, in this order.
  std::function<void(const model::launcherEnv&)> sendReports;
  // One resident update run, started by the check and by the update prompt (runResidentUpdate).
  std::function<void(const std::shared_ptr<ui::Window>&, std::string_view action, consent,
                     const model::launcherEnv&)>
      residentUpdate;
  // What the self-update step asks of selfmaint: whether a newer release exists, and one phase.
  std::function<bool(const model::launcherEnv&)> selfUpdateAvailable;
  std::function<engine::selfUpdateOutcome(const model::launcherEnv&)> performSelfUpdatePhase;
};

class updateWatch : public std::enable_shared_from_this<updateWatch> {
 public:
  // `tasks` owns what the watch starts (its resident updates and prompts: the window run's or agent
  // mode's owner); `runs` is the slot of the window it serves, whose current run its checks, resident
  // updates and prompts go by and land in.
  updateWatch(std::shared_ptr<agent::agentChannel> agentChannel, base::Duration selfUpdateInterval,
              std::shared_ptr<base::taskOwner> tasks, std::shared_ptr<model::runSlot> runs);
  updateWatch(const updateWatch&) = delete;
  updateWatch& operator=(const updateWatch&) = delete;

  // The loop; returns when the watch is closed or the launcher restarted itself. The window may be
  // absent only when the steps do not need it (tests).
  void run(std::shared_ptr<ui::Window> window, model::launcherEnv env);
  // Ends the loop (after a pass under way); later calls do nothing. Any thread.
  void close();
  // Queues one manual pass without waiting; a request already waiting absorbs this one.
  void request();
  // A fetched manifest's policy was stored: the loop reads the two intervals again (without a pass)
  // and re-arms the timers whose interval changed. Any thread, never waits.
  void intervalsStored();

  // The one-update-run-at-a-time flag: true when this call took it.
  bool tryTakeUpdating();
  void releaseUpdating();
  // Takes the flag and runs the task on a task of `tasks` that clears the flag on every way out (a
  // watch held by a shared pointer stays alive until then): true when it started. False, and the task
  // does not run, when the flag was taken already or the owner has ended.
  bool startHoldingUpdating(std::function<void()> task);

  // --- fields ---------------------------------------------------------------------------------
  // True while the update window's worker, a resident update or the update prompt runs.
  std::atomic<bool> updating{false};
  // The agent pipe server, stopped around a self-update phase; none in tests.
  std::shared_ptr<agent::agentChannel> agent;
  // When the next automatic self-update step is due (loop task only).
  residentSelfUpdateSchedule selfUpdate;
  // A phase of this process (the window run's or the watch's step) replaced the launcher's file
  // without restarting: this process runs from the previous copy, which must stay. Set by either,
  // read by the step and by a resident update on its own task.
  std::atomic<bool> selfReplaced{false};
  watchSteps steps;
  // The owner of the tasks the watch starts (startHoldingUpdating), and the runs of the window the watch
  // serves; both given when it is made.
  const std::shared_ptr<base::taskOwner> tasks;
  const std::shared_ptr<model::runSlot> runs;

  // The user has touched this launcher's tray since it started: a launcher started at log-on updates
  // itself only then. markUserPresent is true for the call that set the mark (the first touch).
  bool markUserPresent() { return !userPresent_.exchange(true); }
  bool userPresent() const { return userPresent_.load(); }

 private:
  enum class wake { none, manual, intervals, stop };
  // Waits until the deadline for a manual request, stored intervals or the stop signal (wake::none:
  // the deadline came).
  wake waitUntil(base::TimePoint deadline);

  std::mutex mu_;
  std::condition_variable cv_;
  bool manual_ = false;     // mu_: the one-slot request queue
  bool intervals_ = false;  // mu_: intervalsStored since the loop last read the intervals
  bool stop_ = false;       // mu_
  std::once_flag once_;
  std::atomic<bool> userPresent_{false};
};

// A watch whose schedule has the interval (below one nanosecond: 24 hours) and is due one interval
// from now, with the launcher's own steps, the owner of its tasks and the window's runs.
std::shared_ptr<updateWatch> newUpdateWatch(std::shared_ptr<agent::agentChannel> agentChannel,
                                            base::Duration selfUpdateInterval, std::shared_ptr<base::taskOwner> tasks,
                                            std::shared_ptr<model::runSlot> runs);

// The steps newUpdateWatch gives a watch: the resident update's plan tells that watch of the intervals
// it stored (a watch made without newUpdateWatch has no one to tell).
watchSteps defaultWatchSteps(std::weak_ptr<updateWatch> watch = {});

// The rows with the plan row's operation followed by the watch's intervalsStored (when the watch
// still lives): a plan stores the manifest's policy, and the watch's timers follow it.
std::vector<engine::updateStepRow> notingStoredIntervals(std::vector<engine::updateStepRow> rows,
                                                        std::weak_ptr<updateWatch> watch);

// The check interval from the state's update_policy (the state created when missing):
// notify_interval_minutes above 0 (at least 5 minutes), else notify_interval_hours above 0, else 24
// hours; 24 hours when the state cannot be loaded.
base::Duration storedNotifyInterval(const model::launcherEnv& env);
// telemetry_period_minutes above 0 as minutes (at least one), else 24 hours; 24 hours when the state
// cannot be loaded.
base::Duration storedTelemetryPeriod(const model::launcherEnv& env);
// The check interval's rule on a state that is only read, never created or repaired; 24 hours when it
// cannot be read. Taken once for the life of a watch.
base::Duration residentSelfUpdateEvery(const model::launcherEnv& env);

}  // namespace desktop
