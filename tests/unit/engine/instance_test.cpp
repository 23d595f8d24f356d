// The single-instance rule, its names, the restart-handoff decisions of start-up and the gate of each
// command word, with a second real process (tests/tools/instance_peer.cpp) as the other launcher.
#include "engine/instance.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.h"
#include "engine/gate.h"
#include "engine/handoff.h"
#include "model/args.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_launcher.h"
#include "support/peer.h"
#include "support/testing.h"
#include "support/test_clock.h"
#include "win/win.h"

namespace {

using namespace std::chrono_literals;
using engine::acquireOutcome;
using engine::gateKind;
using model::launcherEnv;
using testing_support::CaptureStderr;
using testing_support::Peer;

constexpr const char* kNotShown = "загрузчик уже работает, но показать его окно не удалось\n";
constexpr const char* kShown = "загрузчик уже работает: показано его окно\n";

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// Each test runs in an environment of its own, so that no two tests (nor a launcher of the real
// environments) meet on the same names; the data root is a scratch directory.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    env_.environment = "t" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
    env_.rootDir = root_.path();
    env_.product = "zel-27";
    env_.channel = "stable";
    env_.installMode = "per-user";
  }
  void TearDown() override {
    engine::releaseSingleInstance();
    SetEnvironmentVariableW(L"ZEL27_SELFUPDATE_DONE", nullptr);
  }
  // A peer process holding this test's mutex, optionally with an answering window.
  std::unique_ptr<Peer> holder(bool window = false) {
    std::vector<std::string> args{"gate", env_.environment};
    if (window) args.push_back("window");
    auto p = std::make_unique<Peer>(args);
    EXPECT_EQ(p->line(), "claimed");
    if (window) {
      EXPECT_EQ(p->line(), "ready");
    }
    return p;
  }
  model::launcherState state() {
    auto st = model::ensureState(env_);
    EXPECT_TRUE(st) << st.error().message();
    return st ? st->state : model::launcherState{};
  }
  void writeStamp(const std::string& stamp) {
    auto s = state();
    s.launcher->restart_handoff_at = stamp;
    ASSERT_TRUE(model::saveState(env_.rootDir, s));
  }
  static void markRestartChild() { SetEnvironmentVariableW(L"ZEL27_SELFUPDATE_DONE", L"1"); }

  testing_support::TempDir root_;
  launcherEnv env_;
};

// --- names ---------------------------------------------------------------------------------------

