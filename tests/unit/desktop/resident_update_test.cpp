// The resident update run with played engine rows: a required update goes through without asking,
// an optional one asks and may be declined, a stale plan is made again, a failed row and a busy gate
// end in their failure views with the final buttons.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "model/installgate.h"
#include "model/policy.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_install.h"
#include "model/state_telemetry.h"
#include "desktop/resident.h"
#include "selfmaint/selfupdate.h"
#include "i18n/catalog.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "support/window_thread.h"

namespace {

using namespace std::chrono_literals;
using i18n::T;
using testing_support::eventually;
using testing_support::viewOf;

// Runs the real resident update over the real list of steps, with the work of the first four rows
// replaced by a recorder that plays the outcomes a test asks for.
class ResidentUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display for windows";
    i18n::SetLanguage("en");
    env.payloadRelpath = "zelshell.exe";
    window = std::make_unique<testing_support::windowThread>(testing_support::plainWindowOptions(true));
    ASSERT_TRUE(*window);
    // Kept short because the busy test has to wait until this time runs out.
    seams.gateWait = 100ms;
    seams.hooks = engine::inertRunHooks();
    seams.steps = [this] {
      // Starts from the real rows and swaps only their run functions. What else a row carries
      // stays real, which is how the failed row can be checked against its true stage.
      std::vector<engine::updateStepRow> rows = desktop::updateWorkerSteps();
      for (int i = 0; i < 4; ++i) {
        rows[i].run = [this, i](model::launcherEnv, model::updateRun& record) -> base::Result<model::stepReport> {
          {
            // Noted before the row can fail, so a failing row is the last entry in the list.
            std::lock_guard lock(mu);
            ran.push_back(i);
          }
          if (i == failRow) return base::Error("played failure");
          if (i == 0) plan(record);
          if (i == 1) staleAtDownload = record.moduleSetChanged();
          if (i == 3) activate();
          return {};
        };
      }
      return rows;
    };
  }
  void TearDown() override { window.reset(); }
  // The change of the module set is announced once: the exchange clears the flag, so the second
  // plan stays fresh and the run can go on.
  void plan(model::updateRun& record) {
    record.beginPlanOutcome();
    record.updatePlanOutcome([&](model::planOutcome& p) {
      p.Decision.Version = "2.0";
      p.Decision.Requirement = requirement;
    });
    // A module install or a language choice once the first plan is made, told to the window's current
    // run: the plan is stale.
    if (std::exchange(changeAfterFirstPlan, false)) seams.runs->current()->noteModuleSetChanged();
  }
  // Writes the payload first, because the state keeps an active version only when its directory
  // exists.
  void activate() {
    dir.write("versions\\2.0\\zelshell.exe", "MZ");
    auto st = model::ensureState(env);
    ASSERT_TRUE(st);
    st->state.install->active_version = "2.0";
    ASSERT_TRUE(model::saveState(env.rootDir, st->state));
  }
  std::vector<int> rows() {
    std::lock_guard lock(mu);
    return ran;
  }
  ui::Window& w() { return *window->window(); }
  model::launcherState state() {
    auto st = model::ensureState(env);
    EXPECT_TRUE(st);
    return st ? st->state : model::launcherState{};
  }

  testing_support::TempDir dir;
  model::launcherEnv env = testing_support::runEnv(dir.path());
  std::unique_ptr<testing_support::windowThread> window;
  // plan() reports its change through this same slot, which is how the run under test learns that
  // its plan is stale.
  desktop::residentRunSeams seams{std::make_shared<model::runSlot>()};
  std::string requirement = "required";
  int failRow = -1;
  bool changeAfterFirstPlan = false;
  // Starts as true so that the test fails if the download row never ran to set it.
  bool staleAtDownload = true;
  std::mutex mu;
  std::vector<int> ran;
};

