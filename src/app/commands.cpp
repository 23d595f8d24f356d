#include "app/commands.h"

#include "agent/verify_client.h"
#include "content/langinstall.h"
#include "content/modulecmds.h"
#include "content/moduleinstall.h"
#include "content/verify.h"
#include "engine/activation.h"
#include "delivery/download.h"
#include "engine/launch.h"
#include "engine/notify.h"
#include "delivery/plan.h"
#include "delivery/staging.h"
#include "model/state.h"
#include "engine/status.h"
#include "engine/update.h"
#include "desktop/agent_mode.h"
#include "desktop/uninstall_window.h"
#include "desktop/window_run.h"
#include "diagnostics/diagnostics.h"
#include "selfmaint/entry_points.h"
#include "selfmaint/legacy_install.h"
#include "selfmaint/legacy_settings.h"
#include "selfmaint/selfinstall.h"
#include "selfmaint/selfupdate.h"
#include "selfmaint/uninstall.h"

namespace app {

namespace {

// Most operations take only the run settings.
template <base::Status (*Operation)(const model::launcherEnv&)>
base::Status settingsOnly(const model::launcherEnv& env, const std::vector<std::string>&) {
  return Operation(env);
}

// "verify-install" verifies with repair unless -verify-repair=false.
base::Status verifyInstall(const model::launcherEnv& env, const std::vector<std::string>&) {
  return content::runVerifyInstall(env.verifyRepair ? content::Repair::yes : content::Repair::no, env);
}

const command kCommands[] = {
    {"init", settingsOnly<model::runInit>},
    {"policy-status", settingsOnly<engine::runPolicyStatus>},
    {"remind-later", settingsOnly<engine::runRemindLater>},
    {"ignore-version", settingsOnly<engine::runIgnoreVersion>},
    {"plan-download", settingsOnly<delivery::runPlanDownload>},
    {"download", settingsOnly<delivery::runDownload>},
    {"status", settingsOnly<engine::runStatus>},
    {"check-manifest", settingsOnly<engine::runCheckManifest>},
    {"launch", settingsOnly<engine::runLaunch>},
    // The update window, and the resident tray process that serves the game client's agent channel.
    {"ui", settingsOnly<desktop::runUpdateWithUI>},
    {"agent", settingsOnly<desktop::runAgentMode>},
    // The run reaches the self-maintenance and diagnostics packages through updateRunHooks (engine/hooks.h).
    {"update", [](const model::launcherEnv& env, const std::vector<std::string>&) {
       engine::updateRunHooks hooks;
       // The start-of-run reports.
       hooks.sendCrashReportsAtStart = diagnostics::sendCrashReportsAtStart;
       hooks.sendMinidumpsAtStart = diagnostics::sendMinidumpsAtStart;
       hooks.sendTelemetryAtStart = diagnostics::sendTelemetryAtStart;
       // The launcher's own update first, then the lock under which a successful run removes the previous
       // launcher's ".old" copy.
       hooks.performSelfUpdatePhase = [](const model::launcherEnv& e) { return selfmaint::performSelfUpdatePhase(e); };
       hooks.holdSelfUpdateLock = selfmaint::holdSelfUpdateLock;
       hooks.releaseSelfUpdateHold = selfmaint::releaseSelfUpdateHold;
       // The Start-menu shortcut, autostart and uninstall entry.
       hooks.adoptEntryPoints = [](const model::launcherEnv& e) {
         selfmaint::adoptEntryPoints(e, {selfmaint::ourLauncherFileName});
       };
       return engine::runUpdate(env, hooks);
     }},
    {"verify-install", verifyInstall},
    {"stage-install", settingsOnly<delivery::runStageInstall>},
    {"activate-version", settingsOnly<engine::runActivateVersion>},
    {"rollback", settingsOnly<engine::runRollback>},
    {"install-module", settingsOnly<content::runInstallModule>},
    {"modules-status", settingsOnly<content::runModulesStatus>},
    {"select-modules", settingsOnly<content::runSelectModules>},
    {"select-languages", settingsOnly<content::runSelectLanguages>},
    {"import-legacy-install", settingsOnly<selfmaint::runImportLegacyInstall>},
    {"import-legacy-settings", settingsOnly<selfmaint::runImportLegacySettings>},
    // Headless with a console or -yes, else behind the window; no gate (step 1 claims the mutex).
    {"uninstall",
     [](const model::launcherEnv& env, const std::vector<std::string>&) {
       return selfmaint::runUninstallCommand(env, desktop::runUninstallWithUI);
     },
     true},
    // The elevated child's commands: they read only their own words and take no install id.
    {"install-self", [](const model::launcherEnv&, const std::vector<std::string>& words) {
       return selfmaint::runSelfInstallCommand(words);
     }, true},
    {"remove-self", [](const model::launcherEnv&, const std::vector<std::string>& words) {
       return selfmaint::runRemoveSelfCommand(words);
     }, true},
};

}  // namespace

engine::gateHooks gateHooks() {
  engine::gateHooks hooks;
  hooks.runAlreadyRunningWindow = desktop::runAlreadyRunningWindow;
  hooks.runVerifyInstallViaAgent = [](const model::launcherEnv& env, bool repair) {
    return agent::runVerifyInstallViaAgent(repair ? content::Repair::yes : content::Repair::no, env);
  };
  return hooks;
}

const command* findCommand(const std::string& word) {
  for (const auto& c : kCommands) {
    if (word == c.word) return &c;
  }
  return nullptr;
}

}  // namespace app
