/*
 * Two commands print JSON about a release's modules, and one of them also changes the stored
 * selection. Both take the launcher state first, because the target version is decided from state
 * and manifest together, and then build status rows for that target from the same manifest. The
 * storing command checks the selection and saves it before building its rows, so the rows reflect
 * the new selection.
 */
#include "content/modulecmds.h"

#include "base/console.h"
#include "base/time.h"
#include "model/args.h"
#include "model/env.h"
#include "model/manifest.h"
#include "model/policy.h"
#include "model/state.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"

namespace content {

namespace {

struct targetRelease {
  model::manifestLoad load;
  std::string target;
};

// The manifest as every command loads it and the target as the update decision resolves it.
base::Result<targetRelease> loadTarget(const model::launcherEnv& env, const model::launcherState& state) {
  model::manifestLoad load = TRY(model::loadManifestFrom(env));
  model::targetResolution resolved = model::resolveTargetVersion(env, state, load.manifest);
  if (resolved.error) return *resolved.error;
  // The manifest travels with the target, so the callers look up packages in the very manifest the
  // decision was made from.
  return targetRelease{std::move(load), resolved.decision.Version};
}

}  // namespace

base::Status runModulesStatus(const model::launcherEnv& env) {
  model::loadedState loaded = TRY(model::viewState(env));
  const targetRelease release = TRY(loadTarget(env, loaded.state));
  delivery::moduleStatus status = TRY(delivery::buildModuleStatus(release.target, loaded.state, release.load.manifest));

  modulesStatusResult out;
  out.state_path = loaded.path;
  out.manifest_source = release.load.source;
  out.target_version = release.target;
  out.selected_modules = status.selected;
  out.available = std::move(status.items);
  return base::writeJSON(out);
}

base::Status runSelectModules(const model::launcherEnv& env) {
  model::loadedState loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;
  if (env.args->selectedModules.empty()) return base::Error("select-modules requires -selected-modules");
  const targetRelease release = TRY(loadTarget(env, state));
  // A selection that is refused returns here, before the state is touched. If a is requested and
  // needs b, all holds a and b while added holds only b.
  delivery::normalizedSelection selection =
      TRY(delivery::normalizeSelectedModules(release.target, env.args->selectedModules, release.load.manifest));

  state.modules->selected = selection.all;
  state.launcher->last_run_at = base::formatRFC3339(base::now());
  TRY(model::saveState(env.rootDir, state));
  // The selection is already on disk here, so an error from this call does not undo it.
  delivery::moduleStatus status = TRY(delivery::buildModuleStatus(release.target, state, release.load.manifest));

  moduleSelectionResult out;
  out.state_path = loaded.path;
  out.manifest_source = release.load.source;
  out.target_version = release.target;
  out.requested_modules = env.args->selectedModules;
  out.stored_selected_modules = selection.all;
  out.auto_included_dependencies = selection.added;
  out.available = std::move(status.items);
  return base::writeJSON(out);
}

}  // namespace content
