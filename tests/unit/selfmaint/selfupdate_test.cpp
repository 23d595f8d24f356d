/*
 * Checks how the launcher replaces itself: naming a failure, holding the per-environment lock,
 * running one pass and handing its outcome to a waiting caller. Each pass works on a temporary
 * directory holding a fake installed launcher, and the signature tests add a local server that
 * answers with a release document. A pass is judged by three traces: its returned outcome, the
 * state written under the data directory, and whether the lock's mutex name still exists
 * afterwards. The later fixture wires the same pass and lock into the engine's update run, to show
 * that a failed or skipped pass doesn't stop the update steps. The lock hold belongs to the whole
 * process, so a test that takes it has to release it before the next one starts.
 */
#include "selfmaint/selfupdate.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/winpath.h"
#include "model/args.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_telemetry.h"
#include "engine/update.h"
#include "diagnostics/report_server.h"
#include "i18n/catalog.h"
#include "relsign/relsign.h"
#include "selfmaint/release.h"
#include "selfmaint/release_fixture.h"
#include "selfmaint/selfinstall.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "win/win.h"

namespace {

using namespace std::chrono_literals;
using selfmaint::selfUpdateOutcome;
using testing_support::ReportServer;
using testing_support::TempDir;

// An environment of its own, so the lock name meets no other test process of the Wine session.
model::launcherEnv testEnv(const std::string& root, const std::string& name = "selfupdate-test") {
  auto env = testing_support::runEnv(root);
  // The environment name ends up in the mutex name, so the process id makes it unique: process
  // 1234 gets "selfupdate-test-1234". Two environments built with the same name in one process
  // still share a lock, which the fixture relies on.
  env.environment = fmt::format("{}-{}", name, GetCurrentProcessId());
  return env;
}

// Rows overlap on purpose, so the order of the classifier's checks is what is tested. The
// launch-blocked row also contains "Access denied", yet it must give self_update_blocked and not
// self_update_denied.
TEST(ClassifySelfUpdateFailure, FirstMatchingRowWins) {
  struct row {
    std::optional<base::Error> err;
    const char* code;
  };
  // Carries two causes, one of them a bare word for a signature. The lost launcher has to win over
  // it, so the expected code is self_update_launcher_lost.
  const base::Error lost = base::Error::withCauses("загрузчик остался без рабочего файла",
                                                   {base::Error(selfmaint::errLauncherLost), base::Error("подпись")});
  // No error maps to an empty code, and text that matches nothing, such as the 404 answer, falls
  // through to self_update_other. Both marker errors and plain message text are covered, in
  // English and Russian.
  const row rows[] = {
      {std::nullopt, ""},
      {lost, "self_update_launcher_lost"},
      {base::errorf("{}: C:\\data", selfmaint::errUpdateFileRemoved), "self_update_blocked"},
      {base::errorf("{}: Access denied", selfmaint::errLaunchBlocked), "self_update_blocked"},
      {base::pathError("MoveFileEx", "C:\\x", ERROR_ACCESS_DENIED), "self_update_denied"},
      {base::Error(selfmaint::errElevationDenied), "self_update_denied"},
      {base::errorf("сведения о загрузчике 1.0: {}", base::Error(relsign::ErrBadSignature)), "self_update_signature"},
      {base::Error("в выпуске 1.0 нет файла zel27-launcher.exe"), "self_update_file_missing"},
      {base::Error("The process cannot access the file because it is being used by another process."),
       "self_update_busy"},
      {base::Error("Sharing violation"), "self_update_busy"},
      {base::Error("open: Permission denied"), "self_update_denied"},
      {base::Error("хеш скачанного загрузчика не совпал: ожидался a, получен b"), "self_update_download"},
      {base::Error("размер скачанного загрузчика не совпал: ожидался 1, получено 2"), "self_update_download"},
      {base::Error("загрузчик zel27-launcher.exe: ответ 404 Not Found"), "self_update_other"},
  };
  for (const auto& r : rows) {
    // A failed expectation inside the loop would not say which row it came from, so the trace adds
    // that row's message.
    SCOPED_TRACE(r.err ? r.err->message() : "none");
    EXPECT_EQ(selfmaint::classifySelfUpdateFailure(r.err), r.code);
  }
}

TEST(SelfUpdateLock, OneHolderPerEnvironment) {
  auto env = testEnv("C:\\unused");
  auto beta = testEnv("C:\\unused", "selfupdate-test-beta");
  // Pins the literal name. Launchers exclude each other by this string, so a copy that used a
  // different one would not see the lock.
  EXPECT_EQ(selfmaint::selfUpdateLockName(testing_support::runEnv("C:\\x")), "Local\\zel27-launcher-selfupdate-prod");
  ASSERT_TRUE(selfmaint::holdSelfUpdateLock(env));
  EXPECT_TRUE(win::MutexExists(selfmaint::selfUpdateLockName(env)));
  EXPECT_FALSE(selfmaint::holdSelfUpdateLock(env)) << "a second pass in the same process is skipped";
  selfmaint::releaseSelfUpdateHold();
  EXPECT_FALSE(win::MutexExists(selfmaint::selfUpdateLockName(env)));

  // Another process's lock (any open handle to the name) keeps this one out; other environments are free.
  win::createdMutex other = win::CreateMutex(selfmaint::selfUpdateLockName(env));
  // The handle must be open before the next check, because a name that failed to appear would let
  // the hold succeed for the wrong reason.
  ASSERT_TRUE(other.handle);
  EXPECT_FALSE(selfmaint::holdSelfUpdateLock(env));
  EXPECT_TRUE(selfmaint::holdSelfUpdateLock(beta));
  // The release takes no environment: it drops whatever this process holds, here the lock of beta.
  selfmaint::releaseSelfUpdateHold();
  selfmaint::releaseSelfUpdateHold();  // harmless when nothing is held
  // Closing the last handle makes Windows delete the mutex name, and that alone frees the
  // environment for the next hold.
  other.handle.reset();
  EXPECT_TRUE(selfmaint::holdSelfUpdateLock(env));
  selfmaint::releaseSelfUpdateHold();
}

// Keeps the data directory and the installed launcher apart under one temporary root, so a test
// can tell a written state from a changed executable.
class SelfUpdatePass : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testEnv(dir_ / "data");
    // The content is a marker: reading "MZ running" back later proves the pass did not replace the
    // file.
    installed_ = dir_.write("bin\\zel27-launcher.exe", "MZ running");
  }
  // Stands in for the real installation step and reports the prepared file as installed, so
  // nothing is copied.
  selfmaint::installedCopyFn installedHere() {
    return [this](const model::launcherEnv&) -> base::Result<std::string> { return installed_; };
  }
  // A missing state file shows that the pass ended without recording anything.
  bool stateExists() { return base::fs::exists(dir_ / "data\\state\\state.json"); }

  TempDir dir_;
  model::launcherEnv env_;
  std::string installed_;
};