TEST(InstanceNames, ByteForByte) {
  struct Case {
    std::string environment, key;
  };
  // A blank environment is "prod"; surrounding blanks are not part of the key.
  const Case cases[] = {{"prod", "prod"}, {"beta", "beta"}, {"", "prod"}, {"  ", "prod"}, {" beta ", "beta"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("environment \"" + c.environment + "\"");
    launcherEnv env;
    env.environment = c.environment;
    EXPECT_EQ(engine::singleInstanceName(env), "Local\\zel27-launcher-" + c.key);
    EXPECT_EQ(engine::instanceShowMessageName(env), "ZelLauncherShowWindow." + c.key);
    EXPECT_EQ(engine::instanceShownEventName(env), "Local\\ZelLauncherShown-" + c.key);
    EXPECT_EQ(engine::instanceQuitMessageName(env), "ZelLauncherQuit." + c.key);
    EXPECT_EQ(engine::instanceRestartWindowEventName(env), "Local\\ZelLauncherRestartWindow-" + c.key);
  }
}

// --- taking the mutex ------------------------------------------------------------------------------

TEST_F(InstanceTest, FreeMutexIsTakenAndHeldUntilReleased) {
  EXPECT_FALSE(engine::singleInstanceHeld(env_));
  EXPECT_EQ(engine::acquireSingleInstance(env_), acquireOutcome::held);
  EXPECT_TRUE(engine::singleInstanceHeld(env_));
  // Each process takes its gate once: a second claim finds the mutex, its own included.
  EXPECT_FALSE(engine::claimSingleInstanceQuietly(env_));
  EXPECT_TRUE(engine::singleInstanceHeld(env_));
  engine::releaseSingleInstance();
  EXPECT_FALSE(engine::singleInstanceHeld(env_));
  engine::releaseSingleInstance();  // nothing held: harmless
}

TEST_F(InstanceTest, RegainTakesTheMutexBackOnlyWhenNoneIsHeld) {
  ASSERT_TRUE(engine::claimSingleInstanceQuietly(env_));
  engine::releaseSingleInstance();
  ASSERT_FALSE(engine::singleInstanceHeld(env_));
  engine::regainSingleInstance(env_);
  EXPECT_TRUE(engine::singleInstanceHeld(env_));
  engine::regainSingleInstance(env_);  // already held: no second handle
  engine::releaseSingleInstance();
  EXPECT_FALSE(engine::singleInstanceHeld(env_));
}

TEST_F(InstanceTest, RegainKeepsTheHandleWhenAnotherLauncherTookOver) {
  auto other = holder();
  engine::regainSingleInstance(env_);
  // This process now holds a handle too: the mutex outlives the other launcher.
  EXPECT_EQ(other->command("close"), "closed");
  EXPECT_TRUE(engine::singleInstanceHeld(env_));
}

TEST_F(InstanceTest, SecondStartWithoutAnsweringWindowEndsAfterTheShowWait) {
  auto first = holder();
  // The hand-over resets the shown event before its show request: until then only the mutex was
  // tried. The show request itself (a broadcast) may take long on a busy machine.
  win::Handle shown = win::CreateEvent(engine::instanceShownEventName(env_));
  ASSERT_TRUE(shown);
  win::SetEvent(shown.get());
  std::atomic<long long> handOverAt{-1};
  std::atomic<bool> done{false};
  auto t0 = std::chrono::steady_clock::now();
  std::thread watcher([&] {
    while (!done && handOverAt < 0) {
      if (!win::WaitForSingleObject(shown.get(), 0ms)) handOverAt = since(t0).count();
      Sleep(1);
    }
  });
  EXPECT_EQ(engine::acquireSingleInstance(env_), acquireOutcome::notShown);
  EXPECT_GE(since(t0), 1900ms);  // the show wait of 2 s
  done = true;
  watcher.join();
  // No retries: straight to the hand-over (a restart child's retries would take 3 s first).
  ASSERT_GE(handOverAt.load(), 0);
  EXPECT_LT(handOverAt.load(), 2500);
  EXPECT_FALSE(engine::claimSingleInstanceQuietly(env_));
  // The second start holds nothing: once the first ends, the mutex is gone.
  first.reset();
  EXPECT_FALSE(engine::singleInstanceHeld(env_));
}

TEST_F(InstanceTest, StaleShownSignalDoesNotCountAsConfirmation) {
  // An earlier hand-over left the shown event signalled (and something keeps it open).
  win::Handle stale = win::CreateEvent(engine::instanceShownEventName(env_));
  ASSERT_TRUE(stale);
  win::SetEvent(stale.get());
  auto first = holder();  // holds the mutex, has no window that answers
  EXPECT_FALSE(engine::notifyRunningInstance(env_));
  EXPECT_FALSE(win::WaitForSingleObject(stale.get(), 0ms));
}

TEST_F(InstanceTest, RunningWindowConfirmsTheShowRequest) {
  if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display: windows cannot be made here";
  auto first = holder(/*window=*/true);
  // Shown is the window's confirmation within the 2 s wait (without one the outcome is notShown).
  EXPECT_EQ(engine::acquireSingleInstance(env_), acquireOutcome::shown);
  EXPECT_EQ(first->line(), "shown");
}

TEST_F(InstanceTest, ProdAndBetaNeverBlockEachOther) {
  launcherEnv prod = env_, beta = env_, blank = env_;
  prod.environment = "prod";
  beta.environment = "beta";
  blank.environment = "";
  {
    Peer prodLauncher({"gate", "prod"});
    ASSERT_EQ(prodLauncher.line(), "claimed");
    EXPECT_EQ(engine::acquireSingleInstance(beta), acquireOutcome::held);
    engine::releaseSingleInstance();
    EXPECT_FALSE(engine::claimSingleInstanceQuietly(blank));  // a blank environment is prod
  }
  Peer betaLauncher({"gate", "beta"});
  ASSERT_EQ(betaLauncher.line(), "claimed");
  EXPECT_TRUE(engine::claimSingleInstanceQuietly(prod));
}

TEST_F(InstanceTest, RestartChildRetriesUntilItsPredecessorLetsGo) {
  auto predecessor = holder();
  markRestartChild();
  auto t0 = std::chrono::steady_clock::now();  // before the predecessor's second begins
  std::thread exits([&] {
    std::this_thread::sleep_for(1s);
    predecessor->command("close");
  });
  // Held: taken within the 3 s of retries (after them it would be the show request, notShown).
  EXPECT_EQ(engine::acquireSingleInstance(env_), acquireOutcome::held);
  exits.join();
  EXPECT_GE(since(t0), 900ms);
  EXPECT_TRUE(engine::singleInstanceHeld(env_));
}

TEST_F(InstanceTest, RestartChildGivesUpAfterThreeSeconds) {
  auto predecessor = holder();
  markRestartChild();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(engine::acquireSingleInstance(env_), acquireOutcome::notShown);
  EXPECT_GE(since(t0), 4900ms);  // 3 s of retries, then the 2 s show wait
}

TEST_F(InstanceTest, UncreatableMutexLetsTheRunGoOnWithADiagnostic) {
  // Another kind of object under the mutex's name: CreateMutex fails.
  win::Handle squatter = win::CreateEvent(engine::singleInstanceName(env_));
  ASSERT_TRUE(squatter);
  const std::string text = "мьютекс единственного экземпляра не создан: вторая копия загрузчика не будет остановлена";
  CaptureStderr err;
  EXPECT_EQ(engine::acquireSingleInstance(env_), acquireOutcome::held);
  EXPECT_TRUE(engine::claimSingleInstanceQuietly(env_));
  EXPECT_EQ(err.text(), text + "\n" + text + "\n");
  auto s = state();
  EXPECT_EQ(s.diagnostics->last_error_code, "single_instance_unavailable");
  EXPECT_EQ(s.diagnostics->last_error_stage, "");
  EXPECT_EQ(s.diagnostics->last_error_message, text);
  EXPECT_FALSE(s.diagnostics->last_error_at.empty());
}

// --- restart handoff decisions -------------------------------------------------------------------

TEST(RestartMarker, OnlyExactlyOneMarksARestartChild) {
  struct Case {
    const wchar_t* value;
    bool child;
  };
  const Case cases[] = {{L"1", true}, {nullptr, false}, {L"", false}, {L"0", false}, {L"11", false}, {L" 1", false},
                        {L"1 ", false}, {L"true", false}};
  for (const auto& c : cases) {
    SetEnvironmentVariableW(L"ZEL27_SELFUPDATE_DONE", c.value);
    EXPECT_EQ(engine::selfUpdateAlreadyDone(), c.child) << (c.value ? base::narrow(c.value) : "(unset)");
  }
  SetEnvironmentVariableW(L"ZEL27_SELFUPDATE_DONE", nullptr);
}

TEST(RestartStamp, LiveOnlyWhenParsableNotInTheFutureAndYoungerThanFiveSeconds) {
  const base::TimePoint now = base::fromUnix(1'700'000'000);
  struct Case {
    std::string stamp;
    bool live;
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"not a time", false},
      {base::formatRFC3339(now), true},
      {base::formatRFC3339(now - 4s), true},
      {"  " + base::formatRFC3339(now - 1s) + " ", true},
      {base::formatRFC3339(now - 5s), false},
      {base::formatRFC3339(now - 6s), false},
      {base::formatRFC3339(now + 1s), false},
  };
  for (const auto& c : cases) {
    model::launcherState s;
    s.launcher->restart_handoff_at = c.stamp;
    EXPECT_EQ(engine::selfUpdateHandoffActive(now, s), c.live) << "\"" << c.stamp << "\"";
  }
}

TEST_F(InstanceTest, AgentStartWaitsForTheRestartingLauncherToTakeTheMutex) {
  writeStamp(base::formatRFC3339(base::now() - 1s));
  // The restarting launcher takes the mutex a second later. A handle of this process stands for it:
  // a new process may take longer than the whole wait to start on a busy machine.
  win::Handle restarted;
  CaptureStderr err;
  auto t0 = std::chrono::steady_clock::now();  // before the restarting launcher's second begins
  std::thread comesUp([&] {
    std::this_thread::sleep_for(1s);
    restarted = std::move(win::CreateMutex(engine::singleInstanceName(env_)).handle);
  });
  engine::gateOutcome g = engine::takeGate(gateKind::yieldThenQuiet, "agent", env_);
  auto took = since(t0);
  comesUp.join();
  EXPECT_FALSE(g.proceed);
  EXPECT_EQ(g.exitCode, 0);
  EXPECT_EQ(err.text(), "загрузчик уже работает: канал обслуживает он\n");
  EXPECT_GE(took, 900ms);
}

// On a process clock that stands still, a wait for the restarting launcher would never end: the start
// goes through without the clock moving (after a minute the clock is moved past the wait, and the test
// fails).
TEST_F(InstanceTest, AgentStartDoesNotWaitForAnOldOrFutureStamp) {
  testing_support::TestClock clock;
  for (auto stamp : {base::formatRFC3339(base::now() - 6s), base::formatRFC3339(base::now() + 10s)}) {
    writeStamp(stamp);
    std::atomic<bool> returned{false}, moved{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 6000 && !returned; ++i) Sleep(10);
      if (returned) return;
      moved = true;
      clock.advance(1min);
    });
    engine::gateOutcome g = engine::takeGate(gateKind::yieldThenQuiet, "agent", env_);
    returned = true;
    watchdog.join();
    EXPECT_TRUE(g.proceed) << stamp;
    EXPECT_FALSE(moved.load()) << stamp << ": it waited for a restarting launcher";
    engine::releaseSingleInstance();
  }
}

