// selfmaint: the restart after a self-update, the old process's side of the handoff.
//
// Once the installed launcher file was replaced, the running launcher resets the restart-window event,
// stamps launcher.restart_handoff_at in the state, gives up the single-instance gate and starts the new
// file with its own arguments and ZEL27_SELFUPDATE_DONE=1 in the environment; the new process takes over
// (engine/handoff.h has the start-up side: the restart guard, clearing the stamp, a lost handoff). The
// restart-window event lets the new window tell the old one that it exists.
//
// Any thread. Event and state errors are silent (the handoff goes on without them); only a failed start
// is an error (base::Error with its Windows code), after which this process holds the gate again.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "model/env_fwd.h"

namespace selfmaint {

// What the restart starts.
struct restartCommand {
  std::string program;                   // the installed launcher
  std::vector<std::string> args;         // this process's arguments without the program name
  std::string workDir;                   // the directory of the program
  std::vector<std::string> environment;  // "name=value", the marker last
};

restartCommand restartLauncherCommand(const std::string& installedPath);
// Starts the command without waiting for it.
base::Status restartLauncher(const std::string& installedPath);
// The whole restart; on success a new launcher runs and this process must end.
base::Status restartAfterSelfUpdate(const std::string& installedPath, const model::launcherEnv& env);

// Writes launcher.restart_handoff_at = now.
void noteRestartHandoff(const model::launcherEnv& env);
// Resets the restart-window event (when another process still holds it open).
void armRestartWindowHandoff(const model::launcherEnv& env);
// In a restart child: sets the restart-window event. The window run calls it once its window exists.
void signalRestartWindowReady(const model::launcherEnv& env);
// Whether the restart-window event was set within 5 s.
bool awaitRestartWindowShown(const model::launcherEnv& env);

}  // namespace selfmaint
