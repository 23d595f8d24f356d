/*
 * Builds a set of run hooks that do nothing, and names the hooks of a set that hold no function.
 * Both functions list the members by hand, so a new hook has to be added to each. An inert set
 * counts as complete, since only the presence of a function is checked.
 */
#include "engine/hooks.h"

namespace engine {

updateRunHooks inertRunHooks() {
  updateRunHooks hooks;
  hooks.performSelfUpdatePhase = [](const model::launcherEnv&) { return selfUpdateOutcome{}; };
  hooks.adoptEntryPoints = [](const model::launcherEnv&) {};
  // Answers false, as no lock is taken, so the inert release has nothing to undo.
  hooks.holdSelfUpdateLock = [](const model::launcherEnv&) { return false; };
  hooks.releaseSelfUpdateHold = [] {};
  hooks.sendCrashReportsAtStart = [](const model::launcherEnv&) {};
  hooks.sendMinidumpsAtStart = [](const model::launcherEnv&) {};
  hooks.sendTelemetryAtStart = [](const model::launcherEnv&) {};
  return hooks;
}

std::vector<std::string_view> missingRunHooks(const updateRunHooks& hooks) {
  std::vector<std::string_view> missing;
  auto check = [&](bool set, std::string_view name) {
    if (!set) missing.push_back(name);
  };
  check(static_cast<bool>(hooks.performSelfUpdatePhase), "performSelfUpdatePhase");
  check(static_cast<bool>(hooks.adoptEntryPoints), "adoptEntryPoints");
  check(static_cast<bool>(hooks.holdSelfUpdateLock), "holdSelfUpdateLock");
  check(static_cast<bool>(hooks.releaseSelfUpdateHold), "releaseSelfUpdateHold");
  check(static_cast<bool>(hooks.sendCrashReportsAtStart), "sendCrashReportsAtStart");
  check(static_cast<bool>(hooks.sendMinidumpsAtStart), "sendMinidumpsAtStart");
  check(static_cast<bool>(hooks.sendTelemetryAtStart), "sendTelemetryAtStart");
  return missing;
}

}  // namespace engine
