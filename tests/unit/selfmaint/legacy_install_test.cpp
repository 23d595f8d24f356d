/*
 * Checks how an old program folder is imported as a version directory under the launcher root. The
 * first tests pin the separate rules: which top-level names are skipped, how paths are matched and
 * which files imply which modules. The LegacyInstall fixture then builds an old tree and an env,
 * and run() carries out the whole command and hands back the printed JSON or the error text. Tests
 * change env before run(), then compare the document with the files on disk and with the state
 * that state() reads back. The clock is set before any run, because the default version label is
 * made from the time.
 */
#include "selfmaint/legacy_install.h"

#include <windows.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "model/args.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "model/state_rollback.h"
#include "support/stdout_capture.h"
#include "support/run_env.h"
#include "support/junction.h"
#include "support/test_clock.h"
#include "support/testing.h"
#include "base/json_tree.h"

namespace {

using testing_support::makeJunction;
using testing_support::TempDir;

TEST(LegacyImportRules, SkippedTopNames) {
  // Only the first element decides, without regard to case and after a leading ".\" is dropped:
  // "versions/1.0" is skipped, while "data\state" is copied because its first element is "data".
  // The whole name must match, so "statey" is kept. An empty path and "." stand for the root
  // itself and are not skipped.
  const std::pair<const char*, bool> rows[] = {
      {"", false},          {".", false},          {"State", true},           {"packages", true},
      {"VERSIONS", true},   {"versions/1.0", true}, {"state\\x.json", true},   {"data\\state", false},
      {"data/versions", false}, {"statey", false}, {".\\packages", true},
  };
  for (auto [rel, skip] : rows) EXPECT_EQ(selfmaint::shouldSkipLegacyImport(rel), skip) << rel;
}

TEST(LegacyImportRules, PathExistsIgnoresCaseOfEveryElement) {
  TempDir dir;
  dir.write("tags\\en\\shell.json", "{}");
  // The path has to stay below the given root. Empty, ".", climbing, rooted and drive-relative
  // paths give false, even "\tags", whose name does exist under the root. Cleaning comes before
  // that test, so "tags/../tags/en" becomes "tags/en" and is found.
  const std::pair<const char*, bool> rows[] = {
      {"Tags/EN/Shell.JSON", true},  {"tags\\en", true},       {"TAGS/en/./shell.json", true},
      {"Tags/EN/other.json", false}, {"", false},              {".", false},
      {"..\\x", false},              {"\\tags", false},        {"C:tags", false},
      {"tags/../tags/en", true},  // cleaned first
  };
  for (auto [rel, want] : rows) EXPECT_EQ(selfmaint::legacyPathExists(dir.path(), rel), want) << rel;
  // A missing root is an ordinary false, so callers need not check the folder first.
  EXPECT_FALSE(selfmaint::legacyPathExists(dir / "absent", "tags"));
}

TEST(LegacyImportRules, AnyOrAllPaths) {
  TempDir dir;
  dir.write("a.dll", "x");
  using selfmaint::legacyMatch;
  // An empty list matches in neither mode. For "all" this differs from the usual rule that a
  // condition over nothing holds; otherwise a module with no listed files would count as present
  // everywhere.
  EXPECT_FALSE(selfmaint::hasLegacyPaths(dir.path(), {}, legacyMatch::all));
  EXPECT_FALSE(selfmaint::hasLegacyPaths(dir.path(), {}, legacyMatch::any));
  // One hit is enough for "any", even when the first name is missing. The next line reverses the
  // order, so "all" has to go on looking after its first hit.
  EXPECT_TRUE(selfmaint::hasLegacyPaths(dir.path(), {"b.dll", "A.DLL"}, legacyMatch::any));
  EXPECT_FALSE(selfmaint::hasLegacyPaths(dir.path(), {"A.DLL", "b.dll"}, legacyMatch::all));
  EXPECT_TRUE(selfmaint::hasLegacyPaths(dir.path(), {"A.DLL"}, legacyMatch::all));
}

TEST(LegacyImportRules, DetectedModules) {
  struct row {
    const char* name;
    std::vector<const char*> files;
    std::vector<std::string> want;
  };
  // The results are compared as whole vectors, so both the order and the absence of duplicates are
  // part of the contract. The expected lists are in alphabetical order.
  const std::vector<std::string> core = {"core-common", "core-data", "core-shell"};
  // The core-common module needs its full set of six files: the second row lacks krvhook.dll and
  // yields nothing at all. A game file such as chess.dat brings in all three core modules by
  // itself, a portal brings in only core-shell, and bots, sounds, skins and languages bring in no
  // core module.
  const row rows[] = {
      {"core files in other cases",
       {"ZELSHELL.EXE", "ZelCmn.dll", "zelcmn2.DLL", "DX.dll", "zelcards.dll", "ZelTools.dll", "krvhook.dll"},
       core},
      {"five of six core-common files", {"zelcmn.dll", "zelcmn2.dll", "dx.dll", "zelcards.dll", "zeltools.dll"}, {}},
      {"portal only", {"portal/dunmere/portal.info"}, {"core-shell", "portal-dunmere"}},
      {"a game implies the core", {"chess.dat"}, {"chess", "core-common", "core-data", "core-shell"}},
      {"bots, sounds, skins",
       {"Yammo/yammo_5.wcpm", "media/krvcheck.wav", "checkers/Blues.scm"},
       {"bot-lexora-yammo-ru", "checkers-skins", "chess-sounds"}},
      {"languages", {"Tags/RU/shell.json"}, {"lang-ru"}},
      {"nothing known", {"readme.txt"}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    for (const char* f : r.files) dir.write(base::replaceAll(f, "/", "\\"), "x");
    EXPECT_EQ(selfmaint::detectLegacyModules(dir.path()), r.want);
  }
}

class LegacyInstall : public ::testing::Test {
 protected:
  // Builds an old tree with three files to copy and one name of each skipped kind. The nested
  // data\state is there to show that skipping stops at the top level, and the two bare directories
  // show what happens to directories without files.
  void SetUp() override {
    auto t = base::parseRFC3339("2026-03-14T10:15:00Z");
    ASSERT_TRUE(t);
    // Fixes the second from which the default label is built: 2026-03-14T10:15:00Z becomes
    // legacy-import-20260314T101500Z.
    clock.emplace(*t);
    env = testing_support::runEnv(dir / "root");
    // The import looks for this path below the legacy root and refuses the folder without it, so
    // it has to name a file written further down.
    env.payloadRelpath = "zelshell.exe";
    env.args->legacyActivate = true;
    env.args->legacyRoot = dir / "Old Zel";
    dir.write("Old Zel\\zelshell.exe", "MZ old");
    dir.write("Old Zel\\chess.dat", "c");
    dir.write("Old Zel\\data\\state\\keep.txt", "deep state stays");
    dir.write("Old Zel\\State\\old.txt", "old state");
    dir.write("Old Zel\\packages\\a.zip", "z");
    ASSERT_TRUE(base::fs::mkdirAll(dir / "Old Zel\\versions"));
    ASSERT_TRUE(base::fs::mkdirAll(dir / "Old Zel\\empty"));
  }
  void TearDown() override { clock.reset(); }
  // Optional because the clock can be built only once the time has been parsed. TearDown resets it
  // explicitly, ahead of the other members' destruction.
  std::optional<testing_support::TestClock> clock;

  // Runs the command; the printed document, or the error text.
  std::pair<base::JSON, std::string> run() {
    testing_support::CaptureStdout out;
    auto s = selfmaint::runImportLegacyInstall(env);
    std::string text = out.text();
    // A failed run returns before the parse, so its output is not checked as JSON. Callers test
    // the string first: an empty one means that the document is valid to read.
    if (!s) return {base::JSON(), s.error().message()};
    // ordered, so that the key order can be checked
    base::JSON j = base::JSON::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return {j, ""};
  }
  // Reads the state from disk rather than from env, so it shows what the command really saved. If
  // nothing can be read, the expectation fails and a default state is returned, which lets the
  // test go on without dereferencing an empty value.
  model::launcherState state() {
    auto st = model::readStandState(env.rootDir);
    EXPECT_TRUE(st && st->has_value());
    return st && st->has_value() ? **st : model::launcherState{};
  }

  TempDir dir;
  model::launcherEnv env;
};

TEST_F(LegacyInstall, CopiesDetectsAndActivates) {
  auto [doc, err] = run();
  // An assertion rather than an expectation, since after an error the document is null and the
  // checks below would only add noise.
  ASSERT_EQ(err, "");
  const std::string target = env.rootDir + "\\versions\\legacy-import-20260314T101500Z";
  EXPECT_EQ(doc["legacy_root"], dir / "Old Zel");
  EXPECT_EQ(doc["imported_version"], "legacy-import-20260314T101500Z");
  EXPECT_EQ(doc["version_path"], target);
  EXPECT_EQ(doc["activated"], true);
  EXPECT_EQ(doc["copied_files"], 3);        // zelshell.exe, chess.dat, data\state\keep.txt
  EXPECT_EQ(doc["copied_directories"], 3);  // data, data\state, empty
  // The old tree has no core files at all; the three core modules follow from chess.dat alone.
  EXPECT_EQ(doc["detected_modules"], base::JSON::parse(R"(["chess","core-common","core-data","core-shell"])"));
  EXPECT_EQ(doc["stored_modules"], doc["detected_modules"]);
  // Skipped names keep the spelling they have on disk and are listed once per top-level entry,
  // without their contents. They are not part of the copied counts above.
  EXPECT_EQ(doc["skipped_entries"], base::JSON::parse(R"(["State","packages","versions"])"));
  EXPECT_EQ(doc["previous_active_version"], "");
  EXPECT_EQ(doc["last_successful_version"], "legacy-import-20260314T101500Z");
  std::vector<std::string> keys;
  // Walks the document in its stored order. Comparing values by key, as above, would not notice a
  // reordering that readers of the printed text would see.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state_path", "legacy_root", "imported_version", "version_path",
                                            "activated", "copied_files", "copied_directories", "detected_modules",
                                            "stored_modules", "skipped_entries", "previous_active_version",
                                            "last_successful_version"}));

  EXPECT_EQ(base::fs::readFile(target + "\\data\\state\\keep.txt").value_or(""), "deep state stays");
  EXPECT_EQ(base::fs::readFile(target + "\\zelshell.exe").value_or(""), "MZ old");
  EXPECT_FALSE(base::fs::exists(target + "\\State"));
  EXPECT_FALSE(base::fs::exists(target + "\\packages"));

  model::launcherState s = state();
  EXPECT_EQ(s.install->active_version, "legacy-import-20260314T101500Z");
  EXPECT_EQ(s.install->pending_activation_version, "");
  // Installed modules are mapped to the version that holds them, here the imported label.
  EXPECT_EQ(s.modules->installed.at("chess"), "legacy-import-20260314T101500Z");
  EXPECT_EQ(s.launcher->last_run_at, "2026-03-14T10:15:00Z");

  // The same second again: the label is taken.
  auto [again, againErr] = run();
  // The clock has not moved, so the second run arrives at the same label. Without -legacy-force an
  // existing directory is refused instead of being merged into or replaced.
  EXPECT_EQ(againErr, "target imported version already exists: " + target);
}

