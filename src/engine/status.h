// engine: the commands "status" and "check-manifest", two looks at an installation that
// change nothing installed.
//
// "status" summarises the state file (active version, payload, policy, queue, last failure, last
// verification) beside the whole record. "check-manifest" fetches the release manifest, refreshes the
// stored policy and the recommended-update notification stamps, and prints what the server says about
// the installed version.
//
// Uses the state file, the manifest (model/manifest.h), the policy and notification evaluations
// (model/policy.h, engine/notify.h), the failure record (model/failures.h), the payload path
// (engine/activation.h) and the verification summary (content/verify.h). Main thread of a console run;
// neither command takes a single-instance gate. Errors are base::Error values passed on unchanged; a
// failing command prints nothing on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/env_fwd.h"
#include "model/failures.h"
#include "model/state.h"

namespace engine {

// What "status" prints.
struct statusResult {
  std::string state_path;
  std::string manifest_cache_path;
  std::string active_version;
  std::string last_successful_version;
  std::string resolved_payload;  // "" without an active version
  std::string update_status;
  std::string recommended_version;
  base::List<std::string> selected_modules;  // sorted; null when nothing is selected
  int64_t installed_modules = 0;
  int64_t queued_downloads = 0;  // items "queued", "downloading" or "failed"
  std::string running_launcher_version;
  std::string recorded_launcher_version;
  std::optional<model::statusFailure> last_failure;
  std::string last_verify;
  std::string now;
  model::launcherState raw_state;
  template <class V>
  void fields(V& v) {
    v("state_path", state_path);
    v("manifest_cache_path", manifest_cache_path);
    v("active_version", active_version);
    v("last_successful_version", last_successful_version);
    v("resolved_payload", resolved_payload);
    v("update_status", update_status);
    v("recommended_version", recommended_version);
    v("selected_modules", selected_modules);
    v("installed_modules", installed_modules);
    v("queued_downloads", queued_downloads);
    v("running_launcher_version", running_launcher_version);
    v("recorded_launcher_version", recorded_launcher_version);
    v("last_failure", last_failure, base::omitEmpty);
    v("last_verify", last_verify, base::omitEmpty);
    v("now", now);
    v("raw_state", raw_state);
  }
};

// What "check-manifest" prints.
struct manifestCheckResult {
  std::string current_version;
  std::string current_version_status;
  std::string minimum_allowed_version;
  std::string recommended_version;
  std::string default_version_choice;
  std::vector<std::string> allowed_versions;  // always an array
  bool should_notify = false;
  std::string notification_reason;
  std::string manifest_source;
  std::string cached_manifest_path;
  std::string state_path;
  std::string decision;
  std::string dialog_kind;
  bool launch_allowed = false;
  template <class V>
  void fields(V& v) {
    v("current_version", current_version);
    v("current_version_status", current_version_status);
    v("minimum_allowed_version", minimum_allowed_version);
    v("recommended_version", recommended_version);
    v("default_version_choice", default_version_choice);
    v("allowed_versions", allowed_versions);
    v("should_notify", should_notify);
    v("notification_reason", notification_reason);
    v("manifest_source", manifest_source);
    v("cached_manifest_path", cached_manifest_path);
    v("state_path", state_path);
    v("decision", decision);
    v("dialog_kind", dialog_kind);
    v("launch_allowed", launch_allowed);
  }
};

// The "status" document of a loaded state, with the time given as "now".
statusResult buildStatus(const model::launcherEnv& env, const std::string& statePath, const model::launcherState& state,
                         base::TimePoint now);

// The command "status".
base::Status runStatus(const model::launcherEnv& env);
// The command "check-manifest".
base::Status runCheckManifest(const model::launcherEnv& env);

}  // namespace engine
