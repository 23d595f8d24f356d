#include "content/modulecmds.h"

#include "base/console.h"
#include "base/time.h"
#include "model/manifest.h"
#include "model/policy.h"
#include "model/state.h"

namespace content {

namespace {

struct targetRelease {
  launcher::manifestLoad load;
  std::string target;
};

// The manifest as every command loads it and the target as the update decision resolves it.
base::Result<targetRelease> loadTarget(const launcher::launcherEnv& env, const launcher::launcherState& state) {
  launcher::manifestLoad load = TRY(launcher::loadManifestFrom(env));
  launcher::targetResolution resolved = launcher::resolveTargetVersion(env, state, load.manifest);
  if (resolved.error) return *resolved.error;
  return targetRelease{std::move(load), resolved.decision.Version};
}

}  // namespace

base::Status runModulesStatus(const launcher::launcherEnv& env) {
  launcher::loadedState loaded = TRY(launcher::ensureState(env));
  const targetRelease release = TRY(loadTarget(env, loaded.state));
  launcher::moduleStatus status = TRY(launcher::buildModuleStatus(release.target, loaded.state, release.load.manifest));

  modulesStatusResult out;
  out.state_path = loaded.path;
  out.manifest_source = release.load.source;
  out.target_version = release.target;
  out.selected_modules = status.selected;
  out.available = std::move(status.items);
  return base::writeJSON(out);
}

base::Status runSelectModules(const launcher::launcherEnv& env) {
  launcher::loadedState loaded = TRY(launcher::ensureState(env));
  launcher::launcherState& state = loaded.state;
  if (env.selectedModules.empty()) return base::Error("select-modules requires -selected-modules");
  const targetRelease release = TRY(loadTarget(env, state));
  launcher::normalizedSelection selection =
      TRY(launcher::normalizeSelectedModules(release.target, env.selectedModules, release.load.manifest));

  state.modules.selected = selection.all;
  state.launcher.last_run_at = base::formatRFC3339(base::now());
  TRY(launcher::saveState(env.rootDir, state));
  launcher::moduleStatus status = TRY(launcher::buildModuleStatus(release.target, state, release.load.manifest));

  moduleSelectionResult out;
  out.state_path = loaded.path;
  out.manifest_source = release.load.source;
  out.target_version = release.target;
  out.requested_modules = env.selectedModules;
  out.stored_selected_modules = selection.all;
  out.auto_included_dependencies = selection.added;
  out.available = std::move(status.items);
  return base::writeJSON(out);
}

}  // namespace content
