/*
 * Checks how a resident launcher decides what to do about an update, from single rules up to whole
 * passes. The rules and texts are compared with tables and literals, and the notification memory
 * is written to a state file and read back. For the passes, a fixture puts a manifest and a state
 * into a temporary directory, runs a check against a window on its own thread and a fake shell,
 * and then looks at the view, tray tip, badge, balloon count, saved state and started updates. The
 * resident update is replaced by a recorder on another task, so its list is guarded by a mutex and
 * read after waiting for the updating flag.
 */
#include "desktop/resident.h"
#include "desktop/texts.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/services.h"
#include "net/http.h"
#include "model/installgate.h"
#include "model/manifest.h"
#include "model/policy.h"
#include "model/run.h"
#include "net/proxy.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_notifications.h"
#include "model/state_update_policy.h"
#include "desktop/consent.h"
#include "desktop/update_prompt.h"
#include "diagnostics/report_server.h"
#include "desktop/watch.h"
#include "i18n/catalog.h"
#include "support/peer.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "support/window_thread.h"
#include "ui/tray.h"

namespace {

using namespace std::chrono_literals;
using desktop::passKind;
using i18n::T;
using testing_support::eventually;
using testing_support::viewOf;

// The clock for the pure rules. Against it a reminder until 22:30 has 16 minutes 40 seconds left,
// and one until 22:00 ended 13 minutes 20 seconds ago. The passes further down are given no time,
// so they use a date in 2000 when a reminder has to be over.
const base::TimePoint kNow = base::fromUnix(1'700'000'000);  // 2023-11-14T22:13:20Z

// Fills in the version and the requirement and leaves the other fields at their defaults.
model::targetDecision decision(std::string version, std::string requirement) {
  model::targetDecision d;
  d.Version = std::move(version);
  d.Requirement = std::move(requirement);
  return d;
}

// --- the silent-start rule ---------------------------------------------------------------------------

TEST(SilentStart, Decisions) {
  struct Case {
    const char* name;
    const char* requirement;
    const char* version;
    const char* last;
    std::vector<std::string> ignored;
    const char* remindUntil;
    std::string_view want;
  };
  // Versions are compared without regard to letter case or outer blanks, so " 2.0-RC1 " counts as
  // the announced "2.0-rc1". Reminders are compared as moments: 23:00+01:00 is 22:00Z, already
  // past at 22:13:20Z, though a comparison of the plain text would call it still running. The
  // required row sets every reason for silence at once (announced, skipped, reminded until 2099)
  // and must still show.
  const Case cases[] = {
      // A required update is never kept quiet.
      {"required", "required", "2.0", "2.0", {"2.0"}, "2099-01-01T00:00:00Z", desktop::kSilentShow},
      // Optional updates.
      {"new optional version", "optional", "2.0", "", {}, "", desktop::kSilentNotify},
      {"announced before", "optional", "2.0", "2.0", {}, "", desktop::kSilentStay},
      {"announced in other letters and blanks", "optional", " 2.0-RC1 ", "2.0-rc1", {}, "", desktop::kSilentStay},
      {"an older version was announced", "optional", "2.0", "1.9", {}, "", desktop::kSilentNotify},
      {"skipped in other letters", "optional", "2.0-rc1", "", {"1.0", " 2.0-RC1"}, "", desktop::kSilentStay},
      {"remind later still running", "optional", "2.0", "", {}, "2023-11-14T22:30:00Z", desktop::kSilentStay},
      {"remind later in an offset zone", "optional", "2.0", "", {}, "2023-11-14T23:00:00+01:00",
       desktop::kSilentNotify},
      {"remind later over", "optional", "2.0", "", {}, "2023-11-14T22:00:00Z", desktop::kSilentNotify},
      {"remind later not a time", "optional", "2.0", "", {}, "tomorrow", desktop::kSilentNotify},
      {"blank version", "optional", "  ", "", {}, "", desktop::kSilentStay},
      // Nothing to announce.
      {"not needed", "not_needed", "2.0", "", {}, "", desktop::kSilentStay},
      {"unknown requirement", "", "2.0", "", {}, "", desktop::kSilentStay},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::decideSilentStart(c.requirement, c.version, kNow, c.last, c.ignored, c.remindUntil), c.want)
        << c.name;
  }
}

// --- the check's decisions --------------------------------------------------------------------------

TEST(ResidentDecisions, ActionVerificationReportAndBadge) {
  using desktop::decideResidentUpdate;
  // The flag turns both apply and offer into blocked. With nothing to install it changes nothing:
  // an empty requirement gives no action even when the flag is set.
  EXPECT_EQ(decideResidentUpdate("required", false), desktop::kActionApply);
  EXPECT_EQ(decideResidentUpdate("required", true), desktop::kActionBlocked);
  EXPECT_EQ(decideResidentUpdate("optional", false), desktop::kActionOffer);
  EXPECT_EQ(decideResidentUpdate("optional", true), desktop::kActionBlocked);
  EXPECT_EQ(decideResidentUpdate("not_needed", false), desktop::kActionNone);
  EXPECT_EQ(decideResidentUpdate("", true), desktop::kActionNone);

  // Only a manual check verifies, and not when an update will apply at once.
  EXPECT_TRUE(desktop::verifyAfterCheck(passKind::manual, desktop::kActionOffer));
  EXPECT_TRUE(desktop::verifyAfterCheck(passKind::manual, desktop::kActionNone));
  EXPECT_FALSE(desktop::verifyAfterCheck(passKind::manual, desktop::kActionApply));
  EXPECT_FALSE(desktop::verifyAfterCheck(passKind::automatic, desktop::kActionNone));

  struct Report {
    passKind kind;
    std::string_view silent, want;
  };
  // A manual check reports in the window even when the silent rule says to stay quiet, because the
  // user is waiting for an answer. An automatic one follows the rule: show gives the window,
  // notify a balloon, stay nothing.
  const Report reports[] = {
      {passKind::manual, desktop::kSilentStay, desktop::kReportWindow},
      {passKind::manual, desktop::kSilentNotify, desktop::kReportWindow},
      {passKind::automatic, desktop::kSilentShow, desktop::kReportWindow},
      {passKind::automatic, desktop::kSilentNotify, desktop::kReportBalloon},
      {passKind::automatic, desktop::kSilentStay, desktop::kReportSilent},
  };
  for (const auto& r : reports) EXPECT_EQ(desktop::decideResidentReport(r.kind, r.silent), r.want) << r.silent;

  struct Badge {
    const char* name;
    model::targetDecision d;
    bool pending, known, want;
  };
  // The last two flags are what the state says is pending and whether the state could tell at all.
  // The fourth and fifth rows differ in the second flag alone: a pending update lights the badge
  // when the state is known and is disregarded when it is not.
  const Badge badges[] = {
      {"optional update", decision("2.0", "optional"), false, true, true},
      {"required update", decision("2.0", "required"), false, true, true},
      {"nothing new, nothing pending", decision("1.0", "not_needed"), false, true, false},
      {"nothing new but pending by the state", decision("1.0", "not_needed"), true, true, true},
      {"state cannot tell: the decision alone", decision("1.0", "not_needed"), true, false, false},
      {"no version", decision("", "optional"), false, false, false},
  };
  for (const auto& b : badges) EXPECT_EQ(desktop::residentBadge(b.d, b.pending, b.known), b.want) << b.name;
}

// The hold needs three things together: an automatic pass, an offer, and a reminder time still
// ahead. The first row has them all and each later row breaks just one, so a failing row points at
// the condition that was lost.
TEST(ResidentDecisions, RemindLaterHoldsOnlyAnAutomaticOffer) {
  struct Case {
    passKind kind;
    std::string_view action;
    const char* until;
    bool want;
  };
  const Case cases[] = {
      {passKind::automatic, desktop::kActionOffer, "2023-11-14T22:30:00Z", true},
      // Its time is over, or it is no time at all.
      {passKind::automatic, desktop::kActionOffer, "2023-11-14T22:00:00Z", false},
      {passKind::automatic, desktop::kActionOffer, "soon", false},
      // A required update and a check the user asked for go on.
      {passKind::automatic, desktop::kActionApply, "2023-11-14T22:30:00Z", false},
      {passKind::manual, desktop::kActionOffer, "2023-11-14T22:30:00Z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::remindLaterHolds(c.kind, c.action, c.until, kNow), c.want) << c.action << " " << c.until;
  }
}

TEST(ResidentDecisions, VerdictTooltipAndBalloonTexts) {
  // The language has to be set before the table is built, because T looks up the expected texts at
  // that moment.
  i18n::SetLanguage("en");
  const i18n::Args v{{"version", "2.0"}};
  struct Case {
    const char* requirement;
    bool running;
    std::string headline, detail;
  };
  // A running client changes the detail line and leaves the headline as it is. With nothing new
  // the detail is empty.
  const Case cases[] = {
      {"optional", false, T("consent.available", v), T("check.optional.ready")},
      {"optional", true, T("consent.available", v), T("check.optional.clientRunning")},
      {"required", false, T("check.required.headline", v), T("check.required.ready")},
      {"required", true, T("check.required.headline", v), T("check.required.clientRunning")},
      {"not_needed", false, T("status.upToDate"), ""},
  };
  for (const auto& c : cases) {
    auto [h, d] = desktop::residentCheckText(c.running, decision("2.0", c.requirement));
    EXPECT_EQ(h, c.headline) << c.requirement << c.running;
    EXPECT_EQ(d, c.detail) << c.requirement << c.running;
  }
  // A literal on purpose: the table above gets its expected values from the same catalog, so it
  // would also pass if T returned wrong text on both sides.
  EXPECT_EQ(T("consent.available", v), "Version 2.0 is available");

  model::launcherEnv env;
  env.windowTitle = "Tavrin Online Games";
  // The suffix needs both an update and a version that is not blank. "not_needed" and a version of
  // one space each leave the bare window title, even though the latter is marked required.
  EXPECT_EQ(desktop::trayTipFor(env, decision("2.0", "optional")),
            "Tavrin Online Games \u2014 update 2.0 is available");
  EXPECT_EQ(desktop::trayTipFor(env, decision("2.0", "not_needed")), "Tavrin Online Games");
  EXPECT_EQ(desktop::trayTipFor(env, decision(" ", "required")), "Tavrin Online Games");

  auto [title, text] = desktop::silentNotifyText("2.0");
  EXPECT_EQ(title, "An update is available");
  EXPECT_EQ(text, "Tavrin Online Games: version 2.0. Open the launcher to update.");
}

// --- the notification memory ------------------------------------------------------------------------

TEST(NotificationMemory, RoundTripAndUnloadableState) {
  testing_support::TempDir dir;
  auto env = testing_support::runEnv(dir.path());
  desktop::updateNotifications(desktop::rememberTrayNotified("2.0"), env);
  // A second write that touches other fields. Reading 2.0 back afterwards shows that an update
  // edits the saved memory and does not start from an empty one.
  desktop::updateNotifications(
      [](model::notificationState& n) {
        n.ignored_versions = std::vector<std::string>{"1.5"};
        n.remind_later_until = "2023-11-14T22:30:00Z";
      },
      env);
  auto m = desktop::trayNotifyMemory(env);
  EXPECT_EQ(m.lastTrayNotified, "2.0");
  EXPECT_EQ(m.ignored, std::vector<std::string>{"1.5"});
  EXPECT_EQ(m.remindLaterUntil, "2023-11-14T22:30:00Z");

  // A state that cannot be loaded is left alone and reads as no memory.
  const std::string bad = R"({"schema_version": 2, "notifications": {"last_tray_notified_version": "1.0"}})";
  // The JSON is well formed and names an announced version, but carries schema_version 2. So an
  // empty memory below means the file was refused as a whole, and the byte-for-byte comparison
  // shows that the write did not replace it with a fresh state.
  dir.write("state\\state.json", bad);
  desktop::updateNotifications(desktop::rememberTrayNotified("3.0"), env);
  auto text = base::fs::readFile(model::statePath(env.rootDir));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, bad);
  auto none = desktop::trayNotifyMemory(env);
  EXPECT_TRUE(none.lastTrayNotified.empty());
  EXPECT_TRUE(none.ignored.empty());
}

// --- the check against a window ---------------------------------------------------------------------

std::string manifestJSON(const std::string& minimum, const std::string& status = "recommended_update") {
  // The versions are chosen so that 1.10.0 is newer than 1.9.0 by number but sorts before it as
  // text. The interval of 7 differs from the state's 0, which lets a test see whether the policy
  // was stored.
  return R"({"schema_version": 1, "product": "zel-27", "channel": "stable",
  "client_version_status": ")" + status + R"(", "minimum_allowed_version": ")" + minimum + R"(",
  "recommended_version": "1.10.0", "notify_interval_minutes": 7,
  "available_versions": [{"version": "1.9.0", "status": "available"}, {"version": "1.10.0", "status": ""}],
  "packages": []})";
}

