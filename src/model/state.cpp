#include "model/state.h"

#include <atomic>

#include "base/console.h"
#include "base/fs.h"
#include "base/json_file.h"
#include "base/json_reader.h"
#include "base/random.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/env.h"
#include "model/inventory.h"
#include "model/state_diagnostics.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_legacy_import.h"
#include "model/state_modules.h"
#include "model/state_notifications.h"
#include "model/state_update_policy.h"
#include "model/state_verify.h"
#include "model/store.h"
#include "model/version.h"

namespace model {

std::string stateDir(const std::string& root) { return base::winpath::join({root, "state"}); }
std::string statePath(const std::string& root) { return base::winpath::join({root, "state", "state.json"}); }

std::string newInstallID() {
  auto bytes = base::random16();
  if (!bytes) return "";
  return base::hexLower(bytes->data(), bytes->size());
}

namespace {

// The version directories of the root, the one detectHighestInstalledVersion takes first: highest by
// compareVersions, and of names that rank equal the first in byte order.
std::vector<std::string> versionDirsByRank(const std::string& root, const std::vector<std::string>& skip) {
  auto entries = base::fs::listDir(base::winpath::join({root, "versions"}));
  if (!entries) return {};
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    std::string t = base::trimmed(e.name);
    if (t.empty() || base::startsWith(t, ".trash-")) continue;
    // A name with blanks around it names no directory once trimmed: it is not a version.
    if (t != e.name) continue;
    if (std::find(skip.begin(), skip.end(), t) != skip.end()) continue;
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return compareVersions(a, b) > 0; });
  return names;
}

}  // namespace

std::string detectHighestInstalledVersion(const std::string& root, const std::vector<std::string>& skip) {
  auto names = versionDirsByRank(root, skip);
  return names.empty() ? "" : names.front();
}

std::string resolvePayloadPath(std::string_view root, std::string_view version, std::string_view relativePath) {
  if (base::isBlank(version)) return {};
  return base::winpath::join({root, "versions", version, base::replaceAll(relativePath, "/", "\\")});
}

std::optional<adoptedVersion> adoptInstalledVersion(const launcherEnv& env, const std::vector<std::string>& skip) {
  for (const auto& v : versionDirsByRank(env.rootDir, skip)) {
    // The payload as the launch examines it: whatever can be examined at that path.
    if (!base::fs::stat(resolvePayloadPath(env.rootDir, v, env.payloadRelpath))) continue;
    if (auto modules = modulesOnDisk(env.rootDir, v)) return adoptedVersion{v, std::move(*modules)};
  }
  return std::nullopt;
}

launcherState baselineState(base::TimePoint now, const launcherEnv& env) {
  launcherState s{};
  s.schema_version = 1;
  s.update_policy->current_version_status = "allowed";
  s.update_policy->notify_interval_hours = 24;
  s.downloads->throttle_mode = "unlimited";
  s.product = env.product;
  s.channel = env.channel;
  s.launcher->version = env.launcherVersion;
  s.launcher->first_run_at = s.launcher->last_run_at = base::formatRFC3339(now);
  s.launcher->install_id = newInstallID();
  // A reinstall into an old root: what a whole version directory holds is installed, nothing more.
  const std::optional<adoptedVersion> adopted = adoptInstalledVersion(env);
  const std::string v = adopted ? adopted->version : "";
  s.install->active_version = v;
  s.install->last_successful_version = v;
  s.install->install_root = env.rootDir;
  s.install->install_mode = env.installMode;
  s.notifications->ignored_versions.markSet();
  s.downloads->items.markSet();
  s.modules->selected.markSet();
  s.legacy_import->imported_keys.markSet();
  s.legacy_import->profiles.markSet();
  s.modules->installed.markSet();
  if (adopted) {
    for (const auto& m : adopted->modules) s.modules->installed[m] = v;
  }
  return s;
}

void forgetMissingInstall(const std::string& root, launcherState& state) {
  std::string a = base::trimmed(state.install->active_version);
  if (a.empty()) return;
  auto st = base::fs::stat(base::winpath::join({root, "versions", a}));
  if (st) return;
  // Only a directory that is really gone counts as missing: a transient access or sharing error
  // must not wipe what the state knows about the installed modules.
  if (!base::fs::isNotFound(st.error())) return;
  std::string v = detectHighestInstalledVersion(root);
  state.install->active_version = v;
  state.install->last_successful_version = v;
  state.install->pending_activation_version.clear();
  state.modules->installed.reset();
  state.modules->installed.markSet();
  state.modules->incomplete.reset();
}