TEST_F(InstanceTest, RestartChildThatGetsTheGateClearsTheStamp) {
  writeStamp(base::formatRFC3339(base::now()));
  markRestartChild();
  engine::gateOutcome g = engine::takeGate(gateKind::acquire, "update", env_);
  EXPECT_TRUE(g.proceed);
  EXPECT_EQ(state().launcher->restart_handoff_at, "");
}

TEST_F(InstanceTest, RestartChildThatLosesTheGateNotesIt) {
  auto other = holder();
  markRestartChild();
  CaptureStderr err;
  engine::gateOutcome g = engine::takeGate(gateKind::acquire, "update", env_);
  EXPECT_FALSE(g.proceed);
  EXPECT_EQ(g.exitCode, 0);
  EXPECT_EQ(err.text(),
            "перезапуск после самообновления не получил права на единственность: прогон обновления в этом сеансе "
            "пропал\n" +
                std::string(kNotShown));
  auto d = *state().diagnostics;
  EXPECT_EQ(d.last_self_update_error_code, "self_update_restart_lost");
  EXPECT_EQ(d.last_self_update_error_message,
            "право на единственность забрала другая копия загрузчика, пока шёл перезапуск после самообновления");
  EXPECT_FALSE(d.last_self_update_error_at.empty());
}

