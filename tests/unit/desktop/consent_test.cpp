/*
 * Checks the update question, the final button row, the launch from the window and the recorded
 * outcome of a run. The fixture keeps launcher state under a temporary root and the plan in a run
 * record; the desktop calls take the environment and the record, or the slot holding it, and the
 * tests compare the window's view and the saved state with what was set up. The question blocks
 * its caller until it is answered, so those tests ask on a second thread and click through the
 * view. Outcome tests settle the run first, then show the verdict.
 */
#include "desktop/consent.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <thread>

#include "base/fs.h"
#include "base/services.h"
#include "engine/activation.h"
#include "model/env.h"
#include "model/failures.h"
#include "model/manifest.h"
#include "model/policy.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_telemetry.h"
#include "desktop/texts.h"
#include "i18n/catalog.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "support/window_thread.h"
#include "ui/tray.h"

namespace {

using namespace std::chrono_literals;
using i18n::T;
using testing_support::eventually;
using testing_support::viewOf;

class Consent : public testing::Test {
 protected:
  void SetUp() override {
    env_ = testing_support::runEnv(root_.path());
    env_.payloadRelpath = "zelshell.exe";
  }
  // Opens a plan outcome on the record before changing it; the calls under test take that record,
  // so the plan must be set before they run.
  void plan(const std::function<void(model::planOutcome&)>& change) {
    record_->beginPlanOutcome();
    record_->updatePlanOutcome(change);
  }
  // The version's directory, its payload (when asked) and the state naming it active.
  void activate(const std::string& version, bool payload = true) {
    // The directory is derived from the resolved payload path, so a payload path with
    // subdirectories would work here too.
    std::string path = engine::resolvePayloadPath(env_.rootDir, version, env_.payloadRelpath);
    ASSERT_TRUE(base::fs::mkdirAll(base::winpath::dir(path)));
    // Passing false skips the write but does not remove a payload that an earlier call left for
    // the same version.
    if (payload) {
      ASSERT_TRUE(base::fs::writeFile(path, "MZ"));
    }
    changeState([&](model::launcherState& s) { s.install->active_version = version; });
  }
  // Loads the state, applies the change and saves the whole of it, so successive calls add to each
  // other. A failed ASSERT ends this helper alone; the test body carries on with the failure
  // recorded.
  void changeState(const std::function<void(model::launcherState&)>& change) {
    auto st = model::ensureState(env_);
    ASSERT_TRUE(st);
    change(st->state);
    ASSERT_TRUE(model::saveState(env_.rootDir, st->state));
  }
  void queue(int64_t total, int64_t done, const std::string& state) {
    changeState([&](model::launcherState& s) {
      model::downloadItem item;
      // Items are appended and not removed, so numbering by the current count gives distinct ids:
      // p0, p1 and so on.
      item.package_id = "p" + std::to_string(s.downloads->items.size());
      item.bytes_total = total;
      item.bytes_downloaded = done;
      item.state = state;
      s.downloads->items.push_back(item);
    });
  }
  // Reads the state again through ensureState, so tests see what was saved. ASSERT needs a void
  // function, hence the EXPECT and the default state returned on failure.
  model::launcherState state() {
    auto st = model::ensureState(env_);
    EXPECT_TRUE(st);
    return st ? st->state : model::launcherState{};
  }

  testing_support::TempDir root_;
  testing_support::ScratchHKCU hkcu_;
  model::launcherEnv env_;
  // The window's runs, and the run the views belong to.
  std::shared_ptr<model::runSlot> runs_ = std::make_shared<model::runSlot>();
  // Initialised from runs_, so it must stay declared after it. Calls that take the slot and calls
  // that take this record see the same run until a test replaces the record.
  std::shared_ptr<model::updateRun> record_ = runs_->current();
};

// --- the consent question ----------------------------------------------------------------------------

TEST_F(Consent, NoQuestionForARequiredOrAnExplicitTarget) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  // With a download pending, the missing question is due to the decision and not to an empty
  // queue.
  queue(5000, 0, "queued");
  for (auto [requirement, explicitTarget] :
       {std::pair{"required", false}, std::pair{"not_needed", false}, std::pair{"optional", true}}) {
    plan([&](model::planOutcome& p) {
      p.Decision.Version = "2.0";
      p.Decision.Requirement = requirement;
      p.Decision.Explicit = explicitTarget;
    });
    // Called on the test's own thread: it has to return true without a click, since an open
    // question would leave it waiting. The third pair is optional, so there the explicit flag
    // alone suppresses the question.
    EXPECT_TRUE(desktop::askUpdateConsent(w.window(), env_, *record_)) << requirement;
    EXPECT_TRUE(viewOf(*w.window()).buttons.empty());
  }
}

