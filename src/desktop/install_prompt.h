// desktop: the install prompt of a launcher that has no installed copy yet and may not make one
// without administrator rights. It asks to install into the shared program folder, runs the elevated
// install and falls back to a copy in the data root when the elevation is refused or fails; after an
// install or a fallback it replaces the run's self-update phase with a settled one and starts the
// worker again.
//
// Uses the window's setters, the self-install and elevation of selfmaint/selfinstall.h and the phase
// reference of desktop/worker.h.
//
// Threads: askInstallAndRerun may be called from any task and returns at once; the buttons run on the
// window's thread; the install runs on a task of the window's owner, which then runs the worker
// starter. Errors are shown in the window, never returned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "model/env_fwd.h"
#include "desktop/worker.h"
#include "ui/window.h"

namespace desktop {

// The operations the prompt runs; the defaults are selfmaint's elevated and direct self-install.
struct installPromptSteps {
  // Installs the launcher elevated into the environment's launcher directory; the installed path.
  std::function<base::Result<std::string>(const model::launcherEnv&)> installElevated;
  // The fallback: copies the running executable into the data root; the installed path, or false.
  std::function<std::pair<std::string, bool>(const model::launcherEnv&)> continueWithout;
};
installPromptSteps defaultInstallPromptSteps();

// Shows the prompt (Install, Close) and returns at once.
void askInstallAndRerun(const std::shared_ptr<ui::Window>& window, std::shared_ptr<currentPhaseRef> phase,
                        settledPhaseMaker settledPhase, std::function<void()> startWorker,
                        const model::launcherEnv& env, installPromptSteps steps = defaultInstallPromptSteps());

// The fallback: the running executable copied into the data root; ok false when its path cannot be
// had or the copy fails.
std::pair<std::string, bool> continueWithoutInstall(const model::launcherEnv& env);

// The status after a successful fallback.
void showInstallDeclined(const std::shared_ptr<ui::Window>& window, const base::Error& err);
// The status and buttons (Install, Close) after a failed fallback.
void showInstallRefusal(const std::shared_ptr<ui::Window>& window, const base::Error& err,
                        std::shared_ptr<ui::Button> installButton);

}  // namespace desktop
