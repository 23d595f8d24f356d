/*
 * Works out which client languages can be offered, stores the one picked and adds a missing
 * language module to the active version. languageChoiceFor joins the modules that a manifest on
 * disk lists with those found in the active version's directory. Picking and installing are
 * separate calls: rememberLanguageChoice writes the registry and the preference, while
 * installLanguage plans and installs packages without touching either. runSelectLanguages is the
 * command-line side and replaces the stored language selection. Each of these entry points loads
 * the state afresh through ensureState.
 */
#include "content/langinstall.h"

#include "base/console.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "content/moduleinstall.h"
#include "model/env.h"
#include "model/selection.h"
#include "archive/archive.h"
#include "delivery/download.h"
#include "model/errors.h"
#include "model/installgate.h"
#include "model/manifest.h"
#include "delivery/plan.h"
#include "model/policy.h"
#include "model/run.h"
#include "model/state.h"
#include "model/args.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "model/state_preferences.h"
#include "register/registry.h"

namespace content {

namespace {

// The permitted codes are taken from the language table, so the message follows the table when it
// changes.
base::Error unknownLanguage(const std::string& shown) {
  return base::Error(fmt::format("неизвестный язык {}: допустимы {}", base::quote(shown),
                                 base::join(model::languageCodes(), ", ")));
}

// <root>\versions\<version>; a version text that would leave the versions directory gives nothing.
std::optional<std::string> versionDirOf(const std::string& root, const std::string& version) {
  auto dir = archive::resolveInstallRootPath(root, version, "version");
  if (!dir) return std::nullopt;
  return *dir;
}

// The module ids of version v's packages in the manifest file, when the file verifies and lists v.
std::optional<std::set<std::string>> modulesOfVersionIn(const std::string& path, const std::string& v) {
  auto manifest = model::readManifestJSON(path);
  // No value means "try the next source", which differs from an empty set: a manifest that lists v
  // but yields no modules is a final answer for releaseLanguageModules.
  if (!manifest) return std::nullopt;
  auto entry = delivery::findManifestVersion(*manifest, v);
  if (!entry) return std::nullopt;
  return availableModules(versionPackages(*manifest, v), *entry);
}

std::vector<std::string> activeLanguageModules(const model::launcherEnv& env, const model::launcherState& state) {
  const std::string active = base::trimmed(state.install->active_version);
  // Without an active version there is no directory to inspect, so no language counts as present.
  if (active.empty()) return {};
  auto dir = versionDirOf(env.rootDir, active);
  if (!dir) return {};
  return model::installedLanguageModules(*dir);
}

}  // namespace

std::set<std::string> releaseLanguageModules(const model::launcherEnv& env, const model::launcherState& state,
                                             const model::updateRun& run) {
  const std::string candidates[] = {base::trimmed(model::planOf(run, env).Decision.Version),
                                    base::trimmed(state.install->active_version)};
  for (const auto& v : candidates) {
    if (v.empty()) continue;
    std::vector<std::string> files;
    if (auto dir = versionDirOf(env.rootDir, v)) files.push_back(base::winpath::join({*dir, "manifest.json"}));
    files.push_back(model::manifestCachePath(env.rootDir));
    for (const auto& path : files) {
      if (auto modules = modulesOfVersionIn(path, v)) return *modules;
    }
  }
  return {};
}

languageChoice languageChoiceFor(const model::launcherEnv& env, const model::updateRun& run) {
  auto loaded = model::ensureState(env);
  // An unreadable state yields an empty choice, which the window takes as "no chooser", not as an
  // error.
  if (!loaded) return {};
  const model::launcherState& state = loaded->state;
  const std::set<std::string> offered = releaseLanguageModules(env, state, run);
  const std::vector<std::string> present = activeLanguageModules(env, state);
  const std::set<std::string> carried(present.begin(), present.end());

  languageChoice out;
  for (const auto& row : model::languageTable()) {
    const std::string id = model::languageModuleID(row.code);
    // Either source is enough, so a language already on disk stays selectable when the release no
    // longer lists it. One language offered and a different one carried give two rows; the same
    // language in both gives one row and no chooser.
    if (offered.count(id) || carried.count(id)) out.rows.push_back(row);
  }
  // One language leaves nothing to choose.
  if (out.rows.size() < 2) return {};
  out.current = currentClientLanguage(state);
  return out;
}

base::Status rememberLanguageChoice(const std::string& code, const model::launcherEnv& env, model::updateRun& run) {
  auto row = model::languageByCode(code);
  if (!row) return unknownLanguage(code);
  model::loadedState loaded = TRY(model::ensureState(env));
  // The registry is written first, and a failure there returns before the preference is changed.
  // Both places get the table's spelling of the code, not the caller's, and the run is told only
  // after the state is saved.
  TRY(reg::WriteClientLanguage(model::clientRegistryKey(), row->code));
  loaded.state.preferences->current_lang = row->code;
  TRY(model::saveState(env.rootDir, loaded.state));
  run.noteModuleSetChanged();
  return {};
}

bool languageInstalled(const std::string& code, const model::launcherEnv& env, const model::launcherState& state) {
  auto row = model::languageByCode(code);
  // An unknown code is simply not installed; callers that need an error check the table
  // themselves, as installLanguage does.
  if (!row) return false;
  const std::string id = model::languageModuleID(row->code);
  for (const auto& m : activeLanguageModules(env, state)) {
    if (m == id) return true;
  }
  return false;
}

base::Result<bool> installLanguage(const std::string& code, const model::launcherEnv& env, model::updateRun& run) {
  // The module id is built from the table's own code: "DE" names the same language, and its module
  // is lang-de.
  auto row = model::languageByCode(code);
  if (!row) return unknownLanguage(code);
  model::loadedState loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;
  const std::string active = base::trimmed(state.install->active_version);
  if (active.empty()) return false;
  // Checked before the manifest is read and anything is planned, so asking again for a present
  // language costs no download.
  if (languageInstalled(row->code, env, state)) return false;
  const std::string m = model::languageModuleID(row->code);

  // The manifest is requested for the active version, not for a planned target, because the module
  // goes into the active version's directory.
  const model::releaseManifest manifest = TRY(manifestForInstalledVersion(active, env));
  moduleInstallPlan plan = TRY(planModuleInstall(m, env, state, manifest));
  // The language is known to be absent by now, so an empty plan cannot mean "already there"; it is
  // reported as an error instead of false.
  if (plan.items.empty()) {
    return base::errorf("{}: для языка {} в версии {} нет ни одного пакета", model::errModuleNotInRelease, m, active);
  }
  TRY(installPlannedModules(m, active, plan.items, loaded, env, run));
  // state refers into loaded, so this writes whatever was changed through loaded. A failed install
  // returns earlier and does not reach this save.
  TRY(model::saveState(env.rootDir, state));
  return true;
}

base::Status runSelectLanguages(const model::launcherEnv& env) {
  model::loadedState loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;
  // The flag's presence is tested, not its value, because an empty list is a valid request that
  // selects only the required modules.
  if (!env.args->languagesGiven) {
    return base::Error("select-languages требует -languages (пустое значение означает «только обязательные»)");
  }
  // Normalised before anything is assigned, so a rejected list leaves the saved selection as it
  // was.
  const std::vector<std::string> stored = TRY(model::normalizeLanguageCodes(env.args->languages));
  state.modules->languages = stored;
  state.launcher->last_run_at = base::formatRFC3339(base::now());
  TRY(model::saveState(env.rootDir, state));

  languageSelectionResult out;
  out.state_path = loaded.path;
  out.system_language = model::systemLanguageCode();
  if (!env.args->languages.empty()) out.requested_languages = env.args->languages;
  out.stored_languages = stored;
  // Computed from the normalised list and the system language, so the output lets the user compare
  // what was asked for, what was stored and what takes effect. It is printed only after the save
  // has succeeded.
  out.effective_languages = model::selectedLanguages(stored, out.system_language);
  return base::writeJSON(out);
}

}  // namespace content
