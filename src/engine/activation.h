// engine: activation of a staged version, and the manual rollback.
//
// Activation switches install.active_version to the staged target, optionally tries the payload once
// (switching back when that fails), records the modules that now live in the version, registers the
// version with Windows, removes old versions and surplus packages, and checks that the cleanup left
// the active payload in place. "rollback" switches back by hand to the version the state's rollback
// section names and registers that version again.
//
// Uses the state file, the payload runner (engine/process.h; tests replace it), registration
// (content/registration.h) and the old-version cleanup (content/cleanup.h). Both commands run on one
// thread; "rollback" runs under the quiet single-instance claim taken at start-up, "activate-version"
// under the gates of its caller.
//
// Errors: base::Error with the texts the state and the update run share. A failed trial run is no
// error: the result and the state tell of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"
#include "model/run.h"

namespace engine {

struct activateVersionResult {
  int64_t registered_entries = 0;
  std::string register_error;
  int64_t installed_games = 0;
  std::string inventory_error;
  std::vector<std::string> removed_versions;
  int64_t freed_bytes = 0;
  std::vector<std::string> cleanup_failures;
  std::string previous_version;
  std::string active_version;
  std::string payload_path;
  bool launch_attempted = false;
  bool rolled_back = false;
  std::string state_path;
  template <class V>
  void fields(V& v) {
    v("registered_entries", registered_entries);
    v("register_error", register_error, base::omitEmpty);
    v("installed_games", installed_games);
    v("inventory_error", inventory_error, base::omitEmpty);
    v("removed_versions", removed_versions, base::omitEmpty);
    v("freed_bytes", freed_bytes, base::omitEmpty);
    v("cleanup_failures", cleanup_failures, base::omitEmpty);
    v("previous_version", previous_version);
    v("active_version", active_version);
    v("payload_path", payload_path);
    v("launch_attempted", launch_attempted);
    v("rolled_back", rolled_back);
    v("state_path", state_path);
  }
};

struct rollbackResult {
  std::string previous_version;
  std::string active_version;
  std::string state_path;
  template <class V>
  void fields(V& v) {
    v("previous_version", previous_version);
    v("active_version", active_version);
    v("state_path", state_path);
  }
};

// The diagnostic codes of this step.
inline constexpr const char* kActivationLaunchFailed = "activation_launch_failed";
inline constexpr const char* kCleanupRemovedActiveVersion = "cleanup_removed_active_version";
inline constexpr const char* kManualRollback = "manual_rollback";

// The update run's activation step; its report is one activateVersionResult (none when the active
// version stays and nothing waits). The removal of old versions after it leaves its outcome and its
// kept-data notice in the run's record and tells its notices through the record's sink.
base::Result<model::stepReport> activateVersion(const model::launcherEnv& env, model::updateRun& run);
// The command "activate-version": the step in a record of its own whose notices go to standard error,
// its report printed.
base::Status runActivateVersion(const model::launcherEnv& env);
// The command "rollback".
base::Status runRollback(const model::launcherEnv& env);

// <root>\versions\<version>\<relative path> ('/' read as '\', the whole cleaned); "" when the version
// is blank after trimming (a version that is not blank is joined untrimmed). The state's rule, which
// also decides what a new state adopts.
std::string resolvePayloadPath(std::string_view root, std::string_view version, std::string_view relativePath);

}  // namespace engine
