// desktop: the two controls of the update window that change lasting settings — the game language
// chooser (the client's language, the launcher's interface language with it, and the language's
// module) and the footer check box that starts the launcher at sign-in (the Startup shortcut), which
// also decides whether the window stays resident in the tray.
//
// Uses the language rows and the language install of content (langinstall.h), the autostart
// shortcut of selfmaint (autostart.h), the install gate through the worker's hold (worker.h) and the
// window's setters.
//
// Threads: the setup functions run on the worker's task (or agent mode's window thread) and talk to
// the window only through its setters; the pick and toggle actions they install run on the window's
// thread (their message boxes are modal there); applyLanguageChoice runs on a task of the window's owner. Errors
// are shown to the user (message boxes, the status); only the actions return them, to the window.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "model/env_fwd.h"
#include "desktop/worker.h"
#include "ui/window.h"

namespace desktop {

// Builds or refreshes the language chooser from the languages the release offers (the target planned
// by the window's current run) or the active version carries; leaves the window's chooser as it is
// when there are fewer than two. The chooser's pick tells the window's current run.
void setupLanguageChooser(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env,
                          const std::shared_ptr<model::runSlot>& runs);

// After the interface language changed: the window's title, footer and every label that came from
// the catalog are fetched again, so no element keeps the old language.
void refetchWindowTexts(ui::Window& window, const model::launcherEnv& env);

// The chooser's pick: remembers the language (registry, state, the module-set flag of the window's
// current run), switches the interface language and starts applyLanguageChoice; a failure to
// remember is shown in a message box and returned (the chooser keeps its previous choice). Window
// thread.
base::Status pickLanguage(const std::shared_ptr<ui::Window>& window, const std::string& code,
                          const model::launcherEnv& env, const std::shared_ptr<model::runSlot>& runs);

// Installs the language's module into the active version under the install gate and reports the
// outcome in the status; the install's progress shows in the window, headed by the window's current
// run's target. Blocks (up to 600 s for the gate, then the download): a task of the window's owner.
void applyLanguageChoice(const std::shared_ptr<ui::Window>& window, const std::string& code,
                         const model::launcherEnv& env, const std::shared_ptr<model::runSlot>& runs,
                         std::chrono::milliseconds gateWait = kInstallGateWait);

// Whether the window stays in the tray by itself: the -autostart switch for the update window,
// always for agent mode.
enum class stayResident { no, yes };

// Sets the window's resident mode (stay resident, or the Startup shortcut exists) and the footer
// check box that switches the shortcut. Nothing when the installed launcher's path is unknown.
void setupAutoStartCheckbox(const std::shared_ptr<ui::Window>& window, stayResident stay,
                            const model::launcherEnv& env);

// The check box's toggle: creates or removes the shortcut in the Startup folder for the launcher; on
// success the window becomes resident when checked (or when it stays resident anyway). A failure is
// shown in a message box and returned (the check box flips back). Window thread.
base::Status toggleAutoStart(const std::shared_ptr<ui::Window>& window, bool checked, stayResident stay,
                             const std::string& folder, const std::string& launcherPath,
                             const model::launcherEnv& env);

}  // namespace desktop