// --- the gate of each command word ----------------------------------------------------------------

TEST_F(InstanceTest, GatedWordsWhileAnotherLauncherRuns) {
  struct Case {
    gateKind gate;
    std::string word;
    int exitCode;
    std::string stderrText;
  };
  const Case cases[] = {
      // A second window or headless start asks the first to show itself; this one has no window.
      {gateKind::acquire, "update", 0, kNotShown},
      {gateKind::acquireOrWindow, "ui", 0, kNotShown},  // without the second-start window wired in
      // Commands that would change the same files refuse.
      {gateKind::quietRefuse, "rollback", 1,
       "загрузчик уже работает: команда rollback изменила бы те же файлы — повторите, когда он закончит\n"},
      {gateKind::quietRefuse, "install-module", 1,
       "загрузчик уже работает: команда install-module изменила бы те же файлы — повторите, когда он закончит\n"},
      // The verification is handed over; this build has no agent channel for it.
      {gateKind::quietVerify, "verify-install", 1,
       "загрузчик уже работает, и попросить его проверить установку не вышло: передача проверки работающему загрузчику "
       "по каналу агента в этой сборке недоступна\n"},
      {gateKind::yieldThenQuiet, "agent", 0, "загрузчик уже работает: канал обслуживает он\n"},
  };
  auto first = holder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    CaptureStderr err;
    engine::gateOutcome g = engine::takeGate(c.gate, c.word, env_);
    EXPECT_FALSE(g.proceed);
    EXPECT_EQ(g.exitCode, c.exitCode);
    EXPECT_EQ(err.text(), c.stderrText);
  }
  // A command without a gate runs whatever holds the mutex.
  CaptureStderr err;
  engine::gateOutcome g = engine::takeGate(gateKind::none, "status", env_);
  EXPECT_TRUE(g.proceed);
  EXPECT_EQ(err.text(), "");
}

