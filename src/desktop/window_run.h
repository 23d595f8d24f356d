// desktop: the command "ui" — the update window run — and the small window of a second start.
//
// runUpdateWithUI brings up the window and its tray icon, starts the self-update phase, the update
// worker (desktop/worker.h), the agent pipe server (agent/channel.h) and the update watch
// (desktop/watch.h), runs the message loop on the calling thread until the window is destroyed,
// waits for a running install and tears everything down in a fixed order. The tray's callbacks
// (attachTrayHandlers), the exit question while an install runs and the process helpers here are
// shared with agent mode (desktop/agent_mode.h) and the uninstall window.
//
// Threads: runUpdateWithUI and runAlreadyRunningWindow run on the main thread, which becomes the
// window's thread; the tray callbacks run on it as well (so the exit question is modal there). The
// worker, the watch's loop, the pipe server and each launch from the tray are tasks of their own that
// reach the window only through its setters. Errors: only the creation of the window fails a run
// (base::Error); everything else is shown in the window or noted in the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/desktop_services.h"
#include "model/env_fwd.h"
#include "ui/types.h"

namespace ui {
class Window;
}

namespace desktop {

class updateWatch;

// --- the tray and the window's options -------------------------------------------------------------

// The pictures of the tray: the beta environment's base and update icons, and the update icon of
// every other environment. Icon files (ICO) holding one 32-bit PNG image per size of
// kTrayPictureSizes, square: the small-icon sizes of 96 to 192 DPI and the larger ones Windows asks
// for there, so that the image of the window's DPI is drawn, never scaled up.
enum class trayPicture { betaBase, betaUpdate, update };
inline constexpr int kTrayPictureSizes[] = {16, 20, 24, 32, 40, 48, 64};
std::vector<uint8_t> trayIconFile(trayPicture picture);

// The tray of the run's environment: the window title as the tip, the icons ("beta", compared
// exactly, gets the beta pictures; any other environment the executable's own icon and the update
// icon) and noteTrayUnavailable. The four click callbacks are attachTrayHandlers' business.
std::shared_ptr<ui::Tray> newLauncherTray(const model::launcherEnv& env);

// The update window's options: title, accent and footer of the run; hidden and resident for a log-on
// start (-autostart); the tray; the show, shown and quit names of the environment.
ui::WindowOptions updateWindowOptions(const model::launcherEnv& env, std::shared_ptr<ui::Tray> tray);

// --- the tray's callbacks --------------------------------------------------------------------------

// Sets OnExit, OnCheck (only with a watch), OnActivate and OnLaunch of the tray; nothing without a
// tray. The watch may be absent.
void attachTrayHandlers(const std::shared_ptr<ui::Tray>& tray, const std::shared_ptr<ui::Window>& window,
                        const std::shared_ptr<updateWatch>& watch, const model::launcherEnv& env);

// The tray's Exit: true at once while the install gate is free; otherwise asks (Yes/No), stores the
// answer as the exit confirmation and returns it. Window thread (the question is modal there).
bool confirmExitDuringInstall(ui::Window& window);

// The tray's Play (and a click on the icon without an update badge), on a task of its own: the
// refusal view when the client cannot be started, else the start, and the window shown when there
// is something to read.
void launchFromTray(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env);

// The tray icon could not be added: a line on standard error and the state diagnostic
// "tray_icon_unavailable".
void noteTrayUnavailable(const model::launcherEnv& env);

// --- process helpers -------------------------------------------------------------------------------

// Points standard output at "NUL" and returns the operation that puts the previous one back (and
// closes "NUL"); when "NUL" cannot be opened nothing changes and the operation does nothing.
std::function<void()> silenceStdout();

// Whether the process has a console window (the start-up in app/main.cpp asks the same).
using model::hasConsole;

// How long a window mode waits at its end for a running install.
inline constexpr std::chrono::milliseconds kExitInstallWait = std::chrono::minutes(5);

// After a window loop: waits until the install gate is free or the user confirmed leaving; when the
// wait runs out, a line on standard error.
void awaitInstallBeforeExit(std::chrono::milliseconds wait = kExitInstallWait);

// --- the runs ----------------------------------------------------------------------------------------

// The command "ui". No error once the window loop has ended (or when a self-update restarted the
// launcher within the first 2 s, before any window); the window's creation error otherwise.
base::Status runUpdateWithUI(const model::launcherEnv& env);

// A second "ui" start whose show request the running launcher did not answer: a window of its own,
// without a tray, saying so, with the final buttons (no Try again). No error once it is closed; the
// window's creation error otherwise.
base::Status runAlreadyRunningWindow(const model::launcherEnv& env);

}  // namespace desktop