// Stands in for the shell: every icon call succeeds, balloons too unless refused.
class acceptingShell {
 public:
  // The callback captures this, so the object must stay at its address for as long as the service
  // is installed.
  acceptingShell()
      : installed_(base::services{.shellNotify = [this](DWORD op, NOTIFYICONDATAW* d) {
          // A balloon arrives as a change to an existing icon with the info flag set. Other
          // changes, such as a new tip, fall through to plain success and are not counted.
          if (op == NIM_MODIFY && (d->uFlags & NIF_INFO) != 0) {
            // Counted before the answer is chosen, so a refused balloon counts as an attempt too.
            ++balloons;
            return !refuseBalloons.load();
          }
          return true;
        }}) {}
  std::atomic<int> balloons{0};
  std::atomic<bool> refuseBalloons{false};

 private:
  // Declared last, so it is uninstalled before the counters that its callback uses are destroyed.
  base::scopedServices installed_;
};

// A launcher with version 1.9.0 installed and active, a hidden resident window with a tray icon,
// and a watch whose resident update records its call instead of running.
class ResidentCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the window exists. TearDown still runs then, and resetting the
    // empty pointer does nothing.
    if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display for windows";
    i18n::SetLanguage("en");
    env.windowTitle = "Zel27 Test";
    env.payloadRelpath = "zelshell.exe";
    // Needs payloadRelpath, which is part of the path it writes, and must come before the state
    // names 1.9.0 as active.
    installVersion("1.9.0");
    auto st = model::ensureState(env);
    ASSERT_TRUE(st);
    st->state.install->active_version = "1.9.0";
    ASSERT_TRUE(model::saveState(env.rootDir, st->state));
    // Stores the action, with ":given" added when consent came along. A plain "offer" in an
    // expectation therefore also says that the user has yet to be asked.
    watch->steps.residentUpdate = [this](const std::shared_ptr<ui::Window>&, std::string_view action,
                                         desktop::consent given, const model::launcherEnv&) {
      std::lock_guard lock(mu);
      updates.push_back(std::string(action) + (given == desktop::consent::given ? ":given" : ""));
    };
    ui::WindowOptions o;
    o.Title = env.windowTitle;
    // The window starts hidden, so a test that finds it visible knows that the check brought it
    // up.
    o.Hidden = true;
    o.Resident = true;
    o.Tray = std::make_shared<ui::Tray>();
    window = std::make_unique<testing_support::windowThread>(o);
    ASSERT_TRUE(*window);
  }
  // Closes the window while the fake shell is still installed, so whatever shell calls it makes on
  // the way out still go there.
  void TearDown() override { window.reset(); }
  // A version directory with its payload: the state keeps an active version only when it exists.
  void installVersion(const std::string& version) {
    dir.write("versions\\" + version + "\\" + env.payloadRelpath, "MZ");
  }
  // The window lives on another thread and may appear a moment after the check returns, hence the
  // polling.
  bool shown() {
    return eventually([&] { return w().Visible(); });
  }
  // Writes the same file again on a later call, so a test can change what the server side says
  // between two passes.
  void useManifest(const std::string& minimum, const std::string& status = "recommended_update") {
    env.manifestFile = dir.write("manifest.json", manifestJSON(minimum, status));
  }
  // The list is never cleared: a later call returns the earlier entries as well, as in {"offer",
  // "apply"}.
  std::vector<std::string> started() {
    // Resident updates run on tasks of their own: wait for the one that may come.
    eventually([&] { return !watch->updating.load(); });
    std::lock_guard lock(mu);
    return updates;
  }
  // Reads the window's tray under the window's own mutex; the returned string is copied before the
  // lock is released.
  std::string tip() {
    std::lock_guard lock(w().mu_);
    return w().tray_->Tip;
  }
  ui::Window& w() { return *window->window(); }
  // Asks for the state anew on every call, so an expectation sees what the last pass saved.
  model::launcherState state() {
    auto st = model::ensureState(env);
    EXPECT_TRUE(st);
    return st ? st->state : model::launcherState{};
  }

  // Declared first, so the fake shell is in place before the other members are built and is
  // removed after they are gone.
  acceptingShell shell;
  testing_support::TempDir dir;
  // Built from dir's path, so it has to be declared after dir.
  model::launcherEnv env = testing_support::runEnv(dir.path());
  std::shared_ptr<desktop::updateWatch> watch = desktop::newUpdateWatch(nullptr, 1h, std::make_shared<base::taskOwner>(),
                                                                        std::make_shared<model::runSlot>());
  std::unique_ptr<testing_support::windowThread> window;
  std::mutex mu;
  std::vector<std::string> updates;
};

