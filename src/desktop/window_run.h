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
// worker, each "Try again", the watch's loop and every start of the client (Play, the tray) are tasks
// of the run's one task owner (base/tasks.h), which is also its window's (WindowOptions::Tasks); they
// reach the window only through its setters. The pipe server's tasks belong to the agent channel. At
// the run's end, after the window loop and the wait for an install, every task is asked to stop
// (the watch closes, a launch's wait before leaving the window is cut short) and waited for up to
// base::kTaskEndBound; one still running then (a row of the run in a download, a question nobody
// answers) is left to the process exit, which follows at once. Errors: only the creation of the
// window fails a run (base::Error); everything else is shown in the window or noted in the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "model/desktop_services.h"
#include "model/env.h"
#include "desktop/worker.h"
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
// tray. The watch may be absent; `runs` are the window's.
void attachTrayHandlers(const std::shared_ptr<ui::Tray>& tray, const std::shared_ptr<ui::Window>& window,
                        const std::shared_ptr<updateWatch>& watch, const model::launcherEnv& env,
                        const std::shared_ptr<model::runSlot>& runs);

// The tray's Exit: true at once while the install gate is free; otherwise asks (Yes/No), stores the
// answer as the exit confirmation and returns it. Window thread (the question is modal there).
bool confirmExitDuringInstall(ui::Window& window);

// The tray's Play (and a click on the icon without an update badge), on a task of the window's
// owner: the refusal view when the client cannot be started, else the start, and the window shown
// when there is something to read. Both go by the window's current run, and the start's check lands
// there.
void launchFromTray(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env,
                    const std::shared_ptr<model::runSlot>& runs);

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

// The watch's loop as a task of `tasks`: the owner's stop closes the watch.
void startWatchLoop(base::taskOwner& tasks, const std::shared_ptr<updateWatch>& watch,
                    const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env);

// --- the runs ----------------------------------------------------------------------------------------

// What every task of one window run shares; the environment is never changed. The run owns its tasks
// and its runs, made with it and handed to every part of the window (the window, its watch, its
// workers, the agent channel). The seams are the real ones; tests replace them before the first worker
// starts.
struct windowRun {
  explicit windowRun(model::launcherEnv e)
      : env(std::move(e)), tasks(std::make_shared<base::taskOwner>()), runs(std::make_shared<model::runSlot>()) {}
  const model::launcherEnv env;
  const std::shared_ptr<base::taskOwner> tasks;  // the window's too
  // The window's runs: every worker's, resident update's and the agent channel's, and what the final
  // buttons and Play go by.
  const std::shared_ptr<model::runSlot> runs;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<updateWatch> watch;
  std::shared_ptr<currentPhaseRef> phase = std::make_shared<currentPhaseRef>();
  engine::updateRunHooks hooks = selfmaint::realRunHooks();
  std::function<std::vector<engine::updateStepRow>()> steps;  // none: the worker's table, noted by the watch
  std::chrono::milliseconds gateWait = kInstallGateWait;
};

// A worker of the run on a task of the run (it does nothing while a worker, a resident update or the
// update prompt runs); false when the run has ended.
bool startWindowWorker(const std::shared_ptr<windowRun>& run);
// The final "Try again" (window thread): a failed self-update phase is started afresh, then a new
// worker (startWindowWorker).
void retryWindowRun(const std::shared_ptr<windowRun>& run);
// The run's end: asks every task of the run to stop and waits for them up to the bound; returns how
// many were still running, left to the process exit. Later starts of the run do nothing.
size_t endWindowRun(windowRun& run, std::chrono::milliseconds bound = base::kTaskEndBound);

// The command "ui". No error once the window loop has ended (or when a self-update restarted the
// launcher within the first 2 s, before any window); the window's creation error otherwise. A window
// that cannot be made is tried once more after 500 ms; when that fails too, the failure is recorded
// as the run's (stage "plan", the stage of whatever fails before the plan in a window run) and told
// in a message box of the system, since a start from a shortcut has nobody reading standard error.
base::Status runUpdateWithUI(const model::launcherEnv& env);

// How runUpdateWithUI makes its window and tells the player that it could not: ui::New, and a
// message box without an owner with an OK button and the error icon (text, title). A member left
// empty is the real one.
struct windowMaking {
  std::function<base::Result<std::shared_ptr<ui::Window>>(const ui::WindowOptions&)> make;
  std::function<void(const std::string& text, const std::string& title)> tellFailure;
};
// Replaces the process's window making and returns the previous one. Main thread, outside a run.
windowMaking setWindowMaking(windowMaking making);

// A second "ui" start whose show request the running launcher did not answer: a window of its own,
// without a tray, saying so, with the final buttons (no Try again). No error once it is closed; the
// window's creation error otherwise.
base::Status runAlreadyRunningWindow(const model::launcherEnv& env);

}  // namespace desktop
