/*
 * Checks how a download queue is worked out before anything is fetched, and the file and size
 * helpers it leans on. The first tests call those helpers directly on temporary files and
 * hand-made items. The rest build a small release manifest and a launcher state in memory, pass
 * both to the planner and compare the queue, the skipped modules or the error text. Manifest,
 * state and expected archive bytes sit in the fixture, so a test changes them first and plans
 * afterwards; only what lies in the store directory is read from disk.
 */
#include <gtest/gtest.h>

#include "base/services.h"
#include "base/sha256.h"
#include "base/time.h"
#include "model/languages.h"
#include "model/errors.h"
#include "model/failures.h"
#include "delivery/plan.h"
#include "model/state.h"
#include "model/store.h"
#include "model/args.h"
#include "model/state_downloads.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "base/json_tree.h"

namespace {

using strings = std::vector<std::string>;
using testing_support::TempDir;

// --- the archive checks ------------------------------------------------------------------------------

TEST(PackageFile, VerifyComparesSizeAndDigest) {
  TempDir dir;
  const std::string p = dir.write("a.zip", "abc");
  // The SHA-256 of the three bytes "abc", so size 3 and this digest describe the same file.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct {
    std::string path;
    int64_t size;
    std::string sha;
    bool want;
  } cases[] = {
      {dir / "missing.zip", 3, abc, false},
      {p, 3, abc, true},
      {p, 3, " BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD ", true},  // case and blanks
      {p, 4, abc, false},
      {p, 0, abc, true},  // no size given: not compared
      {p, 3, std::string(64, '0'), false},
      {p, 0, "", true},  // neither given: a file of that name counts
  };
  // Two answers come back: the outer result says whether the check could be made, the inner bool
  // whether the file matches. A missing file is therefore a plain false and not an error, which is
  // why the assertion on the outer result holds for the first row too.
  for (const auto& c : cases) {
    auto got = delivery::verifyPackageFile(c.path, c.size, c.sha);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path << " " << c.size << " " << c.sha;
  }
}

TEST(PackageFile, PartialSizeAndStreamedHash) {
  TempDir dir;
  // No partial file means nothing fetched yet, so the size is 0 rather than an error.
  EXPECT_EQ(*delivery::currentPartialSize(dir / "none.partial"), 0);
  // Larger than any read buffer, and not a multiple of one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Since 131 is odd, i * 131 runs through 256 different byte values before it repeats; i >> 12
  // then shifts the pattern by one for each further 4096 bytes. Byte 0 is 0 but byte 4096 is 1, so
  // a reader that lost a 4 KiB block or read it twice would get another digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  const std::string p = dir.write("big.bin", big);
  EXPECT_EQ(*delivery::currentPartialSize(p), static_cast<int64_t>(big.size()));
  // The digest read from the file must equal the one taken over the same bytes in memory, so block
  // borders and the odd 17 bytes at the end must not matter.
  EXPECT_EQ(*base::hashFile(p), base::sha256Hex(big));
  // Unlike the partial size above, hashing a missing file is an error, because there is no digest
  // to give.
  EXPECT_FALSE(base::hashFile(dir / "none"));
}

TEST(PackageFile, UsableDigestIsSixtyFourHexDigits) {
  EXPECT_TRUE(delivery::usablePackageDigest(std::string(64, 'a')));
  // Blanks around the digest are dropped before the digits are counted: this text has 66
  // characters, and 64 remain. Upper case is accepted as well.
  EXPECT_TRUE(delivery::usablePackageDigest(" " + std::string(64, 'F') + "\n"));
  EXPECT_FALSE(delivery::usablePackageDigest(""));
  EXPECT_FALSE(delivery::usablePackageDigest(std::string(63, 'a')));
  EXPECT_FALSE(delivery::usablePackageDigest(std::string(65, 'a')));
  // This one and the next are 64 characters long, so the length cannot refuse them and the check
  // of the characters has to. The letter g comes right after the last hex letter, and the slash
  // right before the digit 0 in ASCII.
  EXPECT_FALSE(delivery::usablePackageDigest(std::string(63, 'a') + "g"));
  EXPECT_FALSE(delivery::usablePackageDigest(std::string(62, 'a') + "/x"));
}

