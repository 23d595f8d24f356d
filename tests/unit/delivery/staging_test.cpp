// Staging: the target among the verified downloads, extraction into the install roots, the inventory
// from the digests measured while writing, the per-version files, the state, and the errors the update
// run classifies.
#include <gtest/gtest.h>

#include <windows.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/winpath.h"
#include "delivery/cache.h"
#include "model/env.h"
#include "model/inventory.h"
#include "model/errors.h"
#include "model/failures.h"
#include "delivery/staging.h"
#include "model/state.h"
#include "model/args.h"
#include "model/state_diagnostics.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_rollback.h"
#include "support/stdout_capture.h"
#include "support/testing.h"
#include "archive/zip_builder.h"
#include "base/json_tree.h"

using testing_support::TempDir;

namespace {

// One file of a test package. The path serves both as the entry name in the archive and as the
// target in the description.
struct packageFile {
  std::string path;
  std::string content;
};

// An archive in the package store, named by its digest as the plan names it.
std::string store(const TempDir& dir, const std::string& bytes) {
  // The digest in the name is part of the contract: staging refuses an archive that does not lie
  // at the path its digest gives. Storing the same bytes twice yields the same file.
  return dir.write("packages/" + base::sha256Hex(bytes) + ".zip", bytes);
}

// A package archive in the store: its files deflated, and "package.json" describing them (mutable
// before writing). The name only tells the cases apart.
std::string writePackage(const TempDir& dir, const std::string& name, const std::string& id, const std::string& installRoot,
                         const std::vector<packageFile>& files,
                         const std::function<void(archive::packageMetadata&)>& mutate = nullptr) {
  (void)name;
  archive::packageMetadata m;
  m.schema_version = 1;
  m.package_id = id;
  m.install_root = installRoot;
  std::vector<archive::packageMetadataFile> described;
  std::vector<ziptest::Item> items;
  for (const auto& f : files) {
    // Size and digest are taken from the content that goes into the archive, so without mutate the
    // description is true and the package can be staged.
    described.push_back({f.path, f.path, static_cast<int64_t>(f.content.size()), base::sha256Hex(f.content), ""});
    items.push_back({.name = f.path, .data = f.content});
  }
  m.files = described;
  // Runs after the description is complete and before it is encoded, and touches the description
  // alone. That is how a test makes package.json disagree with the files packed beside it.
  if (mutate) mutate(m);
  items.insert(items.begin(), ziptest::Item{.name = "package.json", .data = base::json::dump(base::json::encode(m))});
  // The archive is hashed after mutate, so its own digest fits even when the description inside is
  // wrong. Such a package passes the check of the archive and fails later, at the file.
  return store(dir, ziptest::build(items));
}

// A queue item as the download leaves it: the digest and size of the archive at path (when there is
// one), which is where the plan put it.
model::downloadItem item(const std::string& id, const std::string& module, const std::string& version,
                            const std::string& path, const std::string& state = "verified") {
  model::downloadItem i;
  i.package_id = id;
  i.module_id = module;
  i.target_version = version;
  i.package_path = path;
  i.state = state;
  // Stays when no file can be read at path, as for items that stand for failed or foreign
  // downloads; bytes_total then keeps its default.
  i.sha256 = std::string(64, '0');
  // Digest and size are measured at this moment. A test that changes the archive after calling
  // item() gets a queue entry that no longer matches the file.
  if (auto bytes = base::fs::readFile(path)) {
    i.sha256 = base::sha256Hex(*bytes);
    i.bytes_total = static_cast<int64_t>(bytes->size());
  }
  return i;
}

// Runs the staging command against a real directory tree. A test writes archives, saves a state
// through arrange(), calls stage(), and then looks at the returned status, the printed text, the
// files and the state read back from disk.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    env.rootDir = dir.path();
    env.environment = "beta";
    env.payloadRelpath = "zelshell.exe";
  }
  // Writes the state as the test arranged it (ensureState creates the rest).
  void arrange(const std::function<void(model::launcherState&)>& change) {
    // Loads what is saved already, so changes pile up over several calls in one test. Loops
    // therefore reset the fields that an earlier round may have set.
    auto s = model::ensureState(env);
    // A failed assertion leaves arrange() only; the test that called it goes on.
    ASSERT_TRUE(s) << s.error().message();
    change(s->state);
    ASSERT_TRUE(model::saveState(env.rootDir, s->state));
  }
  model::launcherState stateNow() {
    auto s = model::readStandState(env.rootDir);
    // Two layers: the read may fail, or succeed without finding a state. EXPECT is used because
    // ASSERT cannot leave a function that returns a value, and the fallback below keeps the test
    // from using a state that is not there.
    EXPECT_TRUE(s && s->has_value());
    return s && s->has_value() ? **s : model::launcherState{};
  }
  // Runs the command and returns (status, standard output).
  std::pair<base::Status, std::string> stage() {
    // Capturing has to begin before the command runs and ends with this function, so messages of
    // the test itself do not mix with the command's output.
    testing_support::CaptureStdout out;
    base::Status s = delivery::runStageInstall(env);
    return {s, out.text()};
  }

  TempDir dir;
  model::launcherEnv env;
};

