#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/time.h"
#include "model/env.h"
#include "model/errors.h"
#include "model/failures.h"
#include "engine/hooks.h"
#include "model/policy.h"
#include "model/state.h"
#include "engine/update.h"
#include "support/peer.h"
#include "support/testing.h"
#include "support/run_env.h"

namespace {

using strings = std::vector<std::string>;
using testing_support::CaptureStderr;
using testing_support::TempDir;

// No manifest URL: the run reports nothing to a server.
launcher::launcherEnv envFor(const std::string& root) { return testing_support::runEnv(root); }

// A run whose steps and neighbours only record that they were called.
class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setClock([] { return base::fromUnix(1740821400); });
    launcher::resetPlanOutcome();
    launcher::setNetworkFailureSeen(false);
    hooks.adoptEntryPoints = [this](const launcher::launcherEnv&) { calls.push_back("adopt"); };
    hooks.sendCrashReportsAtStart = [this](const launcher::launcherEnv&) { calls.push_back("crashes"); };
    hooks.sendMinidumpsAtStart = [this](const launcher::launcherEnv&) { calls.push_back("minidumps"); };
    hooks.sendTelemetryAtStart = [this](const launcher::launcherEnv&) { calls.push_back("telemetry"); };
    hooks.holdSelfUpdateLock = [this](const launcher::launcherEnv&) {
      calls.push_back("lock");
      return lockFree;
    };
    hooks.releaseSelfUpdateHold = [this] { calls.push_back("unlock"); };
    for (const auto& row : launcher::updateStepTable()) {
      steps.push_back({row.title, row.code, [this, code = std::string(row.code)](launcher::launcherEnv) -> base::Status {
                         calls.push_back(code);
                         if (failAt == code) return *failure;
                         if (code == "plan" && queueAfterPlan) queueOneItem();
                         return {};
                       }});
    }
  }
  void TearDown() override {
    base::setClock({});
    launcher::resetPlanOutcome();
    launcher::setNetworkFailureSeen(false);
  }

  void queueOneItem() {
    auto st = launcher::ensureState(env);
    ASSERT_TRUE(st);
    launcher::downloadItem item;
    item.package_id = "core-shell-1.0.0";
    item.state = "queued";
    st->state.downloads.items = std::vector<launcher::downloadItem>{item};
    ASSERT_TRUE(launcher::saveState(dir.path(), st->state));
  }
  launcher::launcherState stored() {
    auto st = launcher::readStandState(dir.path());
    EXPECT_TRUE(st && st->has_value());
    return st && st->has_value() ? **st : launcher::launcherState{};
  }
  base::Status run() { return launcher::runUpdateSteps(env, hooks, steps); }

  TempDir dir;
  launcher::launcherEnv env = envFor(dir.path());
  launcher::updateRunHooks hooks;
  std::vector<launcher::updateStep> steps;
  strings calls;
  bool lockFree = true;
  bool queueAfterPlan = true;
  std::string failAt;
  std::optional<base::Error> failure;
};

TEST(UpdateSteps, TableTitlesAndStages) {
  strings titles, codes;
  for (const auto& s : launcher::updateStepTable()) {
    titles.push_back(s.title);
    codes.emplace_back(s.code);
    EXPECT_TRUE(s.run);
  }
  EXPECT_EQ(titles, (strings{"план загрузки", "загрузка", "раскладка файлов", "переключение версии"}));
  EXPECT_EQ(codes, (strings{"plan", "download", "staging", "activate"}));
}

TEST_F(UpdateRunTest, RunWithWorkAdoptsTheEntryPointsTwiceAndClearsTheLastFailure) {
  auto st = launcher::ensureState(env);
  ASSERT_TRUE(st);
  launcher::setDiagnostic(st->state, "update_no_network", "download", "earlier");
  ASSERT_TRUE(launcher::saveState(dir.path(), st->state));

  ASSERT_TRUE(run());
  EXPECT_EQ(calls, (strings{"adopt", "crashes", "minidumps", "telemetry", "plan", "download", "staging", "activate",
                            "adopt"}));
  launcher::launcherState after = stored();
  EXPECT_EQ(after.diagnostics.last_error_code, "");
  EXPECT_EQ(after.diagnostics.last_error_stage, "");
  EXPECT_EQ(after.telemetry.succeeded, 1);
}

TEST_F(UpdateRunTest, NothingToDoAdoptsOnce) {
  queueAfterPlan = false;
  ASSERT_TRUE(run());
  EXPECT_EQ(calls, (strings{"adopt", "crashes", "minidumps", "telemetry", "plan", "download", "staging", "activate"}));
}

TEST_F(UpdateRunTest, FailingStepEndsTheRunWithItsTitleAndStage) {
  struct {
    std::string step;
    std::string text;
  } cases[] = {
      {"plan", "план загрузки: сервер обновлений ответил отказом"},
      {"download", "загрузка: сервер обновлений ответил отказом"},
      {"staging", "раскладка файлов: сервер обновлений ответил отказом"},
      {"activate", "переключение версии: сервер обновлений ответил отказом"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    calls.clear();
    failAt = c.step;
    failure = base::Error(launcher::errServerRejected);
    auto s = run();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.text);
    // The cause stays in the chain, so the failure codes see it.
    EXPECT_TRUE(base::is(s.error(), launcher::errServerRejected));
    EXPECT_EQ(calls.back(), c.step);  // nothing after the failing step
    launcher::launcherState after = stored();
    EXPECT_EQ(after.diagnostics.last_error_stage, c.step);
    EXPECT_EQ(after.diagnostics.last_error_code, "update_server_rejected");
  }
}

