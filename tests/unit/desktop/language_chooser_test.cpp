// The language chooser and the autostart check box of the update window, on a real window and an
// installation built by the test: which languages are offered, what a pick stores and shows (in the
// picked language), the busy gate and a failed install, and what the check box does to the Startup
// shortcut and the resident mode.
#include "desktop/language_chooser.h"

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/services.h"
#include "base/winpath.h"
#include "model/languages.h"
#include "content/verify_fixture.h"
#include "model/installgate.h"
#include "delivery/plan.h"
#include "model/policy.h"
#include "model/run.h"
#include "model/state_preferences.h"
#include "support/stdout_capture.h"
#include "i18n/catalog.h"
#include "message_box.h"
#include "register/registry.h"
#include "desktop/consent.h"
#include "desktop/texts.h"
#include "selfmaint/autostart.h"
#include "selfmaint/release.h"
#include "selfmaint/entry_fixtures.h"
#include "support/window_thread.h"
#include "ui/tray.h"

namespace {

using namespace std::chrono_literals;
using namespace verifytest;
using i18n::T;
using testing_support::eventually;
using testing_support::viewOf;

// A language package: its marker file.
BuiltPackage languagePackage(const std::string& code) {
  BuiltPackage b =
      buildPackage({.id = "lang-" + code + "-1.0", .files = {{"Tags/" + code + "/shell.json", "{}"}}, .module = "lang-" + code});
  b.entry.optional = true;
  return b;
}

// A hidden window with a tray (the shell accepts everything) on its own UI thread, over an
// installation of version 1.0 in a scratch registry.
class WindowControls : public Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    SKIP_WITHOUT_DISPLAY();
    services.emplace(base::services{.shellNotify = [](DWORD, NOTIFYICONDATAW*) { return true; },
                                    .systemLanguage = [] { return std::string(); }});
    model::setClientRegistryKey(model::clientRegistryKeyFor("prod"));
    ui::WindowOptions o = testing_support::plainWindowOptions(/*hidden=*/true);
    o.Tray = std::make_shared<ui::Tray>();
    window = std::make_unique<testing_support::windowThread>(o);
    ASSERT_TRUE(*window);
  }
  void TearDown() override {
    window.reset();
    services.reset();
    i18n::SetLanguage("en");
    Installation::TearDown();
  }
  std::optional<base::scopedServices> services;
  const std::shared_ptr<ui::Window>& w() const { return window->window(); }
  // Version 1.0 active with its core; the release offers the languages.
  void release(const std::vector<BuiltPackage>& languages, const std::string& current = "") {
    std::vector<model::releaseManifestPackage> entries = {core.entry};
    for (const auto& l : languages) entries.push_back(l.entry);
    versionManifest(entries);
    state(kVersion, {"core"}, [&](model::launcherState& s) { s.preferences->current_lang = current; });
    placeFiles(core);
  }
  std::vector<std::string> offeredCodes() const {
    std::lock_guard lock(w()->mu_);
    std::vector<std::string> out;
    for (const auto& o : w()->languageOptions_) out.push_back(o.Code);
    return out;
  }

  testing_support::ScratchHKCU hkcu;
  // The run waiting at its consent question while the user picks: a pick makes its plan stale.
  std::shared_ptr<model::runSlot> runs = std::make_shared<model::runSlot>();
  std::shared_ptr<model::updateRun> run = runs->current();
  std::unique_ptr<testing_support::windowThread> window;
  BuiltPackage core = buildPackage({.id = "core-1.0", .files = {{"zelshell.exe", "MZ"}}, .module = "core"});
  BuiltPackage en = languagePackage("en");
  BuiltPackage de = languagePackage("de");
};

