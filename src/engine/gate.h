// engine: the single-instance gate of start-up, taken once per run between the run
// settings and the install-id reconciliation.
//
// Each gated command word has one row in the gate table (gate.cpp); every other word runs without
// a gate. A gate either lets the run proceed (this process may now hold the single-instance mutex
// until it ends) or ends it: the gate has then already written its line on standard error, and
// main ends the process at once with the exit code, running nothing else. The two hand-overs that
// need the window or the agent channel come in as hooks that main wires. Main thread, once.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "model/env.h"

namespace engine {

struct gateOutcome {
  bool proceed = true;  // false: the run ends here with exitCode
  int exitCode = 0;
};

struct gateHooks {
  // "ui" when another launcher holds the mutex and did not confirm: the small window of a second
  // start (runAlreadyRunningWindow). Without it, the run ends like "update" does.
  std::function<base::Status(const model::launcherEnv&)> runAlreadyRunningWindow;
  // "verify-install" when another launcher holds the mutex: asks it over the agent channel to verify
  // (with or without repair) and prints its report (runVerifyInstallViaAgent). Without it the
  // hand-over fails.
  std::function<base::Status(const model::launcherEnv&, bool repair)> runVerifyInstallViaAgent;
};

// Takes the gate of the command word.
gateOutcome takeGate(const std::string& word, const model::launcherEnv& env, const gateHooks& hooks = {});

// The words that claim the mutex quietly and refuse or hand over while another launcher holds it
// ("rollback", "install-module", "verify-install").
bool commandNeedsQuietInstallLock(const std::string& word);

}  // namespace engine
