#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/time.h"
#include "model/env.h"
#include "model/errors.h"
#include "model/failures.h"
#include "engine/hooks.h"
#include "i18n/texts.h"
#include "model/policy.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_telemetry.h"
#include "engine/update.h"
#include "support/peer.h"
#include "support/test_clock.h"
#include "support/testing.h"
#include "support/run_env.h"

namespace {

using strings = std::vector<std::string>;
using testing_support::CaptureStderr;
using testing_support::TempDir;

// No manifest URL: the run reports nothing to a server.
model::launcherEnv envFor(const std::string& root) { return testing_support::runEnv(root); }

// A run whose steps and neighbours only record that they were called.
class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.emplace(base::fromUnix(1740821400));
    hooks.adoptEntryPoints = [this](const model::launcherEnv&) { calls.push_back("adopt"); };
    hooks.sendCrashReportsAtStart = [this](const model::launcherEnv&) { calls.push_back("crashes"); };
    hooks.sendMinidumpsAtStart = [this](const model::launcherEnv&) { calls.push_back("minidumps"); };
    hooks.sendTelemetryAtStart = [this](const model::launcherEnv&) { calls.push_back("telemetry"); };
    hooks.holdSelfUpdateLock = [this](const model::launcherEnv&) {
      calls.push_back("lock");
      return lockFree;
    };
    hooks.releaseSelfUpdateHold = [this] { calls.push_back("unlock"); };
    for (const auto& row : engine::updateStepTable()) {
      steps.push_back({row.title, row.code, [this, code = std::string(row.code)](model::launcherEnv, model::updateRun&) -> base::Result<model::stepReport> {
                         calls.push_back(code);
                         if (failAt == code) return *failure;
                         if (code == "plan" && queueAfterPlan) queueOneItem();
                         return {};
                       }});
    }
  }
  void TearDown() override { clock.reset(); }
  std::optional<testing_support::TestClock> clock;

  void queueOneItem() {
    auto st = model::ensureState(env);
    ASSERT_TRUE(st);
    model::downloadItem item;
    item.package_id = "core-shell-1.0.0";
    item.state = "queued";
    st->state.downloads->items = std::vector<model::downloadItem>{item};
    ASSERT_TRUE(model::saveState(dir.path(), st->state));
  }
  model::launcherState stored() {
    auto st = model::readStandState(dir.path());
    EXPECT_TRUE(st && st->has_value());
    return st && st->has_value() ? **st : model::launcherState{};
  }
  base::Status run() { return engine::runUpdateSteps(env, hooks, steps); }

  TempDir dir;
  model::launcherEnv env = envFor(dir.path());
  engine::updateRunHooks hooks = engine::inertRunHooks();
  std::vector<engine::updateStepRow> steps;
  strings calls;
  bool lockFree = true;
  bool queueAfterPlan = true;
  std::string failAt;
  std::optional<base::Error> failure;
};

// The rows against what reads them: the failure stages the state records, in the order a run takes
// them (their console titles are told by the failing-step test below), and a window headline that the
// catalog holds for each (a misspelt key would show the key itself).
TEST(UpdateSteps, TableRowsInTheirOrderWithKnownHeadlines) {
  const std::vector<std::string_view> stages = {model::kStagePlan, model::kStageDownload, model::kStageStaging,
                                                model::kStageActivate};
  const auto table = engine::updateStepTable();
  ASSERT_EQ(table.size(), stages.size());
  std::set<std::string_view> keys;
  for (const i18n::Entry& e : i18n::textsEn()) keys.insert(e.key);
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].title);
    EXPECT_EQ(table[i].code, stages[i]);
    EXPECT_TRUE(table[i].run);
    EXPECT_FALSE(table[i].title.empty());
    EXPECT_TRUE(keys.contains(table[i].titleKey)) << table[i].titleKey;
  }
}

