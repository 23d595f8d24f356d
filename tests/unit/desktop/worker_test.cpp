/*
 * Runs the update worker against a window with the engine's four steps played by the test, then
 * compares the window's view, the saved state and the install gate with what is expected. A table
 * of cases feeds one parameterized test: the case configures a fake engine and a run object, the
 * worker goes on its own thread, and the test thread presses the consent button where the case
 * asks for it. The plain tests take up the restart, waiting for the gate, a second attempt, the
 * progress hook, the failure headline and the gate hold. They share a fixture with a settable
 * clock and a temporary root. The gate is visible outside a single run, so a lease taken by a test
 * has to be released before the gate is expected to be free.
 */
#include "desktop/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/services.h"
#include "base/time.h"
#include "content/verify.h"
#include "engine/activation.h"
#include "delivery/download.h"
#include "model/errors.h"
#include "model/failures.h"
#include "model/installgate.h"
#include "model/policy.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_telemetry.h"
#include "desktop/texts.h"
#include "i18n/catalog.h"
#include "relsign/relsign.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "support/window_thread.h"

namespace {

using namespace std::chrono_literals;
using i18n::T;
using testing_support::eventually;
using testing_support::viewOf;

// The plan row offers this version and the activation row makes it active. One expected detail
// text in the table spells out 2.0 literally, so the two change together.
constexpr const char* kTarget = "2.0";

// Makes the version active, with its directory and (unless told otherwise) its payload.
void makeActive(const model::launcherEnv& env, const std::string& version, bool payloadFile = true) {
  // The directory comes from the payload's own path, so with payloadFile false the folder exists
  // and the payload does not.
  std::string payload = engine::resolvePayloadPath(env.rootDir, version, env.payloadRelpath);
  ASSERT_TRUE(base::fs::mkdirAll(base::winpath::dir(payload)));
  if (payloadFile) {
    ASSERT_TRUE(base::fs::writeFile(payload, "MZ"));
  }
  // The state is loaded, changed in one field and saved, which keeps the rest of it. A failed
  // ASSERT leaves just this helper; the calling code goes on with the test marked as failed.
  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  st->state.install->active_version = version;
  ASSERT_TRUE(model::saveState(env.rootDir, st->state));
}

// The engine's four rows, played by the test: each row logs its index and fails when told so. The
// plan row leaves the plan outcome (and, when asked, a download queue); the activation makes the
// target active and puts its payload in place.
struct fakeEngine {
  // With "required" the table expects no question before the download; with "optional" the worker
  // asks after the plan row.
  std::string requirement = "required";
  bool queue = true;
  bool activates = true;
  bool payload = true;
  // Indexed by row: 0 plan, 1 download, 2 staging, 3 activation. Read without the lock, so it is
  // filled in before the worker starts.
  std::optional<base::Error> failures[4];
  // Guards ran, which the worker thread appends to and the test thread reads.
  std::mutex mu;
  std::vector<int> ran;