// The user-present flag only ever goes on, so both halves live in one test.
TEST_F(SelfUpdatePass, DeferredAtLogOnUntilTheUserIsPresent) {
  env_.args->autoStart = true;
  bool installerCalled = false;
  // This installer notes that it was called, which separates a pass deferred before any work from
  // one that prepared the installation first.
  auto out = selfmaint::performSelfUpdatePhase(env_, [&](const model::launcherEnv&) -> base::Result<std::string> {
    installerCalled = true;
    return installed_;
  });
  EXPECT_TRUE(out.Skipped());
  EXPECT_TRUE(out.Deferred());
  // Without an installer call there is no confirmed path, so the outcome carries the presumed one.
  EXPECT_EQ(out.InstalledPath, selfmaint::presumedInstalledLauncherPath(env_));
  EXPECT_FALSE(installerCalled);
  EXPECT_FALSE(stateExists());
  EXPECT_FALSE(win::MutexExists(selfmaint::selfUpdateLockName(env_)));

  // Once the user touched the launcher.
  out = selfmaint::performSelfUpdatePhase(env_, installedHere(), selfmaint::userPresence::present);
  // autoStart is still set here; the presence argument alone lifts the deferral.
  EXPECT_FALSE(out.Skipped());
  EXPECT_FALSE(out.Deferred());
  EXPECT_EQ(out.InstalledPath, installed_);
}

TEST_F(SelfUpdatePass, SkippedWhileAnotherHolderHasTheLock) {
  win::createdMutex other = win::CreateMutex(selfmaint::selfUpdateLockName(env_));
  // The mutex is opened directly and not through the hold, so the pass meets it as a foreign lock
  // even though it lives in the same process.
  ASSERT_TRUE(other.handle);
  auto out = selfmaint::performSelfUpdatePhase(env_, installedHere());
  EXPECT_TRUE(out.Skipped());
  EXPECT_FALSE(out.Deferred());
  EXPECT_EQ(out.InstalledPath, selfmaint::presumedInstalledLauncherPath(env_));
  EXPECT_FALSE(stateExists());
}

