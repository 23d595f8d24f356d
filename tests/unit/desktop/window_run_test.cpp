// The update window run's own parts: the tray pictures and description, the window options, the
// tray callbacks (the exit question, the first touch, Play from the tray), the process helpers, the
// run's end with its tasks under way, and the window of a second start.
#include "desktop/window_run.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/fs.h"
#include "base/scope.h"
#include "base/services.h"
#include "base/winpath.h"
#include "engine/activation.h"
#include "model/args.h"
#include "model/failures.h"
#include "model/installgate.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_install.h"
#include "model/state_telemetry.h"
#include "desktop/consent.h"
#include "desktop/watch.h"
#include "desktop/worker.h"
#include "i18n/catalog.h"
#include "message_box.h"
#include "selfmaint/release.h"
#include "selfmaint/selfupdate.h"
#include "support/peer.h"
#include "support/run_env.h"
#include "support/test_clock.h"
#include "support/testing.h"
#include "support/window_thread.h"
#include "ui/icons.h"
#include "ui/tray.h"
#include "ui/window.h"

namespace {

using namespace std::chrono_literals;
using i18n::T;
using testing_support::eventually;
using testing_support::viewOf;

// The shell accepts (and counts) every icon call, so a resident window "has" its icon.
struct acceptingShell {
  acceptingShell()
      : installed(base::services{.shellNotify = [this](DWORD, NOTIFYICONDATAW*) {
          ++calls;
          return true;
        }}) {}
  std::atomic<int> calls{0};
  base::scopedServices installed;
};

// Clears the exit confirmation after a test that set it (the test's leases free the gate).
struct gateReset {
  ~gateReset() { model::installExitConfirmed.store(false); }
};

// --- tray and options ---------------------------------------------------------------------------

// Every small-icon size from 96 to 192 DPI, and the larger ones Windows asks for there, has an image
// of its own: none is scaled up.
TEST(TrayPictures, EachIsAnIconFileOfOnePNGImagePerDPISize) {
  const std::vector<uint8_t> files[] = {desktop::trayIconFile(desktop::trayPicture::betaBase),
                                        desktop::trayIconFile(desktop::trayPicture::betaUpdate),
                                        desktop::trayIconFile(desktop::trayPicture::update)};
  const uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const std::vector<int> sizes{16, 20, 24, 32, 40, 48, 64};
  for (const auto& f : files) {
    auto frames = ui::parseICO(f);
    std::vector<int> widths;
    for (const auto& fr : frames) {
      widths.push_back(fr.Width);
      EXPECT_EQ(fr.Height, fr.Width);
      ASSERT_GE(fr.Data.size(), 8u);
      EXPECT_TRUE(std::equal(png, png + 8, fr.Data.begin()));
      // The PNG header says the same size as the directory.
      ASSERT_GE(fr.Data.size(), 24u);
      EXPECT_EQ((fr.Data[16] << 24) | (fr.Data[17] << 16) | (fr.Data[18] << 8) | fr.Data[19], fr.Width);
    }
    EXPECT_EQ(widths, sizes);
    // Windows makes icons of them.
    if (testing_support::windowsAvailable()) {
      for (int size : sizes) EXPECT_TRUE(ui::iconFromBytes(f, size)) << size;
    }
  }
  EXPECT_NE(files[0], files[1]);
  EXPECT_NE(files[1], files[2]);
}

TEST(LauncherTray, BetaPicturesOnlyForTheExactName) {
  const auto betaBase = desktop::trayIconFile(desktop::trayPicture::betaBase);
  const auto betaUpdate = desktop::trayIconFile(desktop::trayPicture::betaUpdate);
  const auto update = desktop::trayIconFile(desktop::trayPicture::update);
  struct {
    const char* environment;
    bool beta;
  } cases[] = {{"beta", true}, {"Beta", false}, {" beta", false}, {"beta ", false}, {"prod", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    auto env = testing_support::runEnv("C:\\x");
    env.environment = c.environment;
    env.windowTitle = "Tavrin [beta]";
    auto tray = desktop::newLauncherTray(env);
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->Tip, "Tavrin [beta]");
    EXPECT_EQ(tray->BaseIcon, c.beta ? betaBase : std::vector<uint8_t>{});
    EXPECT_EQ(tray->UpdateIcon, c.beta ? betaUpdate : update);
    EXPECT_TRUE(tray->OnUnavailable);
    // The clicks are attachTrayHandlers' business.
    EXPECT_FALSE(tray->OnExit || tray->OnCheck || tray->OnActivate || tray->OnLaunch);
  }
}

TEST(UpdateWindowOptions, LogOnStartIsHiddenAndResidentNamesCarryTheEnvironmentKey) {
  struct {
    const char* environment;
    bool autoStart;
    const char* key;
  } cases[] = {{"prod", false, "prod"}, {"  ", true, "prod"}, {" beta ", true, "beta"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    auto env = testing_support::runEnv("C:\\x");
    env.environment = c.environment;
    env.args->autoStart = c.autoStart;
    env.windowTitle = "Title";
    env.windowAccent = 0x4A8A2E;
    auto tray = desktop::newLauncherTray(env);
    ui::WindowOptions o = desktop::updateWindowOptions(env, tray);
    EXPECT_EQ(o.Title, "Title");
    EXPECT_EQ(o.Accent, 0x4A8A2Eu);
    EXPECT_EQ(o.Footer, selfmaint::launcherFooterText());
    EXPECT_EQ(o.Hidden, c.autoStart);
    EXPECT_EQ(o.Resident, c.autoStart);
    EXPECT_EQ(o.Tray, tray);
    EXPECT_EQ(o.ShowMessage, std::string("ZelLauncherShowWindow.") + c.key);
    EXPECT_EQ(o.ShownEvent, std::string("Local\\ZelLauncherShown-") + c.key);
    EXPECT_EQ(o.QuitMessage, std::string("ZelLauncherQuit.") + c.key);
  }
}

// --- process helpers ----------------------------------------------------------------------------

TEST(SilenceStdout, DiscardsUntilRestoredAndRestoresTheHandle) {
  testing_support::TempDir dir;
  const std::string file = dir / "out.txt";
  HANDLE original = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE h = CreateFileW(base::wide(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_OUTPUT_HANDLE, h);
  {
    auto restore = desktop::silenceStdout();
    EXPECT_NE(GetStdHandle(STD_OUTPUT_HANDLE), h);
    ASSERT_TRUE(base::writeStdout("discarded\n"));
    restore();
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), h);
    ASSERT_TRUE(base::writeStdout("kept\n"));
  }
  SetStdHandle(STD_OUTPUT_HANDLE, original);
  CloseHandle(h);
  auto text = base::fs::readFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "kept\n");
}