  std::vector<int> rows() {
    std::lock_guard lock(mu);
    return ran;
  }
  // The index is logged before the failure is looked up, so a failing row is part of the log: a
  // failure in row 2 gives 0, 1, 2. Rows 1 and 2 do no work and just report success.
  base::Result<model::stepReport> row(int i, const model::launcherEnv& env, model::updateRun& record) {
    {
      std::lock_guard lock(mu);
      ran.push_back(i);
    }
    if (failures[i]) return *failures[i];
    if (i == 0) plan(env, record);
    if (i == 3 && activates) activate(env);
    return {};
  }
  void plan(const model::launcherEnv& env, model::updateRun& record) {
    // The outcome is begun first and filled in afterwards; the tests that fake a plan without the
    // engine keep the same order.
    record.beginPlanOutcome();
    record.updatePlanOutcome([&](model::planOutcome& p) {
      p.Decision.Version = kTarget;
      p.Decision.Requirement = requirement;
    });
    auto st = model::ensureState(env);
    ASSERT_TRUE(st);
    // The queue is replaced rather than extended. When the plan row runs twice, as after a module
    // set change, one item is left and not two.
    st->state.downloads->items.clear();
    if (queue) {
      model::downloadItem item;
      item.package_id = "core";
      item.state = "queued";
      item.bytes_total = 3 * 1024 * 1024;
      st->state.downloads->items.push_back(item);
    }
    ASSERT_TRUE(model::saveState(env.rootDir, st->state));
  }
  void activate(const model::launcherEnv& env) { makeActive(env, kTarget, payload); }
  std::vector<engine::updateStepRow> table() {
    // Starts from the worker's real table and swaps the run functions alone, so whatever else a
    // row carries stays as in production. The table must have at least four rows. The index is
    // captured by value because each closure outlives the loop; the engine is captured by pointer
    // and must outlive the worker.
    std::vector<engine::updateStepRow> steps = desktop::updateWorkerSteps();
    for (int i = 0; i < 4; ++i) steps[i].run = [this, i](model::launcherEnv env, model::updateRun& record) { return row(i, env, record); };
    return steps;
  }
};

// What the user does when the consent question appears.
enum class answer { none, update, playAsIs };

// The defaults describe a required update that succeeds, and a case names just what differs.
// Designated initializers must follow the declaration order, so moving a field here means
// reordering the cases too.
struct workerCase {
  const char* name = "";
  engine::selfUpdateOutcome phase{};
  std::string requirement = "required";
  // Minus one means that no row fails; otherwise 0 to 3, used as an index into the engine's
  // failures.
  int failRow = -1;
  std::optional<base::Error> failure{};
  // The test keeps the gate for the worker's whole life, so the worker's wait for it has to run
  // out.
  bool gateHeld = false;
  answer consent = answer::none;
  // Applied just before the consent button is pressed, so it has an effect only together with an
  // answer.
  bool moduleSetChangedAtConsent = false;
  bool activates = true;
  bool payload = true;
  // Expected.
  std::string headline{};
  std::vector<std::string> details{};  // compared only when not empty
  bool failed = false;
  // The exact sequence, compared in every case: empty means that no row may run, and a repeated 0
  // means a second plan.
  std::vector<int> rows{};
  // Compared in every case as well, so a case that leaves the code and stage empty asserts that no
  // error was recorded.
  std::string code{};   // diagnostics.last_error_code
  std::string stage{};  // diagnostics.last_error_stage
  // Left and right order matters. An empty list skips the comparison, unlike rows and code.
  std::vector<std::string> buttons{};
  int64_t declined = 0;
};

// A phase that ends with both an error and a headline: the case expects the headline as the status
// and the error's text as the first detail.
engine::selfUpdateOutcome phaseFailed() {
  engine::selfUpdateOutcome o;
  o.result = engine::selfUpdateEnd::prepareFailed;
  o.Err = base::Error("копия загрузчика не сделана");
  o.Headline = T("selfupdate.prepareFailed");
  return o;
}

// Carries neither error nor headline, and the view expected for it is not a failed one: it offers
// the installation, and no row runs.
engine::selfUpdateOutcome phaseNeedsInstall() {
  engine::selfUpdateOutcome o;
  o.result = engine::selfUpdateEnd::needsInstall;
  return o;
}

// GoogleTest evaluates this while registering the tests, before a fixture is set up, so T() has to
// give the same texts then as it does later inside the worker. The groups follow the worker's
// road: before the plan, a failing step, consent, the outcome.
std::vector<workerCase> workerCases() {
  const std::string close = T("button.close"), retry = T("button.retry"), play = T("button.launch");
  // The server name expected in the details, x, is the host in the quoted URL of this error, while
  // the raw text itself must not appear in the view.
  const base::Error network =
      base::Error("Get \"https://x/p.zip\": соединение отвергнуто").withKind(base::Kind::network).withWinCode(12029);
  return {
      // --- before the plan
      {.name = "PhaseFailureShowsItsHeadline",
       .phase = phaseFailed(),
       .headline = T("selfupdate.prepareFailed"),
       .details = {"копия загрузчика не сделана"},
       .failed = true,
       .code = "update_failed",
       .stage = "plan",
       .buttons = {close, retry}},
      {.name = "NeedsInstallHandsTheWindowToThePrompt",
       .phase = phaseNeedsInstall(),
       .headline = T("install.needed.headline"),
       .buttons = {T("install.button"), close}},
      {.name = "GateBusyBeforeTheRun",
       .gateHeld = true,
       .headline = T("status.busyGame"),
       .details = {T("status.busyGame.notStarted")},
       .failed = true,
       .code = "update_busy",
       .stage = "plan",
       .buttons = {close, retry}},
      // --- a step fails
      {.name = "PlanFailure",
       .failRow = 0,
       .failure = base::Error("манифест не разобран"),
       .headline = T("fail.update"),
       .details = {"манифест не разобран"},
       .failed = true,
       .rows = {0},
       .code = "update_failed",
       .stage = "plan",
       .buttons = {close, retry}},
      {.name = "BadSignatureOfThePlan",
       .failRow = 0,
       .failure = base::errorf("{}: ни один доверенный ключ не подошёл", relsign::ErrBadSignature),
       .headline = T("fail.badSignature"),
       .failed = true,
       .rows = {0},
       .code = "update_bad_signature",
       .stage = "plan"},
      {.name = "DownloadFailureOnTheNetwork",
       .failRow = 1,
       .failure = network,
       .headline = T("fail.network"),
       // The server and what happened, in the interface's words: not the transport's text.
       .details = {T("net.refused", {{"server", "x"}})},
       .failed = true,
       .rows = {0, 1},
       .code = "update_no_network",
       .stage = "download",
       .buttons = {close, retry}},
      {.name = "StagingFailureStopsBeforeActivation",
       .failRow = 2,
       .failure = base::Error("архив не раскрылся"),
       .headline = T("fail.update"),
       .failed = true,
       .rows = {0, 1, 2},
       .code = "update_failed",
       .stage = "staging"},
      // --- consent
      {.name = "OptionalDeclinedIsPostponed",
       .requirement = "optional",
       .consent = answer::playAsIs,
       .headline = T("status.updatePostponed"),
       .rows = {0},
       .buttons = {close, retry},
       .declined = 1},
      {.name = "OptionalAcceptedRuns",
       .requirement = "optional",
       .consent = answer::update,
       .headline = T("status.updated"),
       .rows = {0, 1, 2, 3},
       .buttons = {close, play}},
      {.name = "ModuleSetChangedDuringConsentPlansAgain",
       .requirement = "optional",
       .consent = answer::update,
       .moduleSetChangedAtConsent = true,
       .headline = T("status.updated"),
       .rows = {0, 0, 1, 2, 3},
       .buttons = {close, play}},
      // --- the outcome
      {.name = "RequiredSucceedsWithoutAQuestion",
       .headline = T("status.updated"),
       .rows = {0, 1, 2, 3},
       .buttons = {close, play}},
      {.name = "RequiredTargetNotActiveIsAFailure",
       .activates = false,
       .headline = T("fail.update"),
       .details = {"не удалось поставить требуемую версию 2.0: установка не появилась"},
       .failed = true,
       .rows = {0, 1, 2, 3},
       .code = "update_channel_broken",
       .stage = "activate",
       .buttons = {close, retry}},
      {.name = "ClientLeftWithoutItsPayloadIsAFailure",
       .payload = false,
       .headline = T("fail.update"),
       .failed = true,
       .rows = {0, 1, 2, 3},
       .code = "update_failed",
       .stage = "activate",
       .buttons = {close, retry}},
  };
}

// The clock of every worker test; a failure view shows its local time as the attempt.
const base::TimePoint kAttemptAt = base::fromUnix(1767225600);

// The last line of a failure view: the time of the attempt.
std::string attemptLine(base::TimePoint at) { return T("status.lastAttempt", {{"time", desktop::attemptTime(at)}}); }

// Serves the table and the plain tests alike. GetParam has a value in the parameterized test
// alone, so the shared set-up must not call it.
class WorkerRoad : public testing::TestWithParam<workerCase> {
 protected:
  void SetUp() override {
    // The lambda reads now_ at each call instead of copying it, so a test can move the time
    // between two runs.
    clock_.emplace(base::services{.clock = [this] { return now_.load(); }});
    env_ = testing_support::runEnv(root_.path());
    // Both makeActive and the fake activation build their path from this, so it is set before a
    // test copies env_ into a run.
    env_.payloadRelpath = "zelshell.exe";
  }
  // Ends the override while the fixture captured by its lambda is still whole.
  void TearDown() override { clock_.reset(); }
  // Atomic because the worker thread reads the clock while the test thread may set it.
  std::atomic<base::TimePoint> now_{kAttemptAt};
  std::optional<base::scopedServices> clock_;
  testing_support::TempDir root_;
  testing_support::ScratchHKCU hkcu_;
  model::launcherEnv env_;
  // The window's runs, and the run the views outside a worker belong to; a worker's own run comes
  // after it.
  std::shared_ptr<model::runSlot> runs_ = std::make_shared<model::runSlot>();
  // Initialised from runs_, so it has to stay declared after it.
  std::shared_ptr<model::updateRun> record_ = runs_->current();
};

// The worker gets its own thread because it waits for a button that this thread must press. After
// the join the view and the state are final, so the later checks need no polling.
TEST_P(WorkerRoad, ShowsAndRecords) {
  SKIP_WITHOUT_DISPLAY();
  const workerCase& c = GetParam();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);