TEST_F(ResidentUpdate, RequiredRunsEveryRowAndEndsWithFinalButtons) {
  desktop::runResidentUpdate(window->window(), desktop::kActionApply, desktop::consent::notGiven, env, seams);
  EXPECT_EQ(rows(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(model::installGateHeld());
  auto view = viewOf(w());
  EXPECT_FALSE(view.failed) << view.status;
  EXPECT_EQ(view.progress, 1.0);
  EXPECT_NE(view.button(T("button.close")), nullptr);
  EXPECT_EQ(state().install->active_version, "2.0");
}

// After a successful run the copy an earlier self-update left beside the launcher goes, unless this
// very process was replaced by that self-update and still runs from the copy.
TEST_F(ResidentUpdate, ASuccessfulRunRemovesThePreviousLauncherCopyUnlessItStillRuns) {
  const std::string installed = dir.write("launcher\\zel27-launcher.exe", "new");
  // Both outcomes run against the same directory, and the old copy is written anew each time
  // because the "kept" case removes it.
  for (engine::launcherFile file : {engine::launcherFile::replaced, engine::launcherFile::kept}) {
    const bool kept = file == engine::launcherFile::kept;
    SCOPED_TRACE(kept ? "kept" : "replaced in this process");
    dir.write("launcher\\zel27-launcher.exe.old", "old");
    // These two replace the inert hooks with the real lock functions, while the self-update itself
    // is still played.
    seams.hooks.holdSelfUpdateLock = selfmaint::holdSelfUpdateLock;
    seams.hooks.releaseSelfUpdateHold = selfmaint::releaseSelfUpdateHold;
    seams.hooks.performSelfUpdatePhase = [&](const model::launcherEnv&) {
      engine::selfUpdateOutcome o;
      o.InstalledPath = installed;
      if (!kept) o.result = engine::selfUpdateEnd::replaced;
      return o;
    };
    desktop::runResidentUpdate(window->window(), desktop::kActionApply, desktop::consent::notGiven, env, seams);
    EXPECT_FALSE(viewOf(w()).failed) << viewOf(w()).status;
    EXPECT_EQ(base::fs::exists(installed + ".old"), !kept);
    EXPECT_TRUE(base::fs::exists(installed));
  }
}

TEST_F(ResidentUpdate, StalePlanIsMadeAgainBeforeTheDownload) {
  changeAfterFirstPlan = true;
  desktop::runResidentUpdate(window->window(), desktop::kActionOffer, desktop::consent::given, env, seams);
  // Row 0 runs twice: the first plan is made stale at once, the second stays valid, and only then
  // does row 1 start. Consent was given beforehand, so no question interrupts the run.
  EXPECT_EQ(rows(), (std::vector<int>{0, 0, 1, 2, 3}));
  EXPECT_FALSE(staleAtDownload);
}

TEST_F(ResidentUpdate, DeclinedOfferIsCountedAndPostponed) {
  requirement = "optional";
  // The run blocks on its question, so it gets a thread and the test presses the button from
  // outside.
  std::thread run([&] {
    desktop::runResidentUpdate(window->window(), desktop::kActionOffer, desktop::consent::notGiven, env, seams);
  });
  std::shared_ptr<ui::Button> asIs;
  // The assignment inside the condition keeps the button that the polling found, for the click
  // below.
  ASSERT_TRUE(eventually([&] { return (asIs = viewOf(w()).button(T("button.launchAsIs"))) != nullptr; }));
  // The gate is free while the user is asked.
  EXPECT_FALSE(model::installGateHeld());
  asIs->OnClick();
  run.join();
  // Planning comes before the question, since the question needs its result. Declining stops the
  // run before the download.
  EXPECT_EQ(rows(), std::vector<int>{0});
  EXPECT_EQ(viewOf(w()).status, T("status.updatePostponed"));
  EXPECT_EQ(state().telemetry->declined, 1);
  EXPECT_FALSE(model::installGateHeld());
}

TEST_F(ResidentUpdate, FailedRowIsRecordedWithItsStage) {
  // Row 2 is the staging row in the real list, hence the stage expected below. Row 3 never runs,
  // so the new version is not activated.
  failRow = 2;
  desktop::runResidentUpdate(window->window(), desktop::kActionApply, desktop::consent::notGiven, env, seams);
  EXPECT_EQ(rows(), (std::vector<int>{0, 1, 2}));
  auto view = viewOf(w());
  EXPECT_TRUE(view.failed);
  EXPECT_NE(view.details.empty() ? std::string() : view.details[0], "");
  EXPECT_NE(view.button(T("button.retry")), nullptr);
  EXPECT_EQ(state().diagnostics->last_error_stage, "staging");
  EXPECT_FALSE(model::installGateHeld());
}

TEST_F(ResidentUpdate, BusyGateGivesTheBusyView) {
  // Held by the test for the whole run, so the wait of 100 ms runs out and no row starts. The
  // failure is still recorded, under the stage "plan".
  model::installLease other = model::tryHoldInstallGate();
  ASSERT_TRUE(other);
  desktop::runResidentUpdate(window->window(), desktop::kActionApply, desktop::consent::notGiven, env, seams);
  other.reset();
  EXPECT_TRUE(rows().empty());
  auto view = viewOf(w());
  EXPECT_EQ(view.status, T("status.busyGame"));
  ASSERT_EQ(view.details.size(), 2u);
  EXPECT_EQ(view.details[0], T("status.busyGame.notStarted"));
  // The time of the attempt varies, so the expected text is made with an empty time and compared
  // as a prefix. This relies on the time standing at the end of the English text.
  EXPECT_TRUE(view.details[1].starts_with(T("status.lastAttempt", {{"time", ""}}))) << view.details[1];
  EXPECT_EQ(state().diagnostics->last_error_code, "update_busy");
  EXPECT_EQ(state().diagnostics->last_error_stage, "plan");
}

}  // namespace
