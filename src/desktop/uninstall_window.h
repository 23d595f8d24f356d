// desktop: the uninstall behind the launcher's window.
//
// Without a console and without -yes the command "uninstall" runs here: the window (no tray) first
// asks whether the player's own data found in the version directories stays or goes, or whether to
// stop; then the uninstall engine (selfmaint/uninstall.h) runs on a task of its own, each step shown
// as a status with a progress bar, and the outcome (or the failure) stays in the window with a single
// Close button. Answers are the button texts in the current language and are recognised by text.
//
// Threads: the command's thread creates the window and runs its message loop; button clicks run on
// it. The work task runs the question, the uninstall and the result view and reaches the window only
// through its setters. The one-slot answer queue carries the single answer from a button to the task;
// putting into it never blocks. Errors: only the creation of the window fails the command.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/env_fwd.h"
#include "selfmaint/versions_plan.h"

namespace ui {
class Window;
struct WindowOptions;
}

namespace desktop {

// What the window asks before it deletes anything.
struct uninstallQuestion {
  std::string title;
  std::vector<std::string> items;  // one line per user-data entry
  std::string prompt;
  std::vector<std::string> answers;  // keep, purge, cancel
};

// The three answers in the current language.
std::string uninstallKeepData();
std::string uninstallPurgeData();
std::string uninstallCancelText();

// The command's window road.
base::Status runUninstallWithUI(const model::launcherEnv& env);
// Its window: titled as the uninstall ("uninstall.title" with the environment's tags), no tray.
ui::WindowOptions uninstallWindowOptions(const model::launcherEnv& env);

// The question about the user data that an uninstall without purge would keep; false when there is
// none (nothing to ask).
std::pair<uninstallQuestion, bool> uninstallUserDataQuestion(const model::launcherEnv& env);
std::pair<uninstallQuestion, bool> userDataPurgeQuestion(const std::vector<selfmaint::userDataItem>& items,
                                                         const model::launcherEnv& env);

// Shows the question with one button per answer (the last the default) and waits for a click; the
// cancel text when the window's loop ends first. Not on the window's thread.
std::string askInWindow(ui::Window& window, const std::string& title, const std::vector<std::string>& lines,
                        const std::string& prompt, const std::vector<std::string>& answers);

// The work task: the question, the uninstall and the result view.
void uninstallInWindow(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env);

}  // namespace desktop
