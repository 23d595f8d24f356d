#include "app/commands.h"

#include "content/langinstall.h"
#include "content/modulecmds.h"
#include "content/moduleinstall.h"
#include "content/verify.h"
#include "core/activation.h"
#include "core/download.h"
#include "core/launch.h"
#include "core/notify.h"
#include "core/plan.h"
#include "core/staging.h"
#include "core/state.h"
#include "core/status.h"
#include "core/update.h"
#include "diagnostics/diagnostics.h"
#include "selfmaint/legacy_install.h"
#include "selfmaint/legacy_settings.h"

namespace app {

namespace {

// Most operations take only the run settings.
template <base::Status (*Operation)(const launcher::launcherEnv&)>
base::Status settingsOnly(const launcher::launcherEnv& env, const std::vector<std::string>&) {
  return Operation(env);
}

// "verify-install" verifies with repair unless -verify-repair=false.
base::Status verifyInstall(const launcher::launcherEnv& env, const std::vector<std::string>&) {
  return content::runVerifyInstall(env.verifyRepair ? content::Repair::yes : content::Repair::no, env);
}

const command kCommands[] = {
    {"init", settingsOnly<launcher::runInit>},
    {"policy-status", settingsOnly<launcher::runPolicyStatus>},
    {"remind-later", settingsOnly<launcher::runRemindLater>},
    {"ignore-version", settingsOnly<launcher::runIgnoreVersion>},
    {"plan-download", settingsOnly<launcher::runPlanDownload>},
    {"download", settingsOnly<launcher::runDownload>},
    {"status", settingsOnly<launcher::runStatus>},
    {"check-manifest", settingsOnly<launcher::runCheckManifest>},
    {"launch", settingsOnly<launcher::runLaunch>},
    // The self-update phase, the entry points and the reports come with the self-maintenance and
    // diagnostics components; until then the run gets none of them (updateRunHooks, core/hooks.h).
    {"update", [](const launcher::launcherEnv& env, const std::vector<std::string>&) {
       launcher::updateRunHooks hooks;
       // The start-of-run reports.
       hooks.sendCrashReportsAtStart = diagnostics::sendCrashReportsAtStart;
       hooks.sendMinidumpsAtStart = diagnostics::sendMinidumpsAtStart;
       hooks.sendTelemetryAtStart = diagnostics::sendTelemetryAtStart;
       return launcher::runUpdate(env, hooks);
     }},
    {"verify-install", verifyInstall},
    {"stage-install", settingsOnly<launcher::runStageInstall>},
    {"activate-version", settingsOnly<launcher::runActivateVersion>},
    {"rollback", settingsOnly<launcher::runRollback>},
    {"install-module", settingsOnly<content::runInstallModule>},
    {"modules-status", settingsOnly<content::runModulesStatus>},
    {"select-modules", settingsOnly<content::runSelectModules>},
    {"select-languages", settingsOnly<content::runSelectLanguages>},
    {"import-legacy-install", settingsOnly<selfmaint::runImportLegacyInstall>},
    {"import-legacy-settings", settingsOnly<selfmaint::runImportLegacySettings>},
};

}  // namespace

launcher::gateHooks gateHooks() { return {}; }

const command* findCommand(const std::string& word) {
  for (const auto& c : kCommands) {
    if (word == c.word) return &c;
  }
  return nullptr;
}

}  // namespace app
