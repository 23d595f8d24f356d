/*
 * Looks for updates on behalf of a window that lives in the tray, and carries them out. A check
 * fetches the manifest under the install gate, turns the decision into an action and a form of
 * report through small side-effect-free functions, and then stays silent, shows a balloon with a
 * prompt, or starts an update run. Requests go through a run made for that check, while the
 * launcher notice and the verification go to the window's current run. The notification memory in
 * the state file links the checks: it keeps a version from being announced twice and holds back
 * postponed offers. An update run is driven by the engine, with a face that answers the consent
 * question from the action and any consent already given.
 */
#include "desktop/resident.h"

#include <thread>

#include "base/console.h"
#include "base/text.h"
#include "content/verify.h"
#include "model/run.h"
#include "delivery/download.h"
#include "model/failures.h"
#include "model/installgate.h"
#include "engine/launch.h"
#include "engine/notify.h"
#include "model/manifest.h"
#include "model/state.h"
#include "model/version.h"
#include "model/state_notifications.h"
#include "engine/update.h"
#include "desktop/consent.h"
#include "desktop/texts.h"
#include "desktop/update_prompt.h"
#include "i18n/catalog.h"
#include "selfmaint/autostart.h"
#include "ui/window.h"

namespace desktop {

namespace {

// Both parts are needed: a blank version is no update whatever its requirement, and neither is a
// version that is not needed.
bool hasUpdate(const model::targetDecision& d) {
  return !base::trimmed(d.Version).empty() && d.Requirement != model::kRequirementNotNeeded;
}

}  // namespace

// --- pure decisions -----------------------------------------------------------------------------------

std::string_view decideResidentUpdate(std::string_view requirement, bool clientRunning) {
  // A running client blocks required and optional updates alike. startResidentUpdate ignores a
  // blocked action, so the update is left to a later check.
  if (requirement == model::kRequirementRequired) return clientRunning ? kActionBlocked : kActionApply;
  if (requirement == model::kRequirementOptional) return clientRunning ? kActionBlocked : kActionOffer;
  return kActionNone;
}

bool verifyAfterCheck(passKind kind, std::string_view action) {
  // An automatic pass never verifies. A manual one does for an offer, a blocked update or none,
  // but not when an update is about to be applied.
  return kind == passKind::manual && action != kActionApply;
}

std::string_view decideResidentReport(passKind kind, std::string_view silentStart) {
  // A manual check is answered in the window even when the silent decision is to stay quiet; an
  // automatic one follows that decision.
  if (kind == passKind::manual || silentStart == kSilentShow) return kReportWindow;
  if (silentStart == kSilentNotify) return kReportBalloon;
  return kReportSilent;
}

bool remindLaterHolds(passKind kind, std::string_view action, std::string_view remindLaterUntil, base::TimePoint now) {
  // Only an automatic offer can be postponed: a required update goes ahead, and a check the user
  // asked for is not held back.
  return kind == passKind::automatic && action == kActionOffer && engine::remindLaterActive(remindLaterUntil, now);
}

bool residentBadge(const model::targetDecision& decision, bool pendingByState, bool pendingKnown) {
  // The state's answer counts only when it is known; the fresh decision can light the badge
  // without it.
  return hasUpdate(decision) || (pendingKnown && pendingByState);
}

// Returns headline and detail. A required update with the client running gives the required
// headline and the clientRunning detail; with nothing to install the detail is empty.
std::pair<std::string, std::string> residentCheckText(bool clientRunning, const model::targetDecision& decision) {
  i18n::Args version{{"version", decision.Version}};
  if (decision.Requirement == model::kRequirementOptional) {
    return {i18n::T("consent.available", version),
            i18n::T(clientRunning ? "check.optional.clientRunning" : "check.optional.ready")};
  }
  if (decision.Requirement == model::kRequirementRequired) {
    return {i18n::T("check.required.headline", version),
            i18n::T(clientRunning ? "check.required.clientRunning" : "check.required.ready")};
  }
  return {i18n::T("status.upToDate"), ""};
}

std::string trayTipFor(const model::launcherEnv& env, const model::targetDecision& decision) {
  // Fetched now rather than taken from the start-up settings: the user may have picked another language.
  std::string tip = environmentWindowTitle(env);
  if (hasUpdate(decision)) {
    tip += " \u2014 " + i18n::T("tray.update.available", {{"version", decision.Version}});
  }
  return tip;
}

std::string_view decideSilentStart(std::string_view requirement, std::string_view version, base::TimePoint now,
                                   std::string_view lastTrayNotified, const std::vector<std::string>& ignored,
                                   std::string_view remindLaterUntil) {
  // A required update ignores the memory, so earlier notices, ignored versions and a reminder time
  // cannot silence it.
  if (requirement == model::kRequirementRequired) return kSilentShow;
  if (requirement != model::kRequirementOptional) return kSilentStay;
  std::string v = base::trimmed(version);
  // All four tests must pass for a balloon. For example, an optional " 1.4 " is trimmed to "1.4";
  // if "1.4" was the last version notified, the result is to stay silent.
  if (!v.empty() && !model::sameVersion(v, lastTrayNotified) && !model::containsVersion(ignored, v) &&
      !engine::remindLaterActive(remindLaterUntil, now)) {
    return kSilentNotify;
  }
  return kSilentStay;
}

std::pair<std::string, std::string> silentNotifyText(std::string_view version) {
  return {i18n::T("notify.available.title"), i18n::T("notify.available.text", {{"version", std::string(version)}})};
}

// --- the notification memory ------------------------------------------------------------------------

trayMemory trayNotifyMemory(const model::launcherEnv& env) {
  auto loaded = model::ensureState(env);
  // An unreadable state gives a default memory with no ignored versions, so the check goes on.
  if (!loaded) return {};
  const model::notificationState& n = *loaded->state.notifications;
  trayMemory m;
  m.lastTrayNotified = n.last_tray_notified_version;
  m.ignored = n.ignored_versions;
  m.remindLaterUntil = n.remind_later_until;
  return m;
}

// Loads the state afresh and applies the change to that copy, so the caller needs no state of its
// own. A failed load or save is not reported; the change is then simply not remembered.
void updateNotifications(const notificationChange& change, const model::launcherEnv& env) {
  auto loaded = model::ensureState(env);
  if (!loaded) return;
  change(*loaded->state.notifications);
  (void)model::saveState(env.rootDir, loaded->state);
}

notificationChange rememberTrayNotified(std::string version) {
  return [version = std::move(version)](model::notificationState& n) { n.last_tray_notified_version = version; };
}

// --- fetching -----------------------------------------------------------------------------------------

base::Result<model::targetDecision> checkManifestForUpdate(const model::launcherEnv& env, model::updateRun& run) {
  // Each TRY returns its error at once, so a failed load or fetch ends the check before anything
  // is stored.
  auto loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;
  auto load = TRY(model::loadManifestFrom(env, run));
  model::targetResolution target = model::resolveTargetVersion(env, state, load.manifest);
  // Leaves before the launcher run is applied and the manifest stored, so a target that cannot be
  // resolved is not written down as a finished check.
  if (target.error) return std::unexpected(*target.error);

  base::TimePoint now = base::now();
  // state refers into loaded, so what this changes is part of what storeFetchedManifest receives
  // next.
  model::applyLauncherRun(state, now, env);
  // The server's notify interval and report period reach the watch this way.
  TRY(model::storeFetchedManifest(state, load, env, now));
  return target.decision;
}

void noteUpdateCheckFailure(const base::Error& err, const model::launcherEnv& env, const model::updateRun& pass) {
  (void)base::writeStderr(fmt::format("проверка обновлений не удалась: {}\n", err.message()));
  model::noteUpdateRunFailure(model::kStageCheck, err, env, pass);
}

// --- the check ----------------------------------------------------------------------------------------

void check(updateWatch& watch, const std::shared_ptr<ui::Window>& window, passKind kind,
           const model::launcherEnv& env) {
  const bool manual = kind == passKind::manual;
  // Does not wait for the gate: while another holder has it, an automatic check ends without a
  // word and a manual one says it is busy.
  model::installLease lease = model::tryHoldInstallGate();
  if (!lease) {
    if (manual && window) {
      window->SetStatus(i18n::T("check.busy"), {i18n::T("check.busy.detail")});
      window->Show();
    }
    return;
  }
  // Taken once, so the notice, the verification and the badge all concern the same run even if the
  // slot moves on meanwhile.
  const std::shared_ptr<model::updateRun> run = watch.runs->current();
  // The check's own requests are a pass of their own: what they meet choosing a proxy is this
  // check's, never the window's run's (which may wait at its question meanwhile) nor an earlier
  // check's. What the server says of the launcher lands in the window's run.
  model::updateRun pass;
  auto decision = checkManifestForUpdate(env, pass);
  // Comes before the test for failure, so a launcher notice received by a check that then failed
  // still reaches the window's run.
  run->adoptLauncherNotice(pass);
  // The fetched data is stored by now. An update run has a gate wait of its own, so the lease must
  // not last into the steps below.
  lease.reset();
  if (!decision) {
    // An automatic failure is only recorded; a manual one is also shown. Either way the tray tip
    // and badge keep their earlier state.
    noteUpdateCheckFailure(decision.error(), env, pass);
    if (manual && window) {
      window->Fail(i18n::T("fail.checkUpdates"), {model::failureForUser(decision.error())});
      window->Show();
    }
    return;
  }

  // The stored policy may carry a new interval for the watch's timers.
  watch.intervalsStored();

  // Asked once, so that the action, the text and the prompt agree even if the client starts or
  // ends during the check.
  const bool running = engine::clientRunning(env);
  const std::string_view action = decideResidentUpdate(decision->Requirement, running);
  // A question waiting in the window keeps its text: the verification then reports nowhere.
  if (verifyAfterCheck(kind, action)) {
    (void)content::verifyInstallHoldingGate(questionWaiting(window) ? nullptr : window.get(), env, *run);
  }

  // Tip and badge are refreshed after every successful check with a window, including those that
  // report nothing.
  if (window) {
    window->SetTrayTip(trayTipFor(env, *decision));
    pendingAnswer pending = updatePendingByState(env, *run);
    window->SetTrayUpdateBadge(residentBadge(*decision, pending.pending, pending.known));
  }

  trayMemory memory = trayNotifyMemory(env);
  std::string_view silent = decideSilentStart(decision->Requirement, decision->Version, base::now(),
                                              memory.lastTrayNotified, memory.ignored, memory.remindLaterUntil);
  std::string_view report = decideResidentReport(kind, silent);

  if (report == kReportWindow && window) {
    auto [headline, detail] = residentCheckText(running, *decision);
    // A waiting question takes the headline as an extra line and keeps its buttons' meaning; the
    // full status is set only when no question waits.
    if (!showVerdictUnderQuestion(window, headline)) {
      window->SetStatus(headline, detailLines({detail, installedSummary(env), content::lastVerifyNotice(*run)}));
    }
    window->Show();
  } else if (report == kReportBalloon && window) {
    auto [title, text] = silentNotifyText(decision->Version);
    // The version is remembered only after the balloon was accepted. The prompt then takes the
    // place of the update start below, hence the return.
    if (window->Notify(title, text)) {
      updateNotifications(rememberTrayNotified(decision->Version), env);
      startUpdatePrompt(watch, window, running, promptSubject{env, *decision});
      return;
    }
    // A balloon the shell refused counts as not shown: nothing is remembered.
  }
  // A postponed offer is silent but still has the action kActionOffer; without this line
  // startResidentUpdate would bring up the consent question during the postponement.
  if (remindLaterHolds(kind, action, memory.remindLaterUntil, base::now())) return;
  startResidentUpdate(watch, window, action, env);
}

// --- the resident update ------------------------------------------------------------------------------

bool residentUpdateStarts(std::string_view action, bool consentYes) {
  return action == kActionApply || (action == kActionOffer && consentYes);
}

void startResidentUpdate(updateWatch& watch, const std::shared_ptr<ui::Window>& window, std::string_view action,
                         const model::launcherEnv& env) {
  // Blocked and none end here, so only an update to apply or to offer reaches the watch.
  if (action != kActionApply && action != kActionOffer) return;
  // The action is copied into a string because the callback may outlive the view. The watch is
  // held by reference and must outlive the callback.
  watch.startHoldingUpdating([&watch, window, action = std::string(action), env] {
    watch.steps.residentUpdate(window, action, consent::notGiven, env);
  });
}

namespace {

// The shared window views; the consent as the action and an earlier "Update now" decide.
class residentFace final : public windowFace {
 public:
  residentFace(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env, std::function<void()> retry,
               std::shared_ptr<model::runSlot> runs, std::string action, consent given)
      : windowFace(window, env, std::move(retry), std::move(runs)), action_(std::move(action)), given_(given) {}

