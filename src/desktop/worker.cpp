/*
 * Runs one update pass for a window and turns what the engine reports into statuses, progress,
 * questions and final buttons. runUpdateWorker builds a workerFace on its stack and hands it to
 * engine::runUpdateDriver, which reports stages, steps and the end through it. windowFace holds
 * the views that are not tied to a worker, and workerFace adds the start-up controls, the prompts,
 * the hand-over after a restart and the tray badge. Plan and notices are read from the slot's
 * current run at the time a view is made. Failure views are layered: failUpdateStep picks the
 * words, failUpdateRun adds the time and buttons, failInWindow shows them.
 */
#include "desktop/worker.h"

#include "base/text.h"
#include "base/time.h"
#include "content/cleanup.h"
#include "content/verify.h"
#include "model/args.h"
#include "model/errors.h"
#include "model/failures.h"
#include "model/policy.h"
#include "model/run.h"
#include "desktop/consent.h"
#include "desktop/install_prompt.h"
#include "desktop/language_chooser.h"
#include "desktop/resident.h"
#include "desktop/texts.h"
#include "i18n/catalog.h"
#include "selfmaint/selfinstall.h"
#include "selfmaint/restart.h"

namespace desktop {

using i18n::T;
using model::launcherEnv;

// Returns a shared pointer copied under the lock, so a caller can go on waiting on its phase after
// set() has put another in its place.
std::shared_ptr<selfmaint::selfUpdatePhase> currentPhaseRef::get() const {
  std::lock_guard lock(mu_);
  return phase_;
}

// Swaps the phase for later readers only: a worker that has already called get() keeps settling
// the old one.
void currentPhaseRef::set(std::shared_ptr<selfmaint::selfUpdatePhase> phase) {
  std::lock_guard lock(mu_);
  phase_ = std::move(phase);
}

// --- the gate --------------------------------------------------------------------------------------

namespace {

void showGateWaiting(ui::Window& window) { window.SetStatus(T("status.waiting"), {T("status.waiting.detail")}); }

}  // namespace

// The callback captures the shared pointer by value, so the window stays alive for as long as the
// hold keeps the callback.
installGateHold::installGateHold(const std::shared_ptr<ui::Window>& window, std::chrono::milliseconds wait)
    : engine::gateHold([window] { showGateWaiting(*window); }, wait) {}

// --- failure views ---------------------------------------------------------------------------------

std::string attemptTime(base::TimePoint t) {
  // Local wall-clock time with two digits per field: five past nine and three seconds gives
  // "09:05:03".
  const base::LocalTime local = base::toLocal(t);
  return fmt::format("{:02}:{:02}:{:02}", local.hour, local.minute, local.second);
}

std::string lastAttemptLine() { return T("status.lastAttempt", {{"time", attemptTime(base::now())}}); }

// Acts only on a log-on start, whose window begins hidden. A null handle means there is no native
// window to show.
void revealOnSilentStart(const std::shared_ptr<ui::Window>& window, const launcherEnv& env) {
  if (!env.args->autoStart || window->handle() == nullptr) return;
  window->Show();
}

void failInWindow(const std::shared_ptr<ui::Window>& window, const std::string& headline,
                  const std::vector<std::string>& details, const launcherEnv& env) {
  // The failure view goes in before the window is revealed, so a hidden window comes up with the
  // failure already in it.
  window->Fail(headline, details);
  revealOnSilentStart(window, env);
}

void failUpdateRun(const std::shared_ptr<ui::Window>& window, const std::function<void()>& retry,
                   const std::string& headline, const std::vector<std::string>& details, const launcherEnv& env,
                   const std::shared_ptr<model::runSlot>& runs) {
  std::vector<std::string> lines = details;
  // Added to a copy of the details as the last line, so that repeated attempts ending in the same
  // failure can be told apart.
  lines.push_back(lastAttemptLine());
  failInWindow(window, headline, lines, env);
  showFinalButtons(window, retry, env, runs);
}

void failUpdateStep(const std::shared_ptr<ui::Window>& window, const std::function<void()>& retry,
                    const base::Error& err, const launcherEnv& env, const std::shared_ptr<model::runSlot>& runs) {
  // Taken once, so the notices and the headline describe the same run even if the slot moves on
  // meanwhile.
  const std::shared_ptr<model::updateRun> run = runs->current();
  const std::vector<std::string> lines = detailLines(
      {model::failureForUser(err), content::pendingKeptUserDataNotice(*run).windowText,
       content::lastVersionsCleanupShortNotice(*run, model::numberStyle::window)});
  failUpdateRun(window, retry, failureHeadline(err, env, *run), lines, env, runs);
}

// The first matching case wins, so the order matters. A bad signature outranks everything, then a
// client that the minimum version keeps from starting, then the secure channel, and only then the
// plain network fault.
std::string failureHeadline(const base::Error& err, const launcherEnv& env, const model::updateRun& run) {
  // A network failure noted earlier in the run counts too: a later error of another kind still
  // gets "fail.network" if no case above it applies.
  const bool network = run.networkFailureSeen() || model::isNetworkFailure(err);
  if (base::is(err, relsign::ErrBadSignature)) return T("fail.badSignature");
  const model::planOutcome plan = model::planOf(run, env);
  if (model::launchBlockedByMinimum(plan, env)) return T(network ? "fail.minimumNetwork" : "fail.minimum");
  // The server was there, but its connection could not be trusted: no network fault to look for.
  if (model::secureChannelFailure(err)) return T("fail.secure");
  if (network) return T("fail.network");
  if (plan.Unbuildable) return T("fail.unbuildable");
  return T("fail.update");
}

// Reads the plan's decision, so it is called once the plan is made. A verdict other than show or
// notify leaves the window as it is.
void announceSilentStart(const std::shared_ptr<ui::Window>& window, const launcherEnv& env, const model::updateRun& run) {
  if (!env.args->autoStart) return;
  const model::targetDecision decision = model::planOf(run, env).Decision;
  const trayMemory memory = trayNotifyMemory(env);
  const std::string_view verdict = decideSilentStart(decision.Requirement, decision.Version, base::now(),
                                                     memory.lastTrayNotified, memory.ignored, memory.remindLaterUntil);
  if (verdict == kSilentShow) {
    window->Show();
  } else if (verdict == kSilentNotify) {
    auto [title, text] = silentNotifyText(decision.Version);
    // Remembered only when Notify reports success; otherwise this version would count as announced
    // without the user having been told.
    if (window->Notify(title, text)) updateNotifications(rememberTrayNotified(decision.Version), env);
  }
}

delivery::progressReporter showProgressInWindow(const std::shared_ptr<ui::Window>& window, const launcherEnv& env,
                                                const std::shared_ptr<model::runSlot>& runs) {
  std::weak_ptr<ui::Window> weak = window;
  // The sink lives in a run the slot holds: a weak reference keeps the slot from owning itself.
  std::weak_ptr<model::runSlot> weakRuns = runs;
  return [weak, weakRuns, env](const delivery::progressUpdate& u) {
    const std::string title = stageStepTitle(u.Stage);
    if (title.empty()) return;
    auto w = weak.lock();
    auto slot = weakRuns.lock();
    if (!w || !slot) return;
    // An unknown total (0) leaves the bar where it is and avoids dividing by zero; 30 done of 120
    // sets it to 0.25.
    if (u.Total > 0) w->SetProgress(static_cast<double>(u.Done) / static_cast<double>(u.Total));
    w->SetStatus(stepHeadline(title, model::planOf(*slot->current(), env).Decision.Version),
                 detailLines({progressLine(u.Stage, u.Done, u.Total, u.Module, u.Item, u.Items)}));
  };
}

// --- the table and the hooks -----------------------------------------------------------------------

std::vector<engine::updateStepRow> updateWorkerSteps() {
  std::vector<engine::updateStepRow> steps = engine::updateStepTable();
  for (engine::updateStepRow& row : steps) {
    // Titles are looked up at each call, so a table built earlier keeps the texts it was built
    // with. Rows without a key keep their own title.
    if (!row.titleKey.empty()) row.title = T(row.titleKey);
  }
  return steps;
}

// --- the window's face -----------------------------------------------------------------------------

void windowFace::waitingForGate() { showGateWaiting(*w_); }

void windowFace::stepStarted(const engine::updateStepRow& row, size_t, size_t) {
  w_->SetStatus(stepHeadline(row.title, model::planOf(*run(), env_).Decision.Version), {});
}

void windowFace::progress(double fraction) { w_->SetProgress(fraction); }

// A borrowed pointer: the window itself takes the check's progress, and it is valid while this
// face holds the window.
content::verifyProgress* windowFace::checkProgress() { return w_.get(); }

model::progressReporter windowFace::progressSink() { return showProgressInWindow(w_, env_, runs_); }

// Exactly one closing view per end; restarted and stopped leave the window untouched. The unwired,
// selfUpdateFailed and stepFailed ends must carry an error, since it is dereferenced unchecked.
void windowFace::finished(const engine::updateOutcome& o) {
  using engine::updateEnd;
  switch (o.end) {
    case updateEnd::restarted:
    case updateEnd::stopped:
      return;
    case updateEnd::unwired:
      failUpdateRun(w_, retry_, T("fail.update"), {o.error->message()}, env_, runs_);
      return;
    case updateEnd::selfUpdateFailed: {
      const std::string headline = base::isBlank(o.headline) ? T("selfupdate.prepareFailed") : o.headline;
      failUpdateRun(w_, retry_, headline, {model::failureForUser(*o.error)}, env_, runs_);
      return;
    }
    case updateEnd::busy:
      failUpdateRun(w_, retry_, T("status.busyGame"),
                    {T(o.afterConsent ? "status.busyGame.postponed" : "status.busyGame.notStarted")}, env_, runs_);
      return;
    case updateEnd::stepFailed:
      failUpdateStep(w_, retry_, *o.error, env_, runs_);
      return;
    // Declining is no failure: the view gets no attempt time, and a window hidden at log-on is not
    // revealed.
    case updateEnd::declined: {
      w_->SetStatus(T("status.updatePostponed"), detailLines({installedSummary(env_), content::lastVerifyNotice(*run())}));
      showFinalButtons(w_, retry_, env_, runs_);
      return;
    }
    case updateEnd::done: {
      const bool failed = showUpdateOutcome(w_, o.work, o.verdict, env_, *run());
      // Called before the final buttons go up, so a derived face can settle its own state first.
      afterOutcome(failed);
      showFinalButtons(w_, retry_, env_, runs_);
      return;
    }
  }
}

// --- the worker ------------------------------------------------------------------------------------

namespace {

// The worker's own views around the shared ones.
class workerFace final : public windowFace {
 public:
  // Keeps a reference to the run description, which must outlive the face; in runUpdateWorker both
  // last until the driver returns.
  explicit workerFace(const updateWorkerRun& run) : windowFace(run.window, run.env, run.retry, run.runs), run_(run) {}