TEST(AwaitInstallBeforeExit, WaitsOnlyForAnUnconfirmedInstall) {
  gateReset reset;
  // A wait that must not happen is a long one, so that skipping it stays plain on a busy machine.
  struct {
    const char* name;
    bool held, confirmed;
    std::chrono::milliseconds wait;
    const char* stderrText;
  } cases[] = {
      {"no install", false, false, 60s, ""},
      {"the user confirmed leaving", true, true, 60s, ""},
      {"the install outlasts the wait", true, false, 300ms,
       "выход при незаконченной установке: ждали 300ms и не дождались\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::installLease held = c.held ? model::tryHoldInstallGate() : model::installLease{};
    ASSERT_EQ(static_cast<bool>(held), c.held);
    model::installExitConfirmed.store(c.confirmed);
    testing_support::CaptureStderr err;
    const uint64_t pauses = model::installGatePauses();
    auto t0 = std::chrono::steady_clock::now();
    desktop::awaitInstallBeforeExit(c.wait);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(err.text(), c.stderrText);
    if (*c.stderrText) {
      EXPECT_GE(took, c.wait);
    } else {
      EXPECT_EQ(model::installGatePauses(), pauses) << "it waited";
    }
  }
}

TEST(NoteTrayUnavailable, LineOnStderrAndDiagnosticInTheState) {
  testing_support::TempDir dir;
  auto env = testing_support::runEnv(dir.path());
  const std::string line = "значок в области уведомлений не поставлен: окно показано, чтобы загрузчик не остался невидимым";
  testing_support::CaptureStderr err;
  desktop::noteTrayUnavailable(env);
  EXPECT_EQ(err.text(), line + "\n");
  auto st = model::readStandState(dir.path());
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->diagnostics->last_error_code, "tray_icon_unavailable");
  EXPECT_EQ((*st)->diagnostics->last_error_stage, "");
  EXPECT_EQ((*st)->diagnostics->last_error_message, line);
}

// --- tray callbacks -----------------------------------------------------------------------------