TEST(Queue, RemainingBytesSkipVerifiedAndNegatives) {
  auto item = [](std::string state, int64_t total, int64_t done) {
    model::downloadItem i;
    i.state = std::move(state);
    i.bytes_total = total;
    i.bytes_downloaded = done;
    return i;
  };
  EXPECT_EQ(delivery::remainingDownloadBytes({}), 0);
  // 100 - 30 gives 70 and the failed item adds its full 50. The verified item is left out although
  // its counter says 0, and 10 - 40 counts as 0: subtracting those 30 would give 90 instead of
  // 120.
  EXPECT_EQ(delivery::remainingDownloadBytes({item("queued", 100, 30), item("failed", 50, 0),
                                              item("verified", 1000, 0), item("downloading", 10, 40),
                                              item("queued", 0, 0)}),
            120);
}

TEST(Queue, SpaceNeededCountsWhatIsFetchedAndWhatIsLaidOut) {
  auto item = [](std::string id, std::string state, int64_t total, int64_t done) {
    model::downloadItem i;
    i.package_id = std::move(id);
    i.state = std::move(state);
    i.bytes_total = total;
    i.bytes_downloaded = done;
    return i;
  };
  model::packagesByID packages;
  // The map is looked up by the items' package_id, so these keys must be the same texts as the ids
  // given to item() below.
  packages["core"].installed_size = 5000;
  packages["chess"].installed_size = 0;  // the manifest gives no figure: the archive's size stands for it
  // Added once for a whole plan, however many items it has, and left out when there is nothing to
  // do.
  const uint64_t reserve = delivery::kSpaceReserve;
  struct Case {
    const char* name;
    std::vector<model::downloadItem> items;
    uint64_t want;
  } cases[] = {
      {"nothing to do", {}, 0},
      {"queued: the rest to fetch plus the installed size", {item("core", "queued", 1000, 200)}, 800 + 5000 + reserve},
      {"in the store: only laid out", {item("core", "verified", 1000, 1000)}, 5000 + reserve},
      {"no installed size", {item("chess", "failed", 300, 0)}, 300 + 300 + reserve},
      {"both", {item("core", "verified", 1000, 1000), item("chess", "queued", 300, 100)}, 5000 + 200 + 300 + reserve},
  };
  // In the last row the verified core costs its 5000 of installed size and no fetching, while
  // chess costs 300 - 100 = 200 still to fetch plus 300 laid out, its archive size standing in.
  // One reserve goes on top.
  for (const auto& c : cases) EXPECT_EQ(delivery::spaceNeededByPlan(c.items, packages), c.want) << c.name;

  TempDir dir;
  // This compares with the real free space of the disk holding the temporary directory, so the
  // machine running the test needs 6000 bytes plus the reserve.
  EXPECT_TRUE(delivery::checkSpaceForPlan("1.0", {item("core", "queued", 1000, 0)}, packages, dir.path()));
  model::packagesByID huge;
  // The literal is widened before the shift; an int cannot be shifted by 60 bits.
  huge["core"].installed_size = int64_t(1) << 60;  // more than any disk
  auto refused = delivery::checkSpaceForPlan("1.0", {item("core", "queued", 1000, 0)}, huge, dir.path());
  ASSERT_FALSE(refused);
  // Callers can tell a full disk from other failures by this predicate, without reading the text.
  EXPECT_TRUE(model::diskFullError(refused.error()));
  const std::string text = refused.error().message();
  EXPECT_TRUE(base::startsWith(text, "не хватает места на диске для версии 1.0: нужно ")) << text;
  // Nothing is fetched yet, so the full 1000 bytes of the archive are added to the installed size
  // and the reserve. The free space differs between machines, so only its label is looked for
  // below.
  EXPECT_NE(text.find(fmt::format("({} байт)", (uint64_t(1) << 60) + 1000 + reserve)), std::string::npos) << text;
  EXPECT_NE(text.find("свободно "), std::string::npos) << text;
}

