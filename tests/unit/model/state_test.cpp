#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "base/fs.h"

#include "base/random.h"
#include "base/text.h"
#include "base/time.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "model/state_rollback.h"
#include "model/state_verify.h"
#include "support/peer.h"
#include "support/testing.h"
#include "support/run_env.h"
#include "base/json_tree.h"
#include "base/services.h"
#include "support/test_clock.h"

namespace {

using testing_support::TempDir;

model::launcherEnv envFor(const std::string& root) { return testing_support::runEnv(root); }

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.emplace(base::fromUnix(1740821400)); }
  void TearDown() override { clock.reset(); }
  std::optional<testing_support::TestClock> clock;
  TempDir dir;
  model::launcherEnv env = envFor(dir.path());
  std::string file() const { return model::statePath(dir.path()); }
};

TEST_F(StateTest, FreshRootMatchesTheGoldenFile) {
  auto st = model::ensureState(env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->path, file());
  EXPECT_EQ(st->state.launcher->install_id.size(), 32u);
  std::string text = *base::fs::readFile(file());
  // the data root and the random id differ from run to run
  std::string rootJSON = base::json::dump(base::JSON(dir.path()));
  text = base::replaceAll(text, rootJSON, "\"<ROOT>\"");
  text = base::replaceAll(text, st->state.launcher->install_id, "<ID>");
  // the golden file leaves the launcher's version to the build
  std::string golden = *base::fs::readFile(testing_support::sourcePath("tests/fixtures/golden/state_fresh.json"));
  golden = base::replaceAll(golden, "\"<VERSION>\"", base::json::dump(base::JSON(model::launcherBuildVersion())));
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
  clock->set(base::fromUnix(1740821400 + 3600));
  const std::string before = *base::fs::readFile(file());
  HANDLE h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto stamped = model::ensureState(env);
  CloseHandle(h);
  ASSERT_TRUE(stamped) << stamped.error().message();
  EXPECT_EQ(stamped->state.launcher->last_run_at, "2025-03-01T10:30:00Z");
  EXPECT_EQ(*base::fs::readFile(file()), before);
  // A repair is no mere stamp: not being able to write it is an error.
  auto s = *stamped;
  s.state.launcher->install_id.clear();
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
  {
    // A write tried against the held file would fail (after its retried renames) and warn.
    testing_support::CaptureStderr err;
    EXPECT_TRUE(model::ensureState(env));
    EXPECT_EQ(err.text(), "") << "a write was tried";
  }
  CloseHandle(h);
  EXPECT_EQ(*base::fs::readFile(file()), settled);
}

TEST_F(StateTest, LenientReadAndRepairs) {
  dir.write("state/state.json", R"({"Schema_Version": 1, "foreign": true, "launcher": {"install_id": "  "},
    "install": {"install_root": " "}, "modules": {"installed": null}})");
  auto st = model::ensureState(env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->state.install->install_root, dir.path());
  EXPECT_EQ(st->state.product, "zel-27");
  EXPECT_EQ(st->state.launcher->install_id.size(), 32u);  // blank id replaced
  std::string text = *base::fs::readFile(file());
  EXPECT_EQ(text.find("foreign"), std::string::npos);     // unknown keys dropped at the save
  EXPECT_NE(text.find("\"installed\": {}"), std::string::npos);
  EXPECT_EQ(st->state.launcher->last_run_at, "2025-03-01T09:30:00Z");
}

TEST_F(StateTest, FailingRandomSourceLeavesTheIdBlankUntilALaterLoad) {
  {
    base::scopedServices failing(base::services{.randomSource = []() -> base::Result<std::array<uint8_t, 16>> {
      return base::Error("random source unavailable");
    }});
    auto first = model::ensureState(env);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state.launcher->install_id, "");
  }
  auto second = model::ensureState(env);
  EXPECT_EQ(second->state.launcher->install_id.size(), 32u);
}

// One file of a version as staging lays it out: its module, its install root and its path.
struct laidFile {
  std::string module;
  std::string path;
  std::string root = "version";
};

// Writes the files (one byte each) and, unless told otherwise, the inventory that lists them.
void layOut(const TempDir& d, const std::string& version, const std::vector<laidFile>& files, bool inventory = true) {
  base::JSON list = base::JSON::array();
  for (const auto& f : files) {
    list.push_back({{"path", f.path}, {"root", f.root}, {"size", 1}, {"sha256", ""}, {"package_id", f.module + "-pkg"},
                    {"module_id", f.module}});
    d.write(f.root == "shared" ? f.path : "versions/" + version + "/" + f.path, "x");
  }
  if (inventory) {
    base::JSON doc = {{"schema_version", 1}, {"version", version}, {"files", list}};
    d.write("versions/" + version + "/files.json", base::json::dump(doc));
  }
}

std::vector<std::string> modulesIn(const model::launcherState& s, const std::string& version) {
  std::vector<std::string> mods;
  for (const auto& [m, v] : s.modules->installed) {
    if (v == version) mods.push_back(m);
  }
  return mods;
}