  fakeEngine engine;
  engine.requirement = c.requirement;
  engine.activates = c.activates;
  engine.payload = c.payload;
  // The test on the index matters: minus one would reach outside the array.
  if (c.failRow >= 0) engine.failures[c.failRow] = c.failure;

  std::atomic<int> retries{0}, starts{0};
  desktop::updateWorkerRun run(w.window(), env_, std::make_shared<model::runSlot>());
  // The outcome is copied into the lambda, so the phase does not depend on the lifetime of the
  // case.
  run.phase = std::make_shared<desktop::currentPhaseRef>(
      selfmaint::startSelfUpdatePhase([outcome = c.phase] { return outcome; }));
  run.retry = [&] { ++retries; };
  run.startWorker = [&] { ++starts; };
  run.hooks = engine::inertRunHooks();
  run.steps = [&] { return engine.table(); };
  // Short, so that the case with the gate held gives up quickly.
  run.gateWait = 200ms;

  // Declared outside the branch, so the lease lasts past the join instead of ending with the
  // block.
  model::installLease other;
  if (c.gateHeld) {
    other = model::tryHoldInstallGate();
    ASSERT_TRUE(other);
  }
  std::thread worker([&] { desktop::runUpdateWorker(run); });
  if (c.consent != answer::none) {
    const std::string label = T(c.consent == answer::update ? "button.update" : "button.launchAsIs");
    std::shared_ptr<ui::Button> b;
    // Polled, because the worker puts the button up at a moment this thread cannot know.
    ASSERT_TRUE(eventually([&] { return (b = viewOf(*w.window()).button(label)) != nullptr; }));
    // The question is asked without the gate.
    EXPECT_FALSE(model::installGateHeld());
    EXPECT_TRUE(w->TrayUpdateBadge());
    // Noted while the worker still waits for the answer, so it learns of the change after the
    // click. The expected rows are then 0, 0, 1, 2, 3. The button is pressed once, so the second
    // plan has to go on without another answer.
    if (c.moduleSetChangedAtConsent) run.runs->current()->noteModuleSetChanged();
    b->OnClick();
  }
  worker.join();
  // Must come after the join, to keep the gate busy for the whole run, and before the next check,
  // which would otherwise see this lease.
  other.reset();

