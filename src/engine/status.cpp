/*
 * Builds and prints the JSON answers of two console commands. One path loads the state through
 * viewState, turns it into a statusResult without fetching anything, and writes it out. The other
 * loads the state through ensureState, fetches the manifest, and passes storeFetchedManifest a
 * callback that evaluates the policy and edits the same in-memory state. Its answer is put
 * together only after that call has succeeded, from the manifest, the evaluations and the loaded
 * paths.
 */
#include "engine/status.h"

#include <algorithm>

#include "base/console.h"
#include "base/text.h"
#include "base/time.h"
#include "content/verify.h"
#include "engine/activation.h"
#include "model/env.h"
#include "model/manifest.h"
#include "engine/notify.h"
#include "delivery/plan.h"
#include "model/policy.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "model/state_notifications.h"
#include "model/state_update_policy.h"

namespace engine {

namespace {

// Items that still stand between the queue and the target: everything that is not verified yet.
bool stillQueued(const model::downloadItem& item) {
  // A state outside these three is left out of the count, so a new unfinished delivery state has
  // to be added here as well.
  return item.state == delivery::kItemQueued || item.state == delivery::kItemDownloading || item.state == delivery::kItemFailed;
}

}  // namespace

statusResult buildStatus(const model::launcherEnv& env, const std::string& statePath, const model::launcherState& state,
                         base::TimePoint now) {
  statusResult out;
  out.state_path = statePath;
  out.manifest_cache_path = model::manifestCachePath(env.rootDir);
  out.active_version = state.install->active_version;
  out.last_successful_version = state.install->last_successful_version;
  out.resolved_payload = resolvePayloadPath(env.rootDir, state.install->active_version, env.payloadRelpath);
  // Both policy values come from the stored state, so they are as old as the last manifest
  // recorded there.
  out.update_status = state.update_policy->current_version_status;
  out.recommended_version = state.update_policy->recommended_version;
  if (!state.modules->selected.empty()) {
    std::vector<std::string> selected(state.modules->selected.begin(), state.modules->selected.end());
    // The state is const, so a copy is sorted; the printed order then doesn't depend on how the
    // state keeps its selection.
    std::sort(selected.begin(), selected.end());
    out.selected_modules = std::move(selected);
  }
  out.installed_modules = static_cast<int64_t>(state.modules->installed.size());
  // One queued item, one failed item and one in any other state give 2.
  out.queued_downloads = std::count_if(state.downloads->items.begin(), state.downloads->items.end(), stillQueued);
  out.running_launcher_version = model::launcherBuildVersion();
  out.recorded_launcher_version = state.launcher->version;
  out.last_failure = model::statusFailureFrom(state);
  out.last_verify = content::verifyStateSummary(state);
  out.now = base::formatRFC3339(now);
  out.raw_state = state;
  return out;
}

base::Status runStatus(const model::launcherEnv& env) {
  // Only shows: a root without an installation stays without one.
  model::loadedState st = TRY(model::viewState(env));
  return base::writeJSON(buildStatus(env, st.path, st.state, base::now()));
}

base::Status runCheckManifest(const model::launcherEnv& env) {
  model::loadedState st = TRY(ensureState(env));
  // Copied before the store step below can touch the state, so the answer names the version that
  // was active at load.
  const std::string currentVersion = st.state.install->active_version;
  model::manifestLoad load = TRY(loadManifestFrom(env));
  // A reference into load, which therefore has to outlive the callback and the filling of the
  // answer.
  const model::releaseManifest& manifest = load.manifest;

  // One reading of the clock serves the store, both evaluations and the stamps, so they can't
  // disagree about the time.
  const base::TimePoint now = base::now();
  const std::string stamp = base::formatRFC3339(now);
  policyDecision decision;
  notification notify;
  // The callback must run before the answer is filled: the defaults of decision and notify read as
  // an allowed silent launch without a notification.
  TRY(model::storeFetchedManifest(st.state, load, env, now, [&](bool) {
    // Written empty by this command alone, whatever the manifest's source: no tag is ever kept, and the
    // plan with a local manifest file must leave the policy section as it was.
    st.state.update_policy->last_manifest_etag.clear();
    // Both evaluations come before the stamps below, because the notification memory is part of
    // their input; stamping first would show them this notification as already given.
    decision = evaluatePolicyDecision(now, st.state, manifest);
    notify = evaluateNotification(now, st.state, manifest);
    // Only a recommended update is remembered: a notification for a blocked or required one leaves
    // both stamps as they were.
    if (notify.notify && manifest.client_version_status == "recommended_update") {
      st.state.notifications->last_recommended_notified_version = manifest.recommended_version;
      st.state.notifications->last_recommended_notified_at = stamp;
    }
    st.state.launcher->last_run_at = stamp;
  }));

  manifestCheckResult out;
  out.current_version = currentVersion;
  out.current_version_status = manifest.client_version_status;
  out.minimum_allowed_version = manifest.minimum_allowed_version;
  out.recommended_version = manifest.recommended_version;
  out.default_version_choice = manifest.default_version_choice;
  out.allowed_versions = model::availableVersionsSorted(manifest);
  out.should_notify = notify.notify;
  out.notification_reason = notify.reason;
  out.manifest_source = load.source;
  out.cached_manifest_path = model::manifestCachePath(env.rootDir);
  out.state_path = st.path;
  out.decision = decision.decision;
  out.dialog_kind = decision.dialog_kind;
  out.launch_allowed = decision.launch_allowed;
  return base::writeJSON(out);
}

}  // namespace engine