// The target is chosen by version order among verified items and does not depend on the order of
// the queue. In the mixed row 3.0 and 2.0 rank higher but are queued and failed, so 1.0 wins. When
// two spellings rank equal, the larger text settles it: "1.0.0" is "1.0" with more behind it.
TEST(InferTargetVersion, HighestVerifiedTargetByVersionOrder) {
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> items;  // target version, state
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"1.10.0 ranks above 1.9.0", {{"1.9.0", "verified"}, {"1.10.0", "verified"}}, "1.10.0"},
      {"order of the queue does not matter", {{"1.10.0", "verified"}, {"1.9.0", "verified"}}, "1.10.0"},
      {"only verified items count", {{"2.0", "failed"}, {"1.0", "verified"}, {"3.0", "queued"}}, "1.0"},
      {"blank targets are skipped", {{"", "verified"}, {"0.1", "verified"}}, "0.1"},
      {"a release ranks above its pre-release", {{"2.0.0-rc1", "verified"}, {"2.0.0", "verified"}}, "2.0.0"},
      {"equal rank: the larger text", {{"1.0", "verified"}, {"1.0.0", "verified"}}, "1.0.0"},
      {"nothing verified", {{"1.0", "downloading"}}, ""},
  };
  for (const auto& c : cases) {
    std::vector<model::downloadItem> items;
    // Package, module and path are the same for each item, so the version and the state alone can
    // decide.
    for (const auto& [v, st] : c.items) items.push_back(item("p", "m", v, "x.zip", st));
    EXPECT_EQ(delivery::inferTargetVersionFromDownloads(items), c.want) << c.name;
  }
}

