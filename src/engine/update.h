// engine: the update run, one driver for the three faces that run it: the console (the command
// "update"), the update window (desktop/worker.h) and the resident launcher (desktop/resident.h).
//
// A run goes through its stages in one order: the self-update pass; the install gate; the upkeep at
// start (the entry points, the lost registration, the check of the installed files, the due
// reports); the update step table (plan, download, staging, activation) with the consent question
// after the plan, asked with the gate free; the final check of the installed files; the clean-up
// after success (the previous launcher's copy, the entry points again after a run with work); the
// final checks (a client that cannot start, a required update left unfinished) with the bookkeeping
// of the outcome (the state's diagnostics and the usage counters); and the report of the installed
// version. A face watches the run through an updateObserver: it shows the stages, the bar, the
// notices and the outcome, and answers the run's questions; it never sequences stages. What the
// faces want differently on purpose is an updateRunOptions value, all three named below
// (consoleRunOptions, windowRunOptions, residentRunOptions).
//
// One check of the installed files per run: the final check runs only when the run may have changed
// the files since the check at start (it planned work, or the active version is another) or made no
// check at start. The fast pass of the check at start and the plan's manifest load are made ahead on
// tasks of their own (content::fastPassAhead, the run record's model::manifestFetchAhead), beside
// the self-update pass and the upkeep, whose effects they neither touch nor see; a pass made while
// someone else held the gate is dropped. The run joins both on every way out, and the observer hears the notices in the
// order of the stages, whatever the tasks did meanwhile.
//
// Uses every step's package, the verification (content/verify.h), the kept-data notice
// (content/cleanup.h), the failure record (model/failures.h), the plan outcome (model/policy.h), the
// install gate (model/installgate.h) and the packages above the engine through updateRunHooks
// (engine/hooks.h).
//
// Threads: a run runs on its caller's task (the console's main thread, the window's worker, the
// resident update's task) and calls the observer and the hooks there. Errors: the outcome carries
// them; the console face makes the command's error of them, the window faces their failure views.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/env_fwd.h"
#include "model/installgate.h"
#include "model/run.h"
#include "engine/hooks.h"

namespace content {
class verifyProgress;
}

namespace engine {

// --- the step table --------------------------------------------------------------------------------

// One row of a run's step table. A row gets the run's record (model/run.h): what the rows before it
// found out, and where it leaves what the rows after it and the faces need.
struct updateStepRow {
  std::string title;      // prefixes the step's error on the console
  std::string_view code;  // the failure stage
  // The step; its report goes to the observer (stepFinished). Notices go through the record.
  std::function<base::Result<model::stepReport>(model::launcherEnv, model::updateRun&)> run;
  // The text key of the window's step headline, in the interface language; a row without one shows
  // its title.
  std::string_view titleKey{};
};

// The four steps in order: plan, download, staging, activation.
std::vector<updateStepRow> updateStepTable();

// --- the install gate ------------------------------------------------------------------------------

// The longest wait of an update run for the install gate.
inline constexpr std::chrono::milliseconds kInstallGateWait = std::chrono::seconds(600);

// One run's hold on the process-wide install gate; dropped by its destructor.
class gateHold {
 public:
  // `waiting` is called before a take waits for someone else's hold.
  explicit gateHold(std::function<void()> waiting = {}, std::chrono::milliseconds wait = kInstallGateWait)
      : waiting_(std::move(waiting)), wait_(wait) {}
  ~gateHold() { drop(); }
  gateHold(const gateHold&) = delete;
  gateHold& operator=(const gateHold&) = delete;

  // True when the hold has the gate (at once when it has it already); waits up to the hold's time.
  bool take();
  // Frees the gate when this hold has it (exit confirmation first, then the gate); safe twice.
  void drop();
  bool held() const { return static_cast<bool>(lease_); }
  // Some take of this hold found the gate held by someone else.
  bool waited() const { return waited_; }