TEST_F(UpdateRunTest, RequiredUpdateLeftUnfinishedFailsWithThePlainText) {
  steps[0].run = [this](launcher::launcherEnv) -> base::Status {
    launcher::beginPlanOutcome();
    launcher::updatePlanOutcome([](launcher::planOutcome& p) {
      p.Decision.Version = "1.1.0";
      p.Decision.Requirement = "required";
    });
    calls.push_back("plan");
    return {};
  };
  auto s = run();
  ASSERT_FALSE(s);
  // No step title and no sentinel: the text alone.
  EXPECT_EQ(s.error().message(), "не удалось поставить требуемую версию 1.1.0: установка не появилась");
  EXPECT_TRUE(s.error().causes().empty());
  EXPECT_EQ(calls.back(), "activate");
  launcher::launcherState after = stored();
  EXPECT_EQ(after.diagnostics.last_error_stage, "activate");
  EXPECT_EQ(after.diagnostics.last_error_message, s.error().message());
}

TEST_F(UpdateRunTest, SelfUpdateOutcomes) {
  const std::string installed = dir.write("launcher/zel27-launcher.exe", "new");
  const std::string backup = dir.write("launcher/zel27-launcher.exe.old", "old");

  // The pass failed: its error, unchanged; nothing runs and nothing is recorded.
  base::Error passError("копию загрузчика подготовить не удалось");
  hooks.performSelfUpdatePhase = [&](const launcher::launcherEnv&) {
    launcher::selfUpdateOutcome o;
    o.Err = passError;
    return o;
  };
  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().sameAs(passError));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(base::fs::exists(launcher::statePath(dir.path())));

  // A new process took over: this one ends at once.
  hooks.performSelfUpdatePhase = [](const launcher::launcherEnv&) {
    launcher::selfUpdateOutcome o;
    o.Restarted = true;
    o.Replaced = true;
    return o;
  };
  EXPECT_TRUE(run());
  EXPECT_TRUE(calls.empty());

  // Replaced without a restart: the run goes on in this (old) process and keeps the backup.
  hooks.performSelfUpdatePhase = [&](const launcher::launcherEnv&) {
    launcher::selfUpdateOutcome o;
    o.InstalledPath = installed;
    o.Replaced = true;
    o.NewVersion = "9.9.9";
    return o;
  };
  CaptureStderr err;
  ASSERT_TRUE(run());
  EXPECT_NE(err.text().find(fmt::format("Загрузчик обновлён {} → 9.9.9, перезапуститься не вышло — продолжаем этим же "
                                        "процессом\n",
                                        launcher::launcherBuildVersion())),
            std::string::npos);
  EXPECT_EQ(calls.back(), "adopt");
  EXPECT_TRUE(base::fs::exists(backup));

  // An earlier self-update left the backup: a successful run removes it under the lock.
  hooks.performSelfUpdatePhase = [&](const launcher::launcherEnv&) {
    launcher::selfUpdateOutcome o;
    o.InstalledPath = installed;
    return o;
  };
  calls.clear();
  ASSERT_TRUE(run());
  EXPECT_FALSE(base::fs::exists(backup));
  EXPECT_TRUE(base::fs::exists(installed));
  EXPECT_EQ(calls, (strings{"adopt", "crashes", "minidumps", "telemetry", "plan", "download", "staging", "activate",
                            "lock", "unlock", "adopt"}));
}

TEST_F(UpdateRunTest, PreviousLauncherCleanup) {
  const std::string installed = dir / "zel27-launcher.exe";
  struct {
    const char* name;
    std::string path;
    launcher::launcherFile file;
    bool lockFree;
    bool removed;
    strings calls;
  } cases[] = {
      {"replaced in this pass", installed, launcher::launcherFile::replaced, true, false, {}},
      {"no installed path", "", launcher::launcherFile::kept, true, false, {}},
      {"lock held elsewhere", installed, launcher::launcherFile::kept, false, false, {"lock"}},
      {"lock free", installed, launcher::launcherFile::kept, true, true, {"lock", "unlock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    lockFree = c.lockFree;
    dir.write("zel27-launcher.exe.old", "old");
    launcher::cleanupPreviousLauncherAfterSuccess(c.path, c.file, env, hooks);
    EXPECT_EQ(base::fs::exists(installed + ".old"), !c.removed);
    EXPECT_EQ(calls, c.calls);
  }
  // Without the self-maintenance component there is no lock to take: nothing is deleted.
  dir.write("zel27-launcher.exe.old", "old");
  launcher::cleanupPreviousLauncherAfterSuccess(installed, launcher::launcherFile::kept, env, {});
  EXPECT_TRUE(base::fs::exists(installed + ".old"));
}

}  // namespace