TEST_F(ResidentCheck, OptionalNotAnnouncedGivesBalloonMemoryAndPrompt) {
  // The active 1.9.0 is above the minimum of 1.0.0 and below the recommended 1.10.0, which makes
  // the update optional.
  useManifest("1.0.0");
  desktop::check(*watch, window->window(), passKind::automatic, env);
  EXPECT_EQ(shell.balloons.load(), 1);
  EXPECT_EQ(state().notifications->last_tray_notified_version, "1.10.0");
  EXPECT_TRUE(w().TrayUpdateBadge());
  EXPECT_EQ(tip(), desktop::environmentWindowTitle(env) + " \u2014 update 1.10.0 is available");
  EXPECT_FALSE(w().Visible());
  // A local manifest file is no refresh from the server: it stores neither the policy, nor its
  // refresh time, nor the cache.
  EXPECT_EQ(state().update_policy->notify_interval_minutes, 0);
  EXPECT_EQ(state().update_policy->last_manifest_refresh_at, "");
  EXPECT_FALSE(base::fs::exists(model::manifestCachePath(env.rootDir)));

  // The prompt holds the flag: a later pass shows no balloon and starts nothing.
  ASSERT_TRUE(eventually([&] { return viewOf(w()).buttons.size() == 3; }));
  EXPECT_TRUE(watch->updating.load());
  // The flag is still taken by the open prompt, so this pass must leave the prompt and the balloon
  // count as they are.
  desktop::check(*watch, window->window(), passKind::automatic, env);
  EXPECT_EQ(shell.balloons.load(), 1);
  // Answering ends the prompt and frees the flag. Skipping is an answer in itself, so no resident
  // update follows.
  viewOf(w()).button(T("button.skipVersion"))->OnClick();
  ASSERT_TRUE(eventually([&] { return !watch->updating.load(); }));
  EXPECT_TRUE(started().empty());
}