TEST(Queue, ThrottleSettings) {
  struct {
    int64_t flag;
    std::string mode;
    int64_t kbps;
  } cases[] = {{-1, "unlimited", 0}, {0, "unlimited", 0}, {1, "custom", 1}, {512, "custom", 512}};
  for (const auto& c : cases) {
    // Both fields start with other values than most rows expect, so a flag of 0 or below must
    // really overwrite the earlier custom limit: -1 gives a rate of 0, not -1.
    model::downloadsState d;
    d.throttle_mode = "custom";
    d.throttle_kbps = 9;
    delivery::applyThrottleSettings(d, c.flag);
    EXPECT_EQ(d.throttle_mode, c.mode) << c.flag;
    EXPECT_EQ(d.throttle_kbps, c.kbps) << c.flag;
  }
}

// --- the plan ----------------------------------------------------------------------------------------

// A release in memory: version 2.0 with a core module, an optional chess game that depends on an
// engine module, optional checkers and the English language module. Digests are those of the bytes
// the test stores for each package.
class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock stands still at 1740821400, which is 2025-03-01T09:30:00Z, the updated_at the
    // first test expects. The language lookup is replaced too, so the machine's own setting has no
    // say in the plan.
    services.emplace(base::services{.clock = [] { return base::fromUnix(1740821400); },
                                    .systemLanguage = [] { return std::string(); }});
    add("core-shell", false, {});
    add("chess", true, {"engine"});
    add("engine", true, {});
    add("checkers", true, {});
    add("lang-en", true, {});
    model::releaseManifestVersion v;
    v.version = "2.0";
    // A version owns the packages listed here by id; the catalog in manifest.packages alone does
    // not make a package part of it. The list starts with the language module on purpose of the
    // order tests: plans come out sorted, not in this order.
    v.package_ids = strings{"lang-en-2.0", "core-shell-2.0", "chess-2.0", "engine-2.0", "checkers-2.0"};
    manifest.available_versions = std::vector<model::releaseManifestVersion>{v};
    state.launcher->install_id = "abc";
  }
  void TearDown() override { services.reset(); }
  // Held in an optional so that SetUp can put the replacements in place and TearDown can end them
  // before the temporary directory and the other members are destroyed.
  std::optional<base::scopedServices> services;

  // Appends a package to the catalog and keeps its archive bytes under the module name, from which
  // size and digest are derived: "archive of chess" gives 16. The returned reference points into
  // the vector, so another add() may leave it dangling.
  model::releaseManifestPackage& add(const std::string& module, bool optional, strings deps,
                                        const std::string& version = "2.0") {
    model::releaseManifestPackage p;
    p.package_id = module + "-" + version;
    p.module_id = module;
    p.version = version;
    p.optional = optional;
    p.dependencies = deps;
    p.filename = module + ".zip";
    p.url = "http://server/files/" + module + ".zip";
    p.install_root = module == "engine" ? "shared" : "";
    bytes[module] = "archive of " + module;
    p.size = static_cast<int64_t>(bytes[module].size());
    p.sha256 = base::sha256Hex(bytes[module]);
    manifest.packages.push_back(p);
    return manifest.packages.back();
  }
  // Finds the first catalog entry of a module, whatever its version, and hands it out for
  // changing. An unknown name throws, so a misspelt module fails the test instead of changing
  // nothing.
  model::releaseManifestPackage& package(const std::string& module) {
    for (auto& p : manifest.packages) {
      if (p.module_id == module) return p;
    }
    throw std::runtime_error("no package " + module);
  }
  // Only forms the path; a test that wants the archive to exist writes it with dir.write.
  std::string store(const std::string& name) const { return dir / ("packages\\" + name); }

  // Keeps the order of the queue, so comparing with a list checks the sorting as well as the
  // content.
  static strings modules(const delivery::downloadPlan& plan) {
    strings out;
    for (const auto& i : plan.items) out.push_back(i.module_id);
    return out;
  }
  static strings ids(const delivery::downloadPlan& plan) {
    strings out;
    for (const auto& i : plan.items) out.push_back(i.package_id);
    return out;
  }

  // Must stay above env, whose initializer uses its path: members are initialized in the order of
  // their declaration.
  TempDir dir;
  model::launcherEnv env = testing_support::runEnv(dir.path());
  model::releaseManifest manifest;
  model::launcherState state;
  std::map<std::string, std::string> bytes;
};

