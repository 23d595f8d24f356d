// model: the record of one update run — what its steps found out and hand on to the next steps and
// to the faces: the plan outcome, whether a network failure was met, whether the set of installed
// modules or languages changed after the plan, the report of the latest check of the installed files
// and the launcher notice of the latest manifest from the server; and where its steps report their
// progress (the face puts its display there: the window's bar, the agent's relay).
//
// The update driver (engine/update.h) makes a fresh record for every run and hands it to each row,
// so nothing one run learnt reaches another, and nothing needs resetting between runs; an install or
// a launch outside a run is given a record of its own. The record is also the process's current run
// while its driver runs (currentRunScope), for the readers that sit below any parameter list: the
// window's failure headline, consent view and final buttons, the failure record's classification,
// the repair's network note, the manifest fetch's launcher notice, a language or module install
// while the run waits at its consent question. A window keeps its last run current after the driver
// returned (lastRunKeeper), because its final buttons and Play still go by that run; without a
// keeper the current run ends with its driver and the readers fall back to the state file.
//
// Threads: every member may be called from any task; the plan outcome and the notice are behind
// mutexes that hand out copies, the flags are atomic, the verify report and the progress sink are
// exchanged and loaded atomically as whole objects. Nothing fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "model/policy.h"

namespace model {

struct verifyReport;

// What a step of the run hands back: the JSON document its command prints, with the trailing newline
// (blank when it has nothing to say). The console face prints it; a window shows nothing of it.
struct stepReport {
  std::string document;
};

// The report of a value printed as one JSON document (base::writeJSON's bytes).
template <class T>
stepReport jsonReport(const T& value) {
  std::string out = base::json::toText(value);
  out.push_back('\n');
  return {std::move(out)};
}

// A command word's end: the report's document on standard output, or the error as it is.
base::Status printReport(const base::Result<stepReport>& report);

// One progress report of a step.
struct progressUpdate {
  std::string Stage;  // "download" (bytes) or "install" (packages)
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Module;  // empty in a closing report
  int Item = 0;        // 1-based
  int Items = 0;
};

using progressReporter = std::function<void(const progressUpdate&)>;

class updateRun {
 public:
  // The plan's start: a fresh, empty outcome replaces the one of an earlier plan of this run.
  void beginPlanOutcome();
  // Changes the outcome in place; nothing happens before the plan began.
  void updatePlanOutcome(const std::function<void(planOutcome&)>& change);
  // A copy of the plan's outcome; none before the plan.
  std::optional<planOutcome> lastPlanOutcome() const;

  // A network failure was met in this run (the plan's manifest fetch, a repair's download).
  bool networkFailureSeen() const { return networkFailure_.load(); }
  void setNetworkFailureSeen(bool seen) { networkFailure_.store(seen); }

  // The installed modules or languages changed after the plan (a language choice, a module install
  // while the run waited for its consent): the plan is stale. The run takes the flag right after it
  // took the install gate again.
  bool moduleSetChanged() const { return moduleSetChanged_.load(); }
  void noteModuleSetChanged() { moduleSetChanged_.store(true); }
  bool takeModuleSetChanged() { return moduleSetChanged_.exchange(false); }

  // A line for the user from a step (the trash a killed run left, ...): to the run's observer, which
  // the driver sets while the run goes (a face skips a blank line); nothing without it.
  void setNoticeSink(std::function<void(const std::string&)> sink) { noticeSink_ = std::move(sink); }
  void notice(const std::string& line) const {
    if (noticeSink_) noticeSink_(line);
  }

  // Installs the run's progress sink (an empty function clears it) and returns the one it replaced
  // (empty when there was none). Callers that install a sink for a while put the returned one back.
  progressReporter setProgressHook(progressReporter hook);
  // Calls the run's sink, if any, on the calling thread; a report made without a sink is lost.
  void reportProgress(const progressUpdate& update) const;

  // The report of the run's latest check of the installed files; null before the first. A check
  // replaces it as a whole: a face's thread reads it while the run's task replaces it.
  std::shared_ptr<const verifyReport> lastVerifyReport() const { return verify_.load(); }
  void setLastVerifyReport(std::shared_ptr<const verifyReport> report) { verify_.store(std::move(report)); }

  // The launcher notice of the run's latest manifest from the server; none when it had none. A
  // download address that is not an https URL is not kept: the address is unsigned and is shown as
  // where a new launcher comes from.
  std::optional<model::launcherNotice> activeLauncherNotice() const;
  void rememberLauncherNotice(std::optional<model::launcherNotice> notice);

  // What a window knows of its launcher and its files does not end with a run: the next run of the
  // window starts with the latest check's report and the launcher notice of the run before it.
  void carryOver(const updateRun& before);

 private:
  std::atomic<std::shared_ptr<const verifyReport>> verify_;
  mutable std::mutex noticeMu_;
  std::optional<model::launcherNotice> launcherNotice_;
  std::atomic<std::shared_ptr<const progressReporter>> progress_;
  std::function<void(const std::string&)> noticeSink_;
  mutable std::mutex mu_;
  std::optional<planOutcome> plan_;
  std::atomic<bool> networkFailure_{false};
  std::atomic<bool> moduleSetChanged_{false};
};

// The process's current run; none when no driver runs and no keeper holds the last one.
std::shared_ptr<updateRun> currentRun();
// The current run, else a record of its own for what is done outside any run (a launch from a
// window that has none).
std::shared_ptr<updateRun> currentOrOwnRun();

// Makes `run` the current run for the scope's life; the one before comes back at its end, unless a
// lastRunKeeper lives, which keeps `run` current until the next run or the keeper's end.
class currentRunScope {
 public:
  explicit currentRunScope(std::shared_ptr<updateRun> run);
  ~currentRunScope();
  currentRunScope(const currentRunScope&) = delete;
  currentRunScope& operator=(const currentRunScope&) = delete;

 private:
  std::shared_ptr<updateRun> previous_;
};

// While one lives, a run stays current after its driver returned; the last keeper's end forgets it.
// A window keeps one for its life: before its first run the keeper makes an empty record current, so
// that what the window learns outside a run (its check at start, a resident check's manifest) has a
// record to land in, which the first run carries over.
class lastRunKeeper {
 public:
  lastRunKeeper();
  ~lastRunKeeper();
  lastRunKeeper(const lastRunKeeper&) = delete;
  lastRunKeeper& operator=(const lastRunKeeper&) = delete;
};

// The run's plan outcome, else the one rebuilt from the state (planFromState; an empty one when it
// cannot be loaded).
planOutcome planOf(const updateRun& run, const launcherEnv& env);
// The current run's plan outcome; none without a current run or before its plan.
std::optional<planOutcome> lastPlanOutcome();
// The current run saw a network failure (false without a current run).
bool networkFailureSeen();
// Notes a network failure in the current run (nothing without one).
void noteNetworkFailure();
// Notes that the installed modules or languages changed: the current run's plan is stale. Without a
// current run nothing is stale: the next run plans afresh.
void noteModuleSetChanged();

}  // namespace model