TEST_F(ResidentCheck, AnnouncedOrRefusedBalloonGoesStraightToTheResidentUpdate) {
  useManifest("1.0.0");
  // The blanks around the version check that the memory is compared in trimmed form here as well.
  desktop::updateNotifications(desktop::rememberTrayNotified(" 1.10.0 "), env);
  desktop::check(*watch, window->window(), passKind::automatic, env);
  EXPECT_EQ(shell.balloons.load(), 0);
  // An announced version gets no second balloon, but the resident update still starts and can ask
  // for consent. Calling started() also waits for the flag, so that the next pass does not find it
  // taken.
  EXPECT_EQ(started(), std::vector<std::string>{"offer"});

  // A balloon the shell refuses is not remembered.
  desktop::updateNotifications(desktop::rememberTrayNotified(""), env);
  shell.refuseBalloons = true;
  desktop::check(*watch, window->window(), passKind::automatic, env);
  // One attempt, which the shell refused. The version stays out of the memory, so a later pass can
  // try to announce it again.
  EXPECT_EQ(shell.balloons.load(), 1);
  EXPECT_EQ(state().notifications->last_tray_notified_version, "");
  EXPECT_EQ(started(), (std::vector<std::string>{"offer", "offer"}));
  EXPECT_FALSE(w().Visible());
}

