// The command words and their operations. main dispatches through this table; each word's gate is
// the single-instance gate's business (engine/gate.h).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "model/env.h"
#include "engine/gate.h"

namespace app {

struct command {
  const char* word;
  // Operations receive a copy of the run settings and the command word with the words after it
  // (only "install-self" and "remove-self" read those).
  base::Status (*run)(const model::launcherEnv& env, const std::vector<std::string>& words);
  bool skipInstallID = false;  // "uninstall", "install-self", "remove-self"
};

// nullptr for a word that matches no row.
const command* findCommand(const std::string& word);

// The hand-overs of the gate that need packages above the engine (the window, the agent channel).
engine::gateHooks gateHooks();

}  // namespace app
