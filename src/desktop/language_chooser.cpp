/*
 * The update window's two lasting settings follow one pattern: a setup function reads the present
 * value and hands the window a callback, and the callback stores the change before it alters
 * anything visible. A language pick is remembered and the texts are switched on the window's
 * thread; the module install then goes to a task, since it can wait for the gate and download.
 * Both callbacks return a status, so the window learns whether the choice was stored. The language
 * functions carry the run slot rather than a run, so each pick reads the run that is current at
 * that moment.
 */
#include "desktop/language_chooser.h"

#include <utility>
#include <vector>

#include "content/langinstall.h"
#include "model/languages.h"
#include "model/run.h"
#include "desktop/texts.h"
#include "desktop/worker.h"
#include "i18n/catalog.h"
#include "selfmaint/autostart.h"
#include "selfmaint/release.h"
#include "ui/window.h"

namespace desktop {

void setupLanguageChooser(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env,
                          const std::shared_ptr<model::runSlot>& runs) {
  content::languageChoice choice = content::languageChoiceFor(env, *runs->current());
  if (choice.rows.empty()) return;
  std::vector<ui::LanguageOption> options;
  options.reserve(choice.rows.size());
  for (const auto& row : choice.rows) options.push_back({row.code, row.name});
  // The window keeps the action for its whole life: a weak reference keeps it from owning itself.
  std::weak_ptr<ui::Window> weak = window;
  // The callback outlives this call, so it copies env and the slot instead of referring to the
  // parameters. The label is passed both as text and as its catalog key.
  window->SetLanguageChoice(i18n::T("language.label"), std::move(options), choice.current,
                            [weak, env, runs](const std::string& code) -> base::Status {
                              auto w = weak.lock();
                              // With the window gone there is nobody to tell, so the pick is
                              // dropped and counts as a success.
                              if (!w) return {};
                              return pickLanguage(w, code, env, runs);
                            },
                            "language.label");
}

// Reads the catalog in the language set now, so i18n::SetLanguage must run first. Title and footer
// are composed again here, apart from the labels RefetchTexts handles.
void refetchWindowTexts(ui::Window& window, const model::launcherEnv& env) {
  window.SetTitle(environmentWindowTitle(env));
  window.SetFooter(selfmaint::launcherFooterText());
  window.RefetchTexts();
}

base::Status pickLanguage(const std::shared_ptr<ui::Window>& window, const std::string& code,
                          const model::launcherEnv& env, const std::shared_ptr<model::runSlot>& runs) {
  // Remembering comes first: when it fails, the interface language stays as it was and no install
  // starts.
  if (auto s = content::rememberLanguageChoice(code, env, *runs->current()); !s) {
    window->ShowError(i18n::T("language.error.title"),
                      i18n::T("language.error.remember", {{"error", s.error().message()}}));
    return s;
  }
  i18n::SetLanguage(code);
  refetchWindowTexts(*window, env);
  // The task holds the window by a shared pointer, which keeps it alive until the install has
  // reported.
  window->Tasks()->start([window, code, env, runs](std::stop_token) { applyLanguageChoice(window, code, env, runs); });
  return {};
}

void applyLanguageChoice(const std::shared_ptr<ui::Window>& window, const std::string& code,
                         const model::launcherEnv& env, const std::shared_ptr<model::runSlot>& runs,
                         std::chrono::milliseconds gateWait) {
  auto row = model::languageByCode(code);
  // A code without a row is shown as it is, in place of a name.
  const std::string headline = i18n::T("language.status", {{"name", row ? row->name : code}});

  installGateHold hold(window, gateWait);
  // On a timeout only the module install is skipped; the language was already remembered and the
  // texts switched by pickLanguage.
  if (!hold.take()) {
    window->SetStatus(headline, {i18n::T("language.busy")});
    return;
  }
  window->SetStatus(headline);
  // The install shows its progress in the window, as an update's download does.
  model::updateRun install;
  install.setProgressHook(showProgressInWindow(window, env, runs));
  // Three outcomes: an error, true when the module was installed now, false when it was there
  // already.
  base::Result<bool> installed = content::installLanguage(code, env, install);
  std::vector<std::string> details;
  if (!installed) {
    details = {i18n::T("language.installFailed", {{"error", installed.error().message()}}),
               i18n::T("language.keepPrevious")};
  } else if (*installed) {
    details = {i18n::T("language.installed")};
  } else {
    details = {i18n::T("language.alreadyInstalled")};
  }
  window->SetStatus(headline, detailLines(details));
}

void setupAutoStartCheckbox(const std::shared_ptr<ui::Window>& window, stayResident stay,
                            const model::launcherEnv& env) {
  base::Result<std::string> launcherPath = selfmaint::currentLauncherPath(env);
  if (!launcherPath) return;
  const std::string folder = selfmaint::autoStartDir();
  const bool enabled = selfmaint::autoStartShortcutEnabled(folder, env.environment, *launcherPath);
  window->SetResident(stay == stayResident::yes || enabled);
  std::weak_ptr<ui::Window> weak = window;
  // Folder and path are captured now, so a toggle acts on the same shortcut whose presence set the
  // box.
  window->SetCheckbox(i18n::T("autostart.checkbox"), enabled,
                      [weak, stay, folder, path = *launcherPath, env](bool checked) -> base::Status {
                        auto w = weak.lock();
                        if (!w) return {};
                        return toggleAutoStart(w, checked, stay, folder, path, env);
                      },
                      "autostart.checkbox");
}

base::Status toggleAutoStart(const std::shared_ptr<ui::Window>& window, bool checked, stayResident stay,
                             const std::string& folder, const std::string& launcherPath,
                             const model::launcherEnv& env) {
  auto want = checked ? selfmaint::autoStart::on : selfmaint::autoStart::off;
  if (auto s = selfmaint::setAutoStartShortcut(folder, env.environment, launcherPath, want); !s) {
    window->ShowError(i18n::T("autostart.error.title"),
                      i18n::T("autostart.error.text", {{"error", s.error().message()}}));
    return s;
  }
  // Reached only once the shortcut is changed. Unchecking with stayResident::no ends resident
  // mode; with stayResident::yes the window remains resident.
  window->SetResident(checked || stay == stayResident::yes);
  return {};
}

}  // namespace desktop