struct questionCase {
  // Used as the suffix of the test name, so it must be unique and consist of letters, digits or
  // underscores.
  const char* name;
  bool downgrade;
  std::vector<std::tuple<int64_t, int64_t, std::string>> items;  // total, done, state
  // Makes the test hold the active payload open; Update must then be shown disabled.
  bool clientRuns;
  std::string headlineKey;
  std::vector<std::string> details;
};

class ConsentQuestion : public Consent, public testing::WithParamInterface<questionCase> {};

TEST_P(ConsentQuestion, AsksAndAnswers) {
  SKIP_WITHOUT_DISPLAY();
  const questionCase& c = GetParam();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  HANDLE held = INVALID_HANDLE_VALUE;
  if (c.clientRuns) {
    activate("1.0");
    // A running image cannot be opened for writing; a handle without sharing plays that.
    held = CreateFileW(base::wide(engine::resolvePayloadPath(env_.rootDir, "1.0", env_.payloadRelpath)).c_str(),
                       GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
  }
  for (const auto& [total, done, st] : c.items) queue(total, done, st);
  plan([&](model::planOutcome& p) {
    p.Decision.Version = "2.0";
    p.Decision.Requirement = "optional";
    p.Decision.Downgrade = c.downgrade;
  });

  // Starts as the opposite of the expected answer, so the final check fails if the call never sets
  // it.
  bool answer = true;
  // The call waits for a click, so it runs here while the test thread plays the player.
  std::thread asker([&] { answer = desktop::askUpdateConsent(w.window(), env_, *record_); });
  ASSERT_TRUE(eventually([&] { return viewOf(*w.window()).buttons.size() == 3; }));
  auto v = viewOf(*w.window());
  EXPECT_EQ(v.status, T(c.headlineKey, {{"version", "2.0"}}));
  EXPECT_EQ(v.details, c.details);
  EXPECT_EQ(v.labels(), (std::vector<std::string>{T("button.update"), T("button.launchAsIs"), T("button.cancel")}));
  EXPECT_EQ(v.buttons[0]->Disabled, c.clientRuns);
  EXPECT_TRUE(w->TrayUpdateBadge());
  // The first answer counts; a second one while it waits is dropped.
  v.buttons[1]->OnClick();
  // Update would answer true, so the false checked below shows that the first click won. The
  // handler is called directly, which works even in the case where the button is disabled.
  v.buttons[0]->OnClick();
  asker.join();
  EXPECT_FALSE(answer);
  EXPECT_TRUE(viewOf(*w.window()).buttons.empty());
  // A file opened without delete sharing cannot be removed, so the handle is closed before the
  // fixture's temporary root goes away.
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
}

// In the first case 3 MiB less the 1 MiB already fetched leaves 2 MiB, and the queued item adds 1
// MiB, hence 3.0 MB. The 9999 verified bytes are too few to move that figure; the second case
// shows that verified items do not count, as 777 outstanding bytes still read as already
// downloaded. The item with 9 of 5 bytes done covers a remainder that would be negative.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsentQuestion,
    testing::Values(
        questionCase{"DownloadSizeOfWhatIsLeft",
                     false,
                     {{3 * 1048576, 1048576, "partial"}, {1048576, 0, "queued"}, {9999, 0, "verified"}, {5, 9, "x"}},
                     false,
                     "consent.available",
                     {T("consent.download", {{"size", "3.0 MB"}})}},
        questionCase{"AlreadyDownloaded",
                     false,
                     {{4096, 4096, "downloaded"}, {777, 0, "verified"}},
                     false,
                     "consent.available",
                     {T("consent.alreadyDownloaded")}},
        questionCase{"DowngradeOffered", true, {}, false, "consent.downgrade", {T("consent.alreadyDownloaded")}},
        questionCase{"ClientRunningDisablesUpdate",
                     false,
                     {},
                     true,
                     "consent.available",
                     {T("consent.alreadyDownloaded"), T("check.optional.clientRunning")}}),
    [](const testing::TestParamInfo<questionCase>& i) { return std::string(i.param.name); });