// A hidden window with a tray on its own UI thread, the callbacks attached, on an empty data root.
class TrayHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_DISPLAY();
    env = testing_support::runEnv(dir.path());
    env.windowTitle = "Tavrin";
    tray = desktop::newLauncherTray(env);
    ui::WindowOptions o = desktop::updateWindowOptions(env, tray);
    o.ShowMessage = o.ShownEvent = o.QuitMessage = "";
    o.Hidden = true;
    o.Resident = true;
    window = std::make_unique<testing_support::windowThread>(o);
    ASSERT_TRUE(*window);
  }
  void TearDown() override {
    if (watch) watch->close();
    if (loop.joinable()) loop.join();
    window.reset();
  }
  // A watch whose passes only count the manual checks, on a clock that stands still.
  void startWatch() {
    clock = std::make_unique<testing_support::TestClock>();
    watch = desktop::newUpdateWatch(nullptr, 24h, std::make_shared<base::taskOwner>(),
                                    std::make_shared<model::runSlot>());
    watch->steps.checkInterval = [](const model::launcherEnv&) { return base::Duration(24h); };
    watch->steps.telemetryPeriod = [](const model::launcherEnv&) { return base::Duration(24h); };
    watch->steps.sendReports = [](const model::launcherEnv&) {};
    // The launcher's own self-update step is never due here (the first value of its result).
    using stepResult = decltype(watch->steps.selfUpdate)::result_type;
    watch->steps.selfUpdate = [](desktop::updateWatch&, const std::shared_ptr<ui::Window>&, desktop::passKind,
                                 const model::launcherEnv&) { return stepResult{}; };
    watch->steps.check = [this](desktop::updateWatch&, const std::shared_ptr<ui::Window>&, desktop::passKind kind,
                                const model::launcherEnv&) {
      if (kind == desktop::passKind::manual) ++manualChecks;
    };
    loop = std::thread([this] { watch->run(w(), env); });
  }
  const std::shared_ptr<ui::Window>& w() const { return window->window(); }

  acceptingShell shell;
  testing_support::TempDir dir;
  model::launcherEnv env;
  std::shared_ptr<ui::Tray> tray;
  std::unique_ptr<testing_support::windowThread> window;
  std::shared_ptr<desktop::updateWatch> watch;
  std::thread loop;
  std::atomic<int> manualChecks{0};
  std::unique_ptr<testing_support::TestClock> clock;
};

TEST_F(TrayHandlers, ExitAsksOnlyWhileAnInstallHoldsTheGate) {
  gateReset reset;
  desktop::attachTrayHandlers(tray, w(), nullptr, env, std::make_shared<model::runSlot>());
  ASSERT_TRUE(tray->OnExit);
  EXPECT_FALSE(tray->OnCheck) << "no watch, no check item";

  // The gate is free: no question.
  EXPECT_TRUE(tray->OnExit());

  model::installLease held = model::tryHoldInstallGate();
  ASSERT_TRUE(held);
  struct {
    int button;
    bool leaves;
  } answers[] = {{IDNO, false}, {IDYES, true}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.button);
    testing_support::messageBoxAnswer user(a.button);
    EXPECT_EQ(tray->OnExit(), a.leaves);
    ASSERT_TRUE(user.answered());
    EXPECT_EQ(user.title(), T("exit.confirm.title"));
    EXPECT_NE(user.text().find(T("exit.confirm.text")), std::string::npos) << user.text();
    EXPECT_EQ(model::installExitConfirmed.load(), a.leaves);
  }
  // The confirmation lets the wait at the end return at once, without a pause.
  const uint64_t pauses = model::installGatePauses();
  desktop::awaitInstallBeforeExit(60s);
  EXPECT_EQ(model::installGatePauses(), pauses);
}

TEST_F(TrayHandlers, FirstTouchRequestsOneCheckAndPlayWithoutBadgeShowsTheRefusal) {
  startWatch();
  desktop::attachTrayHandlers(tray, w(), watch, env, watch->runs);
  ASSERT_TRUE(tray->OnCheck && tray->OnActivate && tray->OnLaunch);

  // A click on the icon without a badge is Play: nothing is installed, so the refusal is shown.
  (*window)->SetTrayUpdateBadge(false);
  tray->OnActivate();
  EXPECT_TRUE(watch->userPresent());
  ASSERT_TRUE(eventually([&] { return (*window)->Visible() && viewOf(*w()).status == T("refusal.notInstalled"); }));
  EXPECT_TRUE(viewOf(*w()).failed);
  ASSERT_TRUE(eventually([&] { return manualChecks.load() == 1; }));

  // Later touches request nothing; with a badge a click shows the window instead of playing.
  w()->SetStatus("unchanged");
  (*window)->SetTrayUpdateBadge(true);
  tray->OnActivate();
  tray->OnLaunch();
  ASSERT_TRUE(eventually([&] { return viewOf(*w()).status == T("refusal.notInstalled"); }));  // Play's refusal
  ASSERT_TRUE(clock->waitersIdle());  // a request of those touches would have run its pass by now
  EXPECT_EQ(manualChecks.load(), 1);
  // The check item always asks.
  tray->OnCheck();
  ASSERT_TRUE(eventually([&] { return manualChecks.load() >= 2; }));
  ASSERT_TRUE(clock->waitersIdle());
  EXPECT_EQ(manualChecks.load(), 2);
}

