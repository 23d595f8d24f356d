// model: the record of one update run — what its steps found out and hand on to the next steps and
// to the faces: the plan outcome, whether a network failure was met, whether a package came from the
// server, the first trouble its requests met choosing a proxy, whether the set of installed modules
// or languages changed after the plan, the report of the latest check of the installed files, the
// launcher notice of the latest manifest from the server, and the outcome of the removal of old
// versions after its activation with the kept-user-data notice it left; and where its steps report
// their progress and their notices (the face puts its display there: the window's bar, the agent's
// relay, the console's standard error).
//
// The update driver (engine/update.h) makes a fresh record for every run and hands it to each row,
// so nothing one run learnt reaches another, and nothing needs resetting between runs; an install, a
// launch or a command word outside a run is given a record of its own. A face that outlives its runs
// (the update window, agent mode) keeps them in a runSlot of its own and hands that to whatever acts
// for it beside the run: its consent view, final buttons and Play, the resident check, a language
// choice, an agent install. What a face knows of its installation carries over from its last run to
// its next one (carryOver) and to no other face. Nothing of a run is kept process-wide: not even what
// its requests met choosing a proxy, whose note the run hands to net with every request.
//
// Threads: every member may be called from any task but the notice sink's, which the run's own task
// sets and calls; the plan outcome and the notice are behind mutexes that hand out copies, the flags
// are atomic, the verify report, the clean-up's outcome and notice and the progress sink are exchanged
// and loaded atomically as whole objects, the proxy trouble note guards itself. Nothing fails.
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
#include "model/progress.h"

namespace net {
class proxyTroubleNote;  // net/proxy.h
}  // namespace net

namespace model {

struct verifyReport;
struct versionsCleanupResult;  // model/versions_cleanup.h
struct keptUserDataPending;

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

// A console's notice sink: the line on standard error; a blank one is skipped.
void printNotice(const std::string& line);

class updateRun {
 public:
  updateRun();
  ~updateRun();
  updateRun(const updateRun&) = delete;
  updateRun& operator=(const updateRun&) = delete;

  // The plan's start: a fresh, empty outcome replaces the one of an earlier plan of this run.
  void beginPlanOutcome();
  // Changes the outcome in place; nothing happens before the plan began.
  void updatePlanOutcome(const std::function<void(planOutcome&)>& change);
  // A copy of the plan's outcome; none before the plan.
  std::optional<planOutcome> lastPlanOutcome() const;

  // A network failure was met in this run (the plan's manifest fetch, a repair's download).
  bool networkFailureSeen() const { return networkFailure_.load(); }
  void setNetworkFailureSeen(bool seen) { networkFailure_.store(seen); }

  // A package of this run came from the server (the download step fetched it whole): the run reached
  // the server, whatever its manifest request met.
  bool serverReached() const { return serverReached_.load(); }
  void noteServerReached() { serverReached_.store(true); }

  // The run's proxy trouble: every request of the run carries this note (net::httpRequest::
  // proxyTrouble), and the failure of the run reads the first trouble from it. Never null; a record
  // of its own for every run, so two runs never share one.
  const std::shared_ptr<net::proxyTroubleNote>& proxyTrouble() const { return proxyTrouble_; }
  std::string proxyTroubleSeen() const;
  // Trouble a pass of the run met with a note of its own (the self-update pass).
  void noteProxyTrouble(const base::Error& trouble);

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

  // The outcome of the run's removal of old versions (after its activation); null before one. Replaced
  // as a whole, like the verify report.
  std::shared_ptr<const versionsCleanupResult> lastVersionsCleanup() const { return cleanup_.load(); }
  void setLastVersionsCleanup(std::shared_ptr<const versionsCleanupResult> result) { cleanup_.store(std::move(result)); }
  // The kept-user-data notice of that removal and the names not yet confirmed as shown; null before.
  std::shared_ptr<const keptUserDataPending> pendingKeptUserData() const { return kept_.load(); }
  void setPendingKeptUserData(std::shared_ptr<const keptUserDataPending> pending) { kept_.store(std::move(pending)); }

  // The launcher notice of the run's latest manifest from the server; none when it had none. A
  // download address that is not an https URL is not kept: the address is unsigned and is shown as
  // where a new launcher comes from.
  std::optional<model::launcherNotice> activeLauncherNotice() const;
  void rememberLauncherNotice(std::optional<model::launcherNotice> notice);
  // What a pass of its own (a resident check) learnt of the launcher from the server becomes this
  // record's: its notice, or none, when the pass fetched a manifest from the server; else nothing
  // changes.
  void adoptLauncherNotice(const updateRun& pass);

  // What a window knows of its launcher and its files does not end with a run: the next run of the
  // window starts with the latest check's report, the launcher notice, and the last removal of old
  // versions with its kept-user-data notice (shown with every later outcome or failure until another
  // removal replaces them) of the run before it.
  void carryOver(const updateRun& before);

  // The plan's manifest load made ahead (manifestFetchAhead) while the run does other work: the
  // first loadManifestFrom given this record with the same sources takes it. Ending it (or the
  // record) waits for its task; a result not taken is dropped.
  void startManifestFetch(const launcherEnv& env);
  void endManifestFetch();
  std::optional<base::Result<manifestLoad>> takeManifestAhead(const launcherEnv& env);

 private:
  std::atomic<std::shared_ptr<const verifyReport>> verify_;
  std::atomic<std::shared_ptr<const versionsCleanupResult>> cleanup_;
  std::atomic<std::shared_ptr<const keptUserDataPending>> kept_;
  mutable std::mutex noticeMu_;
  std::optional<model::launcherNotice> launcherNotice_;
  bool noticeKnown_ = false;  // noticeMu_: a manifest from the server (or the run before) told the notice
  std::atomic<std::shared_ptr<const progressReporter>> progress_;
  std::function<void(const std::string&)> noticeSink_;
  mutable std::mutex mu_;
  std::optional<planOutcome> plan_;
  std::atomic<bool> networkFailure_{false};
  std::atomic<bool> serverReached_{false};
  std::atomic<bool> moduleSetChanged_{false};
  const std::shared_ptr<net::proxyTroubleNote> proxyTrouble_;
  std::mutex aheadMu_;
  std::unique_ptr<manifestFetchAhead> manifestAhead_;
};

// Where a face keeps its runs: the run under way, else the last one. It never is empty: before the
// face's first run it holds an empty record, so that what the face learns outside a run (its check at
// start, a resident check's manifest) has a record to land in, which the first run carries over. A
// face's final buttons and Play still go by its last run after the driver returned.
class runSlot {
 public:
  runSlot() : run_(std::make_shared<updateRun>()) {}
  runSlot(const runSlot&) = delete;
  runSlot& operator=(const runSlot&) = delete;

  std::shared_ptr<updateRun> current() const;
  // A fresh record that carries over what the face knew (updateRun::carryOver); it becomes current.
  std::shared_ptr<updateRun> next();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<updateRun> run_;
};

// The run's plan outcome, else the one rebuilt from the state (planFromState; an empty one when it
// cannot be loaded).
planOutcome planOf(const updateRun& run, const launcherEnv& env);
}  // namespace model