TEST_F(Consent, CancelHidesTheWindowAndKeepsTheQuestion) {
  SKIP_WITHOUT_DISPLAY();
  // Answers the tray icon calls with success without involving the real shell. It is declared
  // outside the block so that it outlives the window and its tray.
  base::scopedServices shell(base::services{.shellNotify = [](DWORD, NOTIFYICONDATAW*) { return true; }});
  {
    auto o = testing_support::plainWindowOptions();
    o.Tray = std::make_shared<ui::Tray>();
    testing_support::windowThread w(o);
    ASSERT_TRUE(w);
    plan([](model::planOutcome& p) {
      p.Decision.Version = "2.0";
      p.Decision.Requirement = "optional";
    });
    bool answer = false;
    std::thread asker([&] { answer = desktop::askUpdateConsent(w.window(), env_, *record_); });
    ASSERT_TRUE(eventually([&] { return viewOf(*w.window()).buttons.size() == 3; }));
    viewOf(*w.window()).buttons[2]->OnClick();
    // Cancel hides the window without answering, so the asking thread is still waiting at this
    // point.
    EXPECT_TRUE(eventually([&] { return !w->Visible(); }));
    w->Show();
    EXPECT_TRUE(eventually([&] { return w->Visible(); }));
    auto v = viewOf(*w.window());
    ASSERT_EQ(v.buttons.size(), 3u) << "the question is still open";
    // The same call that was cancelled now returns true, which shows that hiding did not settle
    // the question.
    v.buttons[0]->OnClick();
    asker.join();
    EXPECT_TRUE(answer);
  }
}

// --- the final row ---------------------------------------------------------------------------------

TEST_F(Consent, FinalLabelsFollowTheLaunchRefusal) {
  // The steps below share one state and one record and build on each other, from nothing installed
  // to a version below the minimum, so their order matters.
  const std::string close = T("button.close"), retry = T("button.retry"), play = T("button.launch");
  using labels = std::vector<std::string>;

  // No active version.
  EXPECT_EQ(desktop::finalButtonLabels(true, env_, *record_), (labels{close, retry}));
  // With retry not offered and nothing to launch, Close is all that remains.
  EXPECT_EQ(desktop::finalButtonLabels(false, env_, *record_), (labels{close}));
  auto r = desktop::launchRefusal(env_, *record_);
  EXPECT_EQ(r.headline, T("refusal.notInstalled"));
  EXPECT_EQ(r.detail, T("refusal.noVersion.detail", {{"retry", retry}}));
  // The comparison above would also pass if both sides kept the placeholder, so its absence is
  // checked separately.
  EXPECT_EQ(r.detail.find("{retry}"), std::string::npos);

  // Active, payload missing.
  activate("1.0", /*payload=*/false);
  EXPECT_EQ(desktop::activeVersion(env_), "1.0");
  // The state names 1.0 active and its directory exists, yet without the payload file it is not
  // ready to launch.
  EXPECT_FALSE(desktop::payloadReady(env_));
  EXPECT_EQ(desktop::finalButtonLabels(true, env_, *record_), (labels{close, retry}));
  EXPECT_EQ(desktop::launchRefusal(env_, *record_).detail, T("refusal.installing.detail"));

  // Ready.
  activate("1.0");
  EXPECT_TRUE(desktop::launchRefusal(env_, *record_).headline.empty());
  EXPECT_EQ(desktop::finalButtonLabels(true, env_, *record_), (labels{close, play}));
  // Once the version can be launched, Launch takes the place of Retry and the first argument no
  // longer changes the row.
  EXPECT_EQ(desktop::finalButtonLabels(false, env_, *record_), (labels{close, play}));

  // Below the server's minimum.
  plan([](model::planOutcome& p) {
    p.FromServer = true;
    p.Minimum = "1.5";
  });
  // The active 1.0 is below 1.5, so a payload that was launchable a step earlier is refused and
  // Retry comes back.
  r = desktop::launchRefusal(env_, *record_);
  EXPECT_EQ(r.headline, T("fail.minimum"));
  EXPECT_EQ(r.detail, T("refusal.minimum.detail"));
  EXPECT_EQ(desktop::finalButtonLabels(true, env_, *record_), (labels{close, retry}));
}