TEST_F(Plan, DefaultQueueIsCoreAndLanguageSortedByPackageID) {
  auto plan = delivery::buildDownloadPlan("2.0", env, state, manifest);
  ASSERT_TRUE(plan) << plan.error().message();
  // chess, engine and checkers are optional and not selected, so they stay out. The language
  // module is optional too but is queued all the same.
  EXPECT_EQ(ids(*plan), (strings{"core-shell-2.0", "lang-en-2.0"}));
  EXPECT_TRUE(plan->skipped.empty());
  const model::downloadItem& core = plan->items[0];
  const std::string digest = package("core-shell").sha256;
  EXPECT_EQ(core.module_id, "core-shell");
  EXPECT_EQ(core.url, "http://server/files/core-shell.zip");
  EXPECT_EQ(core.filename, "core-shell.zip");
  EXPECT_EQ(core.target_version, "2.0");
  EXPECT_EQ(core.bytes_total, static_cast<int64_t>(bytes["core-shell"].size()));
  EXPECT_EQ(core.bytes_downloaded, 0);
  // The store names an archive by its digest, while filename keeps the name from the manifest. The
  // partial file uses the same digest in a subdirectory.
  EXPECT_EQ(core.package_path, store(digest + ".zip"));
  EXPECT_EQ(core.partial_path, store("partial\\" + digest + ".zip.partial"));
  EXPECT_EQ(core.sha256, digest);
  EXPECT_EQ(core.state, "queued");
  EXPECT_EQ(core.updated_at, "2025-03-01T09:30:00Z");
  EXPECT_EQ(core.error_message, "");
}

TEST_F(Plan, SelectionIsClosedOverDependencies) {
  state.modules->selected = strings{"chess"};
  auto plan = delivery::buildDownloadPlan("2.0", env, state, manifest);
  ASSERT_TRUE(plan) << plan.error().message();
  // chess brings its engine; the core module comes along although the selection does not name it
  EXPECT_EQ(modules(*plan), (strings{"chess", "core-shell", "engine", "lang-en"}));
  // Index 2 is the engine in the sorted queue above. The install root has to travel with the item,
  // since staging works from the queue.
  EXPECT_EQ(plan->items[2].install_root, "shared");
}

TEST_F(Plan, ExplicitSelectionStillGetsANewReleasesCoreModule) {
  // The selection an earlier module install stored: the core of 2.0, chess and its engine. Release
  // 2.0 now also has a core module "core-net".
  add("core-net", false, {});
  // The new module must be in the version's list as well as in the catalog to belong to 2.0.
  manifest.available_versions[0].package_ids.push_back("core-net-2.0");
  state.modules->selected = strings{"chess", "core-shell", "engine"};
  // Four of the five modules are at the target already, so they land in skipped and the queue
  // holds the new core module alone.
  state.modules->installed = {{"chess", "2.0"}, {"core-shell", "2.0"}, {"engine", "2.0"}, {"lang-en", "2.0"}};
  auto plan = delivery::buildDownloadPlan("2.0", env, state, manifest);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(modules(*plan), strings{"core-net"});
  EXPECT_EQ(plan->skipped, (strings{"chess", "core-shell", "engine", "lang-en"}));
}

TEST_F(Plan, ErrorsNameTheVersionOrTheModule) {
  auto absent = delivery::buildDownloadPlan("9.9", env, state, manifest);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "target version 9.9 is absent in manifest");
  // The first module met first in, first out without a package of the version.
  package("chess").dependencies = strings{"ghost", "engine"};
  package("engine").dependencies = strings{"phantom"};
  // From chess the walk queues ghost and then engine, so ghost is taken out and reported before
  // engine can bring in phantom. A last in, first out walk would name phantom.
  state.modules->selected = strings{"chess"};
  auto missing = delivery::buildDownloadPlan("2.0", env, state, manifest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "package for module ghost is absent in manifest");
}

