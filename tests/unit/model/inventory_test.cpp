/*
 * Exercises the per-version inventories: files.json, which records each installed file with its
 * root, size, digest and owner, and the list of games found in a version. Entries are built by
 * hand or from a package description, merged by a folded key, written to a temporary root and read
 * back, often as exact text. The clock is pinned because the written time is part of that text.
 * The user-data path rules are covered by a table of their own.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "model/env.h"
#include "model/inventory.h"
#include "model/state.h"
#include "model/state_modules.h"
#include "support/testing.h"
#include "support/test_clock.h"

namespace {

using model::installedFileEntry;
using testing_support::TempDir;

constexpr int64_t kNow = 1740821400;  // 2025-03-01T09:30:00Z

// The test clock lives in an optional so that it starts in SetUp and ends in TearDown, before the
// next test installs its own. at() moves the pinned time forward within a test, which makes a
// rewrite of files.json visible through written_at.
class Inventory : public ::testing::Test {
 protected:
  void SetUp() override { clock.emplace(base::fromUnix(kNow)); }
  void TearDown() override { clock.reset(); }
  void at(int64_t unix) { clock->set(base::fromUnix(unix)); }
  std::optional<testing_support::TestClock> clock;
  // Returns the raw text so tests can compare layout and key order; the result is dereferenced
  // unchecked, so an inventory must already have been written.
  std::string filesJSON() const { return *base::fs::readFile(model::installedFilesPath(dir.path(), "1.0")); }
  TempDir dir;
};

// The parameters are not in the struct's order: package comes before size and digest here, since
// tests vary it more often. The module id is fixed to "m1".
installedFileEntry entry(std::string path, std::string root = "version", std::string pkg = "p1", int64_t size = 1,
                         std::string sha = "aa") {
  return installedFileEntry{std::move(path), std::move(root), size, std::move(sha), std::move(pkg), "m1"};
}

TEST_F(Inventory, KeyFoldsRootCaseSeparatorsAndUnicode) {
  struct {
    const char* root;
    const char* path;
    const char* sameAsRoot;
    const char* sameAsPath;
  } same[] = {
      {"version", "Data/File.DLL", " Version ", "data\\file.dll"},
      {"", "a/b", "version", "A\\B"},
      {"shared", "Media/ÄÖÜ Straße.wav", "SHARED", "media/äöü straße.wav"},  // the platform's Unicode lower-casing
      {"version", "ПАПКА\\Файл", "version", "папка/файл"},
  };
  for (const auto& c : same) {
    EXPECT_EQ(entry(c.path, c.root).key(), entry(c.sameAsPath, c.sameAsRoot).key()) << c.path;
  }
  // The key is root, a NUL byte, then the path. The explicit length 13 is 6 for "shared", 1 for
  // the NUL and 6 for "data/x"; without it the string would end at the NUL and the path would not
  // be compared.
  EXPECT_EQ(entry("Data/X", "Shared").key(), std::string("shared\0data/x", 13));
  EXPECT_NE(entry("a", "version").key(), entry("a", "shared").key());
  EXPECT_EQ(model::normalizeRootName("  "), "version");
  EXPECT_EQ(model::normalizeRootName(" Shared "), "shared");
}

TEST_F(Inventory, EntriesOfAPackageComeFromItsDescription) {
  archive::packageMetadata m;
  m.module_id = "meta-module";
  m.package_id = "meta-package";
  m.install_root = " Shared ";
  m.files = std::vector<archive::packageMetadataFile>{
      {"", "Media\\A.wav", 10, " ABCDEF ", ""},
      {"", "   ", 5, "", ""},  // blank target: no entry
      {"", "", 5, "", ""},
      {"", " sub/b.txt ", 0, "", ""},
  };
  // The empty second argument is the module id, which makes the description's own "meta-module"
  // take over.
  auto got = model::installedFilesFromPackage("pkg-1", "", m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "Media/A.wav");
  EXPECT_EQ(got[0].root, "shared");
  EXPECT_EQ(got[0].size, 10);
  EXPECT_EQ(got[0].sha256, "abcdef");
  EXPECT_EQ(got[0].package_id, "pkg-1");         // the given id, not the description's
  EXPECT_EQ(got[0].module_id, "meta-module");    // the description's when none is given
  EXPECT_EQ(got[1].path, "sub/b.txt");
  m.install_root = "";
  auto own = model::installedFilesFromPackage("pkg-1", "given", m);
  EXPECT_EQ(own[0].root, "version");
  EXPECT_EQ(own[0].module_id, "given");
}

TEST_F(Inventory, ExtractionDigestsFillWhatTheDescriptionLeavesOpen) {
  archive::packageMetadata m;
  m.files = std::vector<archive::packageMetadataFile>{
      {"", "declared.bin", 3, "DECLARED", ""},  // declared: kept as declared, never re-read
      {"", "nodigest.bin", 3, "", ""},          // the extraction counted it
      {"", "Skipped\\File.bin", 0, "", ""},     // written without a digest: hashed from disk
      {"", "notwritten.bin", 0, "", ""},        // not among the written files: left open
  };
  // Only this file really exists on disk. The extraction reports it as "skipped/file.bin" while
  // the description says "Skipped\File.bin", so the match has to go through folded paths. Its
  // digest is empty, which leads to the 5 bytes of "hello" being hashed and the declared size 0
  // being replaced by 5.
  std::string skipped = dir.write("v/Skipped/File.bin", "hello");
  std::vector<archive::extractedFile> written = {
      {"declared.bin", dir / "v/declared.bin", 3, "ffff"},
      {"nodigest.bin", dir / "v/nodigest.bin", 3, "0123ab"},
      {"skipped/file.bin", skipped, 0, ""},
  };
  auto got = model::installedFilesFromPackage("p", "m", m, written);
  ASSERT_EQ(got.size(), 4u);
  // The declared digest wins over the extraction's "ffff" and is only lower-cased.
  EXPECT_EQ(got[0].sha256, "declared");
  EXPECT_EQ(got[1].sha256, "0123ab");
  EXPECT_EQ(got[1].size, 3);
  EXPECT_EQ(got[2].sha256, base::sha256Hex("hello"));
  EXPECT_EQ(got[2].size, 5);
  EXPECT_EQ(got[3].sha256, "");
  EXPECT_EQ(got[3].size, 0);
}

TEST_F(Inventory, InvalidFilesCountAsNoInventory) {
  // Beyond broken JSON, an inventory is refused for a different schema, for an empty or null file
  // list and for a field of the wrong type. An empty list therefore reads the same as no inventory
  // at all.
  const char* bad[] = {
      "",
      "{not json",
      R"({"schema_version": 2, "version": "1.0", "files": [{"path": "a", "root": "version"}]})",
      R"({"schema_version": 1, "version": "1.0", "files": []})",
      R"({"schema_version": 1, "version": "1.0", "files": null})",
      R"({"schema_version": 1, "files": [{"path": 5}]})",
  };
  EXPECT_FALSE(model::readInstalledFiles(dir.path(), "1.0"));  // missing
  for (const char* text : bad) {
    dir.write("versions/1.0/files.json", text);
    EXPECT_FALSE(model::readInstalledFiles(dir.path(), "1.0")) << text;
    // recording over a bad file keeps only the new entries, as "staging"
    ASSERT_TRUE(model::recordInstalledFiles(dir.path(), "1.0", {entry("new.txt")}));
    auto f = model::readInstalledFiles(dir.path(), "1.0");
    ASSERT_TRUE(f) << text;
    EXPECT_EQ(f->source, "staging");
    ASSERT_EQ(f->files.size(), 1u);
    EXPECT_EQ(f->files[0].path, "new.txt");
  }
  // Key names match regardless of case, the unknown "x" is ignored and the absent "version" does
  // not invalidate the file.
  dir.write("versions/1.0/files.json", R"({"Schema_Version": 1, "FILES": [{"path": "a", "root": "version", "x": 1}]})");
  EXPECT_TRUE(model::readInstalledFiles(dir.path(), "1.0"));  // lenient keys
}

TEST_F(Inventory, RecordingMergesByKeyAndKeepsTheFirstSource) {
  // Two stored entries and three recorded ones give four. "Data\Old.txt" and "data/OLD.TXT" share
  // a key, so the newer entry replaces the older one whole, path spelling included. The two
  // same.txt entries differ in root and both stay. The order follows the key: "shared" before
  // "version", then b.txt, data/old.txt, same.txt.
  ASSERT_TRUE(model::writeInstalledFiles(dir.path(), "1.0", "packages",
                                           {entry("Data\\Old.txt", "version", "p-old"), entry("same.txt", "version")}));
  at(kNow + 60);
  ASSERT_TRUE(model::recordInstalledFiles(dir.path(), "1.0",
                                            {entry("data/OLD.TXT", "version", "p-new", 7, "bb"), entry("same.txt", "shared"),
                                             entry("b.txt")}));
  std::string want =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"version\": \"1.0\",\n"
      "  \"written_at\": \"2025-03-01T09:31:00Z\",\n"
      "  \"source\": \"packages\",\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"path\": \"same.txt\",\n"
      "      \"root\": \"shared\",\n"
      "      \"size\": 1,\n"
      "      \"sha256\": \"aa\",\n"
      "      \"package_id\": \"p1\",\n"
      "      \"module_id\": \"m1\"\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"b.txt\",\n"
      "      \"root\": \"version\",\n"
      "      \"size\": 1,\n"
      "      \"sha256\": \"aa\",\n"
      "      \"package_id\": \"p1\",\n"
      "      \"module_id\": \"m1\"\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"data/OLD.TXT\",\n"
      "      \"root\": \"version\",\n"
      "      \"size\": 7,\n"
      "      \"sha256\": \"bb\",\n"
      "      \"package_id\": \"p-new\",\n"
      "      \"module_id\": \"m1\"\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"same.txt\",\n"
      "      \"root\": \"version\",\n"
      "      \"size\": 1,\n"
      "      \"sha256\": \"aa\",\n"
      "      \"package_id\": \"p1\",\n"
      "      \"module_id\": \"m1\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(filesJSON(), want);

  // Nothing to record: the file is not touched, written_at included.
  at(kNow + 120);
  ASSERT_TRUE(model::recordInstalledFiles(dir.path(), "1.0", {}));
  EXPECT_EQ(filesJSON(), want);
}

// The folded key decides the order: "shared" sorts before "version", and within "version" "A"
// counts as "a" and comes before "b". The result is a copy, so a caller's list keeps its order.
TEST_F(Inventory, SortingLeavesTheInputAlone) {
  std::vector<installedFileEntry> in = {entry("b"), entry("A"), entry("a", "shared")};
  auto out = model::sortedInstalledFiles(in);
  EXPECT_EQ(in[0].path, "b");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].root, "shared");
  EXPECT_EQ(out[1].path, "A");
  EXPECT_EQ(out[2].path, "b");
}

TEST_F(Inventory, WriteErrorIsReturnedAndTheOldFileStays) {
  ASSERT_TRUE(model::writeInstalledFiles(dir.path(), "1.0", "", {entry("a")}));
  std::string before = filesJSON();
  EXPECT_EQ(before.find("\"source\""), std::string::npos);  // left out when empty
  {
    // another program holds the inventory open: the rename cannot replace it
    HANDLE h = CreateFileW(base::wide(model::installedFilesPath(dir.path(), "1.0")).c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(model::recordInstalledFiles(dir.path(), "1.0", {entry("b")}));
    // Has to close before filesJSON() below, which could not open the file for reading otherwise.
    CloseHandle(h);
  }
  EXPECT_EQ(filesJSON(), before);
}

// Paths are split at either slash; empty components are dropped and the rest are trimmed and
// compared without case. "profiles" counts only with something below it, so "profiles/" is not
// user data: its trailing slash adds no component. The three file names count only as the last
// component, which is why "options.c/readme.txt" is not user data.
TEST_F(Inventory, UserDataPaths) {
  struct {
    const char* path;
    bool user;
  } cases[] = {
      // a "profiles" directory anywhere above the file
      {"profiles/anna/settings.dat", true},
      {"Profiles\\Anna\\x", true},
      {"//profiles//x", true},
      {"data/ Profiles /x", true},
      // the three player files, last component only
      {"data/options.c", true},
      {"  Player.CDB  ", true},
      {"nickname.c", true},
      {"a\\b\\NICKNAME.C\\", true},
      // not user data
      {"profiles", false},
      {"data/profiles", false},
      {"profiles/", false},
      {"options.c/readme.txt", false},
      {"player.cdb.bak", false},
      {"", false},
      {"game.dll", false},
  };
  for (const auto& c : cases) EXPECT_EQ(model::isUserDataPath(c.path), c.user) << c.path;
  // The order is compared as well, so a new name has to be added here at the same position.
  EXPECT_EQ(model::userDataNames(), (std::vector<std::string>{"profiles", "options.c", "nickname.c", "player.cdb"}));
}

TEST_F(Inventory, GamesInventoryLeavesOutUnfinishedModules) {
  reg::Catalog catalog;
  // Chess carries a module id of its own; the other games leave it empty, and their key then
  // serves as the id. That is why "hearts" in the incomplete list drops Hearts while "chess" does
  // not drop Chess.
  catalog.Games = {
      reg::Module{"chess", "Chess", 8, 0, "", "ZELChessDll.gm", 0, "game-chess"},  // its module id differs from its key
      reg::Module{"hearts", "Hearts", 3, 0, "", "ZELHeartsDll.gm", 0, ""},
      reg::Module{"lexora", "Lexora", 2, 0, "Words", "ZELLexoraDll.gm", 0, ""},
      reg::Module{"reversi", "Reversi", 5, 0, "", "ZELReversiDll.gm", 0, ""},  // absent
  };
  model::launcherEnv env;
  env.rootDir = dir.path();
  // A game counts as present when its module file exists, whatever it contains. Lexora's is looked
  // up in its "Words" subdirectory.
  dir.write("versions/1.0/ZELChessDll.gm", "x");
  dir.write("versions/1.0/ZELHeartsDll.gm", "x");
  dir.write("versions/1.0/Words/ZELLexoraDll.gm", "x");

  struct {
    std::vector<std::string> incomplete;
    std::vector<std::string> games;
  } cases[] = {
      {{}, {"chess", "hearts", "lexora"}},
      {{"game-chess"}, {"hearts", "lexora"}},           // the incomplete list holds module ids
      {{"chess"}, {"chess", "hearts", "lexora"}},       // a game's key is no module id here
      {{"hearts", "lexora"}, {"chess"}},
      {{"Hearts"}, {"chess", "hearts", "lexora"}},      // compared byte for byte
  };
  for (const auto& c : cases) {
    model::launcherState state;
    // Each row rewrites the same games file, so a game left out by one row must come back in the
    // next.
    state.modules->incomplete = c.incomplete;
    auto n = model::writeInstalledGames("1.0", env, catalog, state);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, static_cast<int64_t>(c.games.size()));
    auto file = base::json::fromText<model::installedGamesFile>(*base::fs::readFile(model::installedGamesPath(dir.path(), "1.0")));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->schema_version, 1);
    std::vector<std::string> keys;
    for (const auto& g : file->games) keys.push_back(g.Key);
    EXPECT_EQ(keys, c.games);
  }
  // Reads what the last row left behind. That row has to keep chess and lexora in its result, or
  // the searches below find nothing.
  std::string text = *base::fs::readFile(model::installedGamesPath(dir.path(), "1.0"));
  // The object closes right after "module", so an empty directory is left out of the JSON; only
  // Lexora gets a "dir".
  EXPECT_NE(text.find("{\n      \"key\": \"chess\",\n      \"room_type\": 8,\n      \"module\": \"ZELChessDll.gm\"\n    }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"dir\": \"Words\""), std::string::npos);

  // A version with no game present gets an empty array, never null.
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/2.0"));
  auto none = model::writeInstalledGames("2.0", env, catalog, model::launcherState{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(*base::fs::readFile(model::installedGamesPath(dir.path(), "2.0")), "{\n  \"schema_version\": 1,\n  \"games\": []\n}\n");

  // A write error comes back with no count.
  ASSERT_TRUE(base::fs::removeFile(model::installedGamesPath(dir.path(), "2.0")));
  // A directory at the file's path makes the write fail. The file from the step above has to be
  // removed first, or the directory could not be created.
  ASSERT_TRUE(base::fs::mkdirAll(model::installedGamesPath(dir.path(), "2.0")));
  EXPECT_FALSE(model::writeInstalledGames("2.0", env, catalog, model::launcherState{}));
}

}  // namespace
