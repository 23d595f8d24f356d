// desktop: the window's faces of the update run (engine/update.h): the update worker, which carries
// one windowed run from the self-update phase to the final buttons, and what the resident update
// (desktop/resident.h) shares with it: the window's side of a run (windowFace), the hold on the
// install gate, the failure views and the window's progress hook.
//
// The engine's driver sequences the run; the faces only show it and answer its questions. The
// worker's face shows "Preparing" with the autostart check box and the language chooser, puts the
// chooser up again after the plan and announces a log-on start, asks for consent for an optional
// update, hands a launcher without an installed copy to the install prompt, and quits the window
// after a restart into a new launcher. Both faces show the step headlines and the bar from the run's
// step table, the checks of the installed files, the failure views, the postponed and outcome views
// and the final buttons (desktop/consent.h).
//
// Uses the window (ui/window.h) only through its setters, the engine's driver and failure records
// (engine, model), the verification and cleanup notices (content), the self-update phase (selfmaint)
// and the report senders (diagnostics, through engine::updateRunHooks).
//
// Threads: the worker runs on a task of the window run, started by the run's worker starter, which
// keeps a second worker (or a resident update) from running beside it. Everything here may run on
// any task but the window's thread: the gate waits and the consent question block their caller.
// Nothing fails its caller: every failure becomes a failure view with the final buttons and a record
// in the state's diagnostics.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "delivery/download.h"
#include "model/env.h"
#include "engine/hooks.h"
#include "engine/update.h"
#include "model/installgate.h"
#include "selfmaint/run_hooks.h"
#include "selfmaint/selfupdate.h"
#include "ui/window.h"

namespace desktop {

using engine::kInstallGateWait;

// The window run's current self-update phase, shared by the worker, the retry action and the install
// prompt. The phase is replaced, never edited; a new worker is started only after a replacement.
class currentPhaseRef {
 public:
  explicit currentPhaseRef(std::shared_ptr<selfmaint::selfUpdatePhase> phase = nullptr) : phase_(std::move(phase)) {}
  std::shared_ptr<selfmaint::selfUpdatePhase> get() const;
  void set(std::shared_ptr<selfmaint::selfUpdatePhase> phase);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<selfmaint::selfUpdatePhase> phase_;
};

// Makes a phase that has settled with only the installed path (selfmaint::settledSelfUpdatePhase).
using settledPhaseMaker = std::function<std::shared_ptr<selfmaint::selfUpdatePhase>(const std::string& installedPath)>;

// One run's hold on the process-wide install gate (engine::gateHold) that shows the waiting
// status in the window while someone else holds the gate. Owned by the run that made it (the
// language install makes its own).
class installGateHold : public engine::gateHold {
 public:
  explicit installGateHold(const std::shared_ptr<ui::Window>& window, std::chrono::milliseconds wait = kInstallGateWait);
};

// The failure view with that headline and those lines; then revealOnSilentStart.
void failInWindow(const std::shared_ptr<ui::Window>& window, const std::string& headline,
                  const std::vector<std::string>& details, const model::launcherEnv& env);
// Only for a log-on start (-autostart): asks the window to show itself.
void revealOnSilentStart(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env);
// "HH:MM:SS" on the local clock: the time of an attempt, as the failure view shows it.
std::string attemptTime(base::TimePoint t);
// The last line of a run's failure view: when this attempt was made ("status.lastAttempt"), so that
// "Try again" that fails the same way still shows that it ran.
std::string lastAttemptLine();
// failInWindow with the time of this attempt as the last line, then the final buttons with the retry
// action.
void failUpdateRun(const std::shared_ptr<ui::Window>& window, const std::function<void()>& retry,
                   const std::string& headline, const std::vector<std::string>& details,
                   const model::launcherEnv& env, const std::shared_ptr<model::runSlot>& runs);
// The failure view of a failed step: failureHeadline over the error as the user reads it
// (model::failureForUser: a network failure by its server and what happened), the pending kept-user-data
// notice and the last cleanup's short notice; then the final buttons of the window's runs.
void failUpdateStep(const std::shared_ptr<ui::Window>& window, const std::function<void()>& retry,
                    const base::Error& err, const model::launcherEnv& env,
                    const std::shared_ptr<model::runSlot>& runs);
// The headline of a failed step of the run (signature, minimum version, a refused secure connection,
// network, unbuildable target, else the general one).
std::string failureHeadline(const base::Error& err, const model::launcherEnv& env, const model::updateRun& run);
// Only for a log-on start: shows the window, shows a balloon or does nothing, as the tray notification
// memory decides for the run's plan.
void announceSilentStart(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env,
                         const model::updateRun& run);
// The progress hook that maps the engine's download and install reports to the window, headed by the
// target of the window's current run.
delivery::progressReporter showProgressInWindow(const std::shared_ptr<ui::Window>& window,
                                                const model::launcherEnv& env,
                                                const std::shared_ptr<model::runSlot>& runs);

// The update step table (engine::updateStepTable) with the window's titles in the current interface
// language, each row's from its title key ("step.check", "step.download", "step.staging",
// "step.activate").
std::vector<engine::updateStepRow> updateWorkerSteps();

// The window's side of an update run, shared by the worker and the resident update: the waiting
// status, the step headlines (stepHeadline of the row's title and the plan's target) and the bar,
// the checks' progress in the window, and at the end the failure views, the postponed view or the
// outcome view, each followed by the final buttons with the run's retry action. The run is the
// current one of the window's runs (the driver is given the same slot).
class windowFace : public engine::updateObserver {
 public:
  windowFace(std::shared_ptr<ui::Window> window, model::launcherEnv env, std::function<void()> retry,
             std::shared_ptr<model::runSlot> runs)
      : w_(std::move(window)), env_(std::move(env)), retry_(std::move(retry)), runs_(std::move(runs)) {}
  void waitingForGate() override;
  void stepStarted(const engine::updateStepRow& row, size_t index, size_t count) override;
  void progress(double fraction) override;
  content::verifyProgress* checkProgress() override;
  model::progressReporter progressSink() override;
  void finished(const engine::updateOutcome& outcome) override;