TEST_F(Staging, StagesTheVerifiedPackagesOfTheTarget) {
  // Sizes to look for below: "payload 1.1" is 11 bytes and the board file 70000.
  const std::vector<packageFile> core = {{"zelshell.exe", "payload 1.1"}, {"data/Board.dat", std::string(70000, 'b')}};
  const std::vector<packageFile> lang = {{"Tags/de/shell.json", "{\"de\":1}"}};
  std::string corePath = writePackage(dir, "core.zip", "core-shell-1.1", "", core);
  // With the install root "shared" the files go into the data root, not into the directory of the
  // version.
  std::string langPath = writePackage(dir, "lang.zip", "lang-de-1.1", "shared", lang);
  arrange([&](model::launcherState& s) {
    // The active version is what a rollback would return to, so staging copies it into the
    // rollback fields checked at the end.
    s.install->active_version = "1.0";
    s.install->staging_version = "1.1";  // an earlier attempt
    // The old rollback reason and the diagnostic on the next line are leftovers that a successful
    // staging has to clear.
    s.rollback->rollback_reason = "manual_rollback";
    model::setDiagnostic(s, "update_package_broken", "staging", "earlier failure");
    // No target is given, so 1.1 is inferred as the highest verified version. The two 1.0 items
    // name archives that do not exist; staging must neither open them nor take the failed one as a
    // reason to stop.
    s.downloads->items = std::vector<model::downloadItem>{
        item("lang-de-1.1", "lang-de", "1.1", langPath),
        item("chess-1.0", "chess", "1.0", dir / "packages\\missing.zip", "failed"),
        item("core-shell-1.1", "core-shell", "1.1", corePath),
        item("core-shell-1.0", "core-shell", "1.0", dir / "packages\\other.zip"),
    };
  });
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions\\1.0"));
  ASSERT_TRUE(base::fs::writeFile(dir / "versions\\1.0\\zelshell.exe", "payload 1.0"));

  auto [status, out] = stage();
  ASSERT_TRUE(status) << status.error().message();

  const std::string vdir = dir / "versions\\1.1";
  // The package ids are sorted, although the language package stands first in the queue. The count
  // of 3 is the two core files and one language file; the environment marker is not in it.
  base::JSON want = {{"target_version", "1.1"},
                     {"staged_packages", {"core-shell-1.1", "lang-de-1.1"}},
                     {"staged_files", 3},
                     {"version_path", vdir},
                     {"shared_roots", {dir.path()}},
                     {"state_path", model::statePath(dir.path())}};
  // The whole output is compared, final newline included, so one extra printed line would fail
  // here.
  EXPECT_EQ(out, base::json::dump(want) + "\n");  // keys in their order

  EXPECT_EQ(base::fs::readFile(vdir + "\\zelshell.exe").value_or(""), "payload 1.1");
  EXPECT_EQ(base::fs::readFile(vdir + "\\data\\Board.dat").value_or("").size(), 70000u);
  EXPECT_EQ(base::fs::readFile(dir / "Tags\\de\\shell.json").value_or(""), "{\"de\":1}");
  EXPECT_EQ(base::fs::readFile(vdir + "\\environment").value_or(""), "beta\n");
  EXPECT_EQ(base::fs::readFile(dir / "versions\\1.0\\zelshell.exe").value_or(""), "payload 1.0");  // untouched

  // The inventory lists every file with the size and digest of what was written.
  auto inv = model::readInstalledFiles(dir.path(), "1.1");
  // A version without an inventory would be caught here, before the files are read from it.
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->source, "staging");
  std::vector<std::string> listed;
  for (const auto& f : inv->files) {
    listed.push_back(fmt::format("{}|{}|{}|{}|{}|{}", f.root, f.path, f.size, f.sha256, f.package_id, f.module_id));
  }
  // Sorted by root and then by path, with forward slashes and the letter case of the package. The
  // environment marker is written by staging itself and does not appear, as it belongs to no
  // package.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "shared|Tags/de/shell.json|8|" + base::sha256Hex(lang[0].content) + "|lang-de-1.1|lang-de",
                        "version|data/Board.dat|70000|" + base::sha256Hex(core[1].content) + "|core-shell-1.1|core-shell",
                        "version|zelshell.exe|11|" + base::sha256Hex(core[0].content) + "|core-shell-1.1|core-shell",
                    }));

  // The package use is in the cache index beside the archives.
  auto [index, intact] = delivery::loadPackagesIndex(dir / "packages");
  // The second value tells whether the index could be read whole; the entries are worth checking
  // only then.
  ASSERT_TRUE(intact);
  const std::string coreName = base::winpath::base(corePath);
  // Asserted first, because indexing a map with a missing key would add an empty entry and the
  // checks below would compare that.
  ASSERT_TRUE(index.entries.count(coreName));
  EXPECT_EQ(index.entries[coreName].last_used_by.version, "1.1");
  EXPECT_EQ(index.entries[coreName].last_used_by.environment, "beta");

  model::launcherState s = stateNow();
  // Staging prepares a version without switching to it: 1.1 waits as pending while 1.0 stays
  // active until the activation.
  EXPECT_EQ(s.install->pending_activation_version, "1.1");
  EXPECT_EQ(s.install->staging_version, "1.1");
  EXPECT_EQ(s.install->active_version, "1.0");
  EXPECT_EQ(s.install->environment, "beta");  // saved with the final save: the staging version was already 1.1
  // Both rollback fields come from the version that was active when staging ran, not from the one
  // being staged.
  EXPECT_EQ(s.rollback->previous_version, "1.0");
  EXPECT_EQ(s.rollback->rollback_candidate, "1.0");
  EXPECT_EQ(s.rollback->rollback_reason, "");
  EXPECT_EQ(s.diagnostics->last_error_code, "");
  EXPECT_EQ(s.diagnostics->last_error_stage, "");
  ASSERT_EQ(s.downloads->items.size(), 4u);  // the queue stays for the activation
  EXPECT_EQ(s.downloads->items[0].state, "verified");
}