TEST_F(Consent, FinalButtonsShowTheLauncherNoticeAndItsDownloadButton) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  activate("1.0");
  // Gives the window a status for the notice to replace.
  w->SetStatus("outcome", {"line"});
  record_->rememberLauncherNotice(model::launcherNotice{
      .code = "outdated", .version = "9.9.9", .download_url = "https://example.test/{lang}/get", .text = ""});
  int retries = 0;
  desktop::showFinalButtons(
      w.window(), [&] { ++retries; }, env_, runs_);
  auto texts = model::launcherNoticeTexts(record_->activeLauncherNotice(), model::launcherBuildVersion());
  // An empty headline would make the status comparison below prove nothing.
  ASSERT_FALSE(texts.headline.empty());
  auto v = viewOf(*w.window());
  EXPECT_EQ(v.status, texts.headline);
  EXPECT_EQ(v.labels(),
            (std::vector<std::string>{T("launcherNotice.download"), T("button.close"), T("button.launch")}));

  // Without a notice the status stays as the outcome left it.
  record_->rememberLauncherNotice(std::nullopt);
  w->SetStatus("outcome", {"line"});
  // The active version can be launched, so the row has no Retry and a null callback is enough.
  desktop::showFinalButtons(w.window(), nullptr, env_, runs_);
  v = viewOf(*w.window());
  EXPECT_EQ(v.status, "outcome");
  EXPECT_EQ(v.labels(), (std::vector<std::string>{T("button.close"), T("button.launch")}));
  // Building the rows must not start a retry by itself.
  EXPECT_EQ(retries, 0);
}

TEST_F(Consent, LeaveAfterLaunchHidesAResidentWindowAndQuitsAnyOther) {
  for (bool resident : {true, false}) {
    std::string done;
    // The callbacks are, in order, close, quit and the test for a resident window, so the choice
    // can be checked without a display.
    desktop::windowLeaver leaver{[&] { done = "close"; }, [&] { done = "quit"; }, [&] { return resident; }};
    desktop::leaveAfterLaunch(leaver);
    EXPECT_EQ(done, resident ? "close" : "quit");
  }
}

TEST_F(Consent, LaunchFailureShowsTheErrorAndKeepsTheWindow) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  // No version has been activated in this test, which is what makes the launch fail.
  desktop::launchFromWindow(w.window(), env_, runs_);
  ASSERT_TRUE(eventually([&] { return viewOf(*w.window()).failed; }));
  auto v = viewOf(*w.window());
  EXPECT_EQ(v.status, T("fail.launch"));
  EXPECT_EQ(v.details, std::vector<std::string>{"активная версия не выбрана"});
  // The launch task has ended without leaving: nothing closes the window.
  ASSERT_TRUE(eventually([&] { return w->Tasks()->running() == 0; }));
  // Checked once no task is running, so the launch task can no longer ask for a close; the wait
  // leaves time for one already under way to show.
  EXPECT_FALSE(w->Done().waitFor(200ms));
}

// --- the outcome -------------------------------------------------------------------------------------

struct outcomeCase {
  const char* name;
  std::string requirement;
  // Chooses whether 2.0 or 1.0 is active; the plan targets 2.0 in each case.
  bool activeIsTarget;
  bool minimumUnreachable;
  bool plannedWork;
  std::string headlineKey;
  // Expected both as the result of showUpdateOutcome and as the view's failed flag.
  bool unfinished;
  // The error code expected in the saved state; empty means the earlier failure was cleared.
  std::string code;
};

class ConsentOutcome : public Consent, public testing::WithParamInterface<outcomeCase> {};

TEST_P(ConsentOutcome, ShowsAndRecords) {
  SKIP_WITHOUT_DISPLAY();
  const outcomeCase& c = GetParam();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  activate(c.activeIsTarget ? "2.0" : "1.0");
  // Seeds a failure from an earlier run: a run that ends well has to clear it, and an unfinished
  // one has to replace it.
  changeState(
      [](model::launcherState& s) { model::setDiagnostic(s, "update_failed", "plan", "earlier failure"); });
  plan([&](model::planOutcome& p) {
    p.Decision.Version = "2.0";
    p.Decision.Requirement = c.requirement;
    p.Decision.MinimumUnreachable = c.minimumUnreachable;
  });
  // The run's final checks record the outcome; the window shows it.
  EXPECT_EQ(desktop::showUpdateOutcome(w.window(), c.plannedWork, engine::settleUpdateRun(env_, *record_), env_, *record_), c.unfinished);
  auto v = viewOf(*w.window());
  EXPECT_EQ(v.status, T(c.headlineKey));
  EXPECT_EQ(v.failed, c.unfinished);
  const model::launcherState s = state();
  EXPECT_EQ(s.diagnostics->last_error_code, c.code);
  if (c.unfinished) {
    // The seeded failure had the stage "plan", so this value must come from the run just settled.
    EXPECT_EQ(s.diagnostics->last_error_stage, "activate");
    // The reason, then when it was tried.
    ASSERT_EQ(v.details.size(), 2u);
    EXPECT_EQ(v.details[0], "не удалось поставить требуемую версию 2.0: установленной осталась 1.0");
    // The test cannot know the time, so it fills in an empty one and compares the text before it.
    // This relies on the time standing last in the catalog line.
    EXPECT_TRUE(v.details[1].starts_with(T("status.lastAttempt", {{"time", ""}}))) << v.details[1];
  } else {
    EXPECT_EQ(s.telemetry->succeeded, 1);
    ASSERT_FALSE(v.details.empty());
    EXPECT_EQ(v.details[0], desktop::installedSummary(env_));
  }
}

