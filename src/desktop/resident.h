// desktop: the resident update check that every pass of the update watch runs, the silent-start rule
// (window, balloon or nothing for a launcher started at sign-in), the notification memory of the
// state file, and the resident update run.
//
// A check fetches the release manifest again under the install gate, stores the update policy, sets
// the tray badge and tooltip, and then shows the window with a short verdict, or a balloon followed by
// the update prompt (desktop/update_prompt.h), or nothing; and it may start a resident update: the
// windowed update run of the resident launcher (the engine's driver: plan, consent for an optional
// update, download, staging, activation, verification, clean-up, final buttons) in the window that
// may be hidden in the tray.
// While "Remind me later" runs, automatic passes offer no optional update; a question that waits in
// the window (the consent question, the update prompt) keeps its text, with the verdict under it.
//
// Uses the model (state, manifest, policy, install gate, failure record), the update run (engine), content
// (verification), the window (ui/window.h), the window's face of a run (desktop/worker.h) and the
// consent and final buttons (desktop/consent.h).
//
// Threads: `check` runs on the watch's loop task; a resident update and the prompt run on tasks of
// their own while they hold the watch's `updating` flag. The pure decisions may be called anywhere.
// Errors: checkManifestForUpdate returns base::Error values; everything else reports through the
// window and the state and never fails its caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "model/env_fwd.h"
#include "model/policy.h"
#include "model/state_fwd.h"
#include "desktop/resident_selfupdate.h"
#include "desktop/watch.h"
#include "desktop/worker.h"

namespace ui {
class Window;
}

namespace desktop {

class updateWatch;

// residentUpdateAction values.
inline constexpr std::string_view kActionApply = "apply";      // required, client not running
inline constexpr std::string_view kActionOffer = "offer";      // optional, client not running
inline constexpr std::string_view kActionBlocked = "blocked";  // an update, but the client runs
inline constexpr std::string_view kActionNone = "none";

// Silent-start decisions.
inline constexpr std::string_view kSilentShow = "show";
inline constexpr std::string_view kSilentNotify = "notify";
inline constexpr std::string_view kSilentStay = "stay";

// Reports of a check.
inline constexpr std::string_view kReportWindow = "window";
inline constexpr std::string_view kReportBalloon = "balloon";
inline constexpr std::string_view kReportSilent = "silent";

// --- the check ------------------------------------------------------------------------------------

// One pass: see the header comment. What it learns (a manifest's launcher notice, the report of a
// verification) lands in the current run of the watch's runs.
void check(updateWatch& watch, const std::shared_ptr<ui::Window>& window, passKind kind,
           const model::launcherEnv& env);

// Loads the state, fetches the manifest (server, else cache, or the local file; a manifest from the
// server gives `run` its launcher notice), decides the target, stamps the run and keeps the manifest
// (model::storeFetchedManifest: the stored policy, the cache, the saved state). The caller holds the
// install gate.
base::Result<model::targetDecision> checkManifestForUpdate(const model::launcherEnv& env, model::updateRun& run);

// "проверка обновлений не удалась: <error>" on standard error, and the failure recorded with stage
// "check", with the proxy trouble of the check's pass.
void noteUpdateCheckFailure(const base::Error& err, const model::launcherEnv& env, const model::updateRun& pass);

// "apply", "offer", "blocked" or "none".
std::string_view decideResidentUpdate(std::string_view requirement, bool clientRunning);
// Whether a manual check verifies the installation afterwards (every action but "apply").
bool verifyAfterCheck(passKind kind, std::string_view action);
// "window", "balloon" or "silent".
std::string_view decideResidentReport(passKind kind, std::string_view silentStart);
// "Remind me later" keeps an automatic pass from offering an optional update until its time: the
// resident update's consent question would bring the version straight back. A required update, and
// a manual check, go on.
bool remindLaterHolds(passKind kind, std::string_view action, std::string_view remindLaterUntil, base::TimePoint now);
// The badge: an update in the decision, or one pending by the state; the decision alone when the
// state cannot tell.
bool residentBadge(const model::targetDecision& decision, bool pendingByState, bool pendingKnown);

// The verdict's headline and detail.
std::pair<std::string, std::string> residentCheckText(bool clientRunning, const model::targetDecision& decision);
// The window title, followed by " — update {version} is available" when there is an update.
std::string trayTipFor(const model::launcherEnv& env, const model::targetDecision& decision);

// --- the silent-start rule and the notification memory ----------------------------------------------

// "show" for a required update; "notify" for an optional, non-empty version that was not announced,
// is not skipped and is not inside a remind-later period; else "stay".
std::string_view decideSilentStart(std::string_view requirement, std::string_view version, base::TimePoint now,
                                   std::string_view lastTrayNotified, const std::vector<std::string>& ignored,
                                   std::string_view remindLaterUntil);

// The balloon's title and text.
std::pair<std::string, std::string> silentNotifyText(std::string_view version);

struct trayMemory {
  std::string lastTrayNotified;
  std::vector<std::string> ignored;
  std::string remindLaterUntil;
};
// From the state (created when missing); all empty when it cannot be loaded.
trayMemory trayNotifyMemory(const model::launcherEnv& env);

using notificationChange = std::function<void(model::notificationState&)>;
// Loads the state, applies the change to its notifications section and saves; nothing when the state
// cannot be loaded, and a failed save is ignored.
void updateNotifications(const notificationChange& change, const model::launcherEnv& env);
// Sets last_tray_notified_version.
notificationChange rememberTrayNotified(std::string version);

// --- the resident update -----------------------------------------------------------------------------

// A resident run's self-update pass: none of its own (the watch's self-update step updates the
// resident launcher), only the installed launcher's path (blank when it cannot be learnt) and whether
// this process replaced that file (it then still runs from the previous copy, which must stay).
engine::selfUpdateOutcome residentLauncherFile(const model::launcherEnv& env, engine::launcherFile file);

// The hooks of a resident run: selfmaint::realRunHooks (the self-update lock and the entry points; the run
// sends no start-of-run reports) with residentLauncherFile for a file this process did not replace.
engine::updateRunHooks residentRunHooks();

// What a resident update run uses: the window's runs (the watch's), from whose last one the run goes
// on and whose current run it stays after its end; and the engine's seams, whose defaults are the real
// ones (tests give their own).
struct residentRunSeams {
  explicit residentRunSeams(std::shared_ptr<model::runSlot> windowRuns) : runs(std::move(windowRuns)) {}
  std::shared_ptr<model::runSlot> runs;
  std::function<std::vector<engine::updateStepRow>()> steps = updateWorkerSteps;
  engine::updateRunHooks hooks = residentRunHooks();
  std::chrono::milliseconds gateWait = kInstallGateWait;
};

// For "apply" and "offer": takes the watch's updating flag and, when that succeeded, runs the update
// (the watch's residentUpdate step) on a task of the watch's owner that clears the flag at its end.
// Anything else: nothing.
void startResidentUpdate(updateWatch& watch, const std::shared_ptr<ui::Window>& window, std::string_view action,
                         const model::launcherEnv& env);
// One resident update run (the caller holds the updating flag): the engine's driver with
// engine::residentRunOptions and the window's face (windowFace), whose consent is given, asked, or for
// "apply" not needed (residentUpdateStarts); the face puts the window's progress display in the run's
// record.
void runResidentUpdate(const std::shared_ptr<ui::Window>& window, std::string_view action, consent given,
                       const model::launcherEnv& env, const residentRunSeams& seams);
// Whether the run goes past the consent point.
bool residentUpdateStarts(std::string_view action, bool consentYes);

}  // namespace desktop
