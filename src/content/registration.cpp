/*
 * Turns a version name, the launcher environment and the saved state into registry entries and the
 * version's games list. One loaded catalog feeds both outputs, so a catalog that fails to load
 * stops both. The two functions after applyRegistration take the active version from the state,
 * return early when there is nothing to mend, and report the outcome on standard error.
 */
#include "content/registration.h"

#include "base/console.h"
#include "base/text.h"
#include "base/winpath.h"
#include "model/env.h"
#include "model/inventory.h"
#include "model/languages.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_preferences.h"
#include "register/apply.h"
#include "register/catalog.h"
#include "register/registry.h"

namespace content {

registrationResult applyRegistration(const std::string& version, const model::launcherEnv& env, const model::launcherState& state) {
  registrationResult r;
  auto catalog = reg::LoadCatalog();
  if (!catalog) {
    // Both outputs depend on the catalog, so the same error goes into both fields and the counts
    // stay 0.
    r.registerError = catalog.error();
    r.inventoryError = catalog.error();
    return r;
  }
  reg::Layout layout{base::winpath::join({env.rootDir, "versions", version}), env.rootDir, env.environment,
                     env.protocolScheme, env.clientProfile};
  reg::Plan plan = reg::BuildPlan(*catalog, layout);

  const std::string rootKey = model::clientRegistryKey();
  auto [current, found] = reg::readString(rootKey, "CurrentLang");
  // An absent value is passed as an empty string, so absent and blank look alike to the choice of
  // language.
  std::string lang = model::clientLanguageToWrite(state.preferences->current_lang, model::systemLanguageCode(),
                                                    found ? current : std::string());
  // Must come before Apply, which writes the plan; an empty choice leaves the plan's values as
  // built.
  if (!lang.empty()) plan.Values["CurrentLang"] = lang;

  if (auto s = reg::Apply(rootKey, plan); s) {
    // Values such as CurrentLang are not counted: 3 modules and 2 sounds give 5.
    r.registeredEntries = static_cast<int64_t>(plan.Modules.size() + plan.Sounds.size());
  } else {
    r.registerError = s.error();
  }

  if (auto games = model::writeInstalledGames(version, env, *catalog, state); games) {
    r.installedGames = *games;
  } else {
    r.inventoryError = games.error();
  }
  return r;
}

void repairRegistrationIfLost(const model::launcherEnv& env, const model::launcherState& state) {
  std::string active = base::trimmed(state.install->active_version);
  if (active.empty()) return;
  auto [root, found] = reg::readString(model::clientRegistryKey(), "InstallRoot");
  // A value that is present but blank counts as lost too.
  if (found && !base::isBlank(root)) return;
  registrationResult r = applyRegistration(active, env, state);
  if (!r.registerError) {
    (void)base::writeStderr(fmt::format("записи установки восстановлены для версии {}\n", active));
  } else {
    (void)base::writeStderr(fmt::format("записи установки потеряны и не восстановлены: {}\n", r.registerError->message()));
  }
}

void rebuildGarbledGamesList(const model::launcherEnv& env, const model::launcherState& state) {
  const std::string active = base::trimmed(state.install->active_version);
  // The blank check comes first, so the games list is never looked up without a version.
  if (active.empty() || !model::installedGamesGarbled(env.rootDir, active)) return;
  // The lambda gives TRY a scope to return from: a failure at either step ends up in rebuilt and
  // is printed below instead of leaving the function.
  base::Status rebuilt = [&]() -> base::Status {
    const reg::Catalog catalog = TRY(reg::LoadCatalog());
    TRY(model::writeInstalledGames(active, env, catalog, state));
    return {};
  }();
  if (rebuilt) {
    (void)base::writeStderr(fmt::format("список игр версии {} восстановлен\n", active));
  } else {
    (void)base::writeStderr(fmt::format("список игр версии {} повреждён и не восстановлен: {}\n", active,
                                        rebuilt.error().message()));
  }
}

}  // namespace content
