/*
 * Moves the state file from one version to another and brings registration and old files into line
 * with it. activateVersion saves the switch before the trial run, then saves again either to undo
 * it or to confirm it; registration and cleanup come only after the confirming save. runRollback
 * makes its switch with a single save and registers the chosen version afterwards. Registration
 * errors do not undo a switch in either path; they are only reported.
 */
#include "engine/activation.h"

#include <algorithm>

#include "base/console.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "content/cleanup.h"
#include "engine/process.h"
#include "content/registration.h"
#include "model/args.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_downloads.h"
#include "model/state_entry_points.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "model/state_rollback.h"
#include "model/version.h"

namespace engine {

namespace {

// No error becomes an empty text, which the result's omitEmpty fields leave out of the JSON.
std::string errorText(const std::optional<base::Error>& err) { return err ? err->message() : std::string(); }

// The trial run: the payload with the client profile, in its own directory like a normal launch, on
// the launcher's standard streams, waited for.
base::Status trialRun(const std::string& payload, const model::launcherEnv& env) {
  payloadStart start;
  start.path = payload;
  if (!env.clientProfile.empty()) start.args.push_back("--profile=" + env.clientProfile);
  start.workDir = base::winpath::dir(payload);
  start.stdio = payloadStdio::inherit;
  start.wait = payloadWait::untilExit;
  return runPayload(start);
}

// The modules whose verified packages of the target were staged now live in it.
void recordActivatedModules(model::launcherState& state, const std::string& target) {
  for (const auto& item : state.downloads->items) {
    // Only verified items staged for this very target count; packages for another version or in
    // another state say nothing about what it contains.
    if (!model::sameVersion(item.target_version, target) || item.state != model::kItemVerified) continue;
    // A package without a module id belongs to no module: an empty key would never match a module.
    if (base::isBlank(item.module_id)) continue;
    state.modules->installed[item.module_id] = target;
    auto& incomplete = state.modules->incomplete;
    // An empty list is left untouched instead of being assigned again. Otherwise the module is
    // filtered out: a and b incomplete with a activated leaves b.
    if (incomplete.empty()) continue;
    std::vector<std::string> left;
    std::copy_if(incomplete.begin(), incomplete.end(), std::back_inserter(left),
                 [&](const std::string& m) { return m != item.module_id; });
    incomplete = left;
  }
}

}  // namespace

base::Status runActivateVersion(const model::launcherEnv& env) {
  model::updateRun run;
  run.setNoticeSink(model::printNotice);
  return model::printReport(activateVersion(env, run));
}

base::Result<model::stepReport> activateVersion(const model::launcherEnv& env, model::updateRun& run) {
  auto loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;

  // A version given on the command line wins and is used as it stands; only the pending one from
  // the state is trimmed.
  std::string t = !env.args->targetVersion.empty() ? env.args->targetVersion
                                                 : base::trimmed(state.install->pending_activation_version);
  if (t.empty()) {
    // Nothing waits and a version is active, so the step succeeds with an empty report; with
    // neither, it is an error.
    if (!base::isBlank(state.install->active_version)) return {};
    return base::Error("нечего активировать: нет ни установленной версии, ни версии, ожидающей переключения");
  }

  const std::string p = resolvePayloadPath(env.rootDir, t, env.payloadRelpath);
  // Checked before the state is touched, so a missing payload leaves the active version as it was.
  if (!base::fs::stat(p)) return base::Error(fmt::format("payload for activation does not exist: {}", p));

  // The switch.
  const std::string prev = state.install->active_version;
  // Both fields get the version being left, and runRollback reads them later. On a first
  // activation prev is empty, so there is nothing to roll back to.
  state.rollback->previous_version = prev;
  state.rollback->rollback_candidate = prev;
  state.rollback->rollback_reason.clear();
  state.install->active_version = t;
  // Stays set during the trial run; the failure branch and the success path each clear it.
  state.install->pending_activation_version = t;
  state.launcher->last_run_at = base::formatRFC3339(base::now());
  // Saved before the trial run, so the state on disk already names the new version while the
  // payload runs.
  TRY(model::saveState(env.rootDir, state));

  if (env.args->execPayload) {
    if (auto run = trialRun(p, env); !run) {
      // With 1.4 active and 1.5 failing its trial, the state returns to 1.4 and the report gives
      // 1.4 as both previous and active version.
      state.install->active_version = prev;
      state.install->pending_activation_version.clear();
      state.install->staging_version.clear();
      state.rollback->rollback_reason = kActivationLaunchFailed;
      model::setDiagnostic(state, kActivationLaunchFailed, "activate", run.error().message());
      TRY(model::saveState(env.rootDir, state));
      activateVersionResult back;
      back.previous_version = prev;
      back.active_version = prev;
      // Names the payload that failed to run, not that of the version switched back to.
      back.payload_path = p;
      back.launch_attempted = true;
      back.rolled_back = true;
      back.state_path = loaded.path;
      return model::jsonReport(back);
    }
  }

  // Comes after the trial run, so a version that failed it never gets modules recorded.
  recordActivatedModules(state, t);
  state.install->last_successful_version = t;
  state.install->pending_activation_version.clear();
  state.install->staging_version.clear();
  model::clearDiagnostic(state);
  // A version runs here again: an uninstall that was left unfinished is not going on any more.
  state.entry_points->uninstall_pending_since.clear();
  state.entry_points->uninstall_unfinished.reset();
  // The activation is complete on disk before registration and cleanup start, so an error in
  // either does not lose it.
  TRY(model::saveState(env.rootDir, state));

  content::registrationResult registration = content::applyRegistration(t, env, state);
  const model::versionsCleanupResult cleanup = content::cleanupOldVersionsAfterSuccess(env, state, run);

  // The payload was present before the switch, but the cleanup has deleted files since. If it is
  // gone, the state keeps t as active with a diagnostic, and the caller gets an error in place of
  // the report.
  if (auto st = base::fs::stat(p); !st) {
    model::setDiagnostic(state, kCleanupRemovedActiveVersion, "activate", st.error().message());
    TRY(model::saveState(env.rootDir, state));
    return base::Error(fmt::format("после уборки старых версий пропали файлы активной версии {}: {} не найден. "
                                   "Запустите загрузчик ещё раз — он переустановит эту версию",
                                   t, p));
  }

  activateVersionResult result;
  result.registered_entries = registration.registeredEntries;
  // A registration or inventory error travels as text in a successful report.
  result.register_error = errorText(registration.registerError);
  result.installed_games = registration.installedGames;
  result.inventory_error = errorText(registration.inventoryError);
  result.removed_versions = cleanup.removed_versions;
  result.freed_bytes = cleanup.freed_bytes;
  result.cleanup_failures = cleanup.cleanup_failures;
  result.previous_version = prev;
  result.active_version = state.install->active_version;
  result.payload_path = p;
  result.launch_attempted = env.args->execPayload;
  result.rolled_back = false;
  result.state_path = loaded.path;
  return model::jsonReport(result);
}

base::Status runRollback(const model::launcherEnv& env) {
  auto loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;

  // The candidate comes first and previous_version is the fallback; both are trimmed, so a field
  // of spaces counts as empty.
  std::string r = base::trimmed(state.rollback->rollback_candidate);
  if (r.empty()) r = base::trimmed(state.rollback->previous_version);
  if (r.empty()) return base::Error("rollback target is not available in state");

  // A target whose directory is gone cannot run: switching to it would report success, and the next
  // start would silently pick another installed version instead.
  const std::string dir = base::winpath::join({env.rootDir, "versions", r});
  // Only a directory known to be missing stops the rollback; another stat error, such as denied
  // access, lets it go on.
  if (auto st = base::fs::stat(dir); !st && base::fs::isNotFound(st.error())) {
    return base::Error(fmt::format("откатиться на версию {} нельзя: её каталога {} больше нет", r, dir));
  }

  state.install->active_version = r;
  state.install->pending_activation_version.clear();
  state.install->staging_version.clear();
  // Module entries are not carried over to the version switched to: the map is emptied and then
  // marked as set.
  state.modules->installed.reset();
  state.modules->installed.markSet();
  state.rollback->rollback_reason = kManualRollback;
  state.launcher->last_run_at = base::formatRFC3339(base::now());
  TRY(model::saveState(env.rootDir, state));

  // The registry still describes the version rolled back from (its directory, its modules): describe
  // the version that runs now.
  content::registrationResult registration = content::applyRegistration(r, env, state);
  // The switch is already saved, so this is only a warning and the command still succeeds.
  if (registration.registerError) {
    (void)base::writeStderr(fmt::format("записи установки для версии {} не обновлены: {}\n", r,
                                        registration.registerError->message()));
  }

  return base::writeJSON(rollbackResult{r, r, loaded.path});
}

std::string resolvePayloadPath(std::string_view root, std::string_view version, std::string_view relativePath) {
  return model::resolvePayloadPath(root, version, relativePath);
}

}  // namespace engine