// A reinstall into an old root: a version directory counts as installed only when it is whole, and
// only the modules whose files are all there count as installed in it.
TEST_F(StateTest, ANewStateAdoptsOnlyAWholeVersionDirectoryWithTheModulesOnTheDisk) {
  env.payloadRelpath = "zelshell.exe";
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/.trash-9.9.9"));
  dir.write("versions/8.0.0", "a plain file is not a version");
  // What an uninstall that could not finish leaves: files without their inventory.
  layOut(dir, "2.0.0", {{"core-shell", "zelshell.exe"}, {"chess", "ZELChessDll.gm"}}, false);
  layOut(dir, "1.10.0", {{"core-shell", "zelshell.exe"}, {"core-shell", "data/board.dat"}, {"chess", "ZELChessDll.gm"},
                         {"lang-de", "tags/de/Shell.json"}, {"core-sounds", "Media/KRVMyMove.wav", "shared"},
                         {"core-shell", "profiles/anna/p.dat"}});
  ASSERT_TRUE(base::fs::removeFile(dir / "versions/1.10.0/tags/de/Shell.json"));
  ASSERT_TRUE(base::fs::removeFile(dir / "versions/1.10.0/profiles/anna/p.dat"));  // player data is not the client
  layOut(dir, "1.2", {{"core-shell", "zelshell.exe"}});

  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.install->active_version, "1.10.0");
  EXPECT_EQ(st->state.install->last_successful_version, "1.10.0");
  EXPECT_EQ(modulesIn(st->state, "1.10.0"), (std::vector<std::string>{"chess", "core-shell", "core-sounds"}));
  EXPECT_EQ(st->state.modules->installed.size(), 3u);
}

TEST_F(StateTest, AVersionDirectoryThatIsNotWholeIsNotAdopted) {
  struct {
    const char* name;
    std::function<void(const TempDir&)> lay;
    std::string active;
    std::vector<std::string> modules;
  } cases[] = {
      {"no files.json", [](const TempDir& d) { layOut(d, "1.0.0", {{"core-shell", "zelshell.exe"}}, false); }, "", {}},
      {"no payload",
       [](const TempDir& d) {
         layOut(d, "1.0.0", {{"core-shell", "zelshell.exe"}, {"chess", "ZELChessDll.gm"}});
         (void)base::fs::removeFile(d / "versions/1.0.0/zelshell.exe");
       },
       "", {}},
      {"an inventory of another schema",
       [](const TempDir& d) {
         layOut(d, "1.0.0", {{"core-shell", "zelshell.exe"}});
         d.write("versions/1.0.0/files.json", R"({"schema_version": 2, "files": [{"path": "zelshell.exe"}]})");
       },
       "", {}},
      {"a lower whole version is taken instead",
       [](const TempDir& d) {
         layOut(d, "1.0.0", {{"core-shell", "zelshell.exe"}});
         layOut(d, "1.1.0", {{"chess", "ZELChessDll.gm"}});
       },
       "1.0.0", {"core-shell"}},
      {"the payload's module lacks a file: adopted without it",
       [](const TempDir& d) {
         layOut(d, "1.0.0", {{"core-shell", "zelshell.exe"}, {"core-shell", "data/board.dat"}, {"chess", "ZELChessDll.gm"}});
         (void)base::fs::removeFile(d / "versions/1.0.0/data/board.dat");
       },
       "1.0.0", {"chess"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    model::launcherEnv e = envFor(root.path());
    e.payloadRelpath = "zelshell.exe";
    c.lay(root);
    auto st = model::ensureState(e);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state.install->active_version, c.active);
    EXPECT_EQ(modulesIn(st->state, c.active), c.modules);
  }
}

// As large as no state ever gets (a string of many MiB in one field): set aside as garbled without
// being read, and a fresh state is made; the stand-alone reader refuses it too.
TEST_F(StateTest, AStateFileAboveTheBoundIsSetAsideAsGarbled) {
  std::string big = R"({"schema_version": 1, "product": ")" + std::string(model::kStateFileLimit, 'x') + "\"}";
  dir.write("state/state.json", big);
  EXPECT_FALSE(model::readStandState(dir.path()));
  auto st = model::ensureState(env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->state.product, "zel-27");
  EXPECT_LT(base::fs::stat(file())->size, 4096u);
  auto aside = base::fs::stat(dir / "state/state.corrupt.20250301T093000Z.json");
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->size, big.size());
}

TEST_F(StateTest, EqualRankingDirectoriesFirstInByteOrderWins) {
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.2.0"));
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.2"));
  EXPECT_EQ(model::detectHighestInstalledVersion(dir.path()), "1.2");
  EXPECT_EQ(model::detectHighestInstalledVersion(dir / "none"), "");
}

TEST_F(StateTest, StagedVersionIsNotTakenAsActive) {
  env.payloadRelpath = "zelshell.exe";
  layOut(dir, "1.0.0", {{"core-shell", "zelshell.exe"}});
  layOut(dir, "2.0.0", {{"core-shell", "zelshell.exe"}});
  dir.write("state/state.json", R"({"schema_version": 1, "install": {"pending_activation_version": "2.0.0"}})");
  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.install->active_version, "1.0.0");
  dir.write("state/state.json", R"({"schema_version": 1, "install": {"staging_version": "1.0.0", "pending_activation_version": "2.0.0"}})");
  st = model::ensureState(env);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state.install->active_version, "");
}