TEST_F(Plan, PackageWithoutUsableDigestIsBroken) {
  // Missing, too short, not hexadecimal, and a path: the digest becomes a file name in the store,
  // so a text like the last one must not get as far as package_path.
  for (std::string sha : {std::string(), std::string(63, 'a'), std::string(63, 'a') + "z", std::string("../../x")}) {
    package("core-shell").sha256 = sha;
    auto plan = delivery::buildDownloadPlan("2.0", env, state, manifest);
    ASSERT_FALSE(plan) << sha;
    EXPECT_TRUE(base::is(plan.error(), archive::errPackageBroken)) << plan.error().message();
    EXPECT_NE(plan.error().message().find("core-shell-2.0"), std::string::npos) << plan.error().message();
  }
  // A package installed at the target already is not fetched, so its entry is not looked at.
  state.modules->installed = {{"core-shell", "2.0"}};
  // The manifest still carries the last bad digest of the loop. The plan succeeds only because the
  // core module is skipped before its digest is needed.
  auto plan = delivery::buildDownloadPlan("2.0", env, state, manifest);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->skipped, strings{"core-shell"});
}

// The installed version is compared with the target as text, not by version order, so a different
// spelling means the module is fetched again.
TEST_F(Plan, InstalledAtExactlyTheTargetIsSkipped) {
  state.modules->installed = {{"core-shell", "2.0"}, {"lang-en", "2.0.0"}};
  auto plan = delivery::buildDownloadPlan("2.0", env, state, manifest);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->skipped, strings{"core-shell"});
  EXPECT_EQ(modules(*plan), strings{"lang-en"});  // 2.0.0 is another version text
}

TEST_F(Plan, StoreDecidesVerifiedOrQueued) {
  const std::string core = package("core-shell").sha256;
  const std::string lang = package("lang-en").sha256;
  dir.write("packages\\" + core + ".zip", bytes["core-shell"]);
  // An archive of 18 bytes, as the manifest says, so the size cannot give it away and only the
  // digest does.
  dir.write("packages\\" + lang + ".zip", std::string(bytes["lang-en"].size(), 'x'));  // right size, wrong bytes
  dir.write("packages\\partial\\" + lang + ".zip.partial", "12345");
  auto plan = delivery::buildDownloadPlan("2.0", env, state, manifest);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->items.size(), 2u);
  EXPECT_EQ(plan->items[0].state, "verified");
  // A verified item counts as completely fetched, so it leaves nothing to download.
  EXPECT_EQ(plan->items[0].bytes_downloaded, plan->items[0].bytes_total);
  EXPECT_EQ(plan->items[1].state, "queued");
  // The 5 bytes are the length of the partial file "12345". The wrong archive of 18 bytes adds
  // nothing to the progress.
  EXPECT_EQ(plan->items[1].bytes_downloaded, 5);
}

TEST_F(Plan, CacheDirectoryAndBaseURL) {
  TempDir cache;
  // A cache directory takes the place of the whole packages directory: archives lie directly in
  // it, without another "packages" level.
  env.cacheDir = cache.path();
  // The base replaces the address from the manifest. Its trailing slashes are cut, then one slash
  // and the package's filename are added.
  env.args->packageBaseURL = "http://mirror/p///";
  auto plan = delivery::buildDownloadPlan("2.0", env, state, manifest);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->items[0].url, "http://mirror/p/core-shell.zip");
  EXPECT_EQ(plan->items[0].package_path, cache / (package("core-shell").sha256 + ".zip"));
  env.args->packageBaseURL = "///";
  plan = delivery::buildDownloadPlan("2.0", env, state, manifest);
  ASSERT_TRUE(plan);
  // A base of slashes alone is cut down to nothing, which leaves the single joining slash and the
  // filename.
  EXPECT_EQ(plan->items[0].url, "/core-shell.zip");
}

