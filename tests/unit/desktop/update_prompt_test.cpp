/*
 * Checks the update question from its wording to its stored result. Plain tests cover labels,
 * outcome texts and the notification state on disk; the fixture's tests show the question in a
 * real window and click its buttons from the test thread. There the probe reports whether the
 * client runs, and a recorder takes the place of the resident update, so no update is carried out.
 * The watch's updating flag ties the steps together: starting a prompt takes it, and its release
 * tells the test that the answer has been fully handled.
 */
#include "desktop/update_prompt.h"

#include <windows.h>

#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/state.h"
#include "model/state_notifications.h"
#include "desktop/watch.h"
#include "i18n/catalog.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "support/window_thread.h"

namespace {

using namespace std::chrono_literals;
using i18n::T;
using testing_support::eventually;
using testing_support::viewOf;

const base::TimePoint kNow = base::fromUnix(1'700'000'000);  // 2023-11-14T22:13:20Z

TEST(UpdatePromptAnswers, LabelsAndDisabledStates) {
  i18n::SetLanguage("en");
  EXPECT_EQ(desktop::updateAnswerLabel("update_now"), "Update now");
  EXPECT_EQ(desktop::updateAnswerLabel("remind_later"), "Remind me later");
  EXPECT_EQ(desktop::updateAnswerLabel("skip_version"), "Skip this version");
  // An unknown answer gives an empty label.
  EXPECT_EQ(desktop::updateAnswerLabel("later"), "");

  // Only "update_now" is ever disabled here, and only when the flag is true; the other two answers
  // stay open to the user.
  EXPECT_TRUE(desktop::updateAnswerDisabled("update_now", true));
  EXPECT_FALSE(desktop::updateAnswerDisabled("update_now", false));
  EXPECT_FALSE(desktop::updateAnswerDisabled("remind_later", true));
  EXPECT_FALSE(desktop::updateAnswerDisabled("skip_version", true));

  EXPECT_TRUE(desktop::promptAnswersDiffer(false, true));
  EXPECT_TRUE(desktop::promptAnswersDiffer(true, false));
  EXPECT_FALSE(desktop::promptAnswersDiffer(true, true));
  EXPECT_FALSE(desktop::promptAnswersDiffer(false, false));
}

TEST(UpdatePromptAnswers, OutcomeTexts) {
  i18n::SetLanguage("en");
  // The remind-until time in local time, worked out by the C library.
  const base::TimePoint until = kNow + 25min;
  // The expected time is computed at run time, so the test holds in any time zone.
  std::time_t t = base::toUnix(until);
  std::tm local{};
  localtime_s(&local, &t);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &local);

  auto [rh, rd] = desktop::updateAnswerOutcomeText("remind_later", "2.0", until);
  EXPECT_EQ(rh, "We will remind you later");
  EXPECT_EQ(rd, T("prompt.remindLater.detail", {{"version", "2.0"}, {"time", hhmm}}));
  // The comparison above uses the same catalog text on both sides and would pass even if that text
  // left the time out, so the time is also looked for directly.
  EXPECT_NE(rd.find(std::string(" ") + hhmm + "."), std::string::npos) << rd;

  auto [sh, sd] = desktop::updateAnswerOutcomeText("skip_version", "2.0", {});
  EXPECT_EQ(sh, "Version 2.0 skipped");
  EXPECT_NE(sd.find("\u201CCheck for updates\u201D"), std::string::npos) << sd;

  // Updating has no closing text of its own: both parts are empty, even with a time given.
  auto [nh, nd] = desktop::updateAnswerOutcomeText("update_now", "2.0", until);
  EXPECT_EQ(nh, "");
  EXPECT_EQ(nd, "");
}

TEST(UpdatePromptMemory, RemindLaterAndSkip) {
  testing_support::TempDir dir;
  auto env = testing_support::runEnv(dir.path());
  // Stored first so that the check below can see "remind later" clear it.
  desktop::updateNotifications(desktop::rememberTrayNotified("2.0"), env);
  EXPECT_EQ(desktop::rememberRemindLater(kNow, env), kNow + 25min);
  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  // 22:13:20 plus 25 minutes is 22:38:20, stored as UTC text.
  EXPECT_EQ(st->state.notifications->remind_later_until, "2023-11-14T22:38:20Z");
  EXPECT_EQ(st->state.notifications->last_tray_notified_version, "");
  // The silent-start rule now keeps quiet until then, and announces again afterwards.
  EXPECT_EQ(desktop::decideSilentStart("optional", "2.0", kNow + 24min, "", {}, "2023-11-14T22:38:20Z"), "stay");
  // 26 minutes after kNow is 22:39:20, one minute past the stored time; 24 minutes, 22:37:20, was
  // one minute short of it.
  EXPECT_EQ(desktop::decideSilentStart("optional", "2.0", kNow + 26min, "", {}, "2023-11-14T22:38:20Z"), "notify");

  desktop::updateNotifications(desktop::rememberSkippedVersion("2.0-RC1"), env);
  // Differs from the stored entry only in case and a leading space, so it counts as a duplicate:
  // the list keeps the first spelling and gains nothing.
  desktop::updateNotifications(desktop::rememberSkippedVersion(" 2.0-rc1"), env);
  desktop::updateNotifications(desktop::rememberSkippedVersion("1.5"), env);
  st = model::ensureState(env);
  ASSERT_TRUE(st);
  EXPECT_EQ(static_cast<std::vector<std::string>>(st->state.notifications->ignored_versions),
            (std::vector<std::string>{"2.0-RC1", "1.5"}));
}

// --- the question in a window -----------------------------------------------------------------------

class UpdatePrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with window null.
    if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display for windows";
    i18n::SetLanguage("en");
    subject.env = testing_support::runEnv(dir.path());
    subject.decision.Version = "2.0";
    subject.decision.Requirement = "optional";
    // A short interval lets the question notice a change of the running flag quickly.
    probe.every = 30ms;
    probe.clientRunning = [this](const model::launcherEnv&) { return running.load(); };
    window = std::make_unique<testing_support::windowThread>(testing_support::plainWindowOptions(true));
    ASSERT_TRUE(*window);
    // Records the action and whether consent came with it, for example "offer:given", in place of
    // a real update.
    watch->steps.residentUpdate = [this](const std::shared_ptr<ui::Window>&, std::string_view action,
                                         desktop::consent given, const model::launcherEnv&) {
      std::lock_guard lock(mu);
      updates.push_back(std::string(action) + (given == desktop::consent::given ? ":given" : ""));
    };
  }
  // Members are destroyed in reverse order of declaration, so without this reset the window would
  // outlive watch, mu and updates.
  void TearDown() override { window.reset(); }
  ui::Window& w() { return *window->window(); }
  std::vector<std::string> startedUpdates() {
    std::lock_guard lock(mu);
    return updates;
  }
  // The buttons once they show this disabled state of "Update now".
  std::vector<std::shared_ptr<ui::Button>> buttonsWith(bool updateNowDisabled) {
    std::vector<std::shared_ptr<ui::Button>> out;
    // The size is tested before the first button is read. On a timeout the last buttons seen are
    // returned, so callers must check what they got. The order is update, remind, skip, and the
    // tests click by these indexes.
    eventually([&] {
      out = viewOf(w()).buttons;
      return out.size() == 3 && out[0]->Disabled == updateNowDisabled;
    });
    return out;
  }

  testing_support::TempDir dir;
  desktop::promptSubject subject;
  desktop::promptProbe probe;
  // Atomic because the test thread changes it while the question may be reading it through the
  // probe on another thread.
  std::atomic<bool> running{false};
  std::unique_ptr<testing_support::windowThread> window;
  std::shared_ptr<desktop::updateWatch> watch = desktop::newUpdateWatch(nullptr, 1h, std::make_shared<base::taskOwner>(),
                                                                        std::make_shared<model::runSlot>());
  // Guards updates, which the recorder may fill from a thread other than the test's.
  std::mutex mu;
  std::vector<std::string> updates;
};