TEST_F(ResidentCheck, RequiredUpdateShowsTheWindowAndApplies) {
  // The minimum of 1.10.0 is above the active 1.9.0, so the installed version may no longer be
  // used as it is.
  useManifest("1.10.0", "required_update");
  desktop::check(*watch, window->window(), passKind::automatic, env);
  auto view = viewOf(w());
  EXPECT_EQ(view.status, T("check.required.headline", {{"version", "1.10.0"}}));
  ASSERT_FALSE(view.details.empty());
  EXPECT_EQ(view.details[0], T("check.required.ready"));
  EXPECT_TRUE(shown());
  EXPECT_EQ(shell.balloons.load(), 0);
  EXPECT_EQ(started(), std::vector<std::string>{"apply"});
}

TEST_F(ResidentCheck, ManualCheckWithNothingNewShowsLatestAndLeavesBadgeOff) {
  useManifest("1.0.0", "allowed");
  // The directory must exist before the state names this version, or the state would not keep it
  // as active. With the recommended version active there is nothing left to offer.
  installVersion("1.10.0");
  auto st = state();
  st.install->active_version = "1.10.0";
  ASSERT_TRUE(model::saveState(env.rootDir, st));
  desktop::check(*watch, window->window(), passKind::manual, env);
  EXPECT_EQ(viewOf(w()).status, T("status.upToDate"));
  EXPECT_TRUE(shown());
  EXPECT_FALSE(w().TrayUpdateBadge());
  EXPECT_EQ(tip(), desktop::environmentWindowTitle(env));
  EXPECT_TRUE(started().empty());
}

