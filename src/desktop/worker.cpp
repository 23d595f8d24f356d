#include "desktop/worker.h"

#include "base/text.h"
#include "base/time.h"
#include "content/cleanup.h"
#include "content/verify.h"
#include "model/errors.h"
#include "model/failures.h"
#include "model/installgate.h"
#include "delivery/plan.h"
#include "net/proxy.h"
#include "model/policy.h"
#include "desktop/consent.h"
#include "desktop/install_prompt.h"
#include "desktop/language_chooser.h"
#include "desktop/resident.h"
#include "desktop/texts.h"
#include "diagnostics/diagnostics.h"
#include "i18n/catalog.h"
#include "selfmaint/selfinstall.h"
#include "selfmaint/entry_points.h"
#include "selfmaint/restart.h"

namespace desktop {

using i18n::T;
using model::launcherEnv;

std::shared_ptr<selfmaint::selfUpdatePhase> currentPhaseRef::get() const {
  std::lock_guard lock(mu_);
  return phase_;
}

void currentPhaseRef::set(std::shared_ptr<selfmaint::selfUpdatePhase> phase) {
  std::lock_guard lock(mu_);
  phase_ = std::move(phase);
}

// --- the gate --------------------------------------------------------------------------------------

bool installGateHold::take() {
  if (lease_) return true;
  if (model::installGateHeld()) window_->SetStatus(T("status.waiting"), {T("status.waiting.detail")});
  lease_ = model::holdInstallGate(wait_);
  return static_cast<bool>(lease_);
}

void installGateHold::drop() { lease_.reset(); }

// --- failure views ---------------------------------------------------------------------------------

std::string attemptTime(base::TimePoint t) {
  const base::LocalTime local = base::toLocal(t);
  return fmt::format("{:02}:{:02}:{:02}", local.hour, local.minute, local.second);
}

std::string lastAttemptLine() { return T("status.lastAttempt", {{"time", attemptTime(base::now())}}); }

void revealOnSilentStart(const std::shared_ptr<ui::Window>& window, const launcherEnv& env) {
  if (!env.autoStart || window->handle() == nullptr) return;
  window->Show();
}

void failInWindow(const std::shared_ptr<ui::Window>& window, const std::string& headline,
                  const std::vector<std::string>& details, const launcherEnv& env) {
  window->Fail(headline, details);
  revealOnSilentStart(window, env);
}

void failUpdateRun(const std::shared_ptr<ui::Window>& window, const std::function<void()>& retry,
                   const std::string& headline, const std::vector<std::string>& details, const launcherEnv& env) {
  std::vector<std::string> lines = details;
  lines.push_back(lastAttemptLine());
  failInWindow(window, headline, lines, env);
  showFinalButtons(window, retry, env);
}

void failUpdateStep(const std::shared_ptr<ui::Window>& window, const std::function<void()>& retry,
                    const base::Error& err, const launcherEnv& env) {
  const std::vector<std::string> lines = detailLines(
      {err.message(), content::pendingKeptUserDataNotice().windowText,
       content::lastVersionsCleanupShortNotice(model::numberStyle::window)});
  failUpdateRun(window, retry, failureHeadline(err, env), lines, env);
}

std::string failureHeadline(const base::Error& err, const launcherEnv& env) {
  const bool network = model::networkFailureSeen() || model::isNetworkFailure(err);
  if (base::is(err, relsign::ErrBadSignature)) return T("fail.badSignature");
  if (model::launchBlockedByMinimum(env)) return T(network ? "fail.minimumNetwork" : "fail.minimum");
  if (network) return T("fail.network");
  if (model::currentPlan(env).Unbuildable) return T("fail.unbuildable");
  return T("fail.update");
}

void announceSilentStart(const std::shared_ptr<ui::Window>& window, const launcherEnv& env) {
  if (!env.autoStart) return;
  const model::targetDecision decision = model::currentPlan(env).Decision;
  const trayMemory memory = trayNotifyMemory(env);
  const std::string_view verdict = decideSilentStart(decision.Requirement, decision.Version, base::now(),
                                                     memory.lastTrayNotified, memory.ignored, memory.remindLaterUntil);
  if (verdict == kSilentShow) {
    window->Show();
  } else if (verdict == kSilentNotify) {
    auto [title, text] = silentNotifyText(decision.Version);
    if (window->Notify(title, text)) updateNotifications(rememberTrayNotified(decision.Version), env);
  }
}

delivery::progressReporter showProgressInWindow(const std::shared_ptr<ui::Window>& window, const launcherEnv& env) {
  std::weak_ptr<ui::Window> weak = window;
  return [weak, env](const delivery::progressUpdate& u) {
    const std::string title = stageStepTitle(u.Stage);
    if (title.empty()) return;
    auto w = weak.lock();
    if (!w) return;
    if (u.Total > 0) w->SetProgress(static_cast<double>(u.Done) / static_cast<double>(u.Total));
    w->SetStatus(stepHeadline(title, model::currentPlan(env).Decision.Version),
                 detailLines({progressLine(u.Stage, u.Done, u.Total, u.Module, u.Item, u.Items)}));
  };
}

// --- the table and the hooks -----------------------------------------------------------------------

std::vector<engine::updateStep> updateWorkerSteps() {
  std::vector<engine::updateStep> steps = engine::updateStepTable();
  const updateStep titles[] = {updateStep::check, updateStep::download, updateStep::staging, updateStep::activate};
  for (size_t i = 0; i < steps.size() && i < std::size(titles); ++i) steps[i].title = stepTitle(titles[i]);
  return steps;
}

engine::updateRunHooks windowRunHooks() {
  engine::updateRunHooks hooks;
  hooks.adoptEntryPoints = [](const launcherEnv& e) { selfmaint::adoptEntryPoints(e, {selfmaint::ourLauncherFileName}); };
  hooks.holdSelfUpdateLock = selfmaint::holdSelfUpdateLock;
  hooks.releaseSelfUpdateHold = selfmaint::releaseSelfUpdateHold;
  hooks.sendCrashReportsAtStart = diagnostics::sendCrashReportsAtStart;
  hooks.sendMinidumpsAtStart = diagnostics::sendMinidumpsAtStart;
  hooks.sendTelemetryAtStart = diagnostics::sendTelemetryAtStart;
  return hooks;
}

// --- the worker ------------------------------------------------------------------------------------

namespace {

void call(const std::function<void(const launcherEnv&)>& hook, const launcherEnv& env) {
  if (hook) hook(env);
}

// One run of the worker: its stage, its hold and its table.
class workerRun {
 public:
  explicit workerRun(const updateWorkerRun& run) : run_(run), w_(run.window), env_(run.env), hold_(w_, run.gateWait) {}