  EXPECT_FALSE(model::installGateHeld()) << "the worker keeps the gate";
  const testing_support::windowView v = viewOf(*w.window());
  EXPECT_EQ(v.status, c.headline);
  // A case lists just its own lines; a failed view also ends with the time of the attempt.
  // PlanFailure therefore expects two lines: the error's text and the time.
  if (!c.details.empty()) {
    std::vector<std::string> want = c.details;
    if (c.failed) want.push_back(attemptLine(kAttemptAt));
    EXPECT_EQ(v.details, want);
  }
  EXPECT_EQ(v.failed, c.failed);
  EXPECT_EQ(engine.rows(), c.rows);
  if (!c.buttons.empty()) {
    EXPECT_EQ(v.labels(), c.buttons);
  }
  // A full bar is expected also for the postponed update, where the plan was the one row that ran.
  if (!c.failed && !c.rows.empty()) {
    EXPECT_EQ(v.progress, 1);
  }

  auto st = model::ensureState(env_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.diagnostics->last_error_code, c.code);
  EXPECT_EQ(st->state.diagnostics->last_error_stage, c.stage);
  EXPECT_EQ(st->state.telemetry->declined, c.declined);
  // No case presses retry or launch, so neither callback may have run by itself.
  EXPECT_EQ(retries.load(), 0);
  EXPECT_EQ(starts.load(), 0);
}

