/*
 * Follows the crash dump setting of Windows Error Reporting from decision to registry. A flag
 * stated in the update policy, or else the environment name, decides whether dumps are on. That
 * decision becomes command-line words, is parsed back from such words, and is finally applied as
 * arguments of the registry tool. Tests that apply a setting first install a fake tool, so they
 * compare recorded arguments and choose the exit code and output the code under test sees.
 */
#include "selfmaint/localdumps.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/services.h"
#include "base/text.h"
#include "model/state.h"
#include "model/state_update_policy.h"
#include "selfmaint/entry_points.h"
#include "support/run_env.h"
#include "support/testing.h"

namespace {

using testing_support::TempDir;
using words = std::vector<std::string>;

// The subkey carries the program's name, so Windows applies these values to zelshell.exe alone,
// and deleting the key leaves the settings of other programs in place.
const std::string kKey = R"(HKLM\SOFTWARE\Microsoft\Windows\Windows Error Reporting\LocalDumps\zelshell.exe)";

// The registry tool answers run i with answers[i] (the last answer repeats) and records the arguments.
class FakeRegistryTool {
 public:
  // The installed lambda captures this, so the fake must stay at one address while it is
  // installed. The list of answers must not be empty.
  explicit FakeRegistryTool(std::vector<selfmaint::registryToolRun> answers)
      : answers_(std::move(answers)), installed_(base::services{.registryTool = [this](const words& args) {
          // Recording comes first, so the count is at least 1 when the index is worked out: with
          // two answers, runs 1, 2 and 3 read answers 0, 1 and 1.
          runs.push_back(args);
          return base::Result<selfmaint::registryToolRun>(answers_[std::min(runs.size(), answers_.size()) - 1]);
        }}) {}
  std::vector<words> runs;

