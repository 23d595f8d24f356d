#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>

#include "base/fs.h"

#include "base/random.h"
#include "base/text.h"
#include "base/time.h"
#include "model/state.h"
#include "support/testing.h"
#include "support/run_env.h"
#include "base/json_tree.h"

namespace {

using testing_support::TempDir;

model::launcherEnv envFor(const std::string& root) { return testing_support::runEnv(root); }

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override { base::setClock([] { return base::fromUnix(1740821400); }); }
  void TearDown() override {
    base::setClock({});
    base::failRandomForTest(false);
  }
  TempDir dir;
  model::launcherEnv env = envFor(dir.path());
  std::string file() const { return model::statePath(dir.path()); }
};

TEST_F(StateTest, FreshRootMatchesTheGoldenFile) {
  auto st = model::ensureState(env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->path, file());
  EXPECT_EQ(st->state.launcher.install_id.size(), 32u);
  std::string text = *base::fs::readFile(file());
  // the data root and the random id differ from run to run
  std::string rootJSON = base::json::dump(base::JSON(dir.path()));
  text = base::replaceAll(text, rootJSON, "\"<ROOT>\"");
  text = base::replaceAll(text, st->state.launcher.install_id, "<ID>");
  std::string golden = *base::fs::readFile(testing_support::sourcePath("tests/fixtures/golden/state_fresh.json"));
  EXPECT_EQ(text, golden);
}

TEST_F(StateTest, GarbledFileIsSetAsideAndReplaced) {
  // A file holding no JSON object at all (null among them) is as garbled as a cut one.
  for (const char* garbage : {"", "{not json", "{\"schema_version\": \"1\"}", "{} {}", "null", " null\n", "[]", "42",
                              "\"state\""}) {
    dir.write("state/state.json", garbage);
    auto st = model::ensureState(env);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->state.schema_version, 1);
    std::string corrupt = dir / "state/state.corrupt.20250301T093000Z.json";
    EXPECT_EQ(*base::fs::readFile(corrupt), garbage);
    ASSERT_TRUE(base::fs::removeFile(corrupt));
  }
}

TEST_F(StateTest, ForeignSchemaVersionStopsAndLeavesTheFile) {
  for (auto [body, shown] : {std::pair{"{\"schema_version\": 2}", 2}, std::pair{"{\"product\": \"x\"}", 0}}) {
    dir.write("state/state.json", body);
    auto st = model::ensureState(env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("unsupported state schema_version {}", shown));
    EXPECT_EQ(*base::fs::readFile(file()), body);
  }
}

TEST_F(StateTest, RunStampThatCannotBeWrittenIsOnlyAWarning) {
  ASSERT_TRUE(model::ensureState(env));
  // Held open without sharing: no writer can replace the file (as on a full disk or a read-only
  // directory).
  auto hold = [&] {
    return CreateFileW(base::wide(file()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  base::setClock([] { return base::fromUnix(1740821400 + 3600); });
  const std::string before = *base::fs::readFile(file());
  HANDLE h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto stamped = model::ensureState(env);
  CloseHandle(h);
  ASSERT_TRUE(stamped) << stamped.error().message();
  EXPECT_EQ(stamped->state.launcher.last_run_at, "2025-03-01T10:30:00Z");
  EXPECT_EQ(*base::fs::readFile(file()), before);
  // A repair is no mere stamp: not being able to write it is an error.
  auto s = *stamped;
  s.state.launcher.install_id.clear();
  ASSERT_TRUE(model::saveState(dir.path(), s.state));
  h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto repaired = model::ensureState(env);
  CloseHandle(h);
  EXPECT_FALSE(repaired);
  // Loaded again within the same second with nothing to repair: nothing is written at all.
  ASSERT_TRUE(model::ensureState(env));
  const std::string settled = *base::fs::readFile(file());
  h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(model::ensureState(env));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));  // no retried rename
  CloseHandle(h);
  EXPECT_EQ(*base::fs::readFile(file()), settled);
}

TEST_F(StateTest, LenientReadAndRepairs) {
  dir.write("state/state.json", R"({"Schema_Version": 1, "foreign": true, "launcher": {"install_id": "  "},
    "install": {"install_root": " "}, "modules": {"installed": null}})");
  auto st = model::ensureState(env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->state.install.install_root, dir.path());
  EXPECT_EQ(st->state.product, "zel-27");
  EXPECT_EQ(st->state.launcher.install_id.size(), 32u);  // blank id replaced
  std::string text = *base::fs::readFile(file());
  EXPECT_EQ(text.find("foreign"), std::string::npos);     // unknown keys dropped at the save
  EXPECT_NE(text.find("\"installed\": {}"), std::string::npos);
  EXPECT_EQ(st->state.launcher.last_run_at, "2025-03-01T09:30:00Z");
}