TEST_F(TrayHandlers, ClickWithBadgeShowsTheWindowWithoutPlaying) {
  desktop::attachTrayHandlers(tray, w(), nullptr, env, std::make_shared<model::runSlot>());
  (*window)->SetTrayUpdateBadge(true);
  w()->SetStatus("the question");
  ASSERT_FALSE((*window)->Visible());
  tray->OnActivate();
  ASSERT_TRUE(eventually([&] { return (*window)->Visible(); }));
  // A launch task would run on the window's owner until its refusal is shown.
  ASSERT_TRUE(eventually([&] { return w()->Tasks()->running() == 0; }));
  EXPECT_EQ(viewOf(*w()).status, "the question");
}

// --- the run's end ----------------------------------------------------------------------------------

// A row that no stop reaches (a download, say): it runs until the test lets it go.
struct stuckRow {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0};
  base::Status run() {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return {};
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// The window ends while a "Try again" is inside such a row and a Play has started the client and
// waits before it leaves the window. The end cuts the launch's wait short, waits its bound for the
// retry and then leaves it to the process exit instead of hanging; the run starts nothing more, and
// the retry still runs to its own end.
TEST(WindowRunEnd, CutsTheLaunchShortAndLeavesAStuckRetryToTheProcessExit) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::TempDir dir;
  testing_support::ScratchHKCU hkcu;
  auto env = testing_support::runEnv(dir.path());
  env.payloadRelpath = "zelshell.exe";
  // The active version's payload is the test payload, which notes each start in a file.
  const std::string payload = engine::resolvePayloadPath(env.rootDir, "1.0", env.payloadRelpath);
  ASSERT_TRUE(base::fs::mkdirAll(base::winpath::dir(payload)));
  ASSERT_TRUE(CopyFileW((testing_support::binaryDir() + L"\\fake_payload.exe").c_str(), base::wide(payload).c_str(),
                        FALSE));
  {
    auto st = model::ensureState(env);
    ASSERT_TRUE(st);
    st->state.install->active_version = "1.0";
    ASSERT_TRUE(model::saveState(env.rootDir, st->state));
  }
  const std::string starts = dir / "starts.jsonl";
  SetEnvironmentVariableW(L"ZEL27_FAKE_PAYLOAD_OUT", base::wide(starts).c_str());
  base::onScopeExit unsetOut([] { SetEnvironmentVariableW(L"ZEL27_FAKE_PAYLOAD_OUT", nullptr); });

  auto run = std::make_shared<desktop::windowRun>(env);
  ui::WindowOptions o = testing_support::plainWindowOptions();
  o.Tasks = run->tasks;
  testing_support::windowThread w(o);
  ASSERT_TRUE(w);
  run->window = w.window();
  run->watch = desktop::newUpdateWatch(nullptr, 24h, run->tasks, run->runs);
  run->phase = std::make_shared<desktop::currentPhaseRef>(selfmaint::settledSelfUpdatePhase(""));
  run->hooks = engine::inertRunHooks();
  run->gateWait = 200ms;
  auto plan = std::make_shared<stuckRow>();
  run->steps = [plan] {
    std::vector<engine::updateStepRow> steps = desktop::updateWorkerSteps();
    for (auto& step : steps) step.run = [](model::launcherEnv, model::updateRun&) { return base::Result<model::stepReport>{}; };
    steps[0].run = [plan](model::launcherEnv, model::updateRun&) -> base::Result<model::stepReport> {
      if (auto s = plan->run(); !s) return s.error();
      return model::stepReport{};
    };
    return steps;
  };
  // Whatever fails below, the row is let go and the retry ends before the test's files go.
  base::onScopeExit letGo([&] {
    plan->release();
    (void)eventually([&] { return run->tasks->running() == 0; });
  });

  // Play first: its check runs while the gate is free, so what it finds is this test's own and the
  // launch goes on to its wait (ten minutes here) once the client has started.
  desktop::launchFromWindow(w.window(), env, run->runs, 10min);
  ASSERT_TRUE(eventually([&] { return base::fs::exists(starts); }));
  desktop::retryWindowRun(run);
  ASSERT_TRUE(eventually([&] { return plan->entered.load() == 1; }));

  w->Quit();
  ASSERT_TRUE(w->Done().waitFor(60s));
  // The launch's wait of ten minutes was cut short (it is not among those left), and the end waited
  // its bound for the retry.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(desktop::endWindowRun(*run, 500ms), 1u) << "only the retry in its row is left";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms) << "the end waited its bound for the retry";
  EXPECT_EQ(run->tasks->running(), 1u);

  // The run has ended: a later "Try again" starts nothing.
  EXPECT_FALSE(desktop::startWindowWorker(run));
  plan->release();
  ASSERT_TRUE(eventually([&] { return run->tasks->running() == 0; }));
  EXPECT_EQ(plan->entered.load(), 1);
  auto started = base::fs::readFile(starts);
  ASSERT_TRUE(started);
  EXPECT_EQ(std::count(started->begin(), started->end(), '\n'), 1) << *started;
}