 private:
  std::function<void()> waiting_;
  std::chrono::milliseconds wait_;
  model::installLease lease_;
  bool waited_ = false;
};

// --- the run's options: what the faces want differently on purpose --------------------------------

struct updateRunOptions {
  // The entry points, the lost registration, the check of the installed files and the due reports,
  // before the plan. A resident run comes from the update watch of a process whose window run did
  // all of that at its start: it goes straight to the plan.
  bool upkeepAtStart = true;
  // After the plan, with the gate free, the run asks updateQuestion::consent. A console run has no
  // one to ask and installs what the plan decided.
  bool askConsent = false;
  // A failed self-update pass becomes the run's recorded failure (stage "plan") in a window, whose
  // failure view stands for the run; a console run ends with the pass's error alone when the pass
  // recorded it itself, and records the others as the run's.
  bool recordSelfUpdateFailure = false;
  std::chrono::milliseconds gateWait = kInstallGateWait;
};

inline updateRunOptions consoleRunOptions() { return {}; }
inline updateRunOptions windowRunOptions() {
  return {.upkeepAtStart = true, .askConsent = true, .recordSelfUpdateFailure = true};
}
inline updateRunOptions residentRunOptions() {
  return {.upkeepAtStart = false, .askConsent = true, .recordSelfUpdateFailure = true};
}

// --- what a face sees ------------------------------------------------------------------------------

// The stages outside the step table that a face may show.
enum class updateStage {
  preparing,   // the gate is held; the upkeep at start begins (or, without it, the plan)
  check,       // a check of the installed files begins (its sink: checkProgress)
  planned,     // the plan is made; the gate is dropped next and the consent asked
  finalCheck,  // the rows went through: the final check of the files and the final checks follow
};

enum class updateQuestion {
  // The pass found no installed copy of the launcher and may not make one without elevation: go on
  // with this one? (The window answers no and puts up its install prompt.)
  installFirst,
  // The plan's target may be installed now (the face decides whether that needs asking).
  consent,
};

enum class updateEnd {
  unwired,           // error: the face's hooks have members left empty (missingRunHooks); nothing ran
  restarted,         // a new launcher process took over: this one ends
  stopped,           // installFirst was answered no
  selfUpdateFailed,  // error, headline
  busy,              // error (errLauncherBusy); afterConsent tells which wait ran out
  stepFailed,        // error, stepTitle
  declined,          // consent was answered no; the files were checked again when the gate was free
  done,              // the rows went through; the verdict tells how the final checks went
};

// The final checks of a run that went through its rows, and its bookkeeping. The client of the active
// version cannot start when its payload is not there: its modules stop counting as installed (the
// next update lays the version out again) and the run fails. A required update left unfinished fails
// with the plain text of model::requiredUpdateUnfinished (recorded as a broken channel). Either is
// recorded with stage "activate"; otherwise a plan that had to take the cached list records the
// failed check (stage "check"), and else the last failure is cleared. Nothing is checked when the
// state cannot be loaded.
struct updateVerdict {
  std::optional<base::Error> failure{};
  bool unfinished = false;     // failure is the unfinished required update
  std::string minimumNotice{};  // model::minimumUnreachableNotice of the plan, when nothing failed
  // model::checkFailedNotice of the plan, when nothing failed: the run went on with the cached list.
  std::string checkNotice{};
};

struct updateOutcome {
  updateEnd end = updateEnd::done;
  std::optional<base::Error> error{};
  std::string headline{};   // selfUpdateFailed: the pass's headline (may be blank)
  std::string stepTitle{};  // stepFailed: the failed row's title
  bool afterConsent = false;  // busy: the gate stayed held after the consent, not before the run
  bool work = false;        // the plan left work (delivery::plannedWork right after it)
  updateVerdict verdict{};  // done: the final checks
};

// What a face is told while a run goes; every member has a default that shows nothing.
class updateObserver {
 public:
  virtual ~updateObserver() = default;
  // The run waits for the install gate, which someone else in this process holds.
  virtual void waitingForGate() {}
  virtual void stageStarted(updateStage) {}
  // Row `index` of the `count` rows of the run's step table starts.
  virtual void stepStarted(const updateStepRow&, size_t /*index*/, size_t /*count*/) {}
  // The row went through: its report (the console prints it; a window shows nothing of it).
  virtual void stepFinished(const updateStepRow&, const model::stepReport&) {}
  // The run's bar from its step table: row i of n starts at i/n, the end is 1. The download row
  // leaves the bar to the progress reports of the download itself (progressSink).
  virtual void progress(double) {}
  // The sink of the steps' progress reports (the download, an archive fetched again by the staging):
  // the driver makes it the sink of the run's record while the run goes.
  virtual model::progressReporter progressSink() { return {}; }
  // The sink of the checks of the installed files.
  virtual content::verifyProgress* checkProgress() { return nullptr; }
  // A line for the user; may be blank (nothing to say).
  virtual void notice(const std::string&) {}
  // True to go on.
  virtual bool answer(updateQuestion) { return true; }
  // Once, at the end, after every effect of the run but the report of the installed version.
  virtual void finished(const updateOutcome&) {}
};

// --- the run -----------------------------------------------------------------------------------------

// One run with the face's table, hooks, options and observer. The run makes a fresh record
// (model::updateRun) and hands it to every row. A face that keeps its runs (a window) gives its slot:
// the record carries over what the face's last run knew and is the slot's current run from the start,
// so the observer's readers of the plan (through the slot) see this run's, and after the end the
// face's final buttons still go by it. Without a slot the record is the run's alone.
updateOutcome runUpdateDriver(const model::launcherEnv& env, const updateRunHooks& hooks,
                              const std::vector<updateStepRow>& steps, const updateRunOptions& options,
                              updateObserver& observer, model::runSlot& runs);
updateOutcome runUpdateDriver(const model::launcherEnv& env, const updateRunHooks& hooks,
                              const std::vector<updateStepRow>& steps, const updateRunOptions& options,
                              updateObserver& observer);

// The command "update": the console face, which prints the notices on standard error, confirms the
// kept-data notice as shown when the process has a console, and fails with the outcome's error: a
// failed step as "<title>: <error>" (the error kept as the cause, so the failure codes still see
// through it), anything else as it is.
base::Status runUpdate(const model::launcherEnv& env, const updateRunHooks& hooks);
// The console face with another step table (tests give their own).
base::Status runUpdateSteps(const model::launcherEnv& env, const updateRunHooks& hooks, const std::vector<updateStepRow>& steps);

// The final checks and the bookkeeping of a run that went through its rows (see updateVerdict), by
// the run's plan.
updateVerdict settleUpdateRun(const model::launcherEnv& env, const model::updateRun& run);

// Whether the launcher file was replaced in the pass that is still running.
enum class launcherFile { kept, replaced };

// Removes "<installed path>.old", the previous launcher left by an earlier self-update, under the
// self-update lock. Nothing when the file was replaced in this pass (this process still runs the old
// one), when the path is blank or when the lock is held elsewhere.
void cleanupPreviousLauncherAfterSuccess(const std::string& installedPath, launcherFile file, const model::launcherEnv& env,
                                         const updateRunHooks& hooks);

// Tells the server the version now installed: one GET of the manifest request URL, at most 10 s, the
// answer read and dropped. Nothing when no manifest URL is set; every failure is swallowed.
void reportInstalledVersion(const model::launcherEnv& env);

}  // namespace engine