// Each row spoils one input of a setup that would otherwise succeed, and the refusal must come
// before anything is copied or deleted. The checks after the loop prove that for the whole table.
TEST_F(LegacyInstall, RefusedInputs) {
  struct row {
    const char* name;
    std::function<void(model::launcherEnv&)> change;
    std::string want;  // the error text, or its beginning when it ends in "*"
  };
  const std::string root = dir / "Old Zel";
  const row rows[] = {
      {"no legacy root", [](auto& e) { e.args->legacyRoot = "  "; }, "import-legacy-install requires -legacy-root"},
      {"a file as root", [&](auto& e) { e.args->legacyRoot = root + "\\chess.dat"; },
       "legacy-root is not a directory: " + root + "\\chess.dat"},
      {"no payload", [](auto& e) { e.payloadRelpath = "bin/client.exe"; },
       "legacy install payload is not found at " + root + "\\bin\\client.exe"},
      // the label names a directory that -legacy-force deletes
      {"label that climbs", [](auto& e) { e.args->legacyVersion = "..\\..\\Old Zel"; e.args->legacyForce = true; },
       R"(legacy-version "..\\..\\Old Zel" is not a plain directory name)"},
      {"label with a drive", [](auto& e) { e.args->legacyVersion = "C:x"; },
       R"(legacy-version "C:x" is not a plain directory name)"},
      // a copy into itself would never end; a forced one would delete its own source first
      {"target inside the root", [&](auto& e) { e.rootDir = root + "\\data"; },
       "legacy-root and the imported version directory overlap: *"},
      {"root inside the target", [&](auto& e) {
         e.rootDir = dir / "r2";
         e.args->legacyVersion = "v1";
         e.args->legacyForce = true;
         e.args->legacyRoot = dir / "r2\\versions\\v1\\old";
       },
       "legacy-root and the imported version directory overlap: *"},
  };
  // The payload must exist inside this nested root; otherwise the last row could be refused for a
  // missing payload instead of for the overlap.
  dir.write("r2\\versions\\v1\\old\\zelshell.exe", "MZ");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows change different fields, so the env is put back after each one. A label or root
    // left over from one row could otherwise cause the refusal expected of another.
    model::launcherEnv saved = env;
    r.change(env);
    auto [doc, err] = run();
    // A trailing "*" means that only the beginning is compared, with the star itself cut off.
    // Reading back() requires that no row has an empty expected text.
    if (r.want.back() == '*') {
      EXPECT_TRUE(base::startsWith(err, r.want.substr(0, r.want.size() - 1))) << err;
    } else {
      EXPECT_EQ(err, r.want);
    }
    env = saved;
  }
  // The forced row pointed its source into the directory it would have replaced, so this file
  // survives only if the overlap was noticed before the deletion.
  EXPECT_EQ(base::fs::readFile(dir / "r2\\versions\\v1\\old\\zelshell.exe").value_or(""), "MZ");
  EXPECT_FALSE(base::fs::exists(env.rootDir + "\\versions"));
}

