/*
 * Keeps the findings of one update run so that other threads can read them while its steps still
 * write. The plan outcome, the launcher notice and the early manifest fetch each have a mutex of
 * their own, and the progress sink is swapped as a whole object. Plan changes count only after
 * beginPlanOutcome. Between runs, runSlot::next hands the lasting findings to a fresh record, and
 * planOf turns to the stored state when a record holds no plan.
 */
#include "model/run.h"

#include "base/console.h"
#include "net/proxy.h"
#include "base/text.h"
#include "model/state.h"
#include "model/versions_cleanup.h"

namespace model {

base::Status printReport(const base::Result<stepReport>& report) {
  if (!report) return report.error();
  if (report->document.empty()) return {};
  return base::writeStdout(report->document);
}

updateRun::updateRun() : proxyTrouble_(std::make_shared<net::proxyTroubleNote>()) {}
updateRun::~updateRun() = default;

std::string updateRun::proxyTroubleSeen() const { return proxyTrouble_->seen(); }

void updateRun::noteProxyTrouble(const base::Error& trouble) { proxyTrouble_->note(trouble); }

void printNotice(const std::string& line) {
  if (!base::isBlank(line)) (void)base::writeStderr(line + "\n");
}

void updateRun::beginPlanOutcome() {
  std::lock_guard lock(mu_);
  plan_ = planOutcome{};
}

void updateRun::updatePlanOutcome(const std::function<void(planOutcome&)>& change) {
  std::lock_guard lock(mu_);
  // The callback runs with mu_ held, and the mutex is not recursive: a change that calls
  // lastPlanOutcome on the same record would deadlock.
  if (plan_) change(*plan_);
}

std::optional<planOutcome> updateRun::lastPlanOutcome() const {
  std::lock_guard lock(mu_);
  return plan_;
}

progressReporter updateRun::setProgressHook(progressReporter hook) {
  std::shared_ptr<const progressReporter> cell;
  // An empty hook leaves the cell null, so the pointer test in reportProgress is enough to avoid
  // calling an empty function.
  if (hook) cell = std::make_shared<const progressReporter>(std::move(hook));
  auto old = progress_.exchange(std::move(cell));
  return old ? *old : progressReporter{};
}

void updateRun::reportProgress(const progressUpdate& update) const {
  // A report that loaded the old cell still calls it after a concurrent exchange; the cell lives
  // until this copy of the pointer goes.
  auto current = progress_.load();
  if (current) (*current)(update);
}

std::optional<launcherNotice> updateRun::activeLauncherNotice() const {
  std::lock_guard lock(noticeMu_);
  return launcherNotice_;
}

void updateRun::rememberLauncherNotice(std::optional<model::launcherNotice> notice) {
  if (notice && launcherNoticeDownloadURL(notice).empty()) notice->download_url.clear();
  std::lock_guard lock(noticeMu_);
  launcherNotice_ = std::move(notice);
  // Set even when the notice is none, so adoptLauncherNotice can tell a known absence, which
  // clears an older notice, from a record that learnt nothing.
  noticeKnown_ = true;
}

void updateRun::adoptLauncherNotice(const updateRun& pass) {
  std::optional<model::launcherNotice> notice;
  {
    // The pass's lock is released before rememberLauncherNotice takes this record's, so two
    // records adopting from each other cannot deadlock.
    std::lock_guard lock(pass.noticeMu_);
    if (!pass.noticeKnown_) return;
    notice = pass.launcherNotice_;
  }
  rememberLauncherNotice(std::move(notice));
}

void updateRun::startManifestFetch(const launcherEnv& env) {
  auto ahead = std::make_unique<manifestFetchAhead>(env, proxyTrouble_);
  std::lock_guard lock(aheadMu_);
  manifestAhead_ = std::move(ahead);
}

void updateRun::endManifestFetch() {
  std::unique_ptr<manifestFetchAhead> ended;
  {
    std::lock_guard lock(aheadMu_);
    ended = std::move(manifestAhead_);
  }
  // Its task is waited for outside the lock.
}

std::optional<base::Result<manifestLoad>> updateRun::takeManifestAhead(const launcherEnv& env) {
  std::lock_guard lock(aheadMu_);
  if (!manifestAhead_) return std::nullopt;
  return manifestAhead_->take(env);
}

void updateRun::carryOver(const updateRun& before) {
  setLastVerifyReport(before.lastVerifyReport());
  rememberLauncherNotice(before.activeLauncherNotice());
  setLastVersionsCleanup(before.lastVersionsCleanup());
  setPendingKeptUserData(before.pendingKeptUserData());
}

std::shared_ptr<updateRun> runSlot::current() const {
  std::lock_guard lock(mu_);
  return run_;
}

std::shared_ptr<updateRun> runSlot::next() {
  auto run = std::make_shared<updateRun>();
  std::lock_guard lock(mu_);
  // Filled before it is published under the slot's lock, so current() never returns a new record
  // still missing the carried findings.
  run->carryOver(*run_);
  run_ = run;
  return run;
}

planOutcome planOf(const updateRun& run, const launcherEnv& env) {
  if (auto plan = run.lastPlanOutcome()) return *plan;
  auto st = ensureState(env);
  if (!st) return {};
  return planFromState(st->state);
}

}  // namespace model