  void go();

 private:
  void record(const base::Error& err) { model::noteUpdateRunFailure(stage_, err, env_); }
  // The step runner and the row's operation; false (after the failure view) when it failed.
  bool step(size_t i);
  void busy(const char* detailKey) {
    record(base::Error(model::errLauncherBusy));
    failUpdateRun(w_, run_.retry, T("status.busyGame"), {T(detailKey)}, env_);
  }
  void cleanupPreviousLauncher(const engine::selfUpdateOutcome& self) {
    engine::cleanupPreviousLauncherAfterSuccess(
        self.InstalledPath, self.Replaced ? engine::launcherFile::replaced : engine::launcherFile::kept, env_,
        run_.hooks);
  }
  void verify() { content::verifyInstallStep(w_.get(), env_); }

  const updateWorkerRun& run_;
  const std::shared_ptr<ui::Window>& w_;
  const launcherEnv& env_;
  installGateHold hold_;
  std::string stage_{model::kStagePlan};
  std::vector<engine::updateStep> steps_;
};

bool workerRun::step(size_t i) {
  if (i >= steps_.size()) return true;
  const engine::updateStep& row = steps_[i];
  stage_ = std::string(row.code);
  w_->SetStatus(stepHeadline(row.title, model::currentPlan(env_).Decision.Version), {});
  // The download row leaves the bar to the progress hook.
  if (i != 1) w_->SetProgress(static_cast<double>(i) / 4.0);
  if (auto s = row.run(env_); !s) {
    record(s.error());
    failUpdateStep(w_, run_.retry, s.error(), env_);
    return false;
  }
  return true;
}

void workerRun::go() {
  auto phase = run_.phase ? run_.phase->get() : nullptr;
  const engine::selfUpdateOutcome self = phase ? phase->settle() : engine::selfUpdateOutcome{};

  if (self.Restarted) {
    if (w_->Visible()) (void)selfmaint::awaitRestartWindowShown(env_);
    w_->Quit();
    return;
  }
  if (self.Err) {
    record(*self.Err);
    const std::string headline = base::isBlank(self.Headline) ? T("selfupdate.prepareFailed") : self.Headline;
    failUpdateRun(w_, run_.retry, headline, {self.Err->message()}, env_);
    return;
  }
  if (self.NeedsInstall) {
    askInstallAndRerun(w_, run_.phase, run_.settledPhase, run_.startWorker, env_);
    return;
  }

  if (!hold_.take()) return busy("status.busyGame.notStarted");
  net::resetProxyTrouble();
  w_->SetStatus(T("status.preparing"));
  setupAutoStartCheckbox(w_, env_.autoStart ? stayResident::yes : stayResident::no, env_);
  setupLanguageChooser(w_, env_);
  call(run_.hooks.adoptEntryPoints, env_);
  verify();
  call(run_.hooks.sendCrashReportsAtStart, env_);
  call(run_.hooks.sendMinidumpsAtStart, env_);
  call(run_.hooks.sendTelemetryAtStart, env_);

  steps_ = run_.steps ? run_.steps() : updateWorkerSteps();
  if (!step(0)) return;
  setupLanguageChooser(w_, env_);
  const bool work = delivery::plannedWork(env_);
  announceSilentStart(w_, env_);
  hold_.drop();

  if (!askUpdateConsent(w_, env_)) {
    model::noteUpdateRunDeclined(env_);
    if (hold_.take()) {
      verify();
      hold_.drop();
    }
    w_->SetProgress(1);
    auto report = content::lastVerifyReport();
    w_->SetStatus(T("status.updatePostponed"),
                  detailLines({installedSummary(env_), report ? content::verifyNotice(*report) : ""}));
    cleanupPreviousLauncher(self);
    showFinalButtons(w_, run_.retry, env_);
    return;
  }

  if (!hold_.take()) return busy("status.busyGame.postponed");
  // A module install or a language choice since the plan: plan again before downloading.
  if (model::moduleSetChanged.exchange(false) && !step(0)) return;
  for (size_t i = 1; i < steps_.size(); ++i) {
    if (!step(i)) return;
  }
  verify();
  hold_.drop();
  w_->SetProgress(1);

  const bool unfinished = showUpdateOutcome(w_, work, env_);
  if (!unfinished) {
    const pendingAnswer pending = updatePendingByState(env_);
    w_->SetTrayUpdateBadge(pending.known && pending.pending);
  }
  cleanupPreviousLauncher(self);
  if (work) call(run_.hooks.adoptEntryPoints, env_);
  showFinalButtons(w_, run_.retry, env_);
  if (work && !unfinished) engine::reportInstalledVersion(env_);
}

}  // namespace

void runUpdateWorker(const updateWorkerRun& run) {
  if (!run.window) return;
  workerRun(run).go();
}

}  // namespace desktop