TEST_F(LegacyInstall, TargetInsideTheRootsSkippedVersionsIsFine) {
  // The target becomes Old Zel\versions\legacy-1, inside the source. Unlike the data\versions
  // target refused above, it lies under a skipped top-level name, so the copy does not reach its
  // own output.
  env.rootDir = dir / "Old Zel";
  env.args->legacyVersion = "legacy-1";
  auto [doc, err] = run();
  ASSERT_EQ(err, "");
  EXPECT_EQ(doc["copied_files"], 3);
  // a second forced run replaces the copy, and the old tree's own versions stay out of it
  env.args->legacyForce = true;
  auto [again, againErr] = run();
  ASSERT_EQ(againErr, "");
  // The count stays at three: the first copy under versions would have added its own files had it
  // been walked.
  EXPECT_EQ(again["copied_files"], 3);
}

TEST_F(LegacyInstall, WithoutActivationAnActiveVersionStays) {
  model::launcherState s;
  {
    auto loaded = model::ensureState(env);
    ASSERT_TRUE(loaded);
    s = loaded->state;
  }
  ASSERT_TRUE(base::fs::mkdirAll(env.rootDir + "\\versions\\2.0.0"));
  // An active version must already be recorded for this case; the selection of "hearts" is
  // something the old tree does not contain, so a replacement is visible in the result.
  s.install->active_version = "2.0.0";
  s.modules->selected = std::vector<std::string>{"hearts"};
  ASSERT_TRUE(model::saveState(env.rootDir, s));
  env.args->legacyActivate = false;
  env.args->legacyVersion = "old";
  auto [doc, err] = run();
  ASSERT_EQ(err, "");
  EXPECT_EQ(doc["activated"], false);
  EXPECT_EQ(doc["previous_active_version"], "2.0.0");
  model::launcherState after = state();
  // The earlier version is reported as previous and also remains active. No switch took place, so
  // no rollback version is recorded either.
  EXPECT_EQ(after.install->active_version, "2.0.0");
  EXPECT_EQ(after.rollback->previous_version, "");
  // the detected modules replace the selection
  EXPECT_EQ(std::vector<std::string>(after.modules->selected),
            (std::vector<std::string>{"chess", "core-common", "core-data", "core-shell"}));
}

