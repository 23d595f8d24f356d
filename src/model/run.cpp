#include "model/run.h"
#include "model/state.h"

#include "base/console.h"

namespace model {

base::Status printReport(const base::Result<stepReport>& report) {
  if (!report) return report.error();
  if (report->document.empty()) return {};
  return base::writeStdout(report->document);
}

void updateRun::beginPlanOutcome() {
  std::lock_guard lock(mu_);
  plan_ = planOutcome{};
}

void updateRun::updatePlanOutcome(const std::function<void(planOutcome&)>& change) {
  std::lock_guard lock(mu_);
  if (plan_) change(*plan_);
}

std::optional<planOutcome> updateRun::lastPlanOutcome() const {
  std::lock_guard lock(mu_);
  return plan_;
}

progressReporter updateRun::setProgressHook(progressReporter hook) {
  std::shared_ptr<const progressReporter> cell;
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
}

void updateRun::carryOver(const updateRun& before) {
  setLastVerifyReport(before.lastVerifyReport());
  rememberLauncherNotice(before.activeLauncherNotice());
}

namespace {

struct currentSlot {
  std::mutex mu;
  std::shared_ptr<updateRun> run;
  int keepers = 0;
};

currentSlot& slot() {
  static currentSlot* s = new currentSlot;
  return *s;
}

}  // namespace

std::shared_ptr<updateRun> currentRun() {
  std::lock_guard lock(slot().mu);
  return slot().run;
}

std::shared_ptr<updateRun> currentOrOwnRun() {
  auto run = currentRun();
  return run ? run : std::make_shared<updateRun>();
}

currentRunScope::currentRunScope(std::shared_ptr<updateRun> run) {
  std::lock_guard lock(slot().mu);
  previous_ = std::exchange(slot().run, std::move(run));
}

currentRunScope::~currentRunScope() {
  std::lock_guard lock(slot().mu);
  if (slot().keepers == 0) slot().run = std::move(previous_);
}

lastRunKeeper::lastRunKeeper() {
  std::lock_guard lock(slot().mu);
  ++slot().keepers;
  if (!slot().run) slot().run = std::make_shared<updateRun>();
}

lastRunKeeper::~lastRunKeeper() {
  std::lock_guard lock(slot().mu);
  if (--slot().keepers == 0) slot().run.reset();
}

planOutcome planOf(const updateRun& run, const launcherEnv& env) {
  if (auto plan = run.lastPlanOutcome()) return *plan;
  auto st = ensureState(env);
  if (!st) return {};
  return planFromState(st->state);
}

std::optional<planOutcome> lastPlanOutcome() {
  auto run = currentRun();
  return run ? run->lastPlanOutcome() : std::nullopt;
}

bool networkFailureSeen() {
  auto run = currentRun();
  return run && run->networkFailureSeen();
}

void noteNetworkFailure() {
  if (auto run = currentRun()) run->setNetworkFailureSeen(true);
}

void noteModuleSetChanged() {
  if (auto run = currentRun()) run->noteModuleSetChanged();
}

}  // namespace model
