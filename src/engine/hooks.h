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
#include "model/env_fwd.h"

namespace engine {

// How one self-update pass ended. The resident self-update step (desktop) answers with the same
// values: its first three when it ran no pass, else "skipped", "restarted" or "stayed" for the pass
// (the words of selfUpdateEndName are the step's result texts).
enum class selfUpdateEnd {
  notDue,         // "not_due": an automatic resident step before its schedule's time
  postponed,      // "postponed": the resident step found the install gate or an update busy
  fresh,          // "fresh": the resident step found no newer launcher release
  stayed,         // "stayed": the launcher stays as it is: current, or its failure was only recorded
  skipped,        // "skipped": another launcher process holds the self-update lock
  deferred,       // "deferred": started at log-on and nobody has been at the tray yet; a skip too
  needsInstall,   // "needs_install": no installed copy, and making one needs administrator rights
  prepareFailed,  // "prepare_failed": the installed copy could not be made
  launcherLost,   // "launcher_lost": the launcher lost its own file; the pass recorded the failure
  replaced,       // "replaced": replaced in this pass, but the new launcher did not start
  restarted,      // "restarted": replaced, and a new launcher process took over: this one must end
};

constexpr std::string_view selfUpdateEndName(selfUpdateEnd e) {
  switch (e) {
    case selfUpdateEnd::notDue: return "not_due";
    case selfUpdateEnd::postponed: return "postponed";
    case selfUpdateEnd::fresh: return "fresh";
    case selfUpdateEnd::stayed: return "stayed";
    case selfUpdateEnd::skipped: return "skipped";
    case selfUpdateEnd::deferred: return "deferred";
    case selfUpdateEnd::needsInstall: return "needs_install";
    case selfUpdateEnd::prepareFailed: return "prepare_failed";
    case selfUpdateEnd::launcherLost: return "launcher_lost";
    case selfUpdateEnd::replaced: return "replaced";
    case selfUpdateEnd::restarted: return "restarted";
  }
  return "";
}

// What one self-update pass did: how it ended, and what goes with that end. A zero outcome is a pass
// that left the launcher as it was.
struct selfUpdateOutcome {
  selfUpdateEnd result = selfUpdateEnd::stayed;
  std::string InstalledPath;  // the installed launcher; may be blank when it cannot be worked out
  std::string NewVersion;     // replaced, restarted: the version of the release that replaced it
  std::optional<base::Error> Err;  // prepareFailed, launcherLost: the failure that stops the run
  std::string Headline;            // the interface text that goes with Err
  // The first trouble the pass's requests met choosing a proxy (net/proxy.h's note); the run that
  // made the pass takes it as its own.
  std::string proxyTrouble;

  // The launcher file was replaced in this pass.
  bool Replaced() const { return result == selfUpdateEnd::replaced || result == selfUpdateEnd::restarted; }
  bool Restarted() const { return result == selfUpdateEnd::restarted; }
  // The pass did not run: deferred, or the lock is held elsewhere.
  bool Skipped() const { return result == selfUpdateEnd::skipped || result == selfUpdateEnd::deferred; }
  bool Deferred() const { return result == selfUpdateEnd::deferred; }
  bool NeedsInstall() const { return result == selfUpdateEnd::needsInstall; }
  // The pass has recorded Err in the state itself.
  bool ErrRecorded() const { return result == selfUpdateEnd::launcherLost; }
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