TEST_F(StateTest, FailingRandomSourceLeavesTheIdBlankUntilALaterLoad) {
  base::failRandomForTest(true);
  auto first = model::ensureState(env);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state.launcher.install_id, "");
  base::failRandomForTest(false);
  auto second = model::ensureState(env);
  EXPECT_EQ(second->state.launcher.install_id.size(), 32u);
}

TEST_F(StateTest, HighestVersionDirectoryWithPresumedModules) {
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/.trash-9.9.9"));
  dir.write("versions/8.0.0", "a plain file is not a version");
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.2"));
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.10.0"));
  dir.write("versions/1.10.0/Tags/SHELL_5.L", "");
  dir.write("versions/1.10.0/tags/de/Shell.json", "");
  dir.write("versions/1.10.0/ZELChessDll.gm", "");
  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.install.active_version, "1.10.0");
  EXPECT_EQ(st->state.install.last_successful_version, "1.10.0");
  std::vector<std::string> mods;
  for (const auto& [m, v] : st->state.modules.installed) {
    EXPECT_EQ(v, "1.10.0");
    mods.push_back(m);
  }
  EXPECT_EQ(mods, (std::vector<std::string>{"chess", "core-common", "core-data", "core-runtime", "core-shell", "core-sounds",
                                            "lang-de", "lang-en", "lang-ru", "portal-dunmere"}));
}

TEST_F(StateTest, EqualRankingDirectoriesFirstInByteOrderWins) {
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.2.0"));
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.2"));
  EXPECT_EQ(model::detectHighestInstalledVersion(dir.path()), "1.2");
  EXPECT_EQ(model::detectHighestInstalledVersion(dir / "none"), "");
}

TEST_F(StateTest, StagedVersionIsNotTakenAsActive) {
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.0.0"));
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/2.0.0"));
  dir.write("state/state.json", R"({"schema_version": 1, "install": {"pending_activation_version": "2.0.0"}})");
  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.install.active_version, "1.0.0");
  dir.write("state/state.json", R"({"schema_version": 1, "install": {"staging_version": "1.0.0", "pending_activation_version": "2.0.0"}})");
  st = model::ensureState(env);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.install.active_version, "");
}

TEST_F(StateTest, DirectoryNameWithSurroundingBlanksIsNotAVersion) {
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.0.0"));
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/ 2.0.0"));
  EXPECT_EQ(model::detectHighestInstalledVersion(dir.path()), "1.0.0");
}

TEST_F(StateTest, MissingActiveDirectoryFallsBackToTheHighestRemaining) {
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.0.0"));
  model::launcherState s = model::baselineState(base::now(), env);
  s.install.active_version = "2.0.0";
  s.install.last_successful_version = "2.0.0";
  s.install.pending_activation_version = "2.0.0";
  s.install.staging_version = "2.0.0";
  s.modules.installed["core-shell"] = "2.0.0";
  s.modules.incomplete.push_back("chess");
  s.rollback.rollback_candidate = "1.0.0";
  model::forgetMissingInstall(dir.path(), s);
  EXPECT_EQ(s.install.active_version, "1.0.0");
  EXPECT_EQ(s.install.last_successful_version, "1.0.0");
  EXPECT_EQ(s.install.pending_activation_version, "");
  EXPECT_EQ(s.install.staging_version, "2.0.0");
  EXPECT_TRUE(s.modules.installed.empty());
  EXPECT_TRUE(s.modules.installed.isSet());
  EXPECT_FALSE(s.modules.incomplete.isSet());
  EXPECT_EQ(s.rollback.rollback_candidate, "1.0.0");

  ASSERT_TRUE(base::fs::removeAll(dir / "versions"));
  s.install.active_version = "1.0.0";
  model::forgetMissingInstall(dir.path(), s);
  EXPECT_EQ(s.install.active_version, "");
  EXPECT_EQ(s.install.last_successful_version, "");
}

TEST_F(StateTest, ReadStandStateNeverCreates) {
  auto none = model::readStandState(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(base::fs::exists(file()));
  dir.write("state/state.json", "{\"schema_version\": 7, \"product\": \"p\"}");
  auto some = model::readStandState(dir.path());
  ASSERT_TRUE(some && some->has_value());
  EXPECT_EQ((*some)->product, "p");
  dir.write("state/state.json", "{");
  EXPECT_FALSE(model::readStandState(dir.path()));
}

}  // namespace