TEST_F(UpdateRunTest, RunWithWorkAdoptsTheEntryPointsTwiceAndClearsTheLastFailure) {
  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  model::setDiagnostic(st->state, "update_no_network", "download", "earlier");
  ASSERT_TRUE(model::saveState(dir.path(), st->state));

  ASSERT_TRUE(run());
  EXPECT_EQ(calls, (strings{"adopt", "crashes", "minidumps", "telemetry", "plan", "download", "staging", "activate",
                            "adopt"}));
  model::launcherState after = stored();
  EXPECT_EQ(after.diagnostics->last_error_code, "");
  EXPECT_EQ(after.diagnostics->last_error_stage, "");
  EXPECT_EQ(after.telemetry->succeeded, 1);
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
    failure = base::Error(model::errServerRejected);
    auto s = run();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.text);
    // The cause stays in the chain, so the failure codes see it.
    EXPECT_TRUE(base::is(s.error(), model::errServerRejected));
    EXPECT_EQ(calls.back(), c.step);  // nothing after the failing step
    model::launcherState after = stored();
    EXPECT_EQ(after.diagnostics->last_error_stage, c.step);
    EXPECT_EQ(after.diagnostics->last_error_code, "update_server_rejected");
  }
}

TEST_F(UpdateRunTest, RequiredUpdateLeftUnfinishedFailsWithThePlainText) {
  steps[0].run = [this](model::launcherEnv, model::updateRun& record) -> base::Result<model::stepReport> {
    record.beginPlanOutcome();
    record.updatePlanOutcome([](model::planOutcome& p) {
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
  model::launcherState after = stored();
  EXPECT_EQ(after.diagnostics->last_error_stage, "activate");
  EXPECT_EQ(after.diagnostics->last_error_message, s.error().message());
}

// A run after which the client cannot start is no success: the active version's payload is gone and
// nothing in the run brought it back. Its modules stop counting as installed, so that the next update
// lays the version out again; once the payload is there, the run succeeds.
TEST_F(UpdateRunTest, ARunThatLeavesTheActiveVersionWithoutItsPayloadFails) {
  env.payloadRelpath = "zelshell.exe";
  queueAfterPlan = false;
  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  st->state.install->active_version = "1.0.0";
  st->state.modules->installed = {{"chess", "1.0.0"}, {"core-shell", "1.0.0"}, {"lang-de", "0.9.0"}};
  ASSERT_TRUE(model::saveState(dir.path(), st->state));
  dir.write("versions/1.0.0/ZELChessDll.gm", "chess");

  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            fmt::format("клиент не запустится: нет его исполняемого файла {} (версия 1.0.0). Запустите обновление ещё "
                        "раз — оно заново разложит файлы этой версии",
                        dir / "versions\\1.0.0\\zelshell.exe"));
  model::launcherState after = stored();
  EXPECT_EQ(after.diagnostics->last_error_stage, "activate");
  EXPECT_EQ(after.diagnostics->last_error_code, "update_failed");
  EXPECT_EQ(after.diagnostics->last_error_message, s.error().message());
  EXPECT_EQ(after.modules->installed.size(), 1u);
  EXPECT_EQ(after.modules->installed["lang-de"], "0.9.0");

  dir.write("versions/1.0.0/zelshell.exe", "MZ");
  ASSERT_TRUE(run());
  EXPECT_EQ(stored().diagnostics->last_error_code, "");
}

// What the self-update pass met choosing a proxy is its run's: a network failure of that run names it;
// the next run, whose pass met nothing, does not.
TEST_F(UpdateRunTest, TheSelfUpdatePassesProxyTroubleIsItsRunsAlone) {
  const std::string trouble = "сценарий автонастройки прокси не отработал: нет сценария";
  std::string met = trouble;
  hooks.performSelfUpdatePhase = [&](const model::launcherEnv&) {
    engine::selfUpdateOutcome o;
    o.proxyTrouble = met;
    return o;
  };
  failAt = "plan";
  failure = base::Error("Get \"http://h:1/manifest.json\": отказ").withKind(base::Kind::network).withWinCode(12029);
  ASSERT_FALSE(run());
  EXPECT_EQ(stored().diagnostics->last_error_code, "update_proxy_unresolved");
  EXPECT_NE(stored().diagnostics->last_error_message.find(trouble), std::string::npos);

  met.clear();
  ASSERT_FALSE(run());
  EXPECT_EQ(stored().diagnostics->last_error_code, "update_no_network");
  EXPECT_EQ(stored().diagnostics->last_error_message.find("прокси"), std::string::npos);
}

TEST_F(UpdateRunTest, SelfUpdateOutcomes) {
  const std::string installed = dir.write("launcher/zel27-launcher.exe", "new");
  const std::string backup = dir.write("launcher/zel27-launcher.exe.old", "old");

  // The pass failed and recorded its failure itself: its error, unchanged; nothing runs and the run
  // records nothing more.
  base::Error passError("копию загрузчика подготовить не удалось");
  bool recorded = true;
  hooks.performSelfUpdatePhase = [&](const model::launcherEnv&) {
    engine::selfUpdateOutcome o;
    o.result = recorded ? engine::selfUpdateEnd::launcherLost : engine::selfUpdateEnd::prepareFailed;
    o.Err = passError;
    return o;
  };
  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().sameAs(passError));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(base::fs::exists(model::statePath(dir.path())));
  // A failure the pass left unrecorded (the installed copy could not be made) is the run's.
  recorded = false;
  s = run();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().sameAs(passError));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(stored().diagnostics->last_error_stage, model::kStagePlan);
  EXPECT_EQ(stored().diagnostics->last_error_message, passError.message());

  // A new process took over: this one ends at once.
  hooks.performSelfUpdatePhase = [](const model::launcherEnv&) {
    engine::selfUpdateOutcome o;
    o.result = engine::selfUpdateEnd::restarted;
    return o;
  };
  EXPECT_TRUE(run());
  EXPECT_TRUE(calls.empty());

  // Replaced without a restart: the run goes on in this (old) process and keeps the backup.
  hooks.performSelfUpdatePhase = [&](const model::launcherEnv&) {
    engine::selfUpdateOutcome o;
    o.result = engine::selfUpdateEnd::replaced;
    o.InstalledPath = installed;
    o.NewVersion = "9.9.9";
    return o;
  };
  CaptureStderr err;
  ASSERT_TRUE(run());
  EXPECT_NE(err.text().find(fmt::format("Загрузчик обновлён {} → 9.9.9, перезапуститься не вышло — продолжаем этим же "
                                        "процессом\n",
                                        model::launcherBuildVersion())),
            std::string::npos);
  EXPECT_EQ(calls.back(), "adopt");
  EXPECT_TRUE(base::fs::exists(backup));

  // An earlier self-update left the backup: a successful run removes it under the lock.
  hooks.performSelfUpdatePhase = [&](const model::launcherEnv&) {
    engine::selfUpdateOutcome o;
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

// The bar comes from the run's own table: row i of n starts at i/n, whatever the table holds and
// wherever its download row stands; the download leaves the bar to its own reports.
TEST_F(UpdateRunTest, TheBarFollowsTheStepTable) {
  struct bar final : engine::updateObserver {
    std::vector<double> marks;
    void progress(double f) override { marks.push_back(f); }
  } seen;
  std::vector<engine::updateStepRow> table = {steps[0], steps[2], steps[1], steps[2], steps[3]};
  const engine::updateOutcome o = engine::runUpdateDriver(env, hooks, table, engine::windowRunOptions(), seen);
  EXPECT_EQ(o.end, engine::updateEnd::done);
  EXPECT_EQ(calls, (strings{"adopt", "crashes", "minidumps", "telemetry", "plan", "staging", "download", "staging",
                            "activate", "adopt"}));
  EXPECT_EQ(seen.marks, (std::vector<double>{0, 0.2, 0.6, 0.8, 1}));
}

TEST_F(UpdateRunTest, PreviousLauncherCleanup) {
  const std::string installed = dir / "zel27-launcher.exe";
  struct {
    const char* name;
    std::string path;
    engine::launcherFile file;
    bool lockFree;
    bool removed;
    strings calls;
  } cases[] = {
      {"replaced in this pass", installed, engine::launcherFile::replaced, true, false, {}},
      {"no installed path", "", engine::launcherFile::kept, true, false, {}},
      {"lock held elsewhere", installed, engine::launcherFile::kept, false, false, {"lock"}},
      {"lock free", installed, engine::launcherFile::kept, true, true, {"lock", "unlock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    lockFree = c.lockFree;
    dir.write("zel27-launcher.exe.old", "old");
    engine::cleanupPreviousLauncherAfterSuccess(c.path, c.file, env, hooks);
    EXPECT_EQ(base::fs::exists(installed + ".old"), !c.removed);
    EXPECT_EQ(calls, c.calls);
  }
  // Without the self-maintenance component there is no lock to take: nothing is deleted.
  dir.write("zel27-launcher.exe.old", "old");
  engine::cleanupPreviousLauncherAfterSuccess(installed, engine::launcherFile::kept, env, {});
  EXPECT_TRUE(base::fs::exists(installed + ".old"));
}

}  // namespace