void applyLauncherRun(launcherState& state, base::TimePoint now, const launcherEnv& env) {
  std::string t = base::formatRFC3339(now);
  state.launcher->last_run_at = t;
  if (base::isBlank(state.launcher->first_run_at)) state.launcher->first_run_at = t;
  std::string v = base::trimmed(env.launcherVersion);
  if (!v.empty()) state.launcher->version = v;
}

base::Status saveState(const std::string& root, const launcherState& state) {
  return base::writeJSONFileAtomic(statePath(root), state);
}

namespace {

std::atomic<bool> gStampWarned{false};

// What a load makes of a state read from the disk: the blanks the run fills, the whole version
// directory a state without an active version takes over, an installation that is gone forgotten.
void completeLoadedState(launcherState& s, const launcherEnv& env) {
  if (base::isBlank(s.install->install_root)) s.install->install_root = env.rootDir;
  if (base::isBlank(s.install->install_mode)) s.install->install_mode = env.installMode;
  if (base::isBlank(s.product)) s.product = env.product;
  if (base::isBlank(s.channel)) s.channel = env.channel;
  s.modules->installed.markSet();
  if (base::isBlank(s.install->active_version)) {
    // A version that the state knows as staged or waiting for activation is not installed yet: taking
    // it as active here would make its own activation record it as the version to fall back to.
    std::vector<std::string> notYet;
    for (const std::string* v : {&s.install->pending_activation_version, &s.install->staging_version}) {
      if (!base::isBlank(*v)) notYet.push_back(base::trimmed(*v));
    }
    if (auto adopted = adoptInstalledVersion(env, notYet)) {
      s.install->active_version = adopted->version;
      s.install->last_successful_version = adopted->version;
      // What the state already says of a module stays; the rest is read from the disk.
      for (const auto& m : adopted->modules) s.modules->installed.try_emplace(m, adopted->version);
    }
  }
  forgetMissingInstall(env.rootDir, s);
}

}  // namespace

base::Result<loadedState> ensureState(const launcherEnv& env) {
  base::TimePoint now = base::now();
  std::string path = statePath(env.rootDir);
  TRY(base::fs::mkdirAll(stateDir(env.rootDir)));
  auto data = base::fs::readFileCapped(path, kStateFileLimit);
  const bool tooLarge = !data && base::is(data.error(), base::fs::errFileTooLarge);
  if (!data && !tooLarge) {
    if (!base::fs::isNotFound(data.error())) return data.error();
    launcherState s = baselineState(now, env);
    TRY(saveState(env.rootDir, s));
    return loadedState{path, std::move(s)};
  }
  launcherState s{};
  if (tooLarge || !decodeStateText(*data, s)) {
    std::string corrupt = base::winpath::join({stateDir(env.rootDir), "state.corrupt." + base::compactStamp(now) + ".json"});
    auto renamed = base::fs::rename(path, corrupt, base::fs::Replace::no);
    if (!renamed) return base::errorf("rename corrupt state: {}", renamed.error());
    launcherState fresh = baselineState(now, env);
    TRY(saveState(env.rootDir, fresh));
    return loadedState{path, std::move(fresh)};
  }
  if (s.schema_version != 1) return base::Error(fmt::format("unsupported state schema_version {}", s.schema_version));
  const std::string asRead = stateBytes(s);
  completeLoadedState(s, env);
  if (base::isBlank(s.launcher->install_id)) s.launcher->install_id = newInstallID();
  const bool repaired = stateBytes(s) != asRead;
  applyLauncherRun(s, now, env);
  const std::string bytes = stateBytes(s);
  // Nothing new (a second load within the same second): nothing to write.
  if (bytes == *data) return loadedState{path, std::move(s)};
  auto saved = base::fs::writeFileAtomic(path, bytes);
  if (!saved) {
    if (repaired) return saved.error();
    // Only the run stamps were new: a full disk or a read-only state directory must not keep the user
    // from starting the game or looking at the installation. Commands that change the state report
    // their own save.
    if (!gStampWarned.exchange(true)) {
      (void)base::writeStderr(fmt::format("отметка запуска в состоянии не записана: {}\n", saved.error().message()));
    }
  }
  return loadedState{path, std::move(s)};
}