TEST_F(UpdatePrompt, FollowsTheClientAndTakesTheFirstAnswer) {
  running = true;
  // The call blocks until there is an answer, so it runs on its own thread while this one clicks.
  // The flag passed in matches the starting value of running.
  auto answer = std::async(std::launch::async, [&] { return desktop::askUpdateAnswer(window->window(), true, subject, probe); });

  auto b = buttonsWith(true);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(viewOf(w()).labels(), (std::vector<std::string>{"Update now", "Remind me later", "Skip this version"}));
  EXPECT_FALSE(b[0]->OnClick);  // a disabled button carries no action
  EXPECT_FALSE(b[2]->Disabled);
  EXPECT_EQ(viewOf(w()).status, "Version 2.0 is available");
  EXPECT_EQ(viewOf(w()).details, std::vector<std::string>{T("check.optional.clientRunning")});

  // The client ends: the question comes back with "Update now" enabled.
  running = false;
  b = buttonsWith(false);
  ASSERT_EQ(b.size(), 3u);
  ASSERT_TRUE(b[0]->OnClick);
  EXPECT_EQ(viewOf(w()).details, std::vector<std::string>{T("check.optional.ready")});
  // And starts again: disabled again.
  running = true;
  b = buttonsWith(true);
  ASSERT_EQ(b.size(), 3u);

  // Two quick clicks: the first one counts.
  b[1]->OnClick();
  b[2]->OnClick();
  // A bounded wait, so that a lost click is reported as a failure here before get() is reached.
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "remind_later");
  EXPECT_TRUE(eventually([&] { return viewOf(w()).buttons.empty(); }));
}