 private:
  std::vector<selfmaint::registryToolRun> answers_;
  // Declared last, so it is built after the lists its lambda uses and destroyed before them.
  base::scopedServices installed_;
};

// An empty optional gives a manifest that says nothing about dumps, which is different from one
// that states false.
model::releaseManifest stating(std::optional<bool> localDumps) {
  model::releaseManifest m;
  m.local_dumps = localDumps;
  return m;
}

TEST(DecideWERLocalDumps, TheStatedFlagElseTheBetaEnvironment) {
  struct row {
    const char* environment;
    std::optional<bool> stated;
    bool on;
  };
  // A stated flag beats the environment both ways: prod with true is on, beta with false is off.
  // With nothing stated, only the name beta, trimmed and in any letter case, turns dumps on.
  const row rows[] = {
      {"beta", std::nullopt, true},  {" BETA ", std::nullopt, true}, {"prod", std::nullopt, false},
      {"", std::nullopt, false},     {"prod", true, true},           {"beta", false, false},
  };
  for (const auto& r : rows) {
    auto d = selfmaint::decideWERLocalDumps(r.environment, "  C:\\dumps  ", stating(r.stated));
    EXPECT_EQ(d.on, r.on) << r.environment;
    EXPECT_EQ(d.folder, "C:\\dumps");
  }
}

TEST(WERLocalDumpsArgs, NoneWithoutAFolder) {
  // A blank folder gives no words at all, not even an "off".
  EXPECT_TRUE(selfmaint::werLocalDumpsArgs(true, " ").empty());
  EXPECT_TRUE(selfmaint::werLocalDumpsArgs(false, "").empty());
  // The folder is cleaned on the way: the "." step, the doubled separator and the trailing one
  // disappear. With "off" the folder is left out.
  EXPECT_EQ(selfmaint::werLocalDumpsArgs(true, R"(C:\a\.\b\\crash.dmp\)"),
            (words{"--local-dumps", "on", "--dump-folder", R"(C:\a\b\crash.dmp)"}));
  EXPECT_EQ(selfmaint::werLocalDumpsArgs(false, R"(C:\a)"), (words{"--local-dumps", "off"}));
}

TEST(WERLocalDumpsArgs, DecisionFollowsTheStateElseTheEnvironment) {
  TempDir dir;
  auto env = testing_support::runEnv(dir / "root");
  env.environment = "beta";
  // No state file yet: the environment decides, and nothing is created.
  auto args = selfmaint::withWERLocalDumps({"install-self"}, env);
  ASSERT_EQ(args.size(), 5u);
  // The last word is a path that depends on the machine, so it is checked separately, by its
  // ending.
  EXPECT_EQ(words(args.begin(), args.begin() + 4), (words{"install-self", "--local-dumps", "on", "--dump-folder"}));
  EXPECT_TRUE(base::endsWith(args[4], "\\crash.dmp")) << args[4];
  EXPECT_FALSE(base::fs::exists(dir / "root\\state\\state.json"));

  auto st = model::ensureState(env);
  ASSERT_TRUE(st.has_value());
  // The environment is still beta, so the "off" below can only come from the saved state.
  st->state.update_policy->local_dumps = false;
  ASSERT_TRUE(model::saveState(env.rootDir, st->state));
  EXPECT_EQ(selfmaint::withWERLocalDumps({}, env), (words{"--local-dumps", "off"}));

  // The opposite case: prod alone would mean off, so "on" proves that the state was read.
  env.environment = "prod";
  st->state.update_policy->local_dumps = true;
  ASSERT_TRUE(model::saveState(env.rootDir, st->state));
  EXPECT_TRUE(selfmaint::werDecisionFor(env).on);

  env.environment = "";  // no client data folder for an unnamed environment: nothing is changed
  EXPECT_TRUE(selfmaint::withWERLocalDumps({}, env).empty());
}

TEST(ParseWERLocalDumps, LaterFlagsWinAndATrailingFlagIsIgnored) {
  struct row {
    words args;
    std::string mode, folder;
  };
  // Words that are not these flags are skipped and values are trimmed. In the fourth row the
  // closing --dump-folder has no value after it and does not clear the C:\a read earlier.
  const row rows[] = {
      {{"install-self", "--target", "C:\\L"}, "", ""},
      {{"install-self", "--local-dumps", " on ", "--dump-folder", " C:\\d "}, "on", "C:\\d"},
      {{"--local-dumps", "on", "--local-dumps", "off"}, "off", ""},
      {{"--dump-folder", "C:\\a", "--local-dumps", "on", "--dump-folder"}, "on", "C:\\a"},
      {{"--local-dumps"}, "", ""},
  };
  for (const auto& r : rows) {
    auto [mode, folder] = selfmaint::parseWERLocalDumps(r.args);
    EXPECT_EQ(mode, r.mode);
    EXPECT_EQ(folder, r.folder);
  }
}

TEST(EnableWERLocalDumps, ThreeValuesInOrderAndTheFirstFailureStops) {
  {
    // Each block makes its own fake, so its record starts empty. The single answer serves all
    // three writes.
    FakeRegistryTool reg({{0, "The operation completed successfully."}});
    ASSERT_TRUE(selfmaint::applyWERLocalDumps("on", R"( C:\Users\u\crash.dmp )"));
    ASSERT_EQ(reg.runs.size(), 3u);
    EXPECT_EQ(reg.runs[0], (words{"add", kKey, "/v", "DumpFolder", "/t", "REG_SZ", "/d", R"(C:\Users\u\crash.dmp)", "/f"}));
    EXPECT_EQ(reg.runs[1], (words{"add", kKey, "/v", "DumpType", "/t", "REG_DWORD", "/d", "1", "/f"}));
    EXPECT_EQ(reg.runs[2], (words{"add", kKey, "/v", "DumpCount", "/t", "REG_DWORD", "/d", "10", "/f"}));
  }
  {
    // The second write fails, so DumpCount is never attempted. The message joins the value's name,
    // the exit code and the tool's trimmed output.
    FakeRegistryTool reg({{0, ""}, {1, "  ERROR: Access is denied.\r\n"}});
    auto s = selfmaint::enableWERLocalDumps(R"(C:\d)");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "записать DumpType: reg.exe: код выхода 1: ERROR: Access is denied.");
    EXPECT_EQ(reg.runs.size(), 2u);
  }
  // A blank folder with "on" is an error found before the tool runs, while an unknown or empty
  // mode succeeds and does nothing. One fake watches all three calls.
  FakeRegistryTool reg({{0, ""}});
  auto empty = selfmaint::applyWERLocalDumps("on", "  ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "каталог дампов не назван");
  EXPECT_TRUE(selfmaint::applyWERLocalDumps("", R"(C:\d)"));
  EXPECT_TRUE(selfmaint::applyWERLocalDumps("yes", R"(C:\d)"));
  EXPECT_TRUE(reg.runs.empty()) << "only \"on\" and \"off\" touch the registry";
}

// Windows writes every user's client dumps into the folder with the crashing program's rights: only a
// folder on a local drive is written, and any other leaves the setting as it was.
TEST(EnableWERLocalDumps, OnlyAPlainLocalFolderIsWritten) {
  // In turn: network and device paths, paths that depend on the current drive or directory, a path
  // with more ".." steps than folders to leave, a stream name, a reserved device name, and a
  // trailing dot, which Windows drops from names.
  const char* refused[] = {
      R"(\\attacker\share\dumps)", R"(\\?\C:\dumps)", R"(\\.\pipe\dumps)", R"(\\?\UNC\host\share)",
      R"(C:dumps)", R"(dumps)", R"(\dumps)", R"(C:\x\..\..\dumps)", R"(C:\dumps:stream)", R"(C:\x\NUL)",
      R"(C:\dumps.)",
  };
  for (const char* folder : refused) {
    // The tool would report success, so a refusal can only come from the check of the folder. A
    // new fake per folder keeps the records apart.
    FakeRegistryTool reg({{0, ""}});
    auto s = selfmaint::applyWERLocalDumps("on", folder);
    ASSERT_FALSE(s.has_value()) << folder;
    EXPECT_TRUE(base::startsWith(s.error().message(), "каталог дампов \"")) << s.error().message();
    EXPECT_TRUE(reg.runs.empty()) << folder << ": the registry was touched";
  }
  // A plain folder is written cleaned, as the system would spell it.
  FakeRegistryTool reg({{0, ""}});
  ASSERT_TRUE(selfmaint::applyWERLocalDumps("on", R"(C:/Users/u/./crash.dmp/)"));
  ASSERT_FALSE(reg.runs.empty());
  // Word 7 is the one after "/d", the data of the first value written, DumpFolder.
  EXPECT_EQ(reg.runs[0][7], R"(C:\Users\u\crash.dmp)");
}

TEST(DisableWERLocalDumps, AKeyThatIsNotThereCountsAsRemoved) {
  struct row {
    selfmaint::registryToolRun run;
    std::string error;  // "" = success
  };
  // All failing runs exit with 1, so only the output text can tell a missing key from a real
  // failure. The texts differ in wording, language and line ending.
  const row rows[] = {
      {{0, "The operation completed successfully."}, ""},
      {{1, "ERROR: The system was unable to find the specified registry key or value.\r\n"}, ""},
      {{1, "reg: Unable to find the specified registry key\n"}, ""},
      // Russian Windows starts the sentence with a capital letter.
      {{1, "ОШИБКА: Не удается найти указанный раздел или параметр в реестре.\r\n"}, ""},
      {{1, "ERROR: Access is denied.\r\n"}, "убрать настройку: reg.exe: код выхода 1: ERROR: Access is denied."},
  };
  for (const auto& r : rows) {
    FakeRegistryTool reg({r.run});
    auto s = selfmaint::applyWERLocalDumps("off", "");
    // Stops the test here if nothing ran, because the next line reads the first record.
    ASSERT_EQ(reg.runs.size(), 1u);
    EXPECT_EQ(reg.runs[0], (words{"delete", kKey, "/f"}));
    EXPECT_EQ(s ? "" : s.error().message(), r.error) << r.run.output;
  }
}

}  // namespace