TEST_F(InstanceTest, GatedWordsTakeAFreeMutexForTheRestOfTheRun) {
  for (gateKind gate : {gateKind::acquire, gateKind::acquireOrWindow, gateKind::quietRefuse, gateKind::quietVerify,
                        gateKind::yieldThenQuiet}) {
    SCOPED_TRACE(static_cast<int>(gate));
    CaptureStderr err;
    engine::gateOutcome g = engine::takeGate(gate, "word", env_);
    EXPECT_TRUE(g.proceed);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(engine::singleInstanceHeld(env_));
    engine::releaseSingleInstance();
  }
  EXPECT_FALSE(engine::singleInstanceHeld(env_));
}

TEST_F(InstanceTest, HandOversGoThroughTheHooks) {
  auto first = holder();
  int windows = 0;
  std::optional<bool> repairAsked;
  base::Status windowResult, verifyResult;
  engine::gateHooks hooks;
  hooks.runAlreadyRunningWindow = [&](const launcherEnv&) {
    ++windows;
    return windowResult;
  };
  hooks.runVerifyInstallViaAgent = [&](const launcherEnv&, bool repair) {
    repairAsked = repair;
    return verifyResult;
  };
  env_.args->verifyRepair = false;

  struct Case {
    gateKind gate;
    std::string word;
    bool fail;
    int exitCode;
    std::string stderrText;
  };
  const Case cases[] = {
      {gateKind::acquireOrWindow, "ui", false, 0, ""},
      {gateKind::acquireOrWindow, "ui", true, 1, "окно не открылось\n"},
      {gateKind::quietVerify, "verify-install", false, 0, ""},
      {gateKind::quietVerify, "verify-install", true, 1,
       "загрузчик уже работает, и попросить его проверить установку не вышло: окно не открылось\n"},
      {gateKind::acquire, "update", false, 0, kNotShown},  // "update" never opens the second-start window
  };
  int wantWindows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + (c.fail ? " failing" : ""));
    windowResult = verifyResult = c.fail ? base::Status(base::Error("окно не открылось")) : base::Status();
    repairAsked.reset();
    CaptureStderr err;
    engine::gateOutcome g = engine::takeGate(c.gate, c.word, env_, hooks);
    EXPECT_FALSE(g.proceed);
    EXPECT_EQ(g.exitCode, c.exitCode);
    EXPECT_EQ(err.text(), c.stderrText);
    if (c.word == "ui") ++wantWindows;
    EXPECT_EQ(windows, wantWindows);
    if (c.word == "verify-install") {
      EXPECT_EQ(repairAsked, std::optional<bool>(false));
    }
  }
}

TEST_F(InstanceTest, SecondStartWhoseFirstShowedItsWindow) {
  if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display: windows cannot be made here";
  auto first = holder(/*window=*/true);
  int windows = 0;
  engine::gateHooks hooks;
  hooks.runAlreadyRunningWindow = [&](const launcherEnv&) {
    ++windows;
    return base::Status();
  };
  for (gateKind gate : {gateKind::acquire, gateKind::acquireOrWindow}) {
    SCOPED_TRACE(static_cast<int>(gate));
    CaptureStderr err;
    engine::gateOutcome g = engine::takeGate(gate, "update", env_, hooks);
    EXPECT_FALSE(g.proceed);
    EXPECT_EQ(g.exitCode, 0);
    EXPECT_EQ(err.text(), kShown);
    EXPECT_EQ(first->line(), "shown");
  }
  EXPECT_EQ(windows, 0);
}

}  // namespace