TEST_F(LegacyInstall, NothingDetectedKeepsTheSelection) {
  TempDir old;
  old.write("zelshell.bin", "MZ");
  env.args->legacyRoot = old.path();
  // This folder holds a single file whose name matches no module rule, so the payload path has to
  // be changed to it for the import to be accepted.
  env.payloadRelpath = "zelshell.bin";
  auto [doc, err] = run();
  ASSERT_EQ(err, "");
  // The two fields differ on purpose: detection ran and found nothing, which is an empty array,
  // while null says that no module list was stored.
  EXPECT_EQ(doc["detected_modules"], base::JSON::array());
  EXPECT_TRUE(doc["stored_modules"].is_null());
  EXPECT_EQ(doc["activated"], true);  // no active version: activated all the same
}

TEST_F(LegacyInstall, DirectoryLinksAreNotFollowed) {
  dir.write("elsewhere\\secret.txt", "outside the old tree");
  // An empty string means that the junction was made; otherwise it holds the reason. A symbolic
  // link is the second choice because creating one can need a privilege or developer mode.
  std::string why = makeJunction(dir / "Old Zel\\linked", dir / "elsewhere");
  if (!why.empty()) {
    // Clears a directory that may remain from the failed attempt, since a link cannot be created
    // under a name already in use.
    RemoveDirectoryW(base::wide(dir / "Old Zel\\linked").c_str());
    // Creating the link is not enough: the file must also be reachable through it, or the test
    // would pass without having anything to follow.
    if (CreateSymbolicLinkW(base::wide(dir / "Old Zel\\linked").c_str(), base::wide(dir / "elsewhere").c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        base::fs::exists(dir / "Old Zel\\linked\\secret.txt")) {
      why.clear();
    } else {
      why += fmt::format(", symbolic link: code {}", GetLastError());
    }
  }
  if (!why.empty()) GTEST_SKIP() << "no directory link can be made here (" << why << "); the end-to-end test covers links";
  env.args->legacyVersion = "linked";
  auto [doc, err] = run();
  ASSERT_EQ(err, "");
  // The link is reported among the skipped entries. The order is by character code, so "State"
  // with its capital comes before "linked".
  EXPECT_EQ(doc["skipped_entries"], base::JSON::parse(R"(["State","linked","packages","versions"])"));
  // The first "linked" is the version label and the second the entry, so neither the link nor a
  // copy of its contents may appear in the import.
  EXPECT_FALSE(base::fs::exists(env.rootDir + "\\versions\\linked\\linked"));
  EXPECT_EQ(base::fs::readFile(dir / "elsewhere\\secret.txt").value_or(""), "outside the old tree");
}

}  // namespace
