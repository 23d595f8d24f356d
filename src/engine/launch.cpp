#include "engine/launch.h"

#include <windows.h>

#include "base/console.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "content/verify.h"
#include "engine/activation.h"
#include "model/desktop_services.h"
#include "model/manifest.h"
#include "engine/process.h"
#include "model/state.h"
#include "win/handle.h"

namespace engine {

namespace {

// Whether the payload can be examined at all (a start would fail on anything less).
bool payloadExists(const std::string& path) { return base::fs::stat(path).has_value(); }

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

  content::verifyBeforeLaunch(nullptr, env);
  const std::string notice = content::lastVerifyNotice();
  if (!notice.empty()) (void)base::writeStderr(notice + "\n");

  st = TRY(model::ensureState(env));
  const std::string active = st.state.install.active_version;
  if (base::isBlank(active)) return base::Error("active_version is not set in state");
  const std::string payload = resolvePayloadPath(env.rootDir, active, env.payloadRelpath);
  if (!payloadExists(payload)) return base::Error(fmt::format("resolved payload does not exist: {}", payload));

  if (!env.execPayload) {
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
  if (auto s = runPayload(start); !s) return base::errorf("launch payload: {}", s.error());
  return {};
}

base::Status startPayloadAs(content::verifyProgress* progress, const std::string& accountProfile,
                            const model::launcherEnv& env) {
  // A running client holds its files: checking (and repairing) them under it would only fail.
  if (!clientRunning(env)) content::verifyBeforeLaunch(progress, env);

  model::loadedState st = TRY(ensureState(env));
  const std::string active = base::trimmed(st.state.install.active_version);
  if (active.empty()) return base::Error("активная версия не выбрана");
  const std::string payload = resolvePayloadPath(env.rootDir, active, env.payloadRelpath);
  if (!payloadExists(payload)) return base::Error(fmt::format("исполняемый файл клиента не найден: {}", payload));

  payloadStart start;
  start.path = payload;
  start.args = payloadArgsWithAuth(accountProfile, env);
  start.workDir = base::winpath::dir(payload);
  start.stdio = payloadStdio::nullDevice;
  start.wait = payloadWait::detached;
  if (auto s = runPayload(start); !s) return base::errorf("запуск клиента: {}", s.error());
  return {};
}

std::string activePayloadPath(const model::launcherEnv& env) {
  // A question about the client must not rewrite the state file (the window asks every few seconds):
  // read it as it lies.
  auto read = model::readStandState(env.rootDir);
  if (!read || !read->has_value()) return "";
  const std::string active = base::trimmed((*read)->install.active_version);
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