// A run that fell back to the cached release list: that list's word that the channel lacks the
// required version is as old as the list, so the headline says the check failed and the line of the
// minimum stays among the details.
TEST_F(Consent, AStaleListDoesNotHeadlineTheRequiredVersionAsAbsent) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  activate("1.0");
  plan([](model::planOutcome& p) {
    // The target is already active and nothing is needed, so the run counts as finished and the
    // call below returns false despite the failed check.
    p.Decision.Version = "1.0";
    p.Decision.Requirement = "not_needed";
    p.Decision.MinimumUnreachable = true;
    p.Minimum = "2.0";
    // MinimumUnreachable alone gives the headline status.requiredMissing, as a case of
    // ConsentOutcome shows; with this failure beside it, the failed check takes the headline.
    p.CheckFailure = base::Error("connection refused");
    p.CheckURL = "http://127.0.0.1:9/manifest.json";
  });
  EXPECT_FALSE(desktop::showUpdateOutcome(w.window(), false, engine::settleUpdateRun(env_, *record_), env_, *record_));
  auto v = viewOf(*w.window());
  EXPECT_EQ(v.status, T("status.checkFailed"));
  EXPECT_NE(std::find(v.details.begin(), v.details.end(), T("notice.minimumBelow", {{"minimum", "2.0"}})),
            v.details.end());
}

// A run whose check failed went on with the cached list. One that never reached the server keeps
// the failed check (an offline run says so); one whose packages came from the server after all, and
// that ended well, leaves no failure of its own.
TEST_F(Consent, AFailedCheckStaysOnlyWhenTheRunNeverReachedTheServer) {
  activate("1.0");
  for (bool reached : {false, true}) {
    // The first pass leaves update_no_network in the saved state, so it is cleared to keep the
    // second pass from starting with it.
    changeState([](model::launcherState& s) { model::clearDiagnostic(s); });
    // Each pass gets a record of its own, which is no longer the one in runs_; that is fine here
    // because settling takes the record directly.
    record_ = std::make_shared<model::updateRun>();
    plan([](model::planOutcome& p) {
      p.Decision.Version = "1.0";
      p.Decision.Requirement = "not_needed";
      // The network kind goes with the update_no_network code expected when the server was never
      // reached.
      p.CheckFailure = base::Error("Get \"http://127.0.0.1:9/manifest.json\": оборвалось").withKind(base::Kind::network);
      p.CheckURL = "http://127.0.0.1:9/manifest.json";
    });
    if (reached) record_->noteServerReached();
    const engine::updateVerdict verdict = engine::settleUpdateRun(env_, *record_);
    EXPECT_FALSE(verdict.failure) << reached;
    EXPECT_FALSE(verdict.checkNotice.empty()) << reached;  // the list was the cached one all the same
    const model::launcherState s = state();
    EXPECT_EQ(s.diagnostics->last_error_code, reached ? "" : "update_no_network") << reached;
    EXPECT_EQ(s.diagnostics->last_error_stage, reached ? "" : "check") << reached;
  }
}

// The first two cases share a required 2.0 with planned work and differ in the active version:
// with 1.0 still active the run is unfinished, with 2.0 it is reported as updated. In the last two
// nothing is needed, so staying on 1.0 is no failure, and an unreachable minimum changes the
// headline without recording an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsentOutcome,
    testing::Values(
        outcomeCase{"RequiredNotActive", "required", false, false, true, "fail.update", true, "update_channel_broken"},
        outcomeCase{"PlannedWork", "required", true, false, true, "status.updated", false, ""},
        outcomeCase{"MinimumUnreachable", "not_needed", false, true, false, "status.requiredMissing", false, ""},
        outcomeCase{"UpToDate", "not_needed", false, false, false, "status.upToDate", false, ""}),
    [](const testing::TestParamInfo<outcomeCase>& i) { return std::string(i.param.name); });

}  // namespace
