/*
 * Ties each command word to a function of one common signature, so that main can run any of them
 * through the same pointer. main looks up the row first, then takes the row's gate with the hooks
 * built here, and calls the operation only if the gate lets it proceed. The small adapters above
 * the table bridge operations whose parameters differ from that signature. The table is constant
 * and lives as long as the process, so a row's address can be kept.
 */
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
#include "model/args.h"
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
#include "selfmaint/run_hooks.h"
#include "selfmaint/selfinstall.h"
#include "selfmaint/selfupdate.h"
#include "selfmaint/uninstall.h"

namespace app {

namespace {

// Most operations take only the run settings.
template <base::Status (*Operation)(const model::launcherEnv&)>
base::Status settingsOnly(const model::launcherEnv& env, const std::vector<std::string>&) {
  // Operation is a template argument, not a captured value, so each use in the table is a plain
  // function whose address fits command::run. The words are dropped here: an operation that needs
  // them must have an adapter of its own.
  return Operation(env);
}

// "verify-install" verifies with repair unless -verify-repair=false.
base::Status verifyInstall(const model::launcherEnv& env, const std::vector<std::string>&) {
  return content::runVerifyInstall(env.args->verifyRepair ? content::Repair::yes : content::Repair::no, env);
}

// The update run reaches the self-maintenance and diagnostics packages through its real hooks.
base::Status update(const model::launcherEnv& env, const std::vector<std::string>&) {
  // Needs its own adapter because runUpdate takes the hooks as a second argument, which
  // settingsOnly cannot supply.
  return engine::runUpdate(env, selfmaint::realRunHooks());
}

// Headless with a console or -yes, else behind the window. It takes no gate: its first step claims
// the mutex itself.
base::Status uninstall(const model::launcherEnv& env, const std::vector<std::string>&) {
  return selfmaint::runUninstallCommand(env, desktop::runUninstallWithUI);
}

// The elevated child's commands.
base::Status installSelf(const model::launcherEnv&, const std::vector<std::string>& words) {
  // The words are passed on whole, so the first one is still "install-self"; the run settings are
  // left out on purpose of the signature and do not reach the operation.
  return selfmaint::runSelfInstallCommand(words);
}
base::Status removeSelf(const model::launcherEnv&, const std::vector<std::string>& words) {
  return selfmaint::runRemoveSelfCommand(words);
}

using engine::gateKind;
// main acts on these values at two points. Before the gate, all but kOwnBusiness have their
// directories checked; after it, only kCreates leads to the clean-up and the install id. A run the
// gate turns away has therefore done neither of the last two.
constexpr stateUse kCreates = stateUse::creates;
constexpr stateUse kReadsOnly = stateUse::readsOnly;
constexpr stateUse kOwnBusiness = stateUse::ownBusiness;

// The command table: word, operation, gate, what start-up may do to the installation.
const command kCommands[] = {
    {"init", settingsOnly<model::runInit>, gateKind::none, kCreates},
    {"policy-status", settingsOnly<engine::runPolicyStatus>, gateKind::none, kReadsOnly},
    {"remind-later", settingsOnly<engine::runRemindLater>, gateKind::none, kCreates},
    {"ignore-version", settingsOnly<engine::runIgnoreVersion>, gateKind::none, kCreates},
    {"plan-download", settingsOnly<delivery::runPlanDownload>, gateKind::none, kCreates},
    {"download", settingsOnly<delivery::runDownload>, gateKind::none, kCreates},
    {"status", settingsOnly<engine::runStatus>, gateKind::none, kReadsOnly},
    {"check-manifest", settingsOnly<engine::runCheckManifest>, gateKind::none, kCreates},
    {"launch", settingsOnly<engine::runLaunch>, gateKind::none, kCreates},
    // The update window, and the resident tray process that serves the game client's agent channel.
    {"ui", settingsOnly<desktop::runUpdateWithUI>, gateKind::acquireOrWindow, kCreates},
    {"agent", settingsOnly<desktop::runAgentMode>, gateKind::yieldThenQuiet, kCreates},
    {"update", update, gateKind::acquire, kCreates},
    {"verify-install", verifyInstall, gateKind::quietVerify, kCreates},
    {"stage-install", settingsOnly<delivery::runStageInstall>, gateKind::none, kCreates},
    {"activate-version", settingsOnly<engine::runActivateVersion>, gateKind::none, kCreates},
    {"rollback", settingsOnly<engine::runRollback>, gateKind::quietRefuse, kCreates},
    {"install-module", settingsOnly<content::runInstallModule>, gateKind::quietRefuse, kCreates},
    {"modules-status", settingsOnly<content::runModulesStatus>, gateKind::none, kReadsOnly},
    {"select-modules", settingsOnly<content::runSelectModules>, gateKind::none, kCreates},
    {"select-languages", settingsOnly<content::runSelectLanguages>, gateKind::none, kCreates},
    {"import-legacy-install", settingsOnly<selfmaint::runImportLegacyInstall>, gateKind::none, kCreates},
    {"import-legacy-settings", settingsOnly<selfmaint::runImportLegacySettings>, gateKind::none, kCreates},
    {"uninstall", uninstall, gateKind::none, kOwnBusiness},
    {"install-self", installSelf, gateKind::none, kOwnBusiness},
    {"remove-self", removeSelf, gateKind::none, kOwnBusiness},
};

}  // namespace

engine::gateHooks gateHooks() {
  engine::gateHooks hooks;
  hooks.runAlreadyRunningWindow = desktop::runAlreadyRunningWindow;
  // The gate passes repair as a bool and the agent client takes the enum, so true becomes
  // Repair::yes. The lambda captures nothing and stays valid after this function returns.
  hooks.runVerifyInstallViaAgent = [](const model::launcherEnv& env, bool repair) {
    return agent::runVerifyInstallViaAgent(repair ? content::Repair::yes : content::Repair::no, env);
  };
  return hooks;
}

const command* findCommand(const std::string& word) {
  // The loop variable must stay a reference: the address returned is that of the table's row,
  // while a copy would be gone on return. The comparison is by content and case, so "Update" does
  // not find "update", and if a word stood in two rows the first would win.
  for (const auto& c : kCommands) {
    if (word == c.word) return &c;
  }
  // main ends the run on this result before it takes the gate. With no word given it looks up
  // "update" or "ui" itself, so those two rows have to stay in the table.
  return nullptr;
}

}  // namespace app