  bool answer(engine::updateQuestion question) override {
    // Only consent is decided here; any other question of the engine is answered yes.
    if (question != engine::updateQuestion::consent) return true;
    // Consent given earlier skips the question. An offer with consent::notGiven asks, and a no
    // stops the run; for kActionApply the answer does not matter.
    const bool yes = given_ == consent::given || askUpdateConsent(w_, env_, *run());
    return residentUpdateStarts(action_, yes);
  }

 private:
  const std::string action_;
  const consent given_;
};

}  // namespace

// An unknown launcher path leaves InstalledPath at its default, and the result changes only for a
// replaced file.
engine::selfUpdateOutcome residentLauncherFile(const model::launcherEnv& env, engine::launcherFile file) {
  engine::selfUpdateOutcome out;
  if (auto path = selfmaint::currentLauncherPath(env)) out.InstalledPath = *path;
  if (file == engine::launcherFile::replaced) out.result = engine::selfUpdateEnd::replaced;
  return out;
}

engine::updateRunHooks residentRunHooks() {
  engine::updateRunHooks hooks = selfmaint::realRunHooks();
  // Takes the place of the real self-update phase: it reports the present launcher path as kept
  // and replaces no file during a resident run.
  hooks.performSelfUpdatePhase = [](const model::launcherEnv& env) {
    return residentLauncherFile(env, engine::launcherFile::kept);
  };
  return hooks;
}

void runResidentUpdate(const std::shared_ptr<ui::Window>& window, std::string_view actionView, consent given,
                       const model::launcherEnv& env, const residentRunSeams& seams) {
  // The retry action can run long after this call, so it needs a string of its own rather than the
  // caller's view.
  const std::string action(actionView);

  // Try again clears the old buttons, then repeats the whole run on a task with the same action
  // and consent, so an update already agreed to is not asked about again.
  std::function<void()> retry = [window, action, given, env, seams] {
    window->SetButtons({});
    window->SetProgress(0);
    window->SetStatus(i18n::T("status.preparing"));
    window->Tasks()->start(
        [window, action, given, env, seams](std::stop_token) { runResidentUpdate(window, action, given, env, seams); });
  };

  residentFace face(window, env, retry, seams.runs, action, given);
  engine::updateRunOptions options = engine::residentRunOptions();
  // The wait comes from the seams rather than the engine's resident options, so the caller sets
  // how long the run waits for the gate.
  options.gateWait = seams.gateWait;
  (void)engine::runUpdateDriver(env, seams.hooks, seams.steps(), options, face, *seams.runs);
}

}  // namespace desktop
