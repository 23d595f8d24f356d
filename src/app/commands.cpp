#include "app/commands.h"

#include "core/download.h"
#include "core/notify.h"
#include "core/plan.h"
#include "core/state.h"

namespace app {

namespace {

// Most operations take only the run settings.
template <base::Status (*Operation)(const launcher::launcherEnv&)>
base::Status settingsOnly(const launcher::launcherEnv& env, const std::vector<std::string>&) {
  return Operation(env);
}

const command kCommands[] = {
    {"init", settingsOnly<launcher::runInit>},
    {"policy-status", settingsOnly<launcher::runPolicyStatus>},
    {"remind-later", settingsOnly<launcher::runRemindLater>},
    {"ignore-version", settingsOnly<launcher::runIgnoreVersion>},
    {"plan-download", settingsOnly<launcher::runPlanDownload>},
    {"download", settingsOnly<launcher::runDownload>},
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
