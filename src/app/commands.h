// The command words and their operations: one row per command in the command table, which main
// dispatches through. A row names the word, the operation, the single-instance gate (engine/gate.h)
// and what start-up may do to the installation before the operation runs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "model/env_fwd.h"
#include "engine/gate.h"

namespace app {

// What start-up does to the installation for a command.
enum class stateUse {
  // May create the state: the data root and the launcher directory are checked, what a run killed
  // half-way left behind is removed, and the install id is made to agree in the id file, the
  // registry and the state (which it creates).
  creates,
  // Only reads: the directories are checked, nothing is removed or created (no state directory, no
  // install id anywhere).
  readsOnly,
  // The installation's files are the command's own business: no check, no clean-up, no install id
  // ("uninstall" removes them; the elevated commands read only their own words).
  ownBusiness,
};

struct command {
  const char* word;
  // Operations read the run settings and the command word with the words after it (only
  // "install-self" and "remove-self" read those).
  base::Status (*run)(const model::launcherEnv& env, const std::vector<std::string>& words);
  engine::gateKind gate;
  stateUse state;
};

// nullptr for a word that matches no row (words are compared exactly).
const command* findCommand(const std::string& word);

// The hand-overs of the gate that need packages above the engine (the window, the agent channel).
engine::gateHooks gateHooks();

}  // namespace app