TEST_F(SelfUpdatePass, PreparingTheInstallationFails) {
  auto out = selfmaint::performSelfUpdatePhase(
      env_, [](const model::launcherEnv&) -> base::Result<std::string> { return base::Error("copy failed"); });
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->message(), "copy failed");
  EXPECT_EQ(out.Headline, i18n::T("selfupdate.prepareFailed"));
  // A failed preparation leaves no path to offer, unlike a skipped or deferred pass, which falls
  // back to the presumed one.
  EXPECT_TRUE(out.InstalledPath.empty());
  EXPECT_FALSE(stateExists());
  EXPECT_FALSE(win::MutexExists(selfmaint::selfUpdateLockName(env_))) << "the lock is released on every way out";
}

TEST_F(SelfUpdatePass, CopyThatNeedsAdministratorOffersTheInstallation) {
  // The launcher directory refuses the copy ("access denied": a directory sits in the file's place).
  const std::string exe = base::executablePath().value();
  env_.launcherDir = dir_ / "PF";
  // The copy takes the name of the running executable, here the test binary, so the blocking
  // directory must carry that same name. A test.exe would be blocked by a directory PF\test.exe.
  ASSERT_TRUE(base::fs::mkdirAll(base::winpath::join({env_.launcherDir, base::winpath::base(exe)})));
  // No installer is passed, so the default one runs and meets the blocked path.
  auto out = selfmaint::performSelfUpdatePhase(env_);
  EXPECT_TRUE(out.NeedsInstall());
  EXPECT_FALSE(out.Err.has_value());
  EXPECT_FALSE(out.Skipped());
  EXPECT_EQ(out.InstalledPath, selfmaint::presumedInstalledLauncherPath(env_));
  EXPECT_FALSE(stateExists()) << "nothing is recorded";
  EXPECT_FALSE(win::MutexExists(selfmaint::selfUpdateLockName(env_)));
}

TEST_F(SelfUpdatePass, BadSignatureIsRecordedAndTheRunGoesOn) {
  ReportServer server;
  auto rel = selfupdate_fixture::release("99.0.0", "zel27-launcher.exe", "x", "https://releases.example/l/",
                                         "decision.key");
  server.setDefault({200, "OK", selfupdate_fixture::documentText(rel)});
  env_.launcherInfoURL = server.url("/launcher.json");
  auto out = selfmaint::performSelfUpdatePhase(env_, installedHere());
  // A rejected release is not returned as an error: the caller may continue with the installed
  // launcher, and the failure is found in the state.
  EXPECT_FALSE(out.Err.has_value());
  EXPECT_FALSE(out.Replaced() || out.Restarted() || out.Skipped());
  EXPECT_EQ(out.InstalledPath, installed_);
  EXPECT_EQ(base::fs::readFile(installed_).value_or(""), "MZ running");

  auto st = model::ensureState(env_);
  ASSERT_TRUE(st.has_value());
  const auto& d = *st->state.diagnostics;
  // Diagnostics keep a general code, while the telemetry counter below is keyed by the classified
  // one, self_update_signature.
  EXPECT_EQ(d.last_self_update_error_code, "self_update_failed");
  EXPECT_EQ(d.last_self_update_error_message,
            "сведения о загрузчике 99.0.0: подпись выпуска не сошлась: ни один доверенный ключ не подошёл");
  EXPECT_FALSE(d.last_self_update_error_at.empty());
  EXPECT_EQ(st->state.telemetry->self_update_failures["self_update_signature"], 1);

  selfmaint::clearSelfUpdateFailure(env_);
  // The state is loaded again because the earlier result was read before the clearing.
  st = model::ensureState(env_);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state.diagnostics->last_self_update_error_code, "");
  EXPECT_EQ(st->state.diagnostics->last_self_update_error_message, "");
  EXPECT_EQ(st->state.diagnostics->last_self_update_error_at, "");
  EXPECT_EQ(st->state.telemetry->self_update_failures["self_update_signature"], 1) << "the counter stays";
}