// The case name becomes the last part of the test name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WorkerRoad, testing::ValuesIn(workerCases()),
                         [](const testing::TestParamInfo<workerCase>& i) { return std::string(i.param.name); });

// No answer is needed here, so the worker runs on the test thread. A restarted phase must end the
// window before the plan row gets its turn.
TEST_F(WorkerRoad, RestartQuitsTheWindowWithoutAView) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::windowThread w(testing_support::plainWindowOptions(/*hidden=*/true));
  ASSERT_TRUE(w);
  engine::selfUpdateOutcome restarted;
  restarted.result = engine::selfUpdateEnd::restarted;
  fakeEngine engine;
  desktop::updateWorkerRun run(w.window(), env_, std::make_shared<model::runSlot>());
  run.phase =
      std::make_shared<desktop::currentPhaseRef>(selfmaint::startSelfUpdatePhase([restarted] { return restarted; }));
  run.hooks = engine::inertRunHooks();
  run.steps = [&] { return engine.table(); };
  desktop::runUpdateWorker(run);
  // The window ends on its own thread, hence a wait; the 60 seconds are an upper bound and not a
  // delay.
  EXPECT_TRUE(w->Done().waitFor(60s));
  EXPECT_TRUE(engine.rows().empty());
}

TEST_F(WorkerRoad, WaitingStatusWhileTheGateIsHeldThenTheRunGoesOn) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  fakeEngine engine;
  desktop::updateWorkerRun run(w.window(), env_, std::make_shared<model::runSlot>());
  run.phase = std::make_shared<desktop::currentPhaseRef>(selfmaint::settledSelfUpdatePhase(""));
  run.hooks = engine::inertRunHooks();
  run.steps = [&] { return engine.table(); };
  // Much longer than in the table: the wait must still be going on when the test lets the gate go,
  // or the run would end as busy.
  run.gateWait = 20s;
  // Taken before the worker starts. In the other order the worker could get the gate first and
  // never show the waiting text.
  model::installLease other = model::tryHoldInstallGate();
  ASSERT_TRUE(other);
  std::thread worker([&] { desktop::runUpdateWorker(run); });
  EXPECT_TRUE(eventually([&] { return viewOf(*w.window()).status == T("status.waiting"); }));
  EXPECT_EQ(viewOf(*w.window()).details, std::vector<std::string>{T("status.waiting.detail")});
  // This release is what lets the worker leave the waiting view and go through the four rows.
  other.reset();
  worker.join();
  EXPECT_EQ(viewOf(*w.window()).status, T("status.updated"));
  EXPECT_EQ(engine.rows(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(WorkerRoad, TryingAgainAfterTheSameFailureShowsTheNewAttempt) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  fakeEngine engine;
  // The failure stays set, so the same run object fails alike both times and the clock is the one
  // thing that changes.
  engine.failures[0] = base::Error("Get \"https://x/m.json\": соединение отвергнуто").withKind(base::Kind::network);
  desktop::updateWorkerRun run(w.window(), env_, std::make_shared<model::runSlot>());
  run.phase = std::make_shared<desktop::currentPhaseRef>(selfmaint::settledSelfUpdatePhase(""));
  run.hooks = engine::inertRunHooks();
  run.steps = [&] { return engine.table(); };
  run.gateWait = 200ms;

  desktop::runUpdateWorker(run);
  const testing_support::windowView first = viewOf(*w.window());
  // These two stop the test, since back() on an empty list of details is undefined.
  ASSERT_TRUE(first.failed);
  ASSERT_FALSE(first.details.empty());
  EXPECT_EQ(first.details.back(), attemptLine(kAttemptAt));

  // The server is still down a minute later: the same failure, but the view says when it was tried.
  now_ = kAttemptAt + std::chrono::seconds(61);
  // The first attempt lies on a full minute, 1767225600 being divisible by 60, so 61 seconds later
  // the minute differs as well as the second.
  desktop::runUpdateWorker(run);
  const testing_support::windowView second = viewOf(*w.window());
  EXPECT_EQ(second.status, first.status);
  EXPECT_EQ(second.details.back(), attemptLine(kAttemptAt + std::chrono::seconds(61)));
  // Guards the comparison above: if the time were shown too coarsely, both lines would be equal
  // and it would still pass.
  EXPECT_NE(second.details.back(), first.details.back());
}

// --- the progress hook ----------------------------------------------------------------------------

TEST_F(WorkerRoad, ProgressHookMapsDownloadAndInstallReportsOnly) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  // record_ is the current run of runs_, which the hook is given, so the version set here is the
  // one its headlines must name.
  record_->beginPlanOutcome();
  record_->updatePlanOutcome([](model::planOutcome& p) { p.Decision.Version = kTarget; });
  auto hook = desktop::showProgressInWindow(w.window(), env_, runs_);
  auto report = [&](std::string stage, int64_t done, int64_t total, std::string module) {
    delivery::progressUpdate u;
    u.Stage = model::progressStage(std::move(stage));
    u.Done = done;
    u.Total = total;
    u.Module = std::move(module);
    u.Item = 1;
    u.Items = 1;
    hook(u);
  };
  // Known values, so that a report which should leave the view alone can be told from one that
  // changes it.
  w->SetStatus("before", {"line"});
  w->SetProgress(0.25);

  report("verify", 1, 2, "");
  auto v = viewOf(*w.window());
  EXPECT_EQ(v.status, "before") << "another stage changes nothing";
  EXPECT_EQ(v.progress, 0.25);

  // A total of 0 gives no fraction to show: the headline and the module line change, the bar does
  // not.
  report("install", 1, 0, "chess");
  v = viewOf(*w.window());
  EXPECT_EQ(v.status, desktop::stepHeadline(T("step.staging"), kTarget));
  EXPECT_EQ(v.details, std::vector<std::string>{"chess"});
  EXPECT_EQ(v.progress, 0.25) << "total 0 leaves the bar";

  // 512 of 2048 is a quarter, which floating point holds exactly, so plain equality works.
  report("download", 512, 2048, "");
  v = viewOf(*w.window());
  EXPECT_EQ(v.status, desktop::stepHeadline(T("step.download"), kTarget));
  EXPECT_EQ(v.progress, 0.25);
  EXPECT_EQ(v.details, std::vector<std::string>{desktop::progressLine(model::progressStage::download(), 512, 2048, "", 1, 1)});
}