TEST_F(StateTest, DirectoryNameWithSurroundingBlanksIsNotAVersion) {
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.0.0"));
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/ 2.0.0"));
  EXPECT_EQ(model::detectHighestInstalledVersion(dir.path()), "1.0.0");
}

TEST_F(StateTest, MissingActiveDirectoryFallsBackToTheHighestRemaining) {
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.0.0"));
  model::launcherState s = model::baselineState(base::now(), env);
  s.install->active_version = "2.0.0";
  s.install->last_successful_version = "2.0.0";
  s.install->pending_activation_version = "2.0.0";
  s.install->staging_version = "2.0.0";
  s.modules->installed["core-shell"] = "2.0.0";
  s.modules->incomplete.push_back("chess");
  s.rollback->rollback_candidate = "1.0.0";
  model::forgetMissingInstall(dir.path(), s);
  EXPECT_EQ(s.install->active_version, "1.0.0");
  EXPECT_EQ(s.install->last_successful_version, "1.0.0");
  EXPECT_EQ(s.install->pending_activation_version, "");
  EXPECT_EQ(s.install->staging_version, "2.0.0");
  EXPECT_TRUE(s.modules->installed.empty());
  EXPECT_TRUE(s.modules->installed.isSet());
  EXPECT_FALSE(s.modules->incomplete.isSet());
  EXPECT_EQ(s.rollback->rollback_candidate, "1.0.0");

  ASSERT_TRUE(base::fs::removeAll(dir / "versions"));
  s.install->active_version = "1.0.0";
  model::forgetMissingInstall(dir.path(), s);
  EXPECT_EQ(s.install->active_version, "");
  EXPECT_EQ(s.install->last_successful_version, "");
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

// A command that only reads sees the record a load would give and leaves the disk as it was.
TEST_F(StateTest, ViewStateWritesNothing) {
  layOut(dir, "1.0.0", {{"core-shell", "zelshell.exe"}});
  auto fresh = model::viewState(env);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->path, file());
  EXPECT_EQ(fresh->state.install->active_version, "1.0.0");  // taken over, as a new state would
  EXPECT_EQ(fresh->state.launcher->install_id, "");
  EXPECT_FALSE(base::fs::exists(dir / "state"));

  struct {
    const char* body;
    const char* error;  // nullptr: viewed
    const char* product;
  } cases[] = {
      {"{\"schema_version\": 1, \"product\": \"\"}", nullptr, "zel-27"},  // a blank filled in, not saved
      {"{not json", nullptr, "zel-27"},                                  // garbled: not set aside
      {"{\"schema_version\": 2}", "unsupported state schema_version 2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    dir.write("state/state.json", c.body);
    auto st = model::viewState(env);
    if (c.error != nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(st->state.product, c.product);
      EXPECT_EQ(st->state.install->active_version, "1.0.0");
    }
    EXPECT_EQ(*base::fs::readFile(file()), c.body);
    EXPECT_EQ(base::fs::listDir(dir / "state")->size(), 1u);
  }
}

}  // namespace

TEST(UnsettledVersions, HashedOnceAfterARestartOfWindows) {
  model::verifyState v;
  EXPECT_FALSE(model::unsettledSinceRestart(v, "1.0"));
  model::noteUnsettledWrite(v, " 1.0 ");
  model::noteUnsettledWrite(v, "1.0");  // listed once
  model::noteUnsettledWrite(v, "1.1");
  EXPECT_EQ(std::vector<std::string>(v.unsettled_versions), (std::vector<std::string>{"1.0", "1.1"}));
  EXPECT_LE(std::abs(v.unsettled_system_start - base::systemStartUnix()), 2);
  // Written in this run of Windows: the data had all the time it needs to reach the disk.
  EXPECT_FALSE(model::unsettledSinceRestart(v, "1.0"));
  // Windows started again since (the start noted lies an hour before this one's).
  v.unsettled_system_start -= 3600;
  EXPECT_TRUE(model::unsettledSinceRestart(v, "1.0"));
  EXPECT_TRUE(model::unsettledSinceRestart(v, "1.1"));
  EXPECT_FALSE(model::unsettledSinceRestart(v, "2.0"));
  // A later write keeps the earliest start: the restart since the first one is still seen.
  model::noteUnsettledWrite(v, "2.0");
  EXPECT_TRUE(model::unsettledSinceRestart(v, "2.0"));
  model::settleVersion(v, "1.0");
  model::settleVersion(v, "2.0");
  EXPECT_EQ(std::vector<std::string>(v.unsettled_versions), (std::vector<std::string>{"1.1"}));
  model::settleVersion(v, "1.1");
  EXPECT_FALSE(v.unsettled_versions.isSet());
  EXPECT_EQ(v.unsettled_system_start, 0);
}
