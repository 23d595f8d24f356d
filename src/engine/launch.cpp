#include "engine/launch.h"

#include <windows.h>

#include "base/console.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "content/verify.h"
#include "engine/activation.h"
#include "model/args.h"
#include "model/desktop_services.h"
#include "model/env.h"
#include "model/manifest.h"
#include "engine/process.h"
#include "model/state.h"
#include "model/state_install.h"
#include "win/handle.h"

namespace engine {

namespace {

// Whether the payload can be examined at all (a start would fail on anything less).
bool payloadExists(const std::string& path) { return base::fs::stat(path).has_value(); }

// A start that failed because the executable is not there or is no program Windows can load: what a
// damaged installation gives (a file of zeros left by a power cut, a truncated or missing file), and
// what restoring the version's files mends.
bool startFailedOnImage(const base::Error& err) {
  const auto code = base::winCode(err);
  if (!code) return false;
  switch (*code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_FORMAT:
    case ERROR_INVALID_EXE_SIGNATURE:
    case ERROR_EXE_MARKED_INVALID:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case 577:  // ERROR_INVALID_IMAGE_HASH: the image's signature does not match its bytes
      return true;
    default:
      return false;
  }
}

// After a start that failed on the client's files: the exact check of every file of the active
// version, with repair. True when it restored something, the player told so (on the console, and
// through progress when there is one); the caller then starts the client once more.
bool restoreAfterFailedStart(content::verifyProgress* progress, const model::launcherEnv& env, model::updateRun& run) {
  auto report = content::verifyExactHoldingGate(progress, env, run);
  if (!report) return false;  // another run of this process is installing: it lays the files out itself
  if (report->repaired.empty()) {
    const std::string notice = content::verifyNotice(*report);
    if (!notice.empty()) (void)base::writeStderr(notice + "\n");
    return false;
  }
  (void)base::writeStderr(content::announceRestoredAfterFailedStart(progress, *report) + "\n");
  return true;
}

// The active version's payload after a check (resolved anew: a repair may have changed the state).
base::Result<std::string> payloadOfActive(const model::launcherEnv& env, const char* noActive) {
  model::loadedState st = TRY(model::ensureState(env));
  const std::string active = base::trimmed(st.state.install->active_version);
  if (active.empty()) return base::Error(noActive);
  return resolvePayloadPath(env.rootDir, active, env.payloadRelpath);
}

std::vector<std::string> profileArgs(const model::launcherEnv& env) {
  if (env.clientProfile.empty()) return {};
  return {"--profile=" + env.clientProfile};
}

}  // namespace

std::vector<std::string> payloadArgsWithAuth(const std::string& accountProfile, const model::launcherEnv& env) {
  std::vector<std::string> args = profileArgs(env);
  std::string auth = model::sanitizeAuthProfile(accountProfile);
  if (!auth.empty()) args.push_back("--auth-profile=" + auth);
  return args;
}

base::Status runLaunch(const model::launcherEnv& env) {
  model::loadedState st = TRY(ensureState(env));
  // Only the server can refuse a launch: a local file or a cached copy is no statement of the server's
  // current policy, and a manifest that cannot be had blocks nothing.
  if (auto load = model::loadManifestFrom(env); load && load->fromServer) {
    policyDecision decision = evaluatePolicyDecision(base::now(), st.state, load->manifest);
    if (!decision.launch_allowed) {
      launchBlockedResult out;
      out.manifest_source = load->source;
      out.decision = std::move(decision);
      return base::writeJSON(out);
    }
  }

  // The launch's checks are this command's alone.
  model::updateRun run;
  content::verifyBeforeLaunch(nullptr, env, run);
  const std::string notice = content::lastVerifyNotice(run);
  if (!notice.empty()) (void)base::writeStderr(notice + "\n");

  st = TRY(model::ensureState(env));
  const std::string active = st.state.install->active_version;
  if (base::isBlank(active)) return base::Error("active_version is not set in state");
  std::string payload = resolvePayloadPath(env.rootDir, active, env.payloadRelpath);
  bool restored = false;
  if (!payloadExists(payload) && env.args->execPayload) {
    restored = restoreAfterFailedStart(nullptr, env, run);
    if (restored) payload = TRY(payloadOfActive(env, "active_version is not set in state"));
  }
  if (!payloadExists(payload)) return base::Error(fmt::format("resolved payload does not exist: {}", payload));

  if (!env.args->execPayload) {
    launchDryRunResult out;
    out.active_version = active;
    out.payload_path = payload;
    out.verify = notice;
    return base::writeJSON(out);
  }
  payloadStart start;
  start.path = payload;
  start.args = profileArgs(env);
  start.workDir = base::winpath::dir(payload);
  start.stdio = payloadStdio::inherit;
  start.wait = payloadWait::untilExit;
  auto started = runPayload(start);
  if (!started && !restored && startFailedOnImage(started.error()) && restoreAfterFailedStart(nullptr, env, run)) {
    start.path = TRY(payloadOfActive(env, "active_version is not set in state"));
    start.workDir = base::winpath::dir(start.path);
    started = runPayload(start);
  }
  if (!started) return base::errorf("launch payload: {}", started.error());
  return {};
}

base::Status startPayloadAs(content::verifyProgress* progress, const std::string& accountProfile,
                            const model::launcherEnv& env, model::updateRun& run) {
  // A running client holds its files: checking (and repairing) them under it would only fail.
  if (!clientRunning(env)) content::verifyBeforeLaunch(progress, env, run);

  model::loadedState st = TRY(ensureState(env));
  const std::string active = base::trimmed(st.state.install->active_version);
  if (active.empty()) return base::Error("активная версия не выбрана");
  std::string payload = resolvePayloadPath(env.rootDir, active, env.payloadRelpath);
  bool restored = false;
  if (!payloadExists(payload)) {
    restored = restoreAfterFailedStart(progress, env, run);
    if (restored) payload = TRY(payloadOfActive(env, "активная версия не выбрана"));
  }
  if (!payloadExists(payload)) return base::Error(fmt::format("исполняемый файл клиента не найден: {}", payload));

  payloadStart start;
  start.path = payload;
  start.args = payloadArgsWithAuth(accountProfile, env);
  start.workDir = base::winpath::dir(payload);
  start.stdio = payloadStdio::nullDevice;
  start.wait = payloadWait::detached;
  auto started = runPayload(start);
  if (!started && !restored && startFailedOnImage(started.error()) && restoreAfterFailedStart(progress, env, run)) {
    start.path = TRY(payloadOfActive(env, "активная версия не выбрана"));
    start.workDir = base::winpath::dir(start.path);
    started = runPayload(start);
  }
  if (!started) return base::errorf("запуск клиента: {}", started.error());
  return {};
}

std::string activePayloadPath(const model::launcherEnv& env) {
  // A question about the client must not rewrite the state file (the window asks every few seconds):
  // read it as it lies.
  auto read = model::readStandState(env.rootDir);
  if (!read || !read->has_value()) return "";
  const std::string active = base::trimmed((*read)->install->active_version);
  if (active.empty()) return "";
  return resolvePayloadPath(env.rootDir, active, env.payloadRelpath);
}

bool clientRunning(const model::launcherEnv& env) {
  const std::string p = activePayloadPath(env);
  return !p.empty() && fileHeldByRunningImage(p);
}

bool fileHeldByRunningImage(const std::string& path) {
  auto name = base::wideZ(path);
  if (!name) return false;  // not a path Windows could open
  HANDLE raw = CreateFileW(name->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD code = GetLastError();
  win::Handle h(raw);
  if (h) return false;
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace engine
