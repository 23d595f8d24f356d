// model: the state file, everything the launcher remembers about one installation.
//
// One JSON file per data root (<root>\state\state.json). A command that keeps the state loads it
// with ensureState (which creates, repairs and stamps it and writes it back when anything changed; a
// file that is no JSON object or does not decode is set aside and replaced by a baseline), one that
// only reads with viewState (the same record, nothing written); changes go back whole with
// saveState. Nothing keeps a shared in-memory copy and there is no lock between processes (the
// single-instance gate and the install gate keep the writers that matter apart). Functions return
// base::Result; any thread may call them on its own copy of the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "model/env_fwd.h"
#include "model/telemetry_counters.h"

namespace model {

struct launcherInfo {
  std::string version;
  std::string first_run_at;
  std::string last_run_at;
  std::string restart_handoff_at;
  std::string install_id;
  template <class V>
  void fields(V& v) {
    v("version", version);
    v("first_run_at", first_run_at);
    v("last_run_at", last_run_at);
    v("restart_handoff_at", restart_handoff_at, base::omitEmpty);
    v("install_id", install_id);
  }
};

struct installState {
  std::string active_version;
  std::string last_successful_version;
  std::string pending_activation_version;
  std::string staging_version;
  std::string install_root;
  std::string install_mode;
  std::string environment;
  template <class V>
  void fields(V& v) {
    v("active_version", active_version);
    v("last_successful_version", last_successful_version);
    v("pending_activation_version", pending_activation_version);
    v("staging_version", staging_version, base::omitEmpty);
    v("install_root", install_root);
    v("install_mode", install_mode);
    v("environment", environment, base::omitEmpty);
  }
};

struct updatePolicyState {
  std::string last_manifest_refresh_at;
  std::string last_manifest_etag;
  std::string current_version_status;
  std::string minimum_allowed_version;
  std::string recommended_version;
  std::string default_version_choice;
  int64_t notify_interval_hours = 0;
  int64_t notify_interval_minutes = 0;
  int64_t telemetry_period_minutes = 0;
  std::optional<bool> local_dumps;
  int64_t highest_decision_sequence = 0;
  // A signed decision was accepted on this stand: from then on a manifest without one is refused.
  bool decision_required = false;
  int64_t notify_interval_raised_from = 0;
  std::string target_version;
  std::string target_requirement;
  bool target_explicit = false;
  bool target_downgrade = false;
  bool minimum_unreachable = false;
  bool target_unbuildable = false;
  std::string target_unbuildable_reason;
  template <class V>
  void fields(V& v) {
    v("last_manifest_refresh_at", last_manifest_refresh_at);
    v("last_manifest_etag", last_manifest_etag);
    v("current_version_status", current_version_status);
    v("minimum_allowed_version", minimum_allowed_version);
    v("recommended_version", recommended_version);
    v("default_version_choice", default_version_choice);
    v("notify_interval_hours", notify_interval_hours);
    v("notify_interval_minutes", notify_interval_minutes, base::omitEmpty);
    v("telemetry_period_minutes", telemetry_period_minutes, base::omitEmpty);
    v("local_dumps", local_dumps, base::omitEmpty);
    v("highest_decision_sequence", highest_decision_sequence, base::omitEmpty);
    v("decision_required", decision_required, base::omitEmpty);
    v("notify_interval_raised_from", notify_interval_raised_from, base::omitEmpty);
    v("target_version", target_version, base::omitEmpty);
    v("target_requirement", target_requirement, base::omitEmpty);
    v("target_explicit", target_explicit, base::omitEmpty);
    v("target_downgrade", target_downgrade, base::omitEmpty);
    v("minimum_unreachable", minimum_unreachable, base::omitEmpty);
    v("target_unbuildable", target_unbuildable, base::omitEmpty);
    v("target_unbuildable_reason", target_unbuildable_reason, base::omitEmpty);
  }
};

struct notificationState {
  std::string last_recommended_notified_version;
  std::string last_recommended_notified_at;
  std::string last_tray_notified_version;
  base::List<std::string> ignored_versions;
  std::string remind_later_until;
  template <class V>
  void fields(V& v) {
    v("last_recommended_notified_version", last_recommended_notified_version);
    v("last_recommended_notified_at", last_recommended_notified_at);
    v("last_tray_notified_version", last_tray_notified_version, base::omitEmpty);
    v("ignored_versions", ignored_versions);
    v("remind_later_until", remind_later_until);
  }
};

// downloadItem.state values: the planner queues, the download moves an item on, and the policy,
// staging, activation and module installs read the outcome.
inline constexpr std::string_view kItemQueued = "queued";
inline constexpr std::string_view kItemDownloading = "downloading";
inline constexpr std::string_view kItemVerified = "verified";
inline constexpr std::string_view kItemFailed = "failed";

// One package of the download queue.
struct downloadItem {
  std::string package_id;
  std::string module_id;
  std::string url;
  std::string filename;
  std::string target_version;
  std::string install_root;
  int64_t bytes_total = 0;
  int64_t bytes_downloaded = 0;
  std::string partial_path;
  std::string package_path;
  std::string sha256;
  std::string state;
  std::string updated_at;
  std::string error_message;
  template <class V>
  void fields(V& v) {
    v("package_id", package_id);
    v("module_id", module_id);
    v("url", url);
    v("filename", filename);
    v("target_version", target_version);
    v("install_root", install_root);
    v("bytes_total", bytes_total);
    v("bytes_downloaded", bytes_downloaded);
    v("partial_path", partial_path);
    v("package_path", package_path);
    v("sha256", sha256);
    v("state", state);
    v("updated_at", updated_at);
    v("error_message", error_message);
  }
};

struct downloadsState {
  std::string throttle_mode;
  int64_t throttle_kbps = 0;
  base::List<downloadItem> items;
  template <class V>
  void fields(V& v) {
    v("throttle_mode", throttle_mode);
    v("throttle_kbps", throttle_kbps);
    v("items", items);
  }
};

struct modulesState {
  base::List<std::string> selected;
  base::Map<std::string> installed;
  base::List<std::string> incomplete;
  base::List<std::string> languages;
  template <class V>
  void fields(V& v) {
    v("selected", selected);
    v("installed", installed);
    v("incomplete", incomplete, base::omitEmpty);
    v("languages", languages, base::omitEmpty);
  }
};

struct preferencesState {
  std::string last_nick;
  std::string current_lang;
  std::string last_domain;
  std::optional<int64_t> timeout_away;
  std::optional<bool> use_left_mouse_click;
  std::optional<bool> use_hot_key;
  std::optional<int64_t> hot_key;
  template <class V>
  void fields(V& v) {
    v("last_nick", last_nick);
    v("current_lang", current_lang);
    v("last_domain", last_domain);
    v("timeout_away", timeout_away, base::omitEmpty);
    v("use_left_mouse_click", use_left_mouse_click, base::omitEmpty);
    v("use_hot_key", use_hot_key, base::omitEmpty);
    v("hot_key", hot_key, base::omitEmpty);
  }
};

struct legacyProfileInfo {
  std::string nickname;
  std::string path;
  bool has_options = false;
  bool has_nickname_cache = false;
  bool has_player_db = false;
  template <class V>
  void fields(V& v) {
    v("nickname", nickname);
    v("path", path);
    v("has_options", has_options);
    v("has_nickname_cache", has_nickname_cache);
    v("has_player_db", has_player_db);
  }
};

struct legacyImportState {
  std::string imported_at;
  std::string legacy_root;
  std::string legacy_data_root;
  std::string registry_source;
  base::List<std::string> imported_keys;
  std::string selected_profile;
  base::List<legacyProfileInfo> profiles;
  template <class V>
  void fields(V& v) {
    v("imported_at", imported_at);
    v("legacy_root", legacy_root);
    v("legacy_data_root", legacy_data_root);
    v("registry_source", registry_source);
    v("imported_keys", imported_keys);
    v("selected_profile", selected_profile);
    v("profiles", profiles);
  }
};

struct rollbackState {
  std::string previous_version;
  std::string rollback_candidate;
  std::string rollback_reason;
  template <class V>
  void fields(V& v) {
    v("previous_version", previous_version);
    v("rollback_candidate", rollback_candidate);
    v("rollback_reason", rollback_reason);
  }
};

struct cleanupState {
  base::List<std::string> announced_user_data;
  template <class V>
  void fields(V& v) {
    v("announced_user_data", announced_user_data, base::omitEmpty);
  }
};

struct diagnosticsState {
  std::string last_error_code;
  std::string last_error_message;
  std::string last_error_at;
  std::string last_error_stage;
  std::string last_self_update_error_code;
  std::string last_self_update_error_message;
  std::string last_self_update_error_at;
  template <class V>
  void fields(V& v) {
    v("last_error_code", last_error_code);
    v("last_error_message", last_error_message);
    v("last_error_at", last_error_at);
    v("last_error_stage", last_error_stage);
    v("last_self_update_error_code", last_self_update_error_code);
    v("last_self_update_error_message", last_self_update_error_message);
    v("last_self_update_error_at", last_self_update_error_at);
  }
};

struct disabledAutoStart {
  std::string name;
  std::string command;
  std::string key;
  std::string at;
  template <class V>
  void fields(V& v) {
    v("name", name);
    v("command", command);
    v("key", key);
    v("at", at);
  }
};

// A version directory's share of the uninstall entry's size, and what the directory looked like when
// it was measured (the last writes of the directory and of its inventory): while that stays, so does
// the figure.
struct measuredVersionSize {
  int64_t bytes = 0;
  std::string basis;
  template <class V>
  void fields(V& v) {
    v("bytes", bytes);
    v("basis", basis);
  }
};

struct entryPointsState {
  std::string autostart_adopted_at;
  base::List<disabledAutoStart> disabled_autostart;
  base::List<disabledAutoStart> unknown_autostart;
  std::string own_registry_autostart_removed_at;
  base::List<std::string> own_registry_autostart_notes;
  std::string shortcut_path;
  std::string shortcut_replaced_target;
  std::string shortcut_updated_at;
  std::string shortcut_note;
  std::string uninstall_key;
  std::string uninstall_version;
  std::string uninstall_launcher_path;
  uint32_t uninstall_size_kb = 0;
  // The version directories' shares of the last size measured, by directory name.
  base::Map<measuredVersionSize> uninstall_version_sizes;
  std::string uninstall_date;
  std::string uninstall_registered_at;
  std::string uninstall_note;
  // An uninstall began deleting this installation's files at this time and has not finished; what
  // its last run could not remove. Both go with the state file once an uninstall finishes.
  std::string uninstall_pending_since;
  base::List<std::string> uninstall_unfinished;
  template <class V>
  void fields(V& v) {
    v("autostart_adopted_at", autostart_adopted_at, base::omitEmpty);
    v("disabled_autostart", disabled_autostart, base::omitEmpty);
    v("unknown_autostart", unknown_autostart, base::omitEmpty);
    v("own_registry_autostart_removed_at", own_registry_autostart_removed_at, base::omitEmpty);
    v("own_registry_autostart_notes", own_registry_autostart_notes, base::omitEmpty);
    v("shortcut_path", shortcut_path, base::omitEmpty);
    v("shortcut_replaced_target", shortcut_replaced_target, base::omitEmpty);
    v("shortcut_updated_at", shortcut_updated_at, base::omitEmpty);
    v("shortcut_note", shortcut_note, base::omitEmpty);
    v("uninstall_key", uninstall_key, base::omitEmpty);
    v("uninstall_version", uninstall_version, base::omitEmpty);
    v("uninstall_launcher_path", uninstall_launcher_path, base::omitEmpty);
    v("uninstall_size_kb", uninstall_size_kb, base::omitEmpty);
    v("uninstall_version_sizes", uninstall_version_sizes, base::omitEmpty);
    v("uninstall_date", uninstall_date, base::omitEmpty);
    v("uninstall_registered_at", uninstall_registered_at, base::omitEmpty);
    v("uninstall_note", uninstall_note, base::omitEmpty);
    v("uninstall_pending_since", uninstall_pending_since, base::omitEmpty);
    v("uninstall_unfinished", uninstall_unfinished, base::omitEmpty);
  }
};

struct verifyFileRecord {
  std::string path;
  std::string root;
  std::string package_id;
  std::string module_id;
  std::string version;
  std::string problem;
  std::string first_failed_at;
  std::string last_failed_at;
  int64_t failures = 0;
  std::string last_repaired_at;
  int64_t repairs = 0;
  template <class V>
  void fields(V& v) {
    v("path", path);
    v("root", root);
    v("package_id", package_id, base::omitEmpty);
    v("module_id", module_id, base::omitEmpty);
    v("version", version, base::omitEmpty);
    v("problem", problem, base::omitEmpty);
    v("first_failed_at", first_failed_at, base::omitEmpty);
    v("last_failed_at", last_failed_at, base::omitEmpty);
    v("failures", failures, base::omitEmpty);
    v("last_repaired_at", last_repaired_at, base::omitEmpty);
    v("repairs", repairs, base::omitEmpty);
  }
};

struct verifyState {
  std::string last_check_at;
  std::string last_check_version;
  std::string last_check_result;
  std::string last_repair_at;
  int64_t checked_files = 0;
  int64_t hashed_files = 0;
  int64_t fast_ms = 0;
  int64_t total_ms = 0;
  base::List<std::string> uncovered_packages;
  base::List<verifyFileRecord> files;
  // Versions whose files a run wrote while Windows ran since unsettled_system_start (Unix seconds):
  // until a check after a restart of Windows has hashed them, a power cut may have kept the records of
  // such a run and lost some of the data it wrote.
  base::List<std::string> unsettled_versions;
  int64_t unsettled_system_start = 0;
  template <class V>
  void fields(V& v) {
    v("last_check_at", last_check_at, base::omitEmpty);
    v("last_check_version", last_check_version, base::omitEmpty);
    v("last_check_result", last_check_result, base::omitEmpty);
    v("last_repair_at", last_repair_at, base::omitEmpty);
    v("checked_files", checked_files, base::omitEmpty);
    v("hashed_files", hashed_files, base::omitEmpty);
    v("fast_ms", fast_ms, base::omitEmpty);
    v("total_ms", total_ms, base::omitEmpty);
    v("uncovered_packages", uncovered_packages, base::omitEmpty);
    v("files", files, base::omitEmpty);
    v("unsettled_versions", unsettled_versions, base::omitEmpty);
    v("unsettled_system_start", unsettled_system_start, base::omitEmpty);
  }
};

// Notes that a run writes files of version (before it records them as installed).
void noteUnsettledWrite(verifyState& v, const std::string& version);
// The version was written during an earlier run of Windows than the current one.
bool unsettledSinceRestart(const verifyState& v, const std::string& version);
// An exact check of version has seen every file: it is no longer unsettled.
void settleVersion(verifyState& v, const std::string& version);

struct crashesState {
  std::string last_attempt_at;
  std::string last_sent_at;
  std::string last_result;
  std::string last_error;
  int64_t last_sent = 0;
  int64_t pending = 0;
  int64_t skipped = 0;
  int64_t total_sent = 0;
  template <class V>
  void fields(V& v) {
    v("last_attempt_at", last_attempt_at, base::omitEmpty);
    v("last_sent_at", last_sent_at, base::omitEmpty);
    v("last_result", last_result, base::omitEmpty);
    v("last_error", last_error, base::omitEmpty);
    v("last_sent", last_sent, base::omitEmpty);
    v("pending", pending, base::omitEmpty);
    v("skipped", skipped, base::omitEmpty);
    v("total_sent", total_sent, base::omitEmpty);
  }
};

struct telemetryState : telemetryCounters {
  std::string period_start_at;
  std::string last_attempt_at;
  std::string last_sent_at;
  std::string last_result;
  std::string last_error;
  int64_t total_sent = 0;
  int64_t dropped = 0;
  template <class V>
  void fields(V& v) {
    v("period_start_at", period_start_at, base::omitEmpty);
    eachTelemetryCounter([&](const char* name, auto& counter) { v(name, counter, base::omitEmpty); }, *this);
    v("last_attempt_at", last_attempt_at, base::omitEmpty);
    v("last_sent_at", last_sent_at, base::omitEmpty);
    v("last_result", last_result, base::omitEmpty);
    v("last_error", last_error, base::omitEmpty);
    v("total_sent", total_sent, base::omitEmpty);
    v("dropped", dropped, base::omitEmpty);
  }
};

struct launcherState {
  int64_t schema_version = 0;
  std::string product;
  std::string channel;
  launcherInfo launcher;
  installState install;
  updatePolicyState update_policy;
  notificationState notifications;
  downloadsState downloads;
  modulesState modules;
  preferencesState preferences;
  legacyImportState legacy_import;
  rollbackState rollback;
  cleanupState cleanup;
  diagnosticsState diagnostics;
  entryPointsState entry_points;
  verifyState verify;
  crashesState crashes;
  telemetryState telemetry;
  template <class V>
  void fields(V& v) {
    v("schema_version", schema_version);
    v("product", product);
    v("channel", channel);
    v("launcher", launcher);
    v("install", install);
    v("update_policy", update_policy);
    v("notifications", notifications);
    v("downloads", downloads);
    v("modules", modules);
    v("preferences", preferences);
    v("legacy_import", legacy_import);
    v("rollback", rollback);
    v("cleanup", cleanup);
    v("diagnostics", diagnostics);
    v("entry_points", entry_points);
    v("verify", verify);
    v("crashes", crashes, base::omitEmpty);
    v("telemetry", telemetry, base::omitEmpty);
  }
};

// <root>\state\state.json
std::string statePath(const std::string& root);
std::string stateDir(const std::string& root);

// A state file above this size is taken as garbled without being read: no state comes near it, and
// every command would otherwise read and rewrite it whole (the bound of a manifest, 16 MiB).
inline constexpr uint64_t kStateFileLimit = uint64_t(16) << 20;

struct loadedState {
  std::string path;
  launcherState state;
};

// Loads (creating, repairing and stamping) the state of the run's data root and writes it back when
// its bytes changed. A repair that cannot be written is an error; run stamps that cannot be written
// (a full disk, a read-only directory) only print one warning per process, so that reading commands
// and "launch" still work. On failure the error's text is the command's message.
base::Result<loadedState> ensureState(const launcherEnv& env);
// The state as ensureState would load it, for a command that only reads: nothing is created, set
// aside or written. Without a usable file it is the baseline the next writing command would make,
// without an install id; a schema this build does not know is the same error.
base::Result<loadedState> viewState(const launcherEnv& env);
base::Status saveState(const std::string& root, const launcherState& state);
// The state file's text decoded into out; a text that is no JSON object is garbled.
base::Status decodeStateText(std::string_view text, launcherState& out);
// The bytes a state is compared and written as: its JSON with a trailing newline.
std::string stateBytes(const launcherState& s);
// Reads the file as it lies, whatever its schema version; never creates or saves it. A missing
// file gives no state and no error; a file above kStateFileLimit is an error, as an undecodable one.
base::Result<std::optional<launcherState>> readStandState(const std::string& root);

launcherState baselineState(base::TimePoint now, const launcherEnv& env);
std::string newInstallID();

// <root>\versions\<version>\<relative path> ('/' as '\'); "" for a blank version.
std::string resolvePayloadPath(std::string_view root, std::string_view version, std::string_view relativePath);

// A version directory that no state describes, taken over as installed.
struct adoptedVersion {
  std::string version;
  std::vector<std::string> modules;  // those wholly on the disk (modulesOnDisk), sorted
};
// The highest version directory (in the order of detectHighestInstalledVersion, `skip` passed over)
// that is a whole installation: its inventory is usable and its payload file exists. A directory that
// an interrupted staging or uninstall left part way is not one; the plan installs that version anew.
std::optional<adoptedVersion> adoptInstalledVersion(const launcherEnv& env, const std::vector<std::string>& skip = {});

// Removes what interrupted writers of this installation left behind: temporary files of the atomic
// writers (<name>.<pid>-<tid>-<n>.tmp) whose writer is gone, in the data root, its state and package
// directories, the top of each version directory and the launcher directory. Errors are ignored.
void removeLeftoverTemporaries(const launcherEnv& env);
// The highest version directory of the root; names in `skip` (exact, trimmed) are passed over.
std::string detectHighestInstalledVersion(const std::string& root, const std::vector<std::string>& skip = {});
void forgetMissingInstall(const std::string& root, launcherState& state);
void applyLauncherRun(launcherState& state, base::TimePoint now, const launcherEnv& env);
void noteLauncherRun(const launcherEnv& env);

void setDiagnostic(launcherState& state, const std::string& code, const std::string& stage, const std::string& message);
void clearDiagnostic(launcherState& state);
void setSelfUpdateDiagnostic(launcherState& state, const std::string& code, const std::string& message);

// The command "init".
base::Status runInit(const launcherEnv& env);

}  // namespace model