// --- the failure headline -------------------------------------------------------------------------

TEST_F(WorkerRoad, FailureHeadlineOrder) {
  const base::Error plain("что-то сломалось");
  const base::Error network = base::Error("соединение отвергнуто").withKind(base::Kind::network);
  // No plan outcome exists yet, so the error alone decides here.
  EXPECT_EQ(desktop::failureHeadline(plain, env_, *record_), T("fail.update"));
  EXPECT_EQ(desktop::failureHeadline(network, env_, *record_), T("fail.network"));
  EXPECT_EQ(desktop::failureHeadline(base::Error(relsign::ErrUnsigned), env_, *record_), T("fail.badSignature"));

  // The same plain error now reads differently: the headline depends on the run's record as well
  // as on the error.
  record_->beginPlanOutcome();
  record_->updatePlanOutcome([](model::planOutcome& p) { p.Unbuildable = true; });
  EXPECT_EQ(desktop::failureHeadline(plain, env_, *record_), T("fail.unbuildable"));
  // Once the run has seen a network failure, every failure but a signature one reads as one.
  record_->setNetworkFailureSeen(true);
  // Unbuildable is still set at this point, so this also shows that the network headline goes
  // before it.
  EXPECT_EQ(desktop::failureHeadline(plain, env_, *record_), T("fail.network"));
  EXPECT_EQ(desktop::failureHeadline(base::Error(relsign::ErrBadSignature), env_, *record_), T("fail.badSignature"));
}

