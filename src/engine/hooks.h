// engine: what an update run needs of the packages above the engine.
//
// The launcher's self-maintenance (self-update, the self-update lock, the Windows entry points) and
// the diagnostics reports live in packages that build on the engine, so the engine cannot call them. Each
// face of the update run (engine/update.h) hands them to the run through this record, all of them built
// by one function (selfmaint::realRunHooks); a member left empty is a fault, and the run refuses to
// start (missingRunHooks). Hooks that do nothing on purpose are inertRunHooks:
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
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/env.h"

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

// Hooks that do nothing, chosen on purpose: no self-update pass, the self-update lock always held
// elsewhere (so nothing is deleted under it), no entry points, no reports.
updateRunHooks inertRunHooks();
// The names of the members left empty, in the record's order.
std::vector<std::string_view> missingRunHooks(const updateRunHooks& hooks);

}  // namespace engine
