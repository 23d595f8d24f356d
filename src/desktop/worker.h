// desktop: the update worker, the task that carries one windowed update run from the self-update
// phase to the final buttons, and the pieces the resident update shares with it: the hold on the
// install gate, the failure views and the window's progress hook.
//
// One run: wait for the self-update phase (a restart ends the window, a failure shows its headline, a
// launcher without an installed copy gets the install prompt), take the install gate, verify and
// repair, send the due reports, plan, ask for consent when the update is optional, then download,
// stage and activate with the same step table as the headless run (engine/update.h), verify again and
// show the outcome with the final buttons (desktop/consent.h).
//
// Uses the window (ui/window.h) only through its setters, the engine's steps and failure records
// (delivery, engine, model), the verification and cleanup notices (content), the self-update phase (selfmaint), the
// report senders (diagnostics, through engine::updateRunHooks) and the install gate.
//
// Threads: the worker runs on a task of its own, started by the window run's worker starter, which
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
#include "selfmaint/selfupdate.h"
#include "ui/window.h"

namespace desktop {

// The longest wait of an update run for the install gate.
inline constexpr std::chrono::milliseconds kInstallGateWait = std::chrono::seconds(600);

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

// One run's hold on the process-wide install gate. Owned by the run that made it (the worker, the
// resident update and the language install each make their own); dropped by its destructor.
class installGateHold {
 public:
  explicit installGateHold(std::shared_ptr<ui::Window> window, std::chrono::milliseconds wait = kInstallGateWait)
      : window_(std::move(window)), wait_(wait) {}
  installGateHold(const installGateHold&) = delete;
  installGateHold& operator=(const installGateHold&) = delete;

  // True when the hold has the gate (at once when it has it already). When someone else holds the
  // gate at the call, first shows the waiting status; then waits up to the hold's time.
  bool take();
  // Frees the gate when this hold has it (exit confirmation first, then the gate); safe twice.
  void drop();
  bool held() const { return static_cast<bool>(lease_); }

 private:
  std::shared_ptr<ui::Window> window_;
  std::chrono::milliseconds wait_;
  model::installLease lease_;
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
                   const model::launcherEnv& env);
// The failure view of a failed step: failureHeadline over the error's text, the pending kept-user-data
// notice and the last cleanup's short notice; then the final buttons.
void failUpdateStep(const std::shared_ptr<ui::Window>& window, const std::function<void()>& retry,
                    const base::Error& err, const model::launcherEnv& env);
// The headline of a failed step (signature, minimum version, network, unbuildable target, else the
// general one).
std::string failureHeadline(const base::Error& err, const model::launcherEnv& env);
// Only for a log-on start: shows the window, shows a balloon or does nothing, as the tray notification
// memory decides for the current plan.
void announceSilentStart(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env);
// The progress hook that maps the engine's download and install reports to the window.
delivery::progressReporter showProgressInWindow(const std::shared_ptr<ui::Window>& window,
                                                const model::launcherEnv& env);

// The four rows of the update run with the window's titles in the current interface language: the
// headless run's table (engine::updateStepTable) with "step.check", "step.download",
// "step.staging" and "step.activate" as titles.
std::vector<engine::updateStep> updateWorkerSteps();

// The self-maintenance and report hooks of a windowed run: the self-update lock, the entry points and
// the three start-of-run senders.
engine::updateRunHooks windowRunHooks();

// What one worker needs.
struct updateWorkerRun {
  std::shared_ptr<ui::Window> window;
  model::launcherEnv env;
  std::shared_ptr<currentPhaseRef> phase;
  std::function<void()> retry;        // the retry action, run on the window's thread
  std::function<void()> startWorker;  // the worker starter (runs a worker in the calling task, or nothing)
  // Seams; tests replace them. The defaults are the real ones.
  engine::updateRunHooks hooks = windowRunHooks();  // performSelfUpdatePhase is not used
  std::function<std::vector<engine::updateStep>()> steps = updateWorkerSteps;
  std::chrono::milliseconds gateWait = kInstallGateWait;
  settledPhaseMaker settledPhase = selfmaint::settledSelfUpdatePhase;
};

// The worker: one windowed update run; returns when the run has left its view (final buttons, the
// install prompt or, after a restart, a quitting window).
void runUpdateWorker(const updateWorkerRun& run);

}  // namespace desktop
