/*
 * Checks how a launcher hands over to its successor after replacing itself: the command and
 * environment built for the new process, the single-instance gate and stored stamp around the
 * start, and the event by which the new window reports to the old process. The gate tests take the
 * gate, restart, then read the gate and the state back. The tests share this process's
 * environment, where Marker with the value 1 makes the process pass for a restart child.
 */
#include "selfmaint/restart.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/environment.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/handoff.h"
#include "engine/instance.h"
#include "model/state.h"
#include "model/state_launcher.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "win/win.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// The process id keeps two test programs running at once from using the same environment name.
model::launcherEnv testEnv(const std::string& root) {
  auto env = testing_support::runEnv(root);
  env.environment = fmt::format("restart-test-{}", GetCurrentProcessId());
  return env;
}

// Sets the restart marker for the life of the object.
class Marker {
 public:
  explicit Marker(const wchar_t* value) { SetEnvironmentVariableW(L"ZEL27_SELFUPDATE_DONE", value); }
  // Removes the variable instead of restoring an earlier value, so after a nested Marker ends the
  // outer one's value is gone too.
  ~Marker() { SetEnvironmentVariableW(L"ZEL27_SELFUPDATE_DONE", nullptr); }
};

TEST(RestartCommand, SameArgumentsInTheInstalledDirectoryWithTheMarkerLast) {
  Marker inherited(L"0");  // an earlier value must not win over the appended one
  auto c = selfmaint::restartLauncherCommand("C:\\Games\\Tavrin\\zel27-launcher.exe");
  EXPECT_EQ(c.program, "C:\\Games\\Tavrin\\zel27-launcher.exe");
  EXPECT_EQ(c.workDir, "C:\\Games\\Tavrin");
  std::vector<std::string> own;
  for (int i = 1; i < __argc; ++i) own.push_back(__argv[i]);
  if (!own.empty()) {
    EXPECT_EQ(c.args, own);
  }
  ASSERT_FALSE(c.environment.empty());
  EXPECT_EQ(c.environment.back(), "ZEL27_SELFUPDATE_DONE=1");
  int markers = 0;
  // Windows ignores case in variable names, so the count does too. One match means the inherited
  // "0" was dropped and not merely followed by "1".
  for (const auto& e : c.environment) markers += base::hasPrefixFold(e, "ZEL27_SELFUPDATE_DONE=") ? 1 : 0;
  EXPECT_EQ(markers, 1);
  auto path = base::getEnv("PATH");
  ASSERT_TRUE(path.has_value());
  bool kept = false;
  for (const auto& e : c.environment) kept = kept || base::equalFoldASCII(e, "PATH=" + *path);
  EXPECT_TRUE(kept) << "the rest of the environment goes along";
}

TEST(RestartAfterSelfUpdate, FailedStartTakesTheGateBackAndClearsTheStamp) {
  TempDir dir;
  auto env = testEnv(dir.path());
  engine::regainSingleInstance(env);
  // The folder "gone" is never created, so the start itself fails and the handoff has to be
  // undone.
  auto s = selfmaint::restartAfterSelfUpdate(dir / "gone\\zel27-launcher.exe", env);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(base::winCode(s.error()).value_or(0) != 0, true) << s.error().message();
  EXPECT_TRUE(engine::singleInstanceHeld(env));
  auto st = model::ensureState(env);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state.launcher->restart_handoff_at, "");
  // The failed restart leaves this process holding the gate, so it is given up before another test
  // runs.
  engine::releaseSingleInstance();
}

TEST(RestartAfterSelfUpdate, StartedProcessLeavesTheStampAndTheGateFree) {
  TempDir dir;
  auto env = testEnv(dir.path());
  // Any program serves as the "new launcher": it is started and not waited for.
  auto system = base::getEnv("SystemRoot");
  ASSERT_TRUE(system.has_value());
  const std::string program = *system + "\\System32\\hostname.exe";
  ASSERT_TRUE(base::fs::exists(program));
  engine::regainSingleInstance(env);
  auto s = selfmaint::restartAfterSelfUpdate(program, env);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(engine::singleInstanceHeld(env));
  auto st = model::ensureState(env);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(engine::selfUpdateHandoffActive(base::now(), st->state)) << st->state.launcher->restart_handoff_at;
}

TEST(RestartWindowEvent, SetOnlyByARestartChildAndResetWhenArmed) {
  auto env = testEnv("C:\\unused");
  // Held open here, as the old process holds it while it waits.
  win::Handle event = win::CreateEvent(engine::instanceRestartWindowEventName(env));
  ASSERT_TRUE(event);
  selfmaint::signalRestartWindowReady(env);
  // A zero timeout only polls the event, so the check costs no waiting.
  EXPECT_FALSE(win::WaitForSingleObject(event.get(), 0ms)) << "an ordinary start does not signal";
  {
    Marker child(L"1");
    selfmaint::signalRestartWindowReady(env);
  }
  EXPECT_TRUE(win::WaitForSingleObject(event.get(), 0ms));
  selfmaint::armRestartWindowHandoff(env);
  EXPECT_FALSE(win::WaitForSingleObject(event.get(), 0ms));
}

TEST(RestartWindowEvent, WaitEndsWhenTheNewWindowSignals) {
  auto env = testEnv("C:\\unused");
  std::atomic<bool> signalled{false};
  std::thread newWindow([&] {
    std::this_thread::sleep_for(300ms);
    Marker child(L"1");
    // Set before the signal: a wait ended by the signal must find it true. In the other order the
    // main thread could read false after a correct wait.
    signalled = true;
    selfmaint::signalRestartWindowReady(env);
  });
  EXPECT_TRUE(selfmaint::awaitRestartWindowShown(env));
  EXPECT_TRUE(signalled.load()) << "the wait ended before the new window signalled";
  newWindow.join();
}

}  // namespace
