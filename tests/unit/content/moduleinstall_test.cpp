/*
 * Exercises adding one game or bot module to the version that is already active, from the room
 * type or computer player number down to the files, the saved state and the printed JSON. The
 * tests take the steps one at a time (target, readiness, plan, sizes, staging, selection) and then
 * run the whole command through runInstall. In the fixture, release writes the manifest and the
 * saved state, so it comes before manifest and savedState. After that, the archives a test puts in
 * the store with cache decide which packages can be installed, since a download cannot succeed
 * here.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "model/env.h"
#include "model/inventory.h"
#include "model/languages.h"
#include "content/moduleinstall.h"
#include "content/verify_fixture.h"
#include "delivery/download.h"
#include "model/errors.h"
#include "model/args.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "support/stdout_capture.h"
#include "support/test_language.h"
#include "register/catalog.h"
#include "base/json_tree.h"

namespace {

using namespace verifytest;

// A load failure is recorded with EXPECT, because the fatal ASSERT macros return without a value
// and cannot be used in a function that returns one. The caller then gets an empty catalog instead
// of reading a value that is not there.
reg::Catalog catalog() {
  auto c = reg::LoadCatalog();
  EXPECT_TRUE(c) << c.error().message();
  return c.value_or(reg::Catalog{});
}



// Keeps the order of the queue, so comparing the result checks that dependencies come before the
// module that needs them, not just which modules were planned.
std::vector<std::string> moduleIDs(const std::vector<model::downloadItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.module_id);
  return out;
}

// No error becomes an empty text, so comparing with an expected message also fails cleanly when
// staging unexpectedly succeeds.
std::string errorText(const std::optional<base::Error>& e) { return e ? e->message() : ""; }

// A computer player number above zero decides alone: 8/999 is an error and does not fall back to
// the chess of room type 8. Negative numbers count as not given, so -8/-200504 ends with the same
// message as 0/0.
TEST(InstallTarget, MapsRoomTypeOrComputerPlayerThroughTheCatalog) {
  const reg::Catalog c = catalog();
  struct {
    int64_t room, cp;
    const char* module;  // "" : an error
    const char* error;
    const base::Sentinel* sentinel;
  } cases[] = {
      // A game row without a module id installs the module named by its key.
      {8, 0, "chess", "", nullptr},
      {0, 200504, "bot-chess-corvane", "", nullptr},
      // The computer player wins, even where the room type names a game.
      {8, 200504, "bot-chess-corvane", "", nullptr},
      {8, 999, "", "CPID не соответствует ни одному боту: 999", &content::errUnknownBot},
      {99, 0, "", "тип комнаты не соответствует ни одной игре: 99", &content::errUnknownRoom},
      {0, 0, "", "не назван ни тип комнаты, ни CPID: ставить нечего", nullptr},
      {-8, -200504, "", "не назван ни тип комнаты, ни CPID: ставить нечего", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.room << "/" << tc.cp);
    auto m = content::moduleForInstallTarget(tc.room, tc.cp, c);
    // A row with an empty module expects an error. Success rows leave through continue, because
    // reading error() from a result that holds a value is not allowed.
    if (*tc.module) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(*m, tc.module);
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), tc.error);
    // Rows without a sentinel are told apart by their message alone. The others must also match by
    // identity, which still holds when the message carries a number such as 999.
    if (tc.sentinel) {
      EXPECT_TRUE(base::is(m.error(), *tc.sentinel));
    }
  }
}

// A data root whose active version 1.0 holds the core module; the release offers chess (which needs
// a board module) and a chess bot (which needs chess). No package can be downloaded: the server
// address leads nowhere, so only archives placed in the store count.
class ModuleInstall : public Installation {
 protected:
  // The base class sets up first, so the language, the registry key and the payload path chosen
  // here are the ones in force when the test body starts. The payload path names the one file of
  // the core package.
  void SetUp() override {
    Installation::SetUp();
    language.emplace("");
    model::setClientRegistryKey(model::clientRegistryKeyFor("prod"));
    env.payloadRelpath = "zelshell.exe";
  }
  // Undoes SetUp in reverse: the language override ends while the base installation still exists.
  void TearDown() override {
    language.reset();
    Installation::TearDown();
  }
  std::optional<testing_support::TestSystemLanguage> language;

  // Offers all four packages in the manifest but records and lays out only core, so chess, board
  // and bot start as available and not installed. A change made by adjust is visible in savedState
  // afterwards. Tests with several rows call this once per row to write the state anew.
  void release(const std::function<void(model::launcherState&)>& adjust = {}) {
    std::vector<model::releaseManifestPackage> entries;
    for (const auto* b : {&core, &chess, &board, &bot}) entries.push_back(b->entry);
    versionManifest(entries);
    state(kVersion, {"core"}, adjust);
    placeFiles(core);
  }
  // Reads back what release wrote. If that fails, the test is marked as failed and goes on with an
  // empty manifest.
  model::releaseManifest manifest() {
    auto m = content::manifestForInstalledVersion(kVersion, env);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(model::releaseManifest{});
  }
  // A queue item for a package as the plan makes it.
  model::downloadItem item(const BuiltPackage& b, const std::string& state = "verified") {
    // The state is only a claim: nothing here checks that the archive is at storePath. A test that
    // wants the package to be extracted must also call cache for it, and one that leaves it out
    // gets an item that says verified with no file behind it.
    model::downloadItem i;
    i.package_id = b.entry.package_id;
    i.module_id = b.entry.module_id;
    i.target_version = kVersion;
    i.package_path = storePath(b);
    i.sha256 = b.entry.sha256;
    i.bytes_total = b.entry.size;
    i.state = state;
    return i;
  }
  std::string runInstall(int64_t room, int64_t cp, base::Status& status) {
    // Both arguments are written on every call, so a number from an earlier call in the same test
    // cannot linger and change the target.
    env.args->installRoomType = room;
    env.args->installCPID = cp;
    // The capture has to exist before the command runs, and its text is read while it is still
    // alive. The status goes out by reference because the return value is taken by the printed
    // text.
    testing_support::CaptureStdout out;
    status = content::runInstallModule(env);
    return out.text();
  }
  // Splits output that holds several indented JSON documents in a row. A document ends at the
  // first closing brace that stands alone at the start of a line; nested braces are indented and
  // do not match. Output that never reaches such a brace is dropped, so callers check the number
  // of documents.
  static std::vector<base::JSON> documents(const std::string& text) {
    std::vector<base::JSON> out;
    size_t pos = 0;
    while (true) {
      size_t start = text.find('{', pos);
      if (start == std::string::npos) return out;
      size_t end = text.find("\n}\n", start);
      if (end == std::string::npos) return out;
      // The length takes in the line break and the brace but not the final line break. For a
      // document with start 0 and end 10, characters 0 to 11 are parsed and the search resumes at
      // 13.
      auto doc = base::json::parse(text.substr(start, end + 2 - start));
      EXPECT_TRUE(doc);
      // A document that does not parse still takes a place in the list, so the positions of the
      // later ones stay right.
      out.push_back(doc.value_or(base::JSON{}));
      pos = end + 3;
    }
  }

  testing_support::ScratchHKCU hkcu;
  BuiltPackage core = modulePackage("core", {{"zelshell.exe", "MZ"}}, false);
  // Two files here and one in board make up the three files that a full chess install stages. The
  // dependency on board is what puts a second package into the plans.
  BuiltPackage chess = modulePackage("chess", {{"ZELChessDll.gm", "chess"}, {"Data/openings.dat", "e4"}}, true, {"board"});
  BuiltPackage board = modulePackage("board", {{"Data/board.dat", "wood"}});
  BuiltPackage bot = modulePackage("bot-chess-corvane", {{"CPM/CorvaneBot/CorvaneBot.chcpm", "bot"}}, true, {"chess"});
};

// A module is ready when its own file lies at its expected place under the version directory and
// the state does not mark it as incomplete. The unfinished row shows that the mark outweighs a
// file that is present, and the last row that a bot file directly in the version directory does
// not count.
TEST_F(ModuleInstall, ReadinessNeedsTheModuleFileAndAFinishedInstall) {
  const reg::Catalog c = catalog();
  struct {
    const char* name;
    const char* file;  // placed in the version directory; "" : none
    bool incomplete;
    const char* module;
    bool ready;
  } cases[] = {
      {"no file", "", false, "chess", false},
      {"game file", "ZELChessDll.gm", false, "chess", true},
      {"game file of an unfinished install", "ZELChessDll.gm", true, "chess", false},
      {"bot file in its directory", "CPM/CorvaneBot/CorvaneBot.chcpm", false, "bot-chess-corvane", true},
      {"bot file outside its directory", "CorvaneBot.chcpm", false, "bot-chess-corvane", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)base::fs::removeAll(versionDir());
    // Each row starts from an empty version directory; otherwise the game file of one row would
    // make the next one ready.
    ASSERT_TRUE(base::fs::mkdirAll(versionDir()));
    if (*tc.file) dir.write(std::string("versions/1.0/") + tc.file, "x");
    model::launcherState s;
    // The mark is set only in this local state, which is handed to moduleReady directly; nothing
    // is saved.
    if (tc.incomplete) content::markModuleIncomplete(s, tc.module);
    EXPECT_EQ(content::moduleReady(versionDir(), tc.module, c, s), tc.ready);
  }
}

// A dependency is left out only if it is recorded at exactly the active version: board at 1.0 is
// skipped, while board at 0.9 is planned again and placed before chess.
TEST_F(ModuleInstall, PlanCarriesTheModuleAndTheDependenciesTheActiveVersionLacks) {
  struct {
    const char* name;
    std::map<std::string, std::string> installed;  // besides core at 1.0
    std::vector<std::string> planned;
  } cases[] = {
      {"dependency installed here", {{"board", "1.0"}}, {"chess"}},
      {"dependency installed in another version", {{"board", "0.9"}}, {"board", "chess"}},
      // The module itself is planned whatever the state says of it.
      {"module recorded as installed", {{"board", "1.0"}, {"chess", "1.0"}}, {"chess"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    release([&](model::launcherState& s) {
      // Added on top of the core entry that release records, so core stays installed in each row.
      for (const auto& [m, v] : tc.installed) s.modules->installed[m] = v;
    });
    auto plan = content::planModuleInstall("chess", env, savedState(), manifest());
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->version, kVersion);
    EXPECT_EQ(moduleIDs(plan->items), tc.planned);
  }
}

// Only board is in the store. It is planned as verified while chess is queued, so the bytes to
// download are those of chess alone, whereas the installed size covers both, because both still
// have to be unpacked.
TEST_F(ModuleInstall, PlannedPackagesInTheStoreAreVerifiedAndCostNoBytes) {
  release();
  cache(board);
  auto plan = content::planModuleInstall("chess", env, savedState(), manifest());
  ASSERT_TRUE(plan) << plan.error().message();
  // Fatal on a mismatch, since the next checks index the first two items.
  ASSERT_EQ(moduleIDs(plan->items), (std::vector<std::string>{"board", "chess"}));
  EXPECT_EQ(plan->items[0].state, "verified");
  EXPECT_EQ(plan->items[1].state, "queued");

  auto size = content::installPlanBytes("chess", env, savedState(), manifest());
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(size->bytes, chess.entry.size);
  EXPECT_EQ(size->installedSize, chess.entry.installed_size + board.entry.installed_size);
  EXPECT_EQ(size->modules, (std::vector<std::string>{"board", "chess"}));
}

TEST_F(ModuleInstall, PlanRefusesWhatCannotBeBuilt) {
  // Depends on a module for which no package exists, so planning it fails while its dependencies
  // are resolved and not at the lookup of hearts itself.
  BuiltPackage orphan = modulePackage("hearts", {{"ZELHeartsDll.gm", "h"}}, true, {"cards"});
  struct {
    const char* name;
    std::string active;
    bool listed;  // the manifest lists the active version
    const char* module;
    const char* error;
    const base::Sentinel* sentinel;
  } cases[] = {
      {"no active version", "", true, "chess", "доустанавливать модуль некуда: активной установки нет",
       &content::errNoInstall},
      {"active version not described", "1.0", false, "chess",
       "нет описания установленной версии 1.0: из чего собирать модуль chess, неизвестно", nullptr},
      {"module not offered", "1.0", true, "reversi",
       "модуля нет в выпуске активной установки: reversi в версии 1.0 (module reversi is not available in target "
       "version 1.0)",
       &model::errModuleNotInRelease},
      {"dependency without a package", "1.0", true, "hearts",
       "модуля нет в выпуске активной установки: hearts в версии 1.0 (module cards is not present in package "
       "catalog for version 1.0)",
       &model::errModuleNotInRelease},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model::releaseManifest m;
    model::releaseManifestVersion v;
    // An unlisted row leaves the manifest describing only 2.0 while the state still names 1.0 as
    // active. The packages are there, but planning has no description of the active version to
    // build from.
    v.version = tc.listed ? "1.0" : "2.0";
    v.package_ids = std::vector<std::string>{"chess-1.0", "board-1.0", "hearts-1.0"};
    m.available_versions = std::vector<model::releaseManifestVersion>{v};
    m.packages = std::vector<model::releaseManifestPackage>{chess.entry, board.entry, orphan.entry};
    model::launcherState s;
    // The first row leaves this empty although the manifest could supply chess, which shows that a
    // missing installation is refused even when the release is fine.
    s.install->active_version = tc.active;
    auto plan = content::planModuleInstall(tc.module, env, s, m);
    ASSERT_FALSE(plan);
    // For modules that are not in the release, the parentheses hold the reason from dependency
    // resolution. It names the module that is really missing: cards when hearts was asked for,
    // reversi when reversi was.
    EXPECT_EQ(plan.error().message(), tc.error);
    if (tc.sentinel) {
      EXPECT_TRUE(base::is(plan.error(), *tc.sentinel));
    }
  }
}

// Zero stands for an unknown size. One module without a size or without a package turns the whole
// sum into 0, so a caller is not shown a partial figure that looks complete.
TEST_F(ModuleInstall, InstalledSizeCountsEachModuleOnceAndGivesUpOnAnUnknownSize) {
  // The copy keeps the module id of chess and differs in package id and size. If it were added, or
  // taken instead of the first, the sum in the first row would be wrong.
  auto second = chess.entry;  // a second package of the chess module
  second.package_id = "chess-extra-1.0";
  second.installed_size = 1000;
  auto unsized = board.entry;
  unsized.installed_size = 0;
  struct {
    const char* name;
    std::vector<model::releaseManifestPackage> packages;
    std::vector<std::string> modules;
    int64_t size;
  } cases[] = {
      {"first package of a module counts", {chess.entry, second, board.entry}, {"chess", "board"},
       chess.entry.installed_size + board.entry.installed_size},
      {"an unknown size is no size", {chess.entry, unsized}, {"chess", "board"}, 0},
      {"a module without a package", {chess.entry}, {"chess", "board"}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model::releaseManifest m;
    m.packages = tc.packages;
    // This function adds up exactly the modules it is given and follows no dependencies: both
    // names are in the list, and the manifest has no version entries at all.
    EXPECT_EQ(content::modulesInstalledSize(kVersion, tc.modules, m), tc.size);
  }
  // A module with its dependencies, as the version offers them.
  model::releaseManifest m;
  model::releaseManifestVersion v;
  v.version = kVersion;
  v.package_ids = std::vector<std::string>{"chess-1.0", "board-1.0"};
  m.available_versions = std::vector<model::releaseManifestVersion>{v};
  m.packages = std::vector<model::releaseManifestPackage>{chess.entry, board.entry};
  // Here only chess is named, and board is counted because the version's packages declare it as a
  // dependency. That is why this manifest needs the version entry the loop above did without.
  EXPECT_EQ(content::moduleSetInstalledSize(kVersion, "chess", m), chess.entry.installed_size + board.entry.installed_size);
  EXPECT_EQ(content::moduleSetInstalledSize(kVersion, "reversi", m), 0);
}

// In each row board is cached, verified and first in line, yet its file must not appear. So all
// packages are checked before the first one is extracted, and a bad second package leaves the
// version directory and the inventory untouched.
TEST_F(ModuleInstall, StagingExtractsNothingUnlessEveryPackageArrived) {
  release();
  cache(board);
  cache(chess);
  struct {
    const char* name;
    std::string state, error, sha256;
    const char* text;
  } cases[] = {
      {"download failed", "failed", "  connection refused \n", chess.entry.sha256, "не удалось загрузить chess: connection refused"},
      {"never downloaded", "queued", "", chess.entry.sha256, "не удалось загрузить chess: пакет не дошёл до проверенного состояния"},
      {"no digest to check it by", "verified", "", "", "пакет испорчен: у пакета chess-1.0 нет годного SHA-256 (\"\"), проверить его нечем"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model::launcherState s = savedState();
    model::downloadItem c = item(chess, tc.state);
    // The stored error text is trimmed before it goes into the message, as the first row shows.
    // With no text at all, as in the queued row, a general reason takes its place.
    c.error_message = tc.error;
    c.sha256 = tc.sha256;
    s.downloads->items = std::vector<model::downloadItem>{item(board), c};
    auto r = content::stageModulePackages(kVersion, {"board", "chess"}, env, s, model::updateRun{});
    EXPECT_EQ(errorText(r.error), tc.text);
    EXPECT_EQ(r.files, 0);
    EXPECT_FALSE(base::fs::stat(fileOf("Data/board.dat")));
    EXPECT_FALSE(model::readInstalledFiles(dir.path(), kVersion));
  }
}

// Once extraction has begun, a failure does not roll back. The packages finished before it stay on
// disk, in the result and in the inventory, so the records match the files that are really there.
TEST_F(ModuleInstall, StagingStopsAtABrokenPackageAndKeepsTheOnesBefore) {
  release();
  cache(board);  // the chess archive is not in the store, and fetching it again fails (no address)
  model::launcherState s = savedState();
  model::downloadItem other = item(core);
  // Core is among the requested modules, but its only item is for version 2.0. Staging therefore
  // counts two packages, not three, and does not complain about core.
  other.target_version = "2.0";  // another version's item is left alone
  s.downloads->items = std::vector<model::downloadItem>{item(board), other, item(chess)};
  std::vector<std::string> reports;
  model::updateRun install;
  // The hook must be set before staging starts. Done is the number of packages finished so far and
  // Item the one being worked on, so board is reported as 0/2 and 1/2, then chess as 1/2 and 2/2.
  install.setProgressHook([&](const delivery::progressUpdate& u) {
    reports.push_back(fmt::format("{} {}/{} {} {}/{}", u.Stage.name(), u.Done, u.Total, u.Module, u.Item, u.Items));
  });
  auto r = content::stageModulePackages(kVersion, {"board", "chess", "core"}, env, s, install);

  // Only the beginning is compared, as the rest of the message comes from the failed fetch.
  EXPECT_TRUE(base::startsWith(errorText(r.error), "раскладка chess-1.0: ")) << errorText(r.error);
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(r.modules, (std::vector<std::string>{"board"}));
  EXPECT_EQ(read(fileOf("Data/board.dat")), "wood");
  EXPECT_EQ(reports, (std::vector<std::string>{"install 0/2 board 1/2", "install 1/2 chess 2/2"}));
  auto inventory = model::readInstalledFiles(dir.path(), kVersion);
  ASSERT_TRUE(inventory);
  ASSERT_EQ(inventory->files.size(), 1u);
  EXPECT_EQ(inventory->files[0].path, "Data/board.dat");
  EXPECT_EQ(inventory->files[0].module_id, "board");
}

// An empty selection means the default one, which has to be spelled out before a module can be
// added to it: core and board, plus chess. An explicit selection gains just the named module, so
// board is not added there although chess needs it. The results are the same with and without a
// release.
TEST_F(ModuleInstall, NewSelectionIncludesTheModules) {
  struct {
    const char* name;
    std::vector<std::string> selected;
    bool withManifest;
    std::vector<std::string> want;
  } cases[] = {
      // The default selection (core, the installed board) becomes an explicit one.
      {"default selection, release known", {}, true, {"board", "chess", "core"}},
      {"explicit selection, release known", {"bot-chess-corvane"}, true, {"bot-chess-corvane", "chess"}},
      {"default selection, release unknown", {}, false, {"board", "chess", "core"}},
      {"explicit selection, release unknown", {"bot-chess-corvane"}, false, {"bot-chess-corvane", "chess"}},
  };
  // Board is recorded at an older version than the active one and still belongs to the default
  // selection.
  release([](model::launcherState& s) { s.modules->installed["board"] = "0.9"; });
  const model::releaseManifest m = manifest();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model::launcherState s = savedState();
    s.modules->selected = tc.selected;
    // A null manifest stands for an unknown release.
    EXPECT_EQ(content::selectionWithModules(kVersion, {"chess"}, s, tc.withManifest ? &m : nullptr), tc.want);
  }
}

// Runs the whole command on a chess module that an earlier install left half done. The mark in the
// state makes it install again although the game file exists, and success has to clear the mark.
TEST_F(ModuleInstall, InstallsAnUnfinishedModuleAgainAndFinishesIt) {
  release([](model::launcherState& s) { content::markModuleIncomplete(s, "chess"); });
  // Text that differs from the packaged file, so the later read proves that the file was replaced
  // and not kept.
  dir.write("versions/1.0/ZELChessDll.gm", "half");
  cache(board);
  cache(chess);

  base::Status status;
  const std::string printed = runInstall(8, 0, status);
  ASSERT_TRUE(status) << status.error().message();
  auto docs = documents(printed);
  ASSERT_EQ(docs.size(), 2u) << printed;
  EXPECT_EQ(docs[0]["verified_count"], 2);  // the download step's own result comes first
  const base::JSON& r = docs[1];
  EXPECT_EQ(r["room_type"], 8);
  // The number that was not given is left out of the result instead of being printed as 0.
  EXPECT_FALSE(r.contains("cp_id"));
  EXPECT_EQ(r["module_id"], "chess");
  EXPECT_EQ(r["version"], kVersion);
  EXPECT_EQ(r["already_installed"], false);
  // Both archives are already in the store, so nothing is left to download, though the two modules
  // are still listed and staged.
  EXPECT_EQ(r["planned_bytes"], 0);
  EXPECT_EQ(r["modules"], base::JSON::parse(R"(["board","chess"])"));
  EXPECT_EQ(r["staged_files"], 3);
  EXPECT_EQ(r["installed_games"], 1);
  EXPECT_FALSE(r.contains("register_error")) << r.dump();
  EXPECT_FALSE(r.contains("inventory_error")) << r.dump();

  EXPECT_EQ(read(fileOf("ZELChessDll.gm")), "chess");
  EXPECT_EQ(read(fileOf("Data/board.dat")), "wood");
  const model::launcherState s = savedState();
  EXPECT_TRUE(s.modules->incomplete.empty());
  EXPECT_EQ(s.modules->installed.at("chess"), kVersion);
  EXPECT_EQ(s.modules->installed.at("board"), kVersion);
  // The saved selection was the empty default. After the install it is explicit: core, the
  // requested chess, and board, which came in as its dependency.
  EXPECT_EQ(std::vector<std::string>(s.modules->selected.begin(), s.modules->selected.end()),
            (std::vector<std::string>{"board", "chess", "core"}));
  auto games = base::fs::readFile(model::installedGamesPath(dir.path(), kVersion));
  ASSERT_TRUE(games);
  EXPECT_NE(games->find("\"key\": \"chess\""), std::string::npos) << *games;
  auto inventory = model::readInstalledFiles(dir.path(), kVersion);
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->files.size(), 3u);
}

// The incomplete mark is saved even though the download fails, so chess does not pass for ready
// afterwards. Only the requested module gets the mark, not board, and neither the selection nor
// the installed list changes.
TEST_F(ModuleInstall, AFailedDownloadLeavesTheModuleIncompleteAndTheQueueSaved) {
  release();
  cache(board);  // chess must come from a server that does not answer
  base::Status status;
  (void)runInstall(8, 0, status);
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::startsWith(status.error().message(), "не удалось загрузить chess: ")) << status.error().message();

  const model::launcherState s = savedState();
  EXPECT_EQ(std::vector<std::string>(s.modules->incomplete.begin(), s.modules->incomplete.end()),
            (std::vector<std::string>{"chess"}));
  // The queue holds board first and chess second, and keeps the outcome of each.
  ASSERT_EQ(s.downloads->items.size(), 2u);
  EXPECT_EQ(s.downloads->items[0].state, "verified");
  EXPECT_EQ(s.downloads->items[1].state, "failed");
  EXPECT_FALSE(s.modules->installed.count("chess"));
  EXPECT_FALSE(s.modules->installed.count("board"));  // nothing was staged
  EXPECT_TRUE(s.modules->selected.empty());
  EXPECT_FALSE(base::fs::stat(fileOf("Data/board.dat")));
}

// With its file in place and no incomplete mark, the bot counts as ready, even though the chess
// module it depends on is not installed. The command then plans and stages nothing and only adds
// the bot to a selection that is already explicit; an empty one already means the default and
// stays empty.
TEST_F(ModuleInstall, AReadyModuleOnlyJoinsAnExplicitSelection) {
  struct {
    const char* name;
    std::vector<std::string> selected;
    std::vector<std::string> after;
  } cases[] = {
      {"default selection stays default", {}, {}},
      {"explicit selection gains the module", {"core"}, {"bot-chess-corvane", "core"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    release([&](model::launcherState& s) { s.modules->selected = tc.selected; });
    dir.write("versions/1.0/CPM/CorvaneBot/CorvaneBot.chcpm", "bot");
    base::Status status;
    auto docs = documents(runInstall(8, 200504, status));
    ASSERT_TRUE(status) << status.error().message();
    // One document only: with nothing to fetch, the download step does not print a result of its
    // own.
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0]["module_id"], "bot-chess-corvane");
    EXPECT_EQ(docs[0]["cp_id"], 200504);
    EXPECT_EQ(docs[0]["already_installed"], true);
    EXPECT_EQ(docs[0]["modules"], base::JSON::array());
    EXPECT_EQ(docs[0]["staged_files"], 0);
    const model::launcherState s = savedState();
    EXPECT_EQ(std::vector<std::string>(s.modules->selected.begin(), s.modules->selected.end()), tc.after);
    EXPECT_TRUE(s.downloads->items.empty());
  }
}

// Each refusal comes before the command marks a module incomplete, fills the queue or prints
// anything. Room type 3 is known to the catalog as hearts, but the release does not offer it, so
// that row fails at planning and not at the mapping.
TEST_F(ModuleInstall, RefusalsLeaveTheStateAlone) {
  struct {
    const char* name;
    std::string active;
    int64_t room;
    const char* error;
  } cases[] = {
      {"nothing named", "1.0", 0, "не назван ни тип комнаты, ни CPID: ставить нечего"},
      {"no active version", "", 8, "доустанавливать модуль некуда: активной установки нет"},
      {"not in the release", "1.0", 3,
       "модуля нет в выпуске активной установки: hearts в версии 1.0 (module hearts is not available in target "
       "version 1.0)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    release([&](model::launcherState& s) { s.install->active_version = tc.active; });
    // Without a version directory nothing can be taken for the active version.
    if (tc.active.empty()) {
      ASSERT_TRUE(base::fs::removeAll(versionDir()));
    }
    // Taken after the row's own changes and just before the run, so a difference can come only
    // from the command.
    const model::launcherState before = savedState();
    base::Status status;
    // A refusal is reported through the status alone; standard output stays empty.
    EXPECT_EQ(runInstall(tc.room, 0, status), "");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), tc.error);
    const model::launcherState after = savedState();
    EXPECT_EQ(after.modules->incomplete.size(), before.modules->incomplete.size());
    EXPECT_EQ(after.modules->selected.size(), before.modules->selected.size());
    EXPECT_TRUE(after.downloads->items.empty());
  }
}

}  // namespace