 protected:
  // After the outcome view of a run that went through its rows, before the final buttons; `failed`
  // when a final check failed.
  virtual void afterOutcome(bool /*failed*/) {}

  // The run under way (the window's current one).
  std::shared_ptr<model::updateRun> run() const { return runs_->current(); }

  const std::shared_ptr<ui::Window> w_;
  const model::launcherEnv env_;
  const std::function<void()> retry_;
  const std::shared_ptr<model::runSlot> runs_;
};

// What one worker needs: the window, the run's settings and the window's runs (the worker's run goes
// on from the window's last one and stays its current run after its end), given when it is made.
struct updateWorkerRun {
  updateWorkerRun(std::shared_ptr<ui::Window> w, model::launcherEnv e, std::shared_ptr<model::runSlot> windowRuns)
      : window(std::move(w)), env(std::move(e)), runs(std::move(windowRuns)) {}
  std::shared_ptr<ui::Window> window;
  model::launcherEnv env;
  std::shared_ptr<model::runSlot> runs;
  std::shared_ptr<currentPhaseRef> phase;  // settled as the run's self-update pass
  std::function<void()> retry;        // the retry action, run on the window's thread
  std::function<void()> startWorker;  // the worker starter (runs a worker in the calling task, or nothing)
  // Seams; tests replace them. The defaults are the real ones.
  engine::updateRunHooks hooks = selfmaint::realRunHooks();  // performSelfUpdatePhase is the phase's
  std::function<std::vector<engine::updateStepRow>()> steps = updateWorkerSteps;
  std::chrono::milliseconds gateWait = kInstallGateWait;
  settledPhaseMaker settledPhase = selfmaint::settledSelfUpdatePhase;
};

// The worker: one windowed update run (engine::windowRunOptions); returns when the run has left its
// view (final buttons, the install prompt or, after a restart, a quitting window).
void runUpdateWorker(const updateWorkerRun& run);

}  // namespace desktop