TEST_F(WorkerRoad, FailureHeadlineWhenTheMinimumBlocksTheLaunch) {
  // Active 1.0 is below the minimum 1.5 that the plan brings, which blocks the launch; the target
  // 2.0 would satisfy it.
  makeActive(env_, "1.0");
  record_->beginPlanOutcome();
  record_->updatePlanOutcome([](model::planOutcome& p) {
    p.FromServer = true;
    p.Minimum = "1.5";
    p.Decision.Version = kTarget;
  });
  // Checks the premise first: without a blocked launch the headlines below would be chosen by
  // other rules.
  ASSERT_TRUE(model::launchBlockedByMinimum(model::planOf(*record_, env_), env_));
  const base::Error network = base::Error("соединение отвергнуто").withKind(base::Kind::network);
  // The minimum outranks the ordinary headlines, and the kind of the error merely picks between
  // its two variants.
  EXPECT_EQ(desktop::failureHeadline(base::Error("x"), env_, *record_), T("fail.minimum"));
  EXPECT_EQ(desktop::failureHeadline(network, env_, *record_), T("fail.minimumNetwork"));
}

// --- the gate hold --------------------------------------------------------------------------------

TEST_F(WorkerRoad, GateHoldTakesOnceAndDropsTwiceSafely) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  {
    desktop::installGateHold hold(w.window(), 100ms);
    ASSERT_TRUE(hold.take());
    EXPECT_TRUE(hold.take()) << "a hold that has the gate has it at once";
    // A flag outside the hold, set by hand to show that drop clears it along with the gate. Left
    // set, it would reach the tests that follow.
    model::installExitConfirmed = true;
    hold.drop();
    EXPECT_FALSE(model::installGateHeld());
    EXPECT_FALSE(model::installExitConfirmed.load());
    model::installLease other = model::tryHoldInstallGate();
    ASSERT_TRUE(other);
    hold.drop();  // not holding: the other holder keeps the gate
    EXPECT_TRUE(model::installGateHeld());
    // The lease above is still held, so the 100 ms run out. The waiting text put up meanwhile is
    // still in the window afterwards.
    EXPECT_FALSE(hold.take()) << "times out";
    EXPECT_EQ(viewOf(*w.window()).status, T("status.waiting"));
    other.reset();
    // Taken once more so that the end of the scope has a gate to give back.
    ASSERT_TRUE(hold.take());
  }
  EXPECT_FALSE(model::installGateHeld()) << "the destructor drops";
}

}  // namespace