TEST_F(UpdatePrompt, UpdateNowRunsTheResidentUpdateWithConsent) {
  desktop::startUpdatePrompt(*watch, window->window(), false, subject, probe);
  // The flag is already taken when startUpdatePrompt returns, so this needs no polling.
  EXPECT_TRUE(watch->updating.load());
  auto b = buttonsWith(false);
  ASSERT_EQ(b.size(), 3u);
  b[0]->OnClick();
  // The flag falls only after the update step has returned, so the recorded list is complete from
  // here on.
  ASSERT_TRUE(eventually([&] { return !watch->updating.load(); }));
  EXPECT_EQ(startedUpdates(), std::vector<std::string>{"offer:given"});
}

TEST_F(UpdatePrompt, SkipIsRememberedAndShownWithFinalButtons) {
  desktop::startUpdatePrompt(*watch, window->window(), false, subject, probe);
  auto b = buttonsWith(false);
  ASSERT_EQ(b.size(), 3u);
  b[2]->OnClick();
  // Once the flag is free, the skip has been stored and the outcome shown, so the checks below
  // read both directly.
  ASSERT_TRUE(eventually([&] { return !watch->updating.load(); }));
  EXPECT_TRUE(startedUpdates().empty());
  EXPECT_EQ(viewOf(w()).status, "Version 2.0 skipped");
  EXPECT_FALSE(viewOf(w()).buttons.empty());  // the final buttons
  auto st = model::ensureState(subject.env);
  ASSERT_TRUE(st);
  EXPECT_EQ(static_cast<std::vector<std::string>>(st->state.notifications->ignored_versions),
            std::vector<std::string>{"2.0"});
}

TEST_F(UpdatePrompt, NoQuestionWhileAnotherRunHoldsTheFlag) {
  // The test itself plays the other run by taking the flag before the prompt starts.
  ASSERT_TRUE(watch->tryTakeUpdating());
  const std::string before = viewOf(w()).status;
  // A count of the watch's tasks, which hides the fixture's client flag of the same name in this
  // test.
  const size_t running = watch->tasks->running();
  desktop::startUpdatePrompt(*watch, window->window(), false, subject, probe);
  // No task of the prompt was started: it would wait for an answer on the watch's owner.
  EXPECT_EQ(watch->tasks->running(), running);
  EXPECT_TRUE(viewOf(w()).buttons.empty());
  EXPECT_EQ(viewOf(w()).status, before);
  // This test took the flag, so it also gives it back; the refused prompt must leave it alone.
  watch->releaseUpdating();
}

}  // namespace