base::Result<loadedState> viewState(const launcherEnv& env) {
  std::string path = statePath(env.rootDir);
  auto data = base::fs::readFileCapped(path, kStateFileLimit);
  launcherState s{};
  const bool garbled = data ? !decodeStateText(*data, s) : base::is(data.error(), base::fs::errFileTooLarge);
  if (!data && !garbled && !base::fs::isNotFound(data.error())) return data.error();
  if (!data || garbled) {
    s = baselineState(base::now(), env);
    // An id exists only once a command keeps the state.
    s.launcher->install_id.clear();
    return loadedState{path, std::move(s)};
  }
  if (s.schema_version != 1) return base::Error(fmt::format("unsupported state schema_version {}", s.schema_version));
  completeLoadedState(s, env);
  return loadedState{path, std::move(s)};
}

void removeLeftoverTemporaries(const launcherEnv& env) {
  std::vector<std::string> dirs = {env.rootDir, stateDir(env.rootDir), packagesCacheDir(env)};
  const std::string versions = base::winpath::join({env.rootDir, "versions"});
  if (auto entries = base::fs::listDir(versions)) {
    for (const auto& e : *entries) {
      if (e.isDir && !e.isReparsePoint) dirs.push_back(base::winpath::join({versions, e.name}));
    }
  }
  if (!base::isBlank(env.launcherRoot())) dirs.push_back(env.launcherRoot());
  for (const auto& dir : dirs) (void)base::fs::removeStaleTemporaries(dir);
}

base::Result<std::optional<launcherState>> readStandState(const std::string& root) {
  auto data = base::fs::readFileCapped(statePath(root), kStateFileLimit);
  if (!data) {
    if (base::fs::isNotFound(data.error())) return std::optional<launcherState>{};
    return data.error();
  }
  auto s = TRY(base::json::fromText<launcherState>(*data));
  return std::optional<launcherState>(std::move(s));
}

void noteLauncherRun(const launcherEnv& env) {
  auto st = ensureState(env);
  if (!st) return;
  applyLauncherRun(st->state, base::now(), env);
  (void)saveState(env.rootDir, st->state);
}

void setDiagnostic(launcherState& state, const std::string& code, const std::string& stage, const std::string& message) {
  state.diagnostics->last_error_code = code;
  state.diagnostics->last_error_stage = stage;
  state.diagnostics->last_error_message = message;
  state.diagnostics->last_error_at = base::formatRFC3339(base::now());
}

void clearDiagnostic(launcherState& state) {
  state.diagnostics->last_error_code.clear();
  state.diagnostics->last_error_stage.clear();
  state.diagnostics->last_error_message.clear();
  state.diagnostics->last_error_at.clear();
}

void setSelfUpdateDiagnostic(launcherState& state, const std::string& code, const std::string& message) {
  state.diagnostics->last_self_update_error_code = code;
  state.diagnostics->last_self_update_error_message = message;
  state.diagnostics->last_self_update_error_at = base::formatRFC3339(base::now());
}

namespace {
struct initResult {
  std::string state_path;
  launcherState state;
  template <class V>
  void fields(V& v) {
    v("state_path", state_path);
    v("state", state);
  }
};
}  // namespace

base::Status runInit(const launcherEnv& env) {
  auto st = TRY(ensureState(env));
  return base::writeJSON(initResult{st.path, st.state});
}

void noteUnsettledWrite(verifyState& v, const std::string& version) {
  const std::string t = base::trimmed(version);
  if (t.empty()) return;
  const int64_t start = base::systemStartUnix();
  // Versions written in an earlier run of Windows that no check has hashed since stay on the list:
  // the start kept is the earliest, so a restart since any of them is seen.
  if (v.unsettled_versions.empty() || v.unsettled_system_start == 0) v.unsettled_system_start = start;
  for (const auto& u : v.unsettled_versions) {
    if (sameVersion(u, t)) return;
  }
  v.unsettled_versions.push_back(t);
}

bool unsettledSinceRestart(const verifyState& v, const std::string& version) {
  bool listed = false;
  for (const auto& u : v.unsettled_versions) listed = listed || sameVersion(u, version);
  return listed && base::systemRestartedSince(v.unsettled_system_start);
}

void settleVersion(verifyState& v, const std::string& version) {
  std::vector<std::string> kept;
  for (const auto& u : v.unsettled_versions) {
    if (!sameVersion(u, version)) kept.push_back(u);
  }
  if (kept.empty()) {
    v.unsettled_versions.reset();
    v.unsettled_system_start = 0;
  } else {
    v.unsettled_versions = std::move(kept);
  }
}

}  // namespace model
