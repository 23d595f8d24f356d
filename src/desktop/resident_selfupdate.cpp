/*
 * Decides whether a pass may replace the resident launcher and runs the replacement through
 * callbacks. The decision function asks about schedule, busy state and release in that order and
 * ends at the first refusal; the wiring below it binds the callbacks to the watch, the window and
 * the install gate. The schedule and the selfReplaced flag live in the watch and carry over from
 * pass to pass.
 */
#include "desktop/resident_selfupdate.h"

#include "agent/channel.h"
#include "model/installgate.h"
#include "engine/update.h"
#include "desktop/watch.h"
#include "selfmaint/autostart.h"
#include "selfmaint/run_hooks.h"
#include "selfmaint/selfupdate.h"
#include "ui/window.h"

namespace desktop {

bool residentSelfUpdateSchedule::due(base::TimePoint now) const { return !(now < next); }

void residentSelfUpdateSchedule::postpone(base::TimePoint now) { next = now + every(); }

base::Duration residentSelfUpdateSchedule::every() const {
  // A zero interval, the field's default, would leave next at now and make every automatic pass
  // due.
  if (interval < base::Duration(1)) return std::chrono::hours(24);
  return interval;
}

selfUpdateResult residentSelfUpdateStepManual(base::TimePoint now, residentSelfUpdateSchedule& schedule,
                                                      passKind kind, const selfUpdateOps& ops) {
  const bool manual = kind == passKind::manual;
  if (!manual && !schedule.due(now)) return selfUpdateResult::notDue;
  // Asked after the due test, so an automatic pass that is early never touches the gate or the
  // window.
  residentBusy busy = ops.busy();
  // The schedule stays where it is, so the next automatic pass tries again.
  if (manual ? busy.blocksManual() : busy.any()) return selfUpdateResult::postponed;
  // Runs before the release question, so leftovers are tidied even when no newer release exists.
  ops.cleanup();
  if (!ops.available()) {
    // Finding nothing newer uses up the interval, after a manual check too: at 10:00 with 6 hours,
    // next becomes 16:00.
    schedule.postpone(now);
    return selfUpdateResult::fresh;
  }
  // No client request may start an install while the launcher replaces itself.
  ops.suspend();
  engine::selfUpdateOutcome outcome = ops.phase();
  if (outcome.Restarted()) {
    // The process is ending: the channel stays stopped.
    ops.quit();
    return selfUpdateResult::restarted;
  }
  ops.resume();
  // A skipped phase leaves next alone, so an automatic step that was due is due again on the next
  // pass.
  if (outcome.Skipped()) return selfUpdateResult::skipped;
  schedule.postpone(now);
  return selfUpdateResult::stayed;
}

selfUpdateResult selfUpdateStepManual(updateWatch& watch, const std::shared_ptr<ui::Window>& window,
                                              passKind kind, const model::launcherEnv& env) {
  // The callbacks capture this call's arguments by reference, so ops must not outlive the call.
  selfUpdateOps ops;
  ops.busy = [&] {
    return residentBusy{model::installGateHeld(), watch.updating.load(), window && window->Visible()};
  };
  ops.cleanup = [&] {
    // After a replacement without restart this process still runs from the previous copy, which
    // must stay.
    if (watch.selfReplaced) return;
    // Without the installed path there is nothing to tidy: an empty path would name ".old" in the
    // working directory.
    auto path = selfmaint::currentLauncherPath(env);
    if (!path || path->empty()) return;
    engine::cleanupPreviousLauncherAfterSuccess(*path, engine::launcherFile::kept, env, selfmaint::realRunHooks());
  };
  ops.available = [&] { return watch.steps.selfUpdateAvailable && watch.steps.selfUpdateAvailable(env); };
  ops.suspend = [&] {
    if (watch.agent) watch.agent->suspend();
  };
  ops.phase = [&] {
    engine::selfUpdateOutcome outcome = watch.steps.performSelfUpdatePhase(env);
    if (outcome.Replaced() && !outcome.Restarted()) watch.selfReplaced = true;
    return outcome;
  };
  ops.resume = [&] {
    if (watch.agent) watch.agent->serve();
  };
  ops.quit = [&] {
    if (window) window->Quit();
  };
  return residentSelfUpdateStepManual(base::now(), watch.selfUpdate, kind, ops);
}

selfUpdateResult selfUpdateStep(updateWatch& watch, const std::shared_ptr<ui::Window>& window,
                                        const model::launcherEnv& env) {
  return selfUpdateStepManual(watch, window, passKind::automatic, env);
}

}  // namespace desktop