TEST_F(Plan, NormalizeClosesAndChecksAnExplicitSelection) {
  // The repeated chess collapses into one, and its engine is closed over and reported in added.
  // The core module is not brought in here, unlike in buildDownloadPlan.
  auto sel = delivery::normalizeSelectedModules("2.0", {"checkers", "chess", "chess"}, manifest);
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(sel->all, (strings{"checkers", "chess", "engine"}));
  EXPECT_EQ(sel->added, strings{"engine"});

  struct {
    std::string target;
    strings requested;
    std::string want;
  } errors[] = {
      {"9.9", {"chess"}, "target version 9.9 is absent in manifest"},
      {"2.0", {"chess", "backgammon"}, "module backgammon is not available in target version 2.0"},
  };
  for (const auto& e : errors) {
    auto got = delivery::normalizeSelectedModules(e.target, e.requested, manifest);
    ASSERT_FALSE(got) << e.want;
    EXPECT_EQ(got.error().message(), e.want);
  }
  package("engine").dependencies = strings{"ghost"};
  // The engine, not chess itself, asks for ghost, so dependencies of dependencies are checked too.
  // The text differs from the one buildDownloadPlan gives for the same gap.
  auto missing = delivery::normalizeSelectedModules("2.0", {"chess"}, manifest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "module ghost is not present in package catalog for version 2.0");
}

TEST_F(Plan, ModuleStatusRows) {
  package("chess").dependencies = strings{"lang-en", "engine"};
  // Stored in the opposite order of the expected output, which shows that the status sorts the
  // selection.
  state.modules->selected = strings{"chess", "checkers"};
  state.modules->installed = {{"core-shell", "1.0"}};
  auto status = delivery::buildModuleStatus("2.0", state, manifest);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(base::json::dump(base::json::encode(status->selected), base::json::Style::compact),
            R"(["checkers","chess"])");
  strings order;
  for (const auto& row : status->items) order.push_back(row.module_id);
  EXPECT_EQ(order, (strings{"checkers", "chess", "core-shell", "engine", "lang-en"}));
  // The dependencies come out sorted although the manifest now lists lang-en first, and a module
  // that is not installed has an empty version text.
  EXPECT_EQ(base::json::dump(base::json::encode(status->items[1]), base::json::Style::compact),
            R"({"module_id":"chess","package_id":"chess-2.0","optional":true,"selected":true,)"
            R"("installed_version":"","dependencies":["engine","lang-en"]})");
  // "selected" reflects the stored selection, so a core module reads false even though a plan
  // takes it anyway. An empty dependency list is written as null.
  EXPECT_EQ(base::json::dump(base::json::encode(status->items[2]), base::json::Style::compact),
            R"({"module_id":"core-shell","package_id":"core-shell-2.0","optional":false,"selected":false,)"
            R"("installed_version":"1.0","dependencies":null})");

  state.modules->selected.reset();
  status = delivery::buildModuleStatus("2.0", state, manifest);
  ASSERT_TRUE(status);
  // No stored selection is written as null, which keeps it apart from a list.
  EXPECT_EQ(base::json::dump(base::json::encode(status->selected), base::json::Style::compact), "null");
  EXPECT_FALSE(delivery::buildModuleStatus("3.0", state, manifest));
}

TEST_F(Plan, PlannedWorkFollowsTheQueue) {
  EXPECT_FALSE(delivery::plannedWork(env));
  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  model::downloadItem verified;
  verified.state = "verified";
  // A verified item has nothing left to download, yet it still waits to be installed and so counts
  // as planned work.
  st->state.downloads->items = std::vector<model::downloadItem>{verified};
  ASSERT_TRUE(model::saveState(env.rootDir, st->state));
  EXPECT_TRUE(delivery::plannedWork(env));
  // A state that cannot be read counts as work.
  dir.write("state\\state.json", R"({"schema_version": 7})");
  EXPECT_TRUE(delivery::plannedWork(env));
}

}  // namespace