  void stageStarted(engine::updateStage stage) override {
    if (stage == engine::updateStage::preparing) {
      w_->SetStatus(T("status.preparing"));
      setupAutoStartCheckbox(w_, env_.args->autoStart ? stayResident::yes : stayResident::no, env_);
      setupLanguageChooser(w_, env_, runs_);
    } else if (stage == engine::updateStage::planned) {
      // The plan may have changed which languages the release offers.
      setupLanguageChooser(w_, env_, runs_);
      // Waits for the planned stage because the verdict needs the plan's requirement and version.
      announceSilentStart(w_, env_, *run());
    }
  }

  bool answer(engine::updateQuestion question) override {
    if (question == engine::updateQuestion::consent) return askUpdateConsent(w_, env_, *run());
    // No installed copy and no right to make one: the install prompt starts the worker again after
    // an install.
    askInstallAndRerun(w_, run_.phase, run_.settledPhase, run_.startWorker, env_);
    return false;
  }

  void finished(const engine::updateOutcome& o) override {
    // Handled before the shared view, which does nothing for this end. A visible window waits for
    // the new launcher's window before quitting, so the screen is not left empty; a hidden one
    // quits at once.
    if (o.end == engine::updateEnd::restarted) {
      // A newer launcher has taken over.
      if (w_->Visible()) (void)selfmaint::awaitRestartWindowShown(env_);
      w_->Quit();
      return;
    }
    windowFace::finished(o);
  }

 private:
  void afterOutcome(bool failed) override {
    if (failed) return;
    const pendingAnswer pending = updatePendingByState(env_, *run());
    // An unknown answer clears the badge just as "nothing pending" does. The badge also steers the
    // tray click: with it the window is shown, without it the client is launched.
    w_->SetTrayUpdateBadge(pending.known && pending.pending);
  }

  const updateWorkerRun& run_;
};

}  // namespace

void runUpdateWorker(const updateWorkerRun& run) {
  if (!run.window) return;
  workerFace face(run);
  engine::updateRunHooks hooks = run.hooks;
  // The self-update phase was started outside the worker, so the hook waits for that one instead
  // of running a second. It is picked here, once: a phase set later reaches only the next worker.
  // Without a phase the driver gets a default outcome.
  hooks.performSelfUpdatePhase = [phase = run.phase ? run.phase->get() : nullptr](const launcherEnv&) {
    return phase ? phase->settle() : engine::selfUpdateOutcome{};
  };
  engine::updateRunOptions options = engine::windowRunOptions();
  options.gateWait = run.gateWait;
  (void)engine::runUpdateDriver(run.env, hooks, run.steps ? run.steps() : updateWorkerSteps(), options, face, *run.runs);
}

}  // namespace desktop