TEST_F(ResidentCheck, ManualCheckShowsASkippedVersion) {
  useManifest("1.0.0");
  // A skipped version silences automatic passes, while a manual check still reports it in the
  // window and offers it.
  desktop::updateNotifications(desktop::rememberSkippedVersion("1.10.0"), env);
  desktop::check(*watch, window->window(), passKind::manual, env);
  EXPECT_EQ(viewOf(w()).status, "Version 1.10.0 is available");
  EXPECT_EQ(shell.balloons.load(), 0);
  EXPECT_EQ(started(), std::vector<std::string>{"offer"});
}

TEST_F(ResidentCheck, BusyGateAndFailedFetch) {
  useManifest("1.0.0");
  const std::string before = viewOf(w()).status;
  // The test holds the install gate itself, so both passes below find it taken: the automatic one
  // leaves the window untouched, the manual one says why it cannot go on.
  model::installLease other = model::tryHoldInstallGate();
  ASSERT_TRUE(other);
  desktop::check(*watch, window->window(), passKind::automatic, env);
  EXPECT_EQ(viewOf(w()).status, before);
  EXPECT_FALSE(w().Visible());
  desktop::check(*watch, window->window(), passKind::manual, env);
  EXPECT_EQ(viewOf(w()).status, T("check.busy"));
  EXPECT_EQ(viewOf(w()).details, std::vector<std::string>{T("check.busy.detail")});
  EXPECT_TRUE(shown());
  // The gate must be free again, or the next check would report busy and never reach the missing
  // manifest.
  other.reset();

  // No manifest anywhere: recorded as stage "check", printed, and a manual check shows the failure.
  env.manifestFile = dir / "missing.json";
  testing_support::CaptureStderr err;
  desktop::check(*watch, window->window(), passKind::manual, env);
  // The printed line is Russian although the language is set to English, so it is matched as a
  // literal and not through T.
  EXPECT_NE(err.text().find("проверка обновлений не удалась: "), std::string::npos);
  auto view = viewOf(w());
  EXPECT_TRUE(view.failed);
  EXPECT_EQ(view.status, T("fail.checkUpdates"));
  EXPECT_EQ(view.details.size(), 1u);
  EXPECT_EQ(state().diagnostics->last_error_stage, "check");
  // The failure path has to give the gate back too, or later installs would find it busy.
  EXPECT_FALSE(model::installGateHeld());
  EXPECT_FALSE(w().TrayUpdateBadge());
  EXPECT_TRUE(started().empty());
}

