// engine: the single-instance gate of start-up, taken once per run between the run
// settings and the install-id reconciliation.
//
// Each command names its gate in the command table (app/commands.cpp). A gate either lets the run
// proceed (this process may now hold the single-instance mutex until it ends) or ends it: the gate
// has then already written its line on standard error, and main ends the process at once with the
// exit code, running nothing else. The two hand-overs that need the window or the agent channel come
// in as hooks that main wires. Main thread, once.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "model/env_fwd.h"

namespace engine {

enum class gateKind {
  none,            // runs whatever holds the mutex
  acquire,         // take the mutex, else ask the running launcher to show its window
  acquireOrWindow, // the same; when that launcher does not confirm, the small window of a second start
  quietRefuse,     // quiet claim; held: refuse, the command would change the same files
  quietVerify,     // quiet claim; held: hand the verification to the running launcher
  yieldThenQuiet,  // wait for a self-update restart, then quiet claim; held: stand aside
};

struct gateOutcome {
  bool proceed = true;  // false: the run ends here with exitCode
  int exitCode = 0;
};

struct gateHooks {
  // acquireOrWindow when another launcher holds the mutex and did not confirm: the small window of a
  // second start (runAlreadyRunningWindow). Without it, the run ends like acquire does.
  std::function<base::Status(const model::launcherEnv&)> runAlreadyRunningWindow;
  // quietVerify when another launcher holds the mutex: asks it over the agent channel to verify
  // (with or without repair) and prints its report (runVerifyInstallViaAgent). Without it the
  // hand-over fails.
  std::function<base::Status(const model::launcherEnv&, bool repair)> runVerifyInstallViaAgent;
};

// Takes a gate for the command word (which the refusal names).
gateOutcome takeGate(gateKind kind, const std::string& word, const model::launcherEnv& env,
                     const gateHooks& hooks = {});

}  // namespace engine
