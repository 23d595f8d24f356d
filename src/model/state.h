// model: the state file, everything the launcher remembers about one installation.
//
// One JSON file per data root (<root>\state\state.json). A command that keeps the state loads it
// with ensureState (which creates, repairs and stamps it and writes it back when anything changed; a
// file that is no JSON object or does not decode is set aside and replaced by a baseline), one that
// only reads with viewState (the same record, nothing written); changes go back whole with
// saveState. Nothing keeps a shared in-memory copy and there is no lock between processes (the
// single-instance gate and the install gate keep the writers that matter apart). Functions return
// base::Result; any thread may call them on its own copy of the record.
//
// Each section of the state is a record of its own in model/state_<key>.h, <key> being its key in
// the file (model/state_install.h holds installState); launcherState holds them boxed, so that this
// header needs only their forward declarations (model/state_fwd.h) and a new field of a section
// rebuilds the files that include that section's header, not every file that names the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/boxed.h"
#include "base/error.h"
#include "base/time.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"

namespace model {

struct launcherState {
  int64_t schema_version = 0;
  std::string product;
  std::string channel;
  base::boxed<launcherInfo> launcher;
  base::boxed<installState> install;
  base::boxed<updatePolicyState> update_policy;
  base::boxed<notificationState> notifications;
  base::boxed<downloadsState> downloads;
  base::boxed<modulesState> modules;
  base::boxed<preferencesState> preferences;
  base::boxed<legacyImportState> legacy_import;
  base::boxed<rollbackState> rollback;
  base::boxed<cleanupState> cleanup;
  base::boxed<diagnosticsState> diagnostics;
  base::boxed<entryPointsState> entry_points;
  base::boxed<verifyState> verify;
  base::boxed<crashesState> crashes;
  base::boxed<telemetryState> telemetry;
  // Copies and moves copy and move every section; defined in model/state_codec.cpp, where the
  // sections are complete.
  launcherState();
  launcherState(const launcherState& other);
  launcherState(launcherState&& other);
  launcherState& operator=(const launcherState& other);
  launcherState& operator=(launcherState&& other);
  ~launcherState();
  // The JSON visitor (base/json.h), instantiated in model/state_codec.cpp for the codec's readers
  // and writers.
  template <class V>
  void fields(V& v);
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
