// selfmaint: the update run's real hooks (engine/hooks.h), built in this one place for every face:
// the console's "update", the update window's worker and the resident update.
//
// Uses the self-update (selfupdate.h), the entry points (entry_points.h) and the start-of-run reports
// (diagnostics). Plain functions; nothing fails here.
#pragma once

#include "engine/hooks.h"

namespace selfmaint {

// Every member filled: the console's self-update pass, the self-update lock, the Start-menu shortcut,
// autostart and uninstall entry, and the three start-of-run senders. A face with a pass of its own
// (the window's phase, the resident's installed launcher) replaces performSelfUpdatePhase.
engine::updateRunHooks realRunHooks();

}  // namespace selfmaint