TEST_F(WindowControls, ChooserOnlyForTwoOrMoreLanguages) {
  // One language in the release and nothing else installed: no chooser.
  release({en});
  desktop::setupLanguageChooser(w(), env, runs);
  EXPECT_TRUE(offeredCodes().empty());

  release({de, en}, "de");
  desktop::setupLanguageChooser(w(), env, runs);
  EXPECT_EQ(offeredCodes(), (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(w()->LanguageChoice(), "de");
  {
    std::lock_guard lock(w()->mu_);
    EXPECT_EQ(w()->languageLabel_, T("language.label"));
    EXPECT_EQ(w()->languageOptions_[1].Name, "Deutsch");
  }

  // A later setup with a single language leaves the chooser as it was.
  release({en}, "de");
  desktop::setupLanguageChooser(w(), env, runs);
  EXPECT_EQ(offeredCodes(), (std::vector<std::string>{"en", "de"}));
}

TEST_F(WindowControls, PickStoresSwitchesTheInterfaceAndReportsInThePickedLanguage) {
  struct {
    const char* name;
    bool active;  // false: no active version to install into
  } cases[] = {{"the language is there already", true}, {"no active version", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    i18n::SetLanguage("en");
    (void)base::fs::removeAll(dir.path());
    release({en, de});
    if (c.active) {
      dir.write("versions/1.0/Tags/de/shell.json", "{}");
    } else {
      // No version directory either: the state's load would take the highest one as active.
      (void)base::fs::removeAll(base::winpath::join({dir.path(), "versions"}));
      state("", {});
    }
    w()->SetStatus("");  // what the window shows next is this case's outcome, not the last one's
    ASSERT_TRUE(desktop::pickLanguage(w(), "de", env, runs));
    EXPECT_EQ(i18n::Language(), "de");
    EXPECT_EQ(reg::readString(model::clientRegistryKey(), "CurrentLang"), std::make_pair(std::string("de"), true));
    EXPECT_TRUE(run->moduleSetChanged());
    // T now answers in German.
    const std::string headline = T("language.status", {{"name", "Deutsch"}});
    ASSERT_NE(headline, "Game language: Deutsch");
    // The headline comes first alone, then with the outcome; the gate is given back.
    const std::vector<std::string> outcome = {T("language.alreadyInstalled")};
    ASSERT_TRUE(eventually([&] {
      auto v = viewOf(*w());
      return v.status == headline && v.details == outcome && !model::installGateHeld();
    })) << "shown: " << viewOf(*w()).status << " | " << testing::PrintToString(viewOf(*w()).details)
        << " | gate held: " << model::installGateHeld();
  }
}

TEST_F(WindowControls, APickThatCannotBeStoredAsksNothingElse) {
  release({en, de});
  const std::string before = viewOf(*w()).status;
  testing_support::messageBoxAnswer user(IDOK);
  auto s = desktop::pickLanguage(w(), "xx", env, runs);
  ASSERT_FALSE(s);
  ASSERT_TRUE(user.answered());
  EXPECT_EQ(user.title(), T("language.error.title"));
  EXPECT_NE(user.text().find(T("language.error.remember", {{"error", s.error().message()}})), std::string::npos)
      << user.text();
  EXPECT_EQ(i18n::Language(), "en");
  // An install task would run on the window's owner until it has shown its outcome.
  ASSERT_TRUE(eventually([&] { return w()->Tasks()->running() == 0; }));
  EXPECT_EQ(viewOf(*w()).status, before) << "no install was started";
}

TEST_F(WindowControls, BusyGateAndFailedInstallLeaveTheChoiceForLater) {
  release({en, de});  // German is not installed, nothing is cached and no server answers
  const std::string headline = T("language.status", {{"name", "Deutsch"}});

  model::installLease other = model::tryHoldInstallGate();
  ASSERT_TRUE(other);
  desktop::applyLanguageChoice(w(), "de", env, runs, 200ms);
  EXPECT_EQ(viewOf(*w()).status, headline);
  EXPECT_EQ(viewOf(*w()).details, (std::vector<std::string>{T("language.busy")}));
  EXPECT_TRUE(model::installGateHeld()) << "another holder's gate stays held";
  other.reset();

  testing_support::CaptureStdout out;
  desktop::applyLanguageChoice(w(), "de", env, runs, 200ms);
  out.text();
  auto view = viewOf(*w());
  EXPECT_EQ(view.status, headline);
  ASSERT_EQ(view.details.size(), 2u);
  EXPECT_TRUE(view.details[0].starts_with(T("language.installFailed", {{"error", ""}}))) << view.details[0];
  EXPECT_EQ(view.details[1], T("language.keepPrevious"));
  EXPECT_FALSE(model::installGateHeld());
}

// --- the autostart check box --------------------------------------------------------------------

class AutoStartBox : public WindowControls {
 protected:
  void SetUp() override {
    WindowControls::SetUp();
    if (IsSkipped()) return;
    auto p = selfmaint::currentLauncherPath(env);
    ASSERT_TRUE(p);
    launcherPath = *p;
  }
  bool shortcutOn() const { return selfmaint::autoStartShortcutEnabled(startup, env.environment, launcherPath); }

  testing_support::TempDir appData;
  entry_fixtures::ScopedEnvVar appDataVar{"APPDATA", appData.path()};
  std::string startup = selfmaint::autoStartDir();
  std::string launcherPath;
};

TEST_F(AutoStartBox, ResidentWhenStayingOrWhenTheShortcutExists) {
  struct {
    const char* name;
    desktop::stayResident stay;
    bool shortcut;
    bool resident;
  } cases[] = {
      {"ordinary start, no shortcut", desktop::stayResident::no, false, false},
      {"log-on start, no shortcut", desktop::stayResident::yes, false, true},
      {"ordinary start, shortcut present", desktop::stayResident::no, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w()->SetResident(false);
    ASSERT_TRUE(selfmaint::setAutoStartShortcut(startup, env.environment, launcherPath,
                                                c.shortcut ? selfmaint::autoStart::on : selfmaint::autoStart::off));
    desktop::setupAutoStartCheckbox(w(), c.stay, env);
    EXPECT_EQ(w()->Resident(), c.resident);
    EXPECT_EQ(w()->CheckboxChecked(), c.shortcut);
    std::lock_guard lock(w()->mu_);
    ASSERT_TRUE(w()->checkbox_);
    EXPECT_EQ(w()->checkbox_->Label, T("autostart.checkbox"));
  }
}

TEST_F(AutoStartBox, ToggleSwitchesTheShortcutAndTheResidentMode) {
  ASSERT_TRUE(desktop::toggleAutoStart(w(), true, desktop::stayResident::no, startup, launcherPath, env));
  EXPECT_TRUE(shortcutOn());
  EXPECT_TRUE(w()->Resident());
  ASSERT_TRUE(desktop::toggleAutoStart(w(), false, desktop::stayResident::no, startup, launcherPath, env));
  EXPECT_FALSE(shortcutOn());
  EXPECT_FALSE(w()->Resident()) << "unchecked on an ordinary start: Play then ends the process";
  // A log-on start stays resident without the shortcut.
  ASSERT_TRUE(desktop::toggleAutoStart(w(), false, desktop::stayResident::yes, startup, launcherPath, env));
  EXPECT_TRUE(w()->Resident());
}

TEST_F(AutoStartBox, AShortcutThatCannotBeWrittenIsReportedAndChangesNothing) {
  // The Startup folder's place is taken by a file.
  std::string blocked = appData.write("blocked", "x");
  testing_support::messageBoxAnswer user(IDOK);
  auto s = desktop::toggleAutoStart(w(), true, desktop::stayResident::no, blocked + "\\Startup", launcherPath, env);
  ASSERT_FALSE(s);
  ASSERT_TRUE(user.answered());
  EXPECT_EQ(user.title(), T("autostart.error.title"));
  EXPECT_NE(user.text().find(T("autostart.error.text", {{"error", s.error().message()}})), std::string::npos)
      << user.text();
  EXPECT_FALSE(w()->Resident());
}

// What the window shows at one moment, every text of it.
struct shownTexts {
  std::string title, footer, languageLabel, checkbox, close;
  std::vector<std::string> buttons;
};
shownTexts textsOf(ui::Window& w) {
  std::lock_guard lock(w.mu_);
  shownTexts t{w.title_, w.footer_, w.languageLabel_, w.checkbox_ ? w.checkbox_->Label : "", w.closeButton_->Label, {}};
  for (const auto& b : w.buttons_) t.buttons.push_back(b->Label);
  return t;
}

TEST_F(AutoStartBox, APickLeavesNoTextOfTheWindowInTheOldLanguage) {
  release({en, de});
  desktop::setupAutoStartCheckbox(w(), desktop::stayResident::no, env);
  desktop::setupLanguageChooser(w(), env, runs);
  const std::vector<std::string> keys = {"button.update", "launcherNotice.download", "button.close", "button.launch"};
  std::vector<std::shared_ptr<ui::Button>> row;
  for (const auto& k : keys) row.push_back(desktop::keyButton(k, nullptr));
  w()->SetButtons(row);
  w()->SetTitle(desktop::environmentWindowTitle(env));
  w()->SetFooter(selfmaint::launcherFooterText());
  const shownTexts english = textsOf(*w());
  ASSERT_EQ(english.checkbox, T("autostart.checkbox"));

  // The pick as the drop-down makes it: German is the second option.
  w()->commitLanguagePick(2);
  ASSERT_EQ(i18n::Language(), "de");
  ASSERT_EQ(w()->LanguageChoice(), "de");
  const shownTexts german = textsOf(*w());
  EXPECT_EQ(german.title, desktop::environmentWindowTitle(env));
  EXPECT_EQ(german.footer, selfmaint::launcherFooterText());
  EXPECT_EQ(german.languageLabel, T("language.label"));
  EXPECT_EQ(german.checkbox, T("autostart.checkbox"));
  EXPECT_EQ(german.close, T("button.close"));
  std::vector<std::string> want;
  for (const auto& k : keys) want.push_back(T(k));
  EXPECT_EQ(german.buttons, want);
  // Nothing is left as it was in English.
  EXPECT_NE(german.title, english.title);
  EXPECT_NE(german.footer, english.footer);
  EXPECT_NE(german.languageLabel, english.languageLabel);
  EXPECT_NE(german.checkbox, english.checkbox);
  EXPECT_NE(german.close, english.close);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_NE(german.buttons[i], english.buttons[i]) << keys[i];
  // And the status that follows is German too.
  EXPECT_TRUE(eventually([&] { return viewOf(*w()).status == T("language.status", {{"name", "Deutsch"}}); }));
  ASSERT_TRUE(eventually([&] { return !model::installGateHeld(); }));
}

}  // namespace