TEST_F(Staging, NothingToStage) {
  // An empty queue and no target: success without output.
  {
    auto [status, out] = stage();
    EXPECT_TRUE(status);
    EXPECT_EQ(out, "");
    // stateNow() expects to find a state, so the command has created one even though there was
    // nothing to stage.
    EXPECT_EQ(stateNow().install->staging_version, "");
  }
  // Items but none verified.
  arrange([&](model::launcherState& s) {
    s.downloads->items = std::vector<model::downloadItem>{item("core", "core", "1.0", "x.zip", "failed")};
  });
  auto [status, out] = stage();
  // A queue without a verified item is an error, while the empty queue above is a success: here
  // downloads were planned and none arrived.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "нечего устанавливать: ни одна загрузка не дошла до состояния verified");
  EXPECT_EQ(out, "");
}

TEST_F(Staging, FailuresCarryTheirClassification) {
  const std::vector<packageFile> files = {{"zelshell.exe", "payload"}};
  // A row gives a target, a way to make the archive, the start of the message and the class of the
  // error. The messages differ by the step that failed: "read package metadata" before extraction,
  // "stage core" once the package itself is being staged.
  struct {
    const char* name;
    std::string target;  // -target-version
    std::function<std::string()> archive;
    std::string message;  // the start of the error's text
    std::string code;
  } cases[] = {
      {"no verified package of the given target", "2.0",
       [&] { return writePackage(dir, "a.zip", "core", "", files); },
       "поломка канала обновлений: no verified packages found for target version 2.0", "update_channel_broken"},
      {"no description in the archive", "",
       [&] { return store(dir, ziptest::build({{.name = "zelshell.exe", .data = "payload"}})); },
       "read package metadata for core: ", "update_package_broken"},
      {"unknown install root", "",
       [&] { return writePackage(dir, "c.zip", "core", "elsewhere", files); },
       "resolve install root for core: unsupported install_root \"elsewhere\"", "update_failed"},
      {"a file that does not match its description", "",
       [&] {
         // The archive is intact and matches its own digest; what does not fit is the digest that
         // package.json gives for the file inside.
         return writePackage(dir, "d.zip", "core", "", files, [](archive::packageMetadata& m) {
           m.files[0].sha256 = std::string(64, '0');
         });
       },
       "stage core: ", "update_package_broken"},
      {"a damaged archive", "",
       [&] {
         // The package is first written whole and then read back to be cut. The whole copy stays
         // in the store under its own digest and is not queued.
         std::string p = writePackage(dir, "e.zip", "core", "", {{"zelshell.exe", std::string(5000, 'z')}});
         std::string bytes = base::fs::readFile(p).value();
         // The end record of a zip without a comment is 22 bytes long, so cutting 30 removes it
         // and reaches 8 bytes into the directory before it.
         bytes.resize(bytes.size() - 30);  // the end of the central directory is lost (and signed so)
         // The cut bytes are stored under their own digest, so size and digest agree with the
         // queue and the zip reader has to notice the damage.
         return store(dir, bytes);
       },
       "read package metadata for core: ", "update_package_broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The archive must exist before item() is called below, since item() takes the digest from the
    // file.
    std::string path = c.archive();
    arrange([&](model::launcherState& s) {
      s.install->pending_activation_version = "";
      s.install->staging_version = "";
      s.downloads->items = std::vector<model::downloadItem>{item("core", "core", "1.0", path)};
    });
    // Set in each round, also when empty; otherwise the "2.0" of the first row would stay in force
    // for the rows after it.
    env.args->targetVersion = c.target;
    auto [status, out] = stage();
    ASSERT_FALSE(status);
    EXPECT_TRUE(base::startsWith(status.error().message(), c.message)) << status.error().message();
    // The class, not the text, is what the update run acts on. A missing package is a fault of the
    // channel, a bad archive a broken package, and an unknown install root falls to the general
    // code.
    EXPECT_EQ(model::classifyUpdateFailure(status.error()), c.code) << status.error().message();
    EXPECT_EQ(out, "");
    // What the failed staging laid out is gone again, and with it the staging mark.
    model::launcherState s = stateNow();
    EXPECT_EQ(s.install->pending_activation_version, "");
    EXPECT_EQ(s.install->staging_version, "");
    // With no target given the version is inferred from the item, which is 1.0, so that is the
    // directory to look for.
    EXPECT_FALSE(base::fs::exists(dir / ("versions\\" + (c.target.empty() ? std::string("1.0") : c.target))));
  }
}

TEST_F(Staging, AVersionIsLaidOutOnlyWhole) {
  std::string core = writePackage(dir, "core.zip", "core-shell-1.1", "", {{"zelshell.exe", "payload 1.1"}});
  arrange([&](model::launcherState& s) {
    // Two packages of one version, one verified and one failed. The verified one could be
    // extracted, but a version with a missing part must not be offered for activation.
    s.downloads->items = std::vector<model::downloadItem>{
        item("core-shell-1.1", "core-shell", "1.1", core),
        item("core-data-1.1", "core-data", "1.1", dir / "packages\\data.zip", "failed"),
    };
    // item() takes no error text, so it is put in afterwards. The refusal repeats it behind the
    // package id, which tells the user why the download failed.
    s.downloads->items[1].error_message = "сервер обновлений ответил отказом: статус 404 Not Found";
  });
  auto [status, out] = stage();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "поломка канала обновлений: не загрузились пакеты версии 1.1: core-data-1.1: "
            "сервер обновлений ответил отказом: статус 404 Not Found");
  // The packages that did arrive are sound, so the failure is counted against the channel and not
  // as a broken package.
  EXPECT_EQ(model::classifyUpdateFailure(status.error()), "update_channel_broken");
  EXPECT_EQ(out, "");
  // The refusal comes before anything is laid out, or leaves no trace of it.
  EXPECT_FALSE(base::fs::exists(dir / "versions\\1.1"));
  EXPECT_EQ(stateNow().install->pending_activation_version, "");
}

