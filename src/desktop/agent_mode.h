// desktop: the command "agent" — the launcher as a resident background process for the game client:
// no update run at start and no visible window, only the tray icon, the agent pipe server
// (agent/channel.h) and the update watch (desktop/watch.h). The window exists, hidden, so that the
// tray, the resident update flow and the show, shown and quit signals of other launcher processes
// work as in the update window (desktop/window_run.h). There is no idle time-out: the mode runs until
// the window is destroyed (the tray's Exit, the uninstaller's quit message, a self-update restart).
//
// Threads: runAgentMode runs on the main thread, which becomes the window's thread; beside it run the
// pipe server with its connections (the channel's tasks), and the watch's loop, the entry-point upkeep
// and the tasks the tray and the buttons start, all tasks of the mode's one owner, ended as the window
// run's are (desktop/window_run.h). Errors: only the creation of the window fails the run (base::Error); a pipe that cannot be
// served is shown in the window, which then shows itself, and noted in the state.
#pragma once

#include <memory>

#include "base/error.h"
#include "model/env_fwd.h"

namespace ui {
class Window;
}

namespace desktop {

// The command "agent". No error once the window loop has ended; the window's creation error
// otherwise.
base::Status runAgentMode(const model::launcherEnv& env);

// What agent mode does when the pipe cannot be served: the note (standard error, the state's
// diagnostic "agent_pipe_unavailable", with the error), the failure view in the player's words, and the
// hidden window shown.
void agentChannelFailed(const std::weak_ptr<ui::Window>& window, const base::Error& err,
                        const model::launcherEnv& env);

}  // namespace desktop
