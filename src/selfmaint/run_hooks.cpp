#include "selfmaint/run_hooks.h"

#include "diagnostics/diagnostics.h"
#include "selfmaint/entry_points.h"
#include "selfmaint/selfinstall.h"
#include "selfmaint/selfupdate.h"

namespace selfmaint {

engine::updateRunHooks realRunHooks() {
  engine::updateRunHooks hooks;
  // The launcher's own update first, then the lock under which a successful run removes the previous
  // launcher's ".old" copy.
  hooks.performSelfUpdatePhase = [](const model::launcherEnv& e) { return performSelfUpdatePhase(e); };
  hooks.holdSelfUpdateLock = holdSelfUpdateLock;
  hooks.releaseSelfUpdateHold = releaseSelfUpdateHold;
  // The Start-menu shortcut, autostart and uninstall entry.
  hooks.adoptEntryPoints = [](const model::launcherEnv& e) { adoptEntryPoints(e, {ourLauncherFileName}); };
  // The start-of-run reports.
  hooks.sendCrashReportsAtStart = diagnostics::sendCrashReportsAtStart;
  hooks.sendMinidumpsAtStart = diagnostics::sendMinidumpsAtStart;
  hooks.sendTelemetryAtStart = diagnostics::sendTelemetryAtStart;
  return hooks;
}

}  // namespace selfmaint