TEST_F(Staging, FailedStagingTakesAwayOnlyWhatItOwns) {
  // A staging that fails on its second package: the first one's files were already written.
  const std::string good = writePackage(dir, "good.zip", "a-1.1", "", {{"zelshell.exe", "payload 1.1"}});
  // The description is wrong on purpose, so this package fails at its file, after package a has
  // been staged.
  const std::string bad = writePackage(dir, "bad.zip", "b-1.1", "", {{"data/x.dat", "x"}}, [](archive::packageMetadata& m) {
    m.files[0].sha256 = std::string(64, '0');
  });
  // Ownership decides about the directory after a failure: staging may delete what it made or what
  // the staging mark claims, but not a version in use or kept for a rollback.
  struct {
    const char* name;
    std::function<void(model::launcherState&)> before;  // the state and directory the staging meets
    bool removed;
  } cases[] = {
      {"a directory this staging made", [](model::launcherState&) {}, true},
      {"what an interrupted staging of the version left",
       [&](model::launcherState& s) {
         // The mark says that an earlier run was still laying out this version, so its
         // half-written directory may go.
         s.install->staging_version = "1.1";
         dir.write("versions\\1.1\\half.dat", "half");
       },
       true},
      {"the active version staged again",
       [&](model::launcherState& s) {
         // The version is marked as staging and active at once. Being active wins, since deleting
         // the directory would take away the version that is in use.
         s.install->active_version = s.install->staging_version = "1.1";
         dir.write("versions\\1.1\\zelshell.exe", "payload 1.1");
       },
       false},
      {"a version kept for a rollback, without the staging mark",
       [&](model::launcherState& s) {
         // The directory was there before and carries no staging mark, so a failed run has no
         // claim to it.
         s.rollback->previous_version = "1.1";
         dir.write("versions\\1.1\\zelshell.exe", "payload 1.1");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh tree. In the first round there is no such directory yet, and
    // removing it must succeed all the same.
    ASSERT_TRUE(base::fs::removeAll(dir / "versions"));
    arrange([&](model::launcherState& s) {
      *s.install = {};
      *s.rollback = {};
      s.downloads->items =
          std::vector<model::downloadItem>{item("a-1.1", "a", "1.1", good), item("b-1.1", "b", "1.1", bad)};
      // Comes after the resets above, so that the fields a case sets are not wiped, and after the
      // removal of the tree, so that its files survive until the staging runs.
      c.before(s);
    });
    auto [status, out] = stage();
    ASSERT_FALSE(status);
    EXPECT_EQ(base::fs::exists(dir / "versions\\1.1"), !c.removed);
    if (c.removed) {
      // When the directory goes, the mark goes with it; a mark left behind would claim a directory
      // that is no longer there.
      EXPECT_EQ(stateNow().install->staging_version, "");
    }
  }
}

// The queue in the state is no proof: an archive is extracted only from its place in the store and
// only with the signed size and digest.
TEST_F(Staging, ExtractsOnlyTheSignedArchiveAtItsStorePath) {
  const std::string good = writePackage(dir, "good", "core", "", {{"zelshell.exe", "payload"}});
  // A well-formed package that could be installed like the good one, so nothing but its place,
  // size or digest gives staging a reason to refuse it. The bytes are kept in memory to be written
  // elsewhere.
  const std::string evil = base::fs::readFile(writePackage(dir, "evil", "core", "", {{"zelshell.exe", "evil"}})).value();
  struct {
    const char* name;
    std::function<model::downloadItem()> arrange;
    std::string message;
  } cases[] = {
      {"an archive swapped after its download",
       [&] {
         // The order matters: item() notes the digest of the good archive, and only then is the
         // file overwritten. The other way round the queue would describe the swapped archive.
         model::downloadItem i = item("core", "core", "1.0", good);
         EXPECT_TRUE(base::fs::writeFile(good, evil));
         return i;
       },
       "stage core: пакет испорчен: архив " + base::quote(good) + " не совпадает с подписанным пакетом core (размер или SHA-256)"},
      {"an archive outside the store",
       [&] { return item("core", "core", "1.0", dir.write("elsewhere/" + base::winpath::base(good), evil)); },
       "stage core: пакет испорчен: архив " + base::quote(dir / ("elsewhere\\" + base::winpath::base(good))) +
           " пакета core лежит не на своём месте в хранилище (" +
           base::quote(dir / ("packages\\" + base::sha256Hex(evil) + ".zip")) + ")"},
      {"another size than signed",
       [&] {
         model::downloadItem i = item("core", "core", "1.0", good);
         // The digest is still right, so this row fails on the size alone; a count one byte off is
         // enough.
         i.bytes_total += 1;
         return i;
       },
       "stage core: пакет испорчен: архив " + base::quote(good) + " не совпадает с подписанным пакетом core (размер или SHA-256)"},
      {"no digest to check", [&] {
         model::downloadItem i = item("core", "core", "1.0", good);
         // Without a digest the archive is refused. verifyPackageFile is more lenient, as it
         // accepts a file by its name when neither size nor digest is given.
         i.sha256 = "";
         return i;
       },
       "stage core: пакет испорчен: "},
  };
  const std::string goodBytes = base::fs::readFile(good).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row overwrites the good archive, so it is restored before each row prepares its
    // own case.
    ASSERT_TRUE(base::fs::writeFile(good, goodBytes));
    model::downloadItem i = c.arrange();
    arrange([&](model::launcherState& s) {
      s.install->staging_version = "";
      s.downloads->items = std::vector<model::downloadItem>{i};
    });
    auto [status, out] = stage();
    ASSERT_FALSE(status);
    EXPECT_TRUE(base::startsWith(status.error().message(), c.message)) << status.error().message();
    EXPECT_EQ(model::classifyUpdateFailure(status.error()), "update_package_broken");
    // The payload itself must be absent, whichever archive it would have come from.
    EXPECT_FALSE(base::fs::exists(dir / "versions\\1.0\\zelshell.exe"));
    EXPECT_EQ(stateNow().install->pending_activation_version, "");
  }
}

// A package installed into the data root itself may not reach the launcher's own entries there.
TEST_F(Staging, SharedPackagesMayNotWriteTheLaunchersOwnFiles) {
  // Refused rows have to stay ahead of the accepted ones. An accepted row leaves Media\a.wav and a
  // pending version behind, and the loop clears neither, so a refused row after it would fail its
  // last checks. What counts is the first part of the resolved path: "a/../state/x" leads into
  // state, while "Tags/state/x.json" does not. INSTAL~1.JSO has the form of a Windows short name,
  // which install-id.json could have.
  struct {
    const char* target;
    bool refused;
  } cases[] = {
      {"state/state.json", true},
      {"State\\x.json", true},
      {"a/../state/x", true},
      {"packages/x.zip", true},
      {"versions/1.0/zelshell.exe", true},
      {"logs/launcher.log", true},
      {"core.tmp/cd1.tmp", true},
      {"crash.dmp/x.dmp", true},
      {"install-id.json", true},
      {"zel27-launcher.exe", true},
      {"ZEL27-LAUNCHER-BETA.EXE.old", true},
      {"INSTAL~1.JSO", true},
      // neighbours of those names are the package's own
      {"statement.txt", false},
      {"packages2/x", false},
      {"Tags/state/x.json", false},
      {"Media/logs.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The harmless file stands first in the package, so a check made file by file during
    // extraction would already have written it.
    const std::string p = writePackage(dir, "shared", "sounds", "shared", {{"Media/a.wav", "RIFF"}, {c.target, "evil"}});
    arrange([&](model::launcherState& s) {
      s.install->staging_version = "";
      s.downloads->items = std::vector<model::downloadItem>{item("sounds", "sounds", "1.0", p)};
    });
    auto [status, out] = stage();
    EXPECT_EQ(!status, c.refused) << (status ? "" : status.error().message());
    if (!c.refused) continue;
    // The message quotes the target as the package spells it, "a/../state/x" for example, and not
    // the resolved path.
    EXPECT_EQ(status.error().message(), fmt::format("stage sounds: пакет испорчен: пакет sounds с общим корнем кладёт файл "
                                                    "{} в служебные файлы загрузчика",
                                                    base::quote(c.target)));
    EXPECT_EQ(model::classifyUpdateFailure(status.error()), "update_package_broken");
    EXPECT_FALSE(base::fs::exists(dir / "Media\\a.wav"));  // refused before anything was extracted
    EXPECT_EQ(stateNow().install->pending_activation_version, "");
  }
}

TEST_F(Staging, AVersionThatIsNotOneNameMakesNoDirectory) {
  const std::string p = writePackage(dir, "a", "core", "", {{"zelshell.exe", "payload"}});
  // A path that climbs, a separator, the parent directory and a device name reserved by Windows:
  // none of them can serve as the name of one directory under versions.
  for (const char* target : {"x/../EVIL_nested", "a\\b", "..", "CON"}) {
    arrange([&](model::launcherState& s) {
      s.downloads->items = std::vector<model::downloadItem>{item("core", "core", target, p)};
    });
    // The item and the argument carry the same text, so a verified package of the target exists
    // and the name itself is what gets refused.
    env.args->targetVersion = target;
    auto [status, out] = stage();
    ASSERT_FALSE(status) << target;
    EXPECT_EQ(status.error().message(),
              fmt::format("версия {} не годится как имя папки: нужно одно простое имя", base::quote(target)));
  }
  // Not even the parent directory is made, so the name is checked before the first directory is
  // created.
  EXPECT_FALSE(base::fs::exists(dir / "versions"));
  EXPECT_FALSE(base::fs::exists(dir / "EVIL_nested"));
}

TEST_F(Staging, NoEnvironmentMarkerWithoutAnEnvironmentName) {
  std::string p = writePackage(dir, "a.zip", "core", "", {{"zelshell.exe", "payload"}});
  arrange([&](model::launcherState& s) {
    s.downloads->items = std::vector<model::downloadItem>{item("core", "core", "1.0", p)};
  });
  // Cleared after the state is arranged, so it is the staging run that meets the missing name. It
  // still has to succeed and merely leaves the marker out.
  env.environment = "";
  auto [status, out] = stage();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(base::fs::exists(dir / "versions\\1.0\\environment"));
  EXPECT_EQ(stateNow().install->environment, "");
  // No manifest could be loaded (no file, no server): no copy either.
  EXPECT_FALSE(base::fs::exists(dir / "versions\\1.0\\manifest.json"));
}

TEST(VersionManifestCopy, KeepsTheVersionAndItsPackagesWithoutTheDecision) {
  model::releaseManifest m;
  m.schema_version = 1;
  m.channel = "stable";
  m.recommended_version = "1.1";
  m.minimum_allowed_version = "1.0";
  m.notify_interval_hours = 24;
  auto version = [](const std::string& v, const std::string& status) {
    model::releaseManifestVersion e;
    e.version = v;
    e.status = status;
    return e;
  };
  auto package = [](const std::string& id, const std::string& v) {
    model::releaseManifestPackage p;
    p.package_id = id;
    p.version = v;
    p.signature = "sig-" + id;
    return p;
  };
  // Version 1.1 is listed twice with different statuses, to show which entry is taken, and 1.1.0
  // is there as a near match that must stay out.
  m.available_versions = std::vector<model::releaseManifestVersion>{version("1.0", "available"), version("1.1", "available"),
                                                                       version("1.1", "blocked"), version("1.1.0", "available")};
  m.packages = std::vector<model::releaseManifestPackage>{package("core-1.0", "1.0"), package("core-1.1", "1.1"),
                                                             package("chess-1.1.0", "1.1.0"), package("chess-1.1", "1.1")};
  // Decision and notice are both filled in, so the checks below can show that the first is dropped
  // and the second kept.
  m.decision = model::releaseDecision{3, "2099-01-01T00:00:00Z", "sig"};
  m.launcher_notice = model::launcherNotice{"outdated", "0.3", "https://x.example/", ""};

  auto copy = delivery::versionManifestCopy(m, "1.1");
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->available_versions.size(), 1u);
  EXPECT_EQ(copy->available_versions[0].status, "available");  // the first entry of the version
  // Two of the four packages carry version 1.1. They keep the order of the manifest, core before
  // chess, and are not sorted by id.
  ASSERT_EQ(copy->packages.size(), 2u);
  EXPECT_EQ(copy->packages[0].package_id, "core-1.1");
  EXPECT_EQ(copy->packages[1].package_id, "chess-1.1");
  // Package entries are taken over with their signatures unchanged.
  EXPECT_EQ(copy->packages[1].signature, "sig-chess-1.1");
  EXPECT_FALSE(copy->decision);
  EXPECT_TRUE(copy->launcher_notice);
  EXPECT_EQ(copy->recommended_version, "1.1");
  EXPECT_EQ(copy->channel, "stable");

  // A version the manifest does not list gives no copy at all, rather than one without packages.
  EXPECT_FALSE(delivery::versionManifestCopy(m, "1.2"));
  // The same version however it is spelled (model::sameVersion), and no other.
  auto spelled = delivery::versionManifestCopy(m, " 1.1");
  ASSERT_TRUE(spelled);
  // The blank in front is ignored, but 1.1.0 remains another version: counting it as the same
  // would make three packages.
  EXPECT_EQ(spelled->packages.size(), 2u);
}

}  // namespace