// The headless update run with the pass and the lock as the command table hands them over.
class UpdateRunHooks : public SelfUpdatePass {
 protected:
  void SetUp() override {
    // The base setup has to run first: it creates env_, whose release address is set below, and
    // the launcher that the .old copy sits beside.
    SelfUpdatePass::SetUp();
    old_ = dir_.write("bin\\zel27-launcher.exe.old", "previous");
    auto rel = selfupdate_fixture::release("99.0.0", "zel27-launcher.exe", "x", "https://releases.example/l/",
                                           "decision.key");
    server_.setDefault({200, "OK", selfupdate_fixture::documentText(rel)});
    env_.launcherInfoURL = server_.url("/launcher.json");
    // Wraps the pass to supply the fixture's installer, since the hook receives just the
    // environment.
    hooks_.performSelfUpdatePhase = [this](const model::launcherEnv& e) {
      return selfmaint::performSelfUpdatePhase(e, installedHere());
    };
    hooks_.holdSelfUpdateLock = selfmaint::holdSelfUpdateLock;
    hooks_.releaseSelfUpdateHold = selfmaint::releaseSelfUpdateHold;
  }
  base::Status run() {
    // The single step does nothing but set a flag, so a test can see that the run got past the
    // self-update pass.
    std::vector<engine::updateStepRow> steps = {{"шаг", "plan", [this](model::launcherEnv, model::updateRun&) -> base::Result<model::stepReport> {
                                                  stepRan_ = true;
                                                  return {};
                                                }}};
    return engine::runUpdateSteps(env_, hooks_, steps);
  }
  ReportServer server_;
  // Starts from inert hooks, and the setup replaces the three that concern self-update.
  engine::updateRunHooks hooks_ = engine::inertRunHooks();
  std::string old_;
  bool stepRan_ = false;
};

TEST_F(UpdateRunHooks, FailedPassIsRecordedThenTheRunRemovesThePreviousCopy) {
  auto s = run();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(stepRan_);
  // One request means the release document was fetched and no download from this server followed
  // the bad signature.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(base::fs::exists(old_));
  EXPECT_EQ(base::fs::readFile(installed_).value_or(""), "MZ running");
  auto st = model::ensureState(env_);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state.diagnostics->last_self_update_error_code, "self_update_failed");
  EXPECT_FALSE(win::MutexExists(selfmaint::selfUpdateLockName(env_)));
}

TEST_F(UpdateRunHooks, AnotherLockHolderSkipsThePassAndKeepsThePreviousCopy) {
  win::createdMutex other = win::CreateMutex(selfmaint::selfUpdateLockName(env_));
  ASSERT_TRUE(other.handle);
  auto s = run();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(stepRan_);
  // No request at all shows the lock is checked before the release document is fetched.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(base::fs::readFile(old_).value_or(""), "previous");
  auto st = model::ensureState(env_);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state.diagnostics->last_self_update_error_code, "");
}

TEST(SelfUpdatePhaseTask, SettlesOnceAndCachesTheOutcome) {
  std::atomic<bool> go{false};
  // The callable holds a copy of this pointer, so the count falls back to 1 once the callable is
  // destroyed. That gives the test a sign of the task's end without asking the phase itself.
  auto task = std::make_shared<int>(0);  // held by the phase's task until it has delivered and ended
  auto phase = selfmaint::startSelfUpdatePhase([&, task] {
    while (!go) std::this_thread::sleep_for(5ms);
    selfUpdateOutcome out;
    out.result = selfmaint::selfUpdateEnd::replaced;
    out.InstalledPath = "C:\\x\\zel27-launcher.exe";
    return out;
  });
  // The task is still waiting for go, so the 50 ms run out and the caller gets an empty outcome
  // with settled false.
  auto [early, settled] = phase->settleWithin(50ms);
  EXPECT_FALSE(settled);
  EXPECT_TRUE(early.InstalledPath.empty());
  go = true;
  // The limit turns a stuck task into a failed assertion instead of an endless wait.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (task.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(task.use_count(), 1) << "the phase's task did not end";
  // Delivered but not taken yet: not settled.
  EXPECT_FALSE(phase->outcomeIfSettled().second);
  // Taking the outcome is what settles the phase; from here on the same outcome can be read
  // repeatedly, even with a wait of 0 ms.
  auto out = phase->settle();
  EXPECT_TRUE(out.Replaced());
  auto [again, now] = phase->outcomeIfSettled();
  EXPECT_TRUE(now);
  EXPECT_EQ(again.InstalledPath, "C:\\x\\zel27-launcher.exe");
  EXPECT_TRUE(phase->settleWithin(0ms).second);

  // This phase is settled from the start, so the 60 s limit is not used up, and its outcome holds
  // a path with no replacement, restart, skip or error.
  auto fixed = selfmaint::settledSelfUpdatePhase("C:\\y\\zel27-launcher.exe");
  auto [only, ok] = fixed->settleWithin(60s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(only.InstalledPath, "C:\\y\\zel27-launcher.exe");
  EXPECT_FALSE(only.Replaced() || only.Restarted() || only.Skipped() || only.Err);
}

}  // namespace