TEST_F(ResidentCheck, RemindLaterHoldsAcrossTheNextAutomaticPass) {
  useManifest("1.0.0");
  desktop::check(*watch, window->window(), passKind::automatic, env);
  ASSERT_TRUE(eventually([&] { return viewOf(w()).buttons.size() == 3; }));
  viewOf(w()).button(T("button.remindLater"))->OnClick();
  ASSERT_TRUE(eventually([&] { return !watch->updating.load(); }));
  // Kept to show that the quiet pass below does not write over the result of the user's answer.
  const std::string outcome = viewOf(w()).status;
  EXPECT_EQ(outcome, T("prompt.remindLater.headline"));

  // The next automatic pass keeps quiet: no balloon, and no resident update to ask for consent.
  desktop::check(*watch, window->window(), passKind::automatic, env);
  EXPECT_EQ(shell.balloons.load(), 1);
  // This is the line that proves the hold. The first pass already announced 1.10.0, so a missing
  // balloon could come from that memory alone, but without the reminder an announced version would
  // still start an "offer".
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(viewOf(w()).status, outcome);
  EXPECT_FALSE(w().Visible());

  // A check the user asks for still offers the version, and a required update still proceeds.
  desktop::check(*watch, window->window(), passKind::manual, env);
  EXPECT_EQ(started(), std::vector<std::string>{"offer"});
  useManifest("1.10.0", "required_update");
  desktop::check(*watch, window->window(), passKind::automatic, env);
  EXPECT_EQ(started(), (std::vector<std::string>{"offer", "apply"}));

  // Once its time has passed, the version is announced again.
  useManifest("1.0.0");
  // Moves the reminder into the past instead of waiting for it to run out.
  desktop::updateNotifications([](model::notificationState& n) { n.remind_later_until = "2000-01-01T00:00:00Z"; },
                               env);
  desktop::check(*watch, window->window(), passKind::automatic, env);
  // The first pass had announced this same version, yet a reminder that has run out must bring a
  // new balloon.
  EXPECT_EQ(shell.balloons.load(), 2);
  ASSERT_TRUE(eventually([&] { return viewOf(w()).buttons.size() == 3; }));
  // Answers the last prompt so that it is not left waiting when the fixture is torn down.
  viewOf(w()).button(T("button.skipVersion"))->OnClick();
  ASSERT_TRUE(eventually([&] { return !watch->updating.load(); }));
}

// The start-up consent question waits (its run holds the updating flag) when the user asks for a check
// from the tray: the question keeps its text and buttons, and the window comes up.
TEST_F(ResidentCheck, TrayCheckDuringTheConsentQuestionKeepsItsText) {
  useManifest("1.0.0");
  auto st = state();
  model::downloadItem item;
  item.package_id = "p";
  item.bytes_total = 7'000'000;
  item.state = "queued";
  st.downloads->items.push_back(item);
  // Saved before the question is asked, because the queued 7'000'000 bytes supply its download
  // line.
  ASSERT_TRUE(model::saveState(env.rootDir, st));
  // The run that asks: its plan is what the question offers.
  auto record = watch->runs->current();
  record->beginPlanOutcome();
  record->updatePlanOutcome([](model::planOutcome& p) {
    p.Decision.Version = "1.10.0";
    p.Decision.Requirement = "optional";
  });
  // Takes the flag as a real run would, which makes the checks below find an update in progress.
  // The worker gives it back after the answer.
  ASSERT_TRUE(watch->tryTakeUpdating());
  // -1 means no answer yet, 0 declined and 1 accepted.
  std::atomic<int> answer{-1};
  // The question blocks until a button is pressed, so it needs a thread of its own while the test
  // goes on.
  std::thread worker([&] {
    answer = desktop::askUpdateConsent(window->window(), env, *record) ? 1 : 0;
    watch->releaseUpdating();
  });
  // However the test ends, the question gets its answer and the run its end.
  struct answerAndJoin {
    std::thread& t;
    ui::Window& w;
    std::atomic<int>& answer;
    // A failed ASSERT leaves the test early, and destroying a thread that was not joined would end
    // the whole process. So this waits for an answer or for the button, presses the button if it
    // is there, and joins. On the normal path the thread is already joined and nothing is left to
    // do.
    ~answerAndJoin() {
      if (!t.joinable()) return;
      eventually([&] { return answer.load() != -1 || viewOf(w).button(T("button.launchAsIs")) != nullptr; });
      if (auto b = viewOf(w).button(T("button.launchAsIs"))) b->OnClick();
      t.join();
    }
  } endRun{worker, w(), answer};
  ASSERT_TRUE(eventually([&] { return viewOf(w()).buttons.size() == 3; }));
  const auto question = viewOf(w());
  const std::vector<std::string> download{T("consent.download", {{"size", model::formatBytes(7'000'000)}})};
  EXPECT_EQ(question.status, T("consent.available", {{"version", "1.10.0"}}));
  EXPECT_EQ(question.details, download);

  // This verdict has the same headline as the question, so nothing is added under it. The window
  // comes up all the same.
  desktop::check(*watch, window->window(), passKind::manual, env);
  EXPECT_TRUE(shown());
  auto during = viewOf(w());
  EXPECT_EQ(during.status, question.status);
  EXPECT_EQ(during.details, download);
  EXPECT_EQ(during.buttons.size(), 3u);

  // A verdict other than the question's own headline goes under it.
  useManifest("1.10.0", "required_update");
  desktop::check(*watch, window->window(), passKind::manual, env);
  during = viewOf(w());
  EXPECT_EQ(during.status, question.status);
  EXPECT_EQ(during.details, (std::vector<std::string>{download[0], T("check.required.headline", {{"version", "1.10.0"}})}));

  // Once answered, a check shows its verdict as usual.
  during.button(T("button.launchAsIs"))->OnClick();
  // Joining first makes sure that the flag has been released; the next check could otherwise still
  // find the question's run in progress.
  worker.join();
  EXPECT_EQ(answer.load(), 0);
  useManifest("1.0.0");
  desktop::check(*watch, window->window(), passKind::manual, env);
  EXPECT_EQ(viewOf(w()).status, T("consent.available", {{"version", "1.10.0"}}));
  ASSERT_FALSE(viewOf(w()).details.empty());
  EXPECT_EQ(viewOf(w()).details[0], T("check.optional.ready"));
  // One entry, from the last check: the two made during the question started nothing.
  EXPECT_EQ(started(), std::vector<std::string>{"offer"});
}