// --- a window that could not be made ---------------------------------------------------------------

TEST(UpdateWindowRun, AWindowThatCannotBeMadeIsTriedAgainRecordedAndToldInABox) {
  testing_support::TempDir dir;
  auto env = testing_support::runEnv(dir.path());
  // A log-on start puts the launcher's own update off (nobody there to grant rights): the run goes
  // straight to its window.
  env.args->autoStart = true;
  const std::string previousLanguage = i18n::Language();
  i18n::SetLanguage("de");
  base::onScopeExit restoreLanguage([&] { i18n::SetLanguage(previousLanguage); });

  const std::string why = "не удалось создать окно: система не сообщила причину (код ошибки 0)";
  std::vector<std::chrono::steady_clock::time_point> tries;
  std::vector<std::pair<std::string, std::string>> boxes;  // text, title
  desktop::windowMaking previous = desktop::setWindowMaking({
      .make = [&](const ui::WindowOptions&) -> base::Result<std::shared_ptr<ui::Window>> {
        tries.push_back(std::chrono::steady_clock::now());
        return base::Error(why);
      },
      .tellFailure = [&](const std::string& text, const std::string& title) { boxes.emplace_back(text, title); },
  });
  base::onScopeExit restoreMaking([&] { desktop::setWindowMaking(std::move(previous)); });
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  testing_support::CaptureStderr err;

  base::Status result = desktop::runUpdateWithUI(env);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), why);
  ASSERT_EQ(tries.size(), 2u) << "once, and once more after a moment";
  EXPECT_GE(tries[1] - tries[0], 450ms);
  // The player is told in the interface language.
  EXPECT_EQ(boxes, (std::vector<std::pair<std::string, std::string>>{
                       {"Das Fenster des Launchers ließ sich nicht öffnen: " + why, "Tavrin Online Games – Update"}}));
  // The failure is the run's, as "status" shows it; no plan ran, and the window run records what fails
  // before its plan under the plan's stage.
  auto st = model::readStandState(dir.path());
  ASSERT_TRUE(st && *st);
  auto failure = model::statusFailureFrom(**st);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "update_failed");
  EXPECT_EQ(failure->stage, "plan");
  EXPECT_EQ(failure->message, why);
  EXPECT_EQ((*st)->telemetry->runs, 1);
  EXPECT_EQ((*st)->telemetry->failures["update_failed"], 1);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
}

// --- the window of a second start ------------------------------------------------------------------

HWND findLauncherWindow() { return testing_support::findOwnWindow(ui::kWindowClass); }

TEST(AlreadyRunningWindow, ShowsItselfWithoutTrayAndEndsWhenClosed) {
  SKIP_WITHOUT_DISPLAY();
  acceptingShell shell;
  testing_support::TempDir dir;
  auto env = testing_support::runEnv(dir.path());
  env.windowTitle = "Tavrin second";
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::atomic<bool> ended{false};
  base::Status result;
  std::thread run([&] {
    result = desktop::runAlreadyRunningWindow(env);
    ended = true;
  });
  HWND h = nullptr;
  ASSERT_TRUE(eventually([&] { return (h = findLauncherWindow()) != nullptr && IsWindowVisible(h); }));
  wchar_t title[64]{};
  GetWindowTextW(h, title, 64);
  EXPECT_EQ(base::narrow(title), "Tavrin second");
  EXPECT_FALSE(ended.load());
  // Without a tray a close request destroys the window and ends the run.
  PostMessageW(h, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  run.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
  EXPECT_EQ(shell.calls.load(), 0);
}

}  // namespace
