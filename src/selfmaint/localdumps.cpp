#include "selfmaint/localdumps.h"

#include "base/text.h"
#include "base/winpath.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_update_policy.h"
#include "diagnostics/diagnostics.h"
#include "selfmaint/entry_points.h"
#include "selfmaint/paths.h"

namespace selfmaint {

namespace {

struct werValue {
  const char* name;
  const char* type;
  std::string data;
};

// The tool's run as an error when it could not run or ended with a code other than 0; its output
// (trimmed) beside it.
std::pair<std::optional<base::Error>, std::string> runTool(const std::vector<std::string>& args) {
  auto run = callRegistryTool(args);
  if (!run) return {run.error(), ""};
  std::string output = base::trimmed(run->output);
  if (run->exitCode != 0) return {base::errorf("reg.exe: код выхода {}", run->exitCode), output};
  return {std::nullopt, output};
}

}  // namespace

werDecision decideWERLocalDumps(const std::string& environment, const std::string& folder,
                                const model::releaseManifest& manifest) {
  werDecision d;
  if (manifest.local_dumps) {
    d.on = *manifest.local_dumps;
  } else {
    d.on = base::lowerUnicode(base::trimmed(environment)) == "beta";
  }
  d.folder = base::trimmed(folder);
  return d;
}

werDecision werDecisionFor(const model::launcherEnv& env) {
  std::string folder;
  if (auto dir = diagnostics::minidumpsDir(env)) folder = *dir;
  model::releaseManifest policy;
  auto [state, ok] = diagnostics::loadStateForTelemetry(env);
  if (ok) policy.local_dumps = state.update_policy->local_dumps;
  return decideWERLocalDumps(env.environment, folder, policy);
}

std::vector<std::string> werLocalDumpsArgs(bool on, const std::string& folder) {
  if (base::isBlank(folder)) return {};
  if (on) return {"--local-dumps", "on", "--dump-folder", base::winpath::clean(base::trimmed(folder))};
  return {"--local-dumps", "off"};
}

std::vector<std::string> withWERLocalDumps(std::vector<std::string> args, const model::launcherEnv& env) {
  werDecision d = werDecisionFor(env);
  for (auto& a : werLocalDumpsArgs(d.on, d.folder)) args.push_back(std::move(a));
  return args;
}

std::pair<std::string, std::string> parseWERLocalDumps(const std::vector<std::string>& words) {
  std::string mode, folder;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--local-dumps") {
      mode = base::trimmed(words[i + 1]);
    } else if (words[i] == "--dump-folder") {
      folder = base::trimmed(words[i + 1]);
    }
  }
  return {mode, folder};
}

base::Status applyWERLocalDumps(const std::string& mode, const std::string& folder) {
  if (mode == "on") return enableWERLocalDumps(folder);
  if (mode == "off") return disableWERLocalDumps();
  return {};
}

base::Status enableWERLocalDumps(const std::string& folder) {
  const std::string named = base::trimmed(folder);
  if (named.empty()) return base::Error("каталог дампов не назван");
  // Windows writes the client's dumps there with the rights of the crashing program, for every user
  // of the machine: only a folder on a local drive, never a share, a device or a relative path.
  auto local = plainLocalPath(named);
  if (!local) return base::errorf("каталог дампов {} — не каталог на локальном диске: {}", base::quote(named), local.error());
  const std::string& dir = *local;
  const werValue values[] = {
      {"DumpFolder", "REG_SZ", dir},
      {"DumpType", "REG_DWORD", "1"},
      {"DumpCount", "REG_DWORD", "10"},
  };
  for (const auto& v : values) {
    auto [err, output] = runTool({"add", kWERLocalDumpsKey, "/v", v.name, "/t", v.type, "/d", v.data, "/f"});
    if (err) return base::errorf("записать {}: {}: {}", v.name, *err, output);
  }
  return {};
}

base::Status disableWERLocalDumps() {
  auto [err, output] = runTool({"delete", kWERLocalDumpsKey, "/f"});
  if (!err) return {};
  // The key was not there: English and Russian Windows say so in these words ("ERROR: The system was
  // unable to find...", "ОШИБКА: Не удается найти..."), so both are compared in lower case.
  const std::string lower = base::lowerUnicode(output);
  if (lower.find("не удается найти") != std::string::npos || lower.find("unable to find") != std::string::npos) {
    return {};
  }
  return base::errorf("убрать настройку: {}: {}", *err, output);
}

}  // namespace selfmaint