// With "detect settings automatically" on a network without a proxy every lookup fails, and the direct
// connections work: a later failure of the server is the network's, not the proxy's; and a trouble
// noted before a check does not follow it.
TEST_F(ResidentCheck, FailedAutoDetectionBeforeAWorkingDirectConnectionIsNoProxyFailure) {
  net::proxyResolver failingDetection;
  failingDetection.lookupEnv = [](std::string_view) { return std::optional<std::string>(); };
  // The error text contains the word for proxy, which is what the messages below are searched for.
  failingDetection.systemSettings = []() -> base::Result<net::proxySettings> {
    return base::Error("сценарий автонастройки прокси не отработал: автоопределение прокси не нашло сценария");
  };
  net::sharedHTTPClient().setProxyResolver(failingDetection);
  struct restoreResolver {
    // The client is shared by the whole process, so the default resolver is put back however the
    // test ends, or later tests would inherit the failing one.
    ~restoreResolver() { net::sharedHTTPClient().setProxyResolver(net::proxyResolver{}); }
  } restore;
  testing_support::ReportServer server;
  server.setDefault({404, "Not Found", "no manifest here"});
  env.manifestFile.clear();
  testing_support::CaptureStderr err;
  // Returns a copy of the diagnostics, since the state they come from is a temporary.
  auto recorded = [&] { return *state().diagnostics; };

  // The server answers (without a manifest) over the direct connection.
  env.manifestURL = server.url("/manifest.json");
  desktop::check(*watch, window->window(), passKind::automatic, env);
  // One request reached the server, so the failed proxy lookup neither stopped the direct
  // connection nor caused a second try.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(recorded().last_error_stage, "check");
  EXPECT_EQ(recorded().last_error_message.find("прокси"), std::string::npos) << recorded().last_error_message;

  // Then the server is gone.
  env.manifestURL = "http://127.0.0.1:1/manifest.json";
  desktop::check(*watch, window->window(), passKind::automatic, env);
  EXPECT_EQ(recorded().last_error_code, "update_no_network");
  EXPECT_EQ(recorded().last_error_message.find("прокси"), std::string::npos) << recorded().last_error_message;

  // What the window's run met choosing a proxy (a run waiting at its question, say) is not this
  // check's.
  net::proxyResolver noProxy;
  noProxy.lookupEnv = failingDetection.lookupEnv;
  // This lookup succeeds and finds no proxy, so a mention of one below could come only from the
  // trouble noted on the window's run.
  noProxy.systemSettings = []() -> base::Result<net::proxySettings> { return net::proxySettings{}; };
  net::sharedHTTPClient().setProxyResolver(noProxy);
  watch->runs->current()->proxyTrouble()->note(base::Error("не удалось прочитать настройки прокси Windows: отказано"));
  desktop::check(*watch, window->window(), passKind::automatic, env);
  EXPECT_EQ(recorded().last_error_code, "update_no_network");
  EXPECT_EQ(recorded().last_error_message.find("прокси"), std::string::npos) << recorded().last_error_message;
  EXPECT_TRUE(started().empty());
}

}  // namespace
