#include "app/commands.h"

#include "core/state.h"

namespace app {

namespace {

base::Status init(const launcher::launcherEnv& env, const std::vector<std::string>&) { return launcher::runInit(env); }

const command kCommands[] = {
    {"init", init},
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
