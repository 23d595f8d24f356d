// engine: what an update run needs of the packages above the engine.
//
// The launcher's self-maintenance (self-update, the self-update lock, the Windows entry points) and
// the diagnostics reports live in packages that build on the engine, so the engine cannot call them. Each
// face of the update run (engine/update.h) hands them to the run through this record; a member left empty
// does nothing (and the self-update lock counts as held elsewhere, so nothing is deleted under it):
//   - performSelfUpdatePhase: the console's pass (selfmaint), the window's phase started beside the
//     window, the resident run's installed launcher (desktop);
//   - holdSelfUpdateLock, releaseSelfUpdateHold, adoptEntryPoints: selfmaint (the self-update lock, the
//     Start-menu shortcut, autostart and uninstall entry);
//   - sendCrashReportsAtStart, sendMinidumpsAtStart, sendTelemetryAtStart: diagnostics.
//
// Plain data; the run calls the members on its own thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "model/env_fwd.h"

namespace engine {

// What one self-update pass did.
struct selfUpdateOutcome {
  std::string InstalledPath;  // the installed launcher; may be blank when it cannot be worked out
  bool Replaced = false;      // the launcher file was replaced in this pass
  std::string NewVersion;
  bool Restarted = false;  // a new launcher process took over: this one must end
  bool Skipped = false;
  bool NeedsInstall = false;
  bool Deferred = false;
  std::optional<base::Error> Err;  // the pass failed
  bool ErrRecorded = false;        // the pass has recorded Err in the state itself
  std::string Headline;
};

struct updateRunHooks {
  std::function<selfUpdateOutcome(const model::launcherEnv&)> performSelfUpdatePhase;
  // Keeps the shortcuts, autostart and uninstall entry in line with the installed launcher.
  std::function<void(const model::launcherEnv&)> adoptEntryPoints;
  // Tries the self-update lock of the environment; false when another process holds it.
  std::function<bool(const model::launcherEnv&)> holdSelfUpdateLock;
  std::function<void()> releaseSelfUpdateHold;
  std::function<void(const model::launcherEnv&)> sendCrashReportsAtStart;
  std::function<void(const model::launcherEnv&)> sendMinidumpsAtStart;
  std::function<void(const model::launcherEnv&)> sendTelemetryAtStart;
};

}  // namespace engine
