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
