#include "desktop/install_prompt.h"


#include "base/fs.h"
#include "base/process.h"
#include "desktop/consent.h"
#include "i18n/catalog.h"
#include "selfmaint/elevation.h"
#include "selfmaint/selfinstall.h"

namespace desktop {

using i18n::T;
using model::launcherEnv;

namespace {

// One prompt. The Install button's action holds the prompt, and the prompt holds the button so that
// the same button can be offered again after a refusal; the prompt lets go of the button once the
// worker runs again.
struct installPrompt {
  std::weak_ptr<ui::Window> window;
  std::shared_ptr<currentPhaseRef> phase;
  settledPhaseMaker settledPhase;
  std::function<void()> startWorker;
  launcherEnv env;  // its launcher directory stays the one of the settings
  installPromptSteps steps;
  std::shared_ptr<ui::Button> installButton;

  // The worker goes on from the installed path.
  void rerun(const std::string& installedPath) {
    if (phase && settledPhase) phase->set(settledPhase(installedPath));
    installButton.reset();
    if (startWorker) startWorker();
  }

  void install() {
    auto w = window.lock();
    if (!w) return;
    auto installed = steps.installElevated(env);
    if (installed) {
      w->SetStatus(T("status.preparing"));
      rerun(*installed);
      return;
    }
    auto [path, ok] = steps.continueWithout(env);
    if (ok) {
      showInstallDeclined(w, installed.error());
      rerun(path);
    } else {
      showInstallRefusal(w, installed.error(), installButton);
    }
  }
};

}  // namespace

installPromptSteps defaultInstallPromptSteps() { return {selfmaint::installSelfElevated, continueWithoutInstall}; }

void askInstallAndRerun(const std::shared_ptr<ui::Window>& window, std::shared_ptr<currentPhaseRef> phase,
                        settledPhaseMaker settledPhase, std::function<void()> startWorker, const launcherEnv& env,
                        installPromptSteps steps) {
  auto prompt = std::make_shared<installPrompt>();
  prompt->window = window;
  prompt->phase = std::move(phase);
  prompt->settledPhase = std::move(settledPhase);
  prompt->startWorker = std::move(startWorker);
  prompt->env = env;
  prompt->steps = std::move(steps);
  ui::Window* w = window.get();  // the window owns the button that runs this
  prompt->installButton = keyButton("install.button", [prompt, w] {
    w->SetButtons({});
    w->SetStatus(T("install.running"));
    w->Tasks()->start([prompt](std::stop_token) { prompt->install(); });
  });

  window->SetProgress(-1);
  window->SetStatus(T("install.needed.headline"), {T("install.needed.detail")});
  window->SetButtons({prompt->installButton, closeButton(window)});
}

std::pair<std::string, bool> continueWithoutInstall(const launcherEnv& env) {
  auto exe = base::executablePath();
  if (!exe) return {"", false};
  auto installed = selfmaint::installSelfDirectly(*exe, env.rootDir);
  if (!installed) return {"", false};
  return {*installed, true};
}

void showInstallDeclined(const std::shared_ptr<ui::Window>& window, const base::Error& err) {
  if (base::is(err, selfmaint::errElevationDenied)) {
    window->SetStatus(T("install.skipped.headline"), {T("install.skipped.detail")});
  } else {
    window->SetStatus(T("install.failed.headline"), {err.message()});
  }
}

void showInstallRefusal(const std::shared_ptr<ui::Window>& window, const base::Error& err,
                        std::shared_ptr<ui::Button> installButton) {
  if (base::is(err, selfmaint::errElevationDenied)) {
    window->SetStatus(T("install.declined.headline"), {T("install.declined.detail")});
  } else {
    window->SetStatus(T("install.failed.headline"), {err.message()});
  }
  window->SetButtons({std::move(installButton), closeButton(window)});
}

}  // namespace desktop
