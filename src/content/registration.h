// content: registering a client version with Windows for the game client.
//
// applyRegistration writes the version's registry entries (reg::Apply of the catalog's plan, with the
// client language added while the registry holds none) and then its "games.json", also when the
// registry write failed. repairRegistrationIfLost re-registers the active version when the client
// key has lost its InstallRoot. Both run on the thread of the step that calls them (activation,
// module install, the start of an update or agent run); the install gate keeps them apart. They never
// fail their caller: the results carry the errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"

namespace content {

struct registrationResult {
  int64_t registeredEntries = 0;  // module and sound entries written
  std::optional<base::Error> registerError;
  int64_t installedGames = 0;  // games listed in "games.json"
  std::optional<base::Error> inventoryError;
};

registrationResult applyRegistration(const std::string& version, const model::launcherEnv& env, const model::launcherState& state);

// Prints "записи установки восстановлены для версии %s" or "записи установки потеряны и не
// восстановлены: %v" to standard error when it had to re-register.
void repairRegistrationIfLost(const model::launcherEnv& env, const model::launcherState& state);

// Writes the active version's "games.json" anew when it is there but garbled (the client reads it);
// prints "список игр версии %s восстановлен" or why it could not be, to standard error.
void rebuildGarbledGamesList(const model::launcherEnv& env, const model::launcherState& state);

}  // namespace content
