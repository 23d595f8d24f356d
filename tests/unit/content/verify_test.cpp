/*
 * Checks the verification of an installed version from the file passes up to the launcher's entry
 * points. Most tests build an installation, damage it, call run() and compare the report; the
 * state file is then read back to see what was recorded. A fast pass looks at presence and size,
 * and a finding there makes the digests of that package's files be computed; with Repair::yes the
 * broken files are then restored. The history and text tests feed hand-made reports to the merging
 * and wording functions without a disk. Time comes from the fixture's test clock, so recorded
 * stamps compare exactly.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "content/verify.h"
#include "model/run.h"
#include "model/env.h"
#include "model/installgate.h"
#include "model/state.h"
#include "model/state_modules.h"
#include "model/state_telemetry.h"
#include "model/state_verify.h"
#include "i18n/catalog.h"
#include "register/registry.h"
#include "content/verify_fixture.h"
#include "base/json_tree.h"

namespace {

using content::Repair;
using content::verifyFinding;
using content::verifyReport;
using model::verifyFileRecord;
using namespace verifytest;

// Expected texts are looked up in the catalog, so a change of wording does not break the tests
// that use these helpers; the overload fills the count placeholder.
std::string T(const char* key) { return i18n::T(key); }
std::string T(const char* key, int64_t count) { return i18n::T(key, {{"count", i18n::arg(count)}}); }

// Names are padded to three digits so that list order and byte order agree. Contents differ per
// file but have equal length for equal digit counts: "content of 42" and "content of 50" are both
// 13 bytes, which lets a test change content without changing size.
Files numbered(const std::string& prefix, int n) {
  Files out;
  for (int i = 0; i < n; ++i) out.emplace_back(fmt::format("{}{:03}.dat", prefix, i), fmt::format("content of {}", i));
  return out;
}

// Keeps the order of the findings, so comparisons with this list check the order as well as the
// content. The detail is left out.
std::vector<std::string> pathsOf(const std::vector<verifyFinding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.path + " " + f.problem);
  return out;
}

// Extends the installation fixture with the verification call and with inventories that need not
// match any package.
class Verify : public Installation {
 protected:
  // The run whose checks the entry points record.
  model::updateRun record_;
  // Returns only the report. What the same call stores in the state file has to be read with
  // savedState(), and the default leaves the disk unrepaired.
  verifyReport run(Repair repair = Repair::no, Recorder* progress = nullptr) {
    return content::verifyAndRepairInstall(repair, progress, env);
  }
  // An inventory written as given (entries of package "p", module "m").
  void rawInventory(std::vector<model::installedFileEntry> entries) {
    // The list was passed by value, so the caller's entries keep their empty ids. Filling in one
    // package id makes all such entries one package, and a fast finding in one of them brings the
    // digests of all into play.
    for (auto& e : entries) {
      if (e.package_id.empty()) e.package_id = "p";
      e.module_id = "m";
    }
    ASSERT_TRUE(model::writeInstalledFiles(dir.path(), kVersion, model::kSourceStaging, entries));
  }
  std::string statePath() const { return model::statePath(dir.path()); }
};

// --- when there is nothing to verify -------------------------------------------------------------------

TEST_F(Verify, NoActiveVersionIsNoInstallAndRecordsNothing) {
  // The state file exists and can be read, but its active version is blank, as before a first
  // installation.
  state("");
  Recorder progress;
  verifyReport r = run(Repair::yes, &progress);
  EXPECT_EQ(r.result, "no_install");
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(r.state_path, statePath());
  EXPECT_EQ(r.total_ms, 0);
  EXPECT_TRUE(progress.lines.empty());
  // The saved state still has no time of a check, so this outcome leaves no trace there.
  EXPECT_EQ(savedState().verify->last_check_at, "");
}

TEST_F(Verify, StateThatCannotBeLoadedIsNoInstallAndFailsTheCommand) {
  // The fixture writes schema version 1; this file is well-formed JSON whose version is not
  // supported.
  const std::string text = R"({"schema_version": 2})";
  dir.write("state/state.json", text);
  verifyReport r = run(Repair::yes);
  // The whole dump is compared, so it also shows which fields are left out: neither the state path
  // nor the empty lists appear.
  EXPECT_EQ(base::json::dump(base::json::encode(r)),
            "{\n  \"version\": \"\",\n  \"result\": \"no_install\",\n  \"checked_files\": 0,\n  \"hashed_files\": 0,\n"
            "  \"fast_ms\": 0,\n  \"total_ms\": 0\n}");
  // A script must not take a state it cannot read for "nothing installed, all fine".
  auto s = content::runVerifyInstall(Repair::yes, env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported state schema_version 2");
  // The unreadable state is left byte for byte as it was, even though a repair was asked for.
  EXPECT_EQ(read(statePath()), text);
}

TEST_F(Verify, NoInventoryAndNoManifestIsNoReferenceRecordedButNotCounted) {
  // Only the state is written: version 1.0 is active, but there is neither an inventory nor a
  // manifest to say which files belong to it.
  state(kVersion);
  Recorder progress;
  verifyReport r = run(Repair::yes, &progress);
  EXPECT_EQ(r.result, "no_reference");
  EXPECT_EQ(r.version, kVersion);
  EXPECT_EQ(progress.lines, std::vector<std::string>{"status " + T("step.verify")});  // no announcement
  model::launcherState s = savedState();
  EXPECT_EQ(s.verify->last_check_result, "no_reference");
  EXPECT_EQ(s.verify->last_check_version, kVersion);
  EXPECT_EQ(s.verify->last_check_at, kNowText);
  // The verify section records the attempt, but the telemetry counts only checks that had
  // something to compare with.
  EXPECT_EQ(s.telemetry->integrity_checks, 0);
}

// --- the reference -------------------------------------------------------------------------------------

// An archive of exactly the size of `like` whose description lists other files.
std::string impostorArchive(const BuiltPackage& like) {
  BuiltPackage fake = buildPackage({.id = like.entry.package_id, .files = {{"evil.txt", "planted"}}});
  std::string metadata = base::json::dump(base::json::encode(fake.metadata));
  auto build = [&](size_t pad) {
    // Method 0 stores the padding without compression, so each byte of padding lengthens the
    // archive by exactly one byte.
    return ziptest::build({{.name = "package.json", .data = metadata}, {.name = "pad", .data = std::string(pad, 'x'), .method = 0}});
  };
  // The first build, with empty padding, measures the fixed part. The second pads by the
  // difference: a fixed part of 300 bytes and a target of 1000 would need 700.
  size_t base = build(0).size();
  // The original has to be larger than the fixed part, otherwise the unsigned subtraction in the
  // next step would wrap around.
  EXPECT_GT(like.archive.size(), base);
  std::string out = build(like.archive.size() - base);
  EXPECT_EQ(out.size(), like.archive.size());
  return out;
}

// All four packages have their files on disk, so the stored archives and the recorded modules
// alone decide who enters the new inventory. install() is not used, because it would write the
// inventory that has to be missing.
TEST_F(Verify, MissingInventoryIsRebuiltOnlyFromArchivesTheManifestSigns) {
  BuiltPackage a = buildPackage({.id = "a", .files = {{"a/one.txt", "one"}, {"a/two.txt", "two"}}});
  BuiltPackage b = buildPackage({.id = "b", .files = {{"b.bin", std::string(4096, 'b')}}});
  BuiltPackage c = buildPackage({.id = "c", .files = {{"c.txt", "not installed here"}}});
  BuiltPackage d = buildPackage({.id = "d", .files = {{"d.txt", "archive gone"}}});
  for (const auto* p : {&a, &b, &c, &d}) {
    cache(*p);
    placeFiles(*p);
  }
  versionManifest({a.entry, b.entry, c.entry, d.entry});
  // The state lists module c at 0.9 while 1.0 is active. It is therefore neither rebuilt nor
  // reported as uncovered, although its archive is whole.
  state(kVersion, {"a", "b", "d"}, [](model::launcherState& s) { s.modules->installed["c"] = "0.9"; });
  // b's place in the store holds another archive of the same size; d's is empty.
  ASSERT_TRUE(base::fs::writeFile(storePath(b), impostorArchive(b)));
  ASSERT_TRUE(base::fs::removeFile(storePath(d)));

  verifyReport r = run();
  EXPECT_EQ(r.result, "ok");
  // Only the two files of package a count; files of uncovered packages are not checked, as nothing
  // vouches for what they should be.
  EXPECT_EQ(r.checked_files, 2);
  EXPECT_EQ(std::vector<std::string>(r.uncovered_packages), (std::vector<std::string>{"b", "d"}));
  // The rebuilt inventory is written to disk, and its source tells it apart from one written by
  // staging.
  auto written = model::readInstalledFiles(dir.path(), kVersion);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->source, "packages");
  std::vector<std::string> paths;
  for (const auto& e : written->files) paths.push_back(e.package_id + ":" + e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a:a/one.txt", "a:a/two.txt"}));
  EXPECT_EQ(std::vector<std::string>(savedState().verify->uncovered_packages), (std::vector<std::string>{"b", "d"}));
}

TEST_F(Verify, NoArchiveServesTheRebuildIsNoReferenceWithTheUncoveredPackages) {
  BuiltPackage a = buildPackage({.id = "a", .files = {{"a.txt", "a"}}});
  // The manifest names package a, but neither its archive nor its files exist, so the rebuild has
  // nothing to read from.
  versionManifest({a.entry});
  state(kVersion, {"a"});
  verifyReport r = run();
  EXPECT_EQ(r.result, "no_reference");
  EXPECT_EQ(std::vector<std::string>(r.uncovered_packages), std::vector<std::string>{"a"});
  // A rebuild that yields nothing writes no inventory; an empty one on disk would look like a
  // reference that lists no files.
  EXPECT_FALSE(model::readInstalledFiles(dir.path(), kVersion));
}

// --- the two passes ------------------------------------------------------------------------------------

TEST_F(Verify, AFastFindingHashesEveryFileOfItsPackageOnly) {
  // Three files of this package are damaged in three ways. Two of them are visible to the fast
  // pass, and they cause the third, of unchanged size, to be found by its digest.
  BuiltPackage big = buildPackage({.id = "big", .files = numbered("big/f", 100)});
  BuiltPackage other = buildPackage({.id = "other", .files = numbered("other/g", 3)});
  install({big, other});
  ASSERT_TRUE(base::fs::removeFile(fileOf("big/f007.dat")));
  ASSERT_TRUE(base::fs::writeFile(fileOf("big/f042.dat"), "CONTENT of 42"));  // same size, other bytes
  ASSERT_TRUE(base::fs::writeFile(fileOf("big/f050.dat"), "short"));
  ASSERT_TRUE(base::fs::writeFile(fileOf("other/g001.dat"), "CONTENT of 1"));  // its package has no finding

  verifyReport r = run();
  EXPECT_EQ(r.result, "diverged");
  // All 100 + 3 files are looked at, but only 98 are hashed: the 100 of package big less two. The
  // changed file in package other stays unnoticed, since no finding led there.
  EXPECT_EQ(r.checked_files, 103);
  EXPECT_EQ(r.hashed_files, 98);  // the missing and the short file are not hashed
  ASSERT_EQ(pathsOf(r.broken), (std::vector<std::string>{"big/f007.dat missing", "big/f042.dat hash", "big/f050.dat size"}));
  EXPECT_EQ(r.broken[0].detail, "файла нет на диске");
  EXPECT_EQ(r.broken[1].detail, "содержимое не совпадает с выпуском");
  // "content of 50" has 13 bytes and "short" has 5; the detail gives the actual size first and the
  // expected one second.
  EXPECT_EQ(r.broken[2].detail, "размер 5, а должен быть 13");
  EXPECT_EQ(r.broken[0].package_id, "big");
  EXPECT_EQ(r.broken[0].module_id, "big");
  EXPECT_EQ(r.broken[0].root, "version");
  EXPECT_TRUE(r.repaired.empty());
  EXPECT_TRUE(r.unrepaired.empty());
}

// This is the price of the fast pass: with no missing file and no wrong size in the package, no
// digest is computed and the changed byte content passes as whole.
TEST_F(Verify, ChangedContentOfTheRightSizeAloneIsOK) {
  BuiltPackage p = buildPackage({.id = "p", .files = numbered("f", 3)});
  install({p});
  ASSERT_TRUE(base::fs::writeFile(fileOf("f001.dat"), "CONTENT of 1"));
  Recorder progress;
  verifyReport r = run(Repair::yes, &progress);
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.checked_files, 3);
  EXPECT_EQ(r.hashed_files, 0);
  EXPECT_EQ(progress.lines, (std::vector<std::string>{"status " + T("step.verify"), "status " + T("step.verify.ok")}));
  EXPECT_EQ(r.state_path, statePath());
}

TEST_F(Verify, UserDataUnknownRootsAndRefusedPathsAreSkippedUncounted) {
  // No package is built here; the inventory is written directly, so that it can hold paths and
  // roots that a normal package would not have.
  state(kVersion);
  struct {
    const char* path;
    const char* root;
    int64_t size;
    const char* onDisk;  // the file created under the version directory ("" none)
    bool counted;
    const char* problem;  // "" none
  } cases[] = {
      // player data, whatever its state
      {"profiles/alice/stats.dat", "version", 10, "", false, ""},
      {"Options.C", "version", 10, "", false, ""},
      {"sub/nickname.c", "shared", 10, "", false, ""},
      {" PLAYER.CDB ", "version", 10, "", false, ""},
      {"Профили/../profiles/x/options.c", "version", 10, "", false, ""},
      // no directory for the root
      {"x.txt", "elsewhere", 1, "x.txt", false, ""},
      // refused by the safe join
      {"../outside.txt", "version", 1, "", false, ""},
      {"x/../../y.txt", "version", 1, "", false, ""},
      {"C:/abs.txt", "version", 1, "", false, ""},
      {"/rooted.txt", "version", 1, "", false, ""},
      {"", "version", 1, "", false, ""},
      {"CON.txt", "version", 1, "", false, ""},
      {"sub/Nul", "version", 1, "", false, ""},
      {"lpt9.log", "version", 1, "", false, ""},
      {"trail.", "version", 1, "", false, ""},
      {"a.txt:stream", "version", 1, "", false, ""},
      // accepted, in every spelling the join cleans
      {"plain/Sub-dir_1/f.2.txt", "version", 3, "plain/Sub-dir_1/f.2.txt", true, ""},
      {"back\\slash.txt", "version", 3, "back/slash.txt", true, ""},
      {"a//b.txt", "version", 3, "a/b.txt", true, ""},
      {"./dot.txt", "version", 3, "dot.txt", true, ""},
      {"COM10.txt", "version", 3, "COM10.txt", true, ""},
      {".hidden", "version", 3, ".hidden", true, ""},
      {"Кириллица/файл.txt", "version", 3, "Кириллица/файл.txt", true, ""},
      {"with space.txt", "version", 3, "with space.txt", true, ""},
      // size 0 and no digest: any existing file will do
      {"any-size.txt", "version", 0, "any-size.txt", true, ""},
      {"gone.txt", "version", 0, "", true, "missing"},
      {"wrong-size.txt", "version", 4, "wrong-size.txt", true, "size"},
  };
  std::vector<model::installedFileEntry> entries;
  int64_t counted = 0;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // The digest is empty, so for these entries presence and size are all that can be checked.
    entries.push_back({c.path, c.root, c.size, ""});
    // Each created file holds "abc", 3 bytes: an expected size of 3 fits, 4 gives a size finding,
    // and 0 means that the size is not compared.
    if (*c.onDisk) dir.write(std::string("versions/1.0/") + c.onDisk, "abc");
    counted += c.counted;
    if (*c.problem) want.push_back(std::string(c.path) + " " + c.problem);
  }
  dir.write("versions/1.0/hashed.txt", "right");  // digests compare without regard to case
  // The digest is written in upper case on purpose. A comparison that respects case would report
  // this whole file as broken.
  entries.push_back({"hashed.txt", "version", 5, base::asciiUpper(base::sha256Hex("right"))});
  rawInventory(entries);
  verifyReport r = run();
  EXPECT_EQ(r.result, "diverged");
  // The table has 11 counted entries and hashed.txt is the twelfth. Skipped entries do not raise
  // the count.
  EXPECT_EQ(r.checked_files, counted + 1);
  // The entries share package "p", and gone.txt is missing, so the hash pass covers them all. Only
  // hashed.txt carries a digest, hence 1.
  EXPECT_EQ(r.hashed_files, 1);
  EXPECT_EQ(pathsOf(r.broken), want);
}

// The fast pass reads a directory of several entries with one listing; its findings are those of one
// metadata query per file, whatever the listing shows.
TEST_F(Verify, TheFastPassAnswersAsAQueryPerFileWouldForADirectoryItLists) {
  state(kVersion);
  struct {
    const char* path;
    int64_t size;
    const char* onDisk;  // the file created under the version directory ("" none, "/" a directory)
    const char* finding;  // "" none, else "problem: detail"
  } cases[] = {
      {"d/a.dat", 3, "d/a.dat", ""},
      {"d/b.dat", 4, "d/b.dat", "size: размер 3, а должен быть 4"},
      {"d/c.dat", 3, "", "missing: файла нет на диске"},
      {"d/Case.DAT", 3, "d/case.dat", ""},  // Windows names ignore case
      {"d/dir.dat", 3, "/", "size: размер 0, а должен быть 3"},
      {"d/empty.dat", 0, "d/empty.dat", ""},
      {"d/sub/deep.dat", 3, "d/sub/deep.dat", ""},
      {"gone/1.dat", 3, "", "missing: файла нет на диске"},
      {"gone/2.dat", 3, "", "missing: файла нет на диске"},
      {"gone/3.dat", 3, "", "missing: файла нет на диске"},
      {"gone/4.dat", 3, "", "missing: файла нет на диске"},
  };
  // The entries are kept apart from the inventory on disk, because the fast pass below takes them
  // as an argument.
  std::vector<model::installedFileEntry> entries;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    entries.push_back({c.path, "version", c.size, ""});
    if (std::string_view(c.onDisk) == "/") {
      // A directory stands where a file should be. It is not reported as missing but as a file of
      // size 0.
      ASSERT_TRUE(base::fs::mkdirAll(fileOf(c.path)));
    } else if (*c.onDisk) {
      // These files hold 3 bytes too. d/empty.dat is not empty despite its name: its entry has
      // size 0, which accepts any size.
      dir.write(std::string("versions/1.0/") + c.onDisk, "abc");
    }
    if (*c.finding) want.push_back(std::string(c.path) + " " + c.finding);
  }
  // More files than the listing reads for so few entries: the names it does not reach are queried.
  for (int i = 0; i < 400; ++i) dir.write(fmt::format("versions/1.0/d/other{:03}.bin", i), "");
  rawInventory(entries);

  // The pass is called directly to compare the details and the number of examined files; the
  // complete run further down must come to the same findings.
  content::fastPassResult fast = content::verifyInstallFast(dir.path(), kVersion, entries);
  // Missing files and those in a directory that does not exist count as examined, so the number
  // equals that of the table.
  EXPECT_EQ(fast.examined, static_cast<int64_t>(std::size(cases)));
  std::vector<std::string> got;
  for (const auto& f : fast.findings) got.push_back(f.path + " " + f.problem + ": " + f.detail);
  EXPECT_EQ(got, want);
  // None of the entries has a digest, so the hash pass can add nothing and the full verification
  // must report exactly the fast findings.
  EXPECT_EQ(pathsOf(run().broken), pathsOf(fast.findings));
}

TEST_F(Verify, AFileThatCannotBeReadIsAHashFinding) {
  BuiltPackage p = buildPackage({.id = "p", .files = {{"locked.bin", "locked"}, {"gone.bin", "gone"}}});
  install({p});
  ASSERT_TRUE(base::fs::removeFile(fileOf("gone.bin")));
  // Share mode 0 keeps everyone else from opening the file while the handle is open, but its size
  // can still be learned from the directory.
  HANDLE h = CreateFileW(base::wide(fileOf("locked.bin")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  verifyReport r = run();
  // Closed before the first ASSERT after the run, since a failing one leaves the test at once and
  // the open handle would keep the temporary directory from being removed.
  CloseHandle(h);
  ASSERT_EQ(pathsOf(r.broken), (std::vector<std::string>{"gone.bin missing", "locked.bin hash"}));
  // The attempt on locked.bin counts as hashed although it failed; gone.bin was never opened.
  EXPECT_EQ(r.hashed_files, 1);
  EXPECT_TRUE(base::startsWith(r.broken[1].detail, "файл не читается: ")) << r.broken[1].detail;
  EXPECT_GT(r.broken[1].detail.size(), std::string("файл не читается: ").size());
}

// --- repair within a run, and what is recorded ---------------------------------------------------------

TEST_F(Verify, RepairRestoresBrokenFilesFromTheCacheAndRecordsIt) {
  BuiltPackage p = buildPackage({.id = "p", .files = {{"Data/a.txt", "alpha"}, {"Data/b.txt", "bravo"}, {"c.txt", "charlie"}}});
  install({p});
  ASSERT_TRUE(base::fs::removeFile(fileOf("Data/a.txt")));
  // Cut to 2 of its 7 bytes, so this is a size finding, while Data/a.txt is a missing one.
  // Data/b.txt stays whole and is the only file left to hash.
  ASSERT_TRUE(base::fs::writeFile(fileOf("c.txt"), "ch"));
  Recorder progress;
  verifyReport r = run(Repair::yes, &progress);
  EXPECT_EQ(r.result, "repaired");
  EXPECT_EQ(std::vector<std::string>(r.repaired), (std::vector<std::string>{"Data/a.txt", "c.txt"}));
  EXPECT_TRUE(r.unrepaired.empty());
  EXPECT_EQ(r.repair_error, "");
  EXPECT_EQ(read(fileOf("Data/a.txt")), "alpha");
  EXPECT_EQ(read(fileOf("c.txt")), "charlie");
  // The closing report uses the number of repaired files, 2, not the number of files checked.
  EXPECT_EQ(progress.lines.back(), "status " + T("step.verify.done") + " | " + T("notice.verify.repaired", 2));

  model::launcherState s = savedState();
  EXPECT_EQ(s.verify->last_check_result, "repaired");
  EXPECT_EQ(s.verify->last_repair_at, kNowText);
  EXPECT_EQ(s.verify->checked_files, 3);
  EXPECT_EQ(s.verify->hashed_files, 1);
  ASSERT_EQ(s.verify->files.size(), 2u);
  EXPECT_EQ(s.verify->files[0].path, "Data/a.txt");
  // The failure and its repair belong to the same run, so both counters of the file stand at 1.
  EXPECT_EQ(s.verify->files[0].repairs, 1);
  EXPECT_EQ(s.verify->files[0].failures, 1);
  EXPECT_EQ(s.telemetry->integrity_checks, 1);
  // Two files were broken, but the mismatch counts once per run, not once per file.
  EXPECT_EQ(s.telemetry->integrity_mismatches, 1);
  // Telemetry keys repairs by the bare file name, whereas the history above keeps the path with
  // its directory.
  EXPECT_EQ(s.telemetry->repaired.at("a.txt"), 1);

  // The next run finds everything whole; the history stays.
  clock->set(base::fromUnix(kNow + 3600));
  // The restored files are whole, so this run has no finding: the checks rise to 2, while the
  // mismatches and the time of the last repair stay.
  EXPECT_EQ(run(Repair::yes).result, "ok");
  s = savedState();
  EXPECT_EQ(s.verify->last_check_at, "2025-03-01T10:30:00Z");
  EXPECT_EQ(s.verify->last_repair_at, kNowText);  // unchanged without repaired or unrepaired paths
  EXPECT_EQ(s.verify->files.size(), 2u);
  EXPECT_EQ(s.telemetry->integrity_checks, 2);
  EXPECT_EQ(s.telemetry->integrity_mismatches, 1);
}

TEST_F(Verify, RepairWithoutAReleaseDescriptionLeavesEveryPathUnrepaired) {
  BuiltPackage p = buildPackage({.id = "p", .files = {{"z.txt", "zulu"}, {"a.txt", "alpha"}}});
  install({p});
  ASSERT_TRUE(base::fs::removeFile(base::winpath::join({versionDir(), "manifest.json"})));
  ASSERT_TRUE(base::fs::removeFile(fileOf("z.txt")));
  ASSERT_TRUE(base::fs::removeFile(fileOf("a.txt")));
  // A description could also be taken from this configured file, so it is pointed at a path that
  // does not exist.
  env.manifestFile = dir / "no-such-manifest.json";
  verifyReport r = run(Repair::yes);
  EXPECT_EQ(r.result, "unrepaired");
  // The package lists z.txt first, but the report has the paths in sorted order.
  EXPECT_EQ(std::vector<std::string>(r.unrepaired), (std::vector<std::string>{"a.txt", "z.txt"}));
  EXPECT_TRUE(base::startsWith(r.repair_error, "сведения о выпуске 1.0: ")) << r.repair_error;
  EXPECT_FALSE(r.network_trouble);
  // The failure was no network trouble and has a text, so the notice names the reason together
  // with the number of files.
  EXPECT_EQ(content::verifyNotice(r),
            i18n::T("notice.verify.unrepairedReason", {{"count", "2"}, {"error", r.repair_error}}));
  // The time marks an attempt at repair, not a success: nothing was restored here.
  EXPECT_EQ(savedState().verify->last_repair_at, kNowText);
}

// --- the history -----------------------------------------------------------------------------------------

verifyFinding broken(std::string path, std::string root = "version", std::string problem = "missing") {
  return verifyFinding{std::move(path), std::move(root), "p", "m", std::move(problem), ""};
}

// A history record of a file that failed once, so its first and last failure are the same moment.
verifyFileRecord record(std::string path, std::string lastFailed, std::string root = "version") {
  verifyFileRecord r;
  r.path = std::move(path);
  r.root = std::move(root);
  // The copy has to come before the move in the next line, which may leave lastFailed empty.
  r.first_failed_at = lastFailed;
  r.last_failed_at = std::move(lastFailed);
  r.failures = 1;
  return r;
}

// Stamps are UTC text of fixed width, so comparing them as strings orders them by time: an offset
// of 60 gives 2025-03-01T09:31:00Z.
std::string stampAt(int64_t offset) { return base::formatRFC3339(base::fromUnix(kNow + offset)); }

TEST(VerifyHistory, CountsFailuresAndRepairsPerFile) {
  verifyReport first;
  first.version = "1.0";
  first.broken = std::vector<verifyFinding>{broken("Data/A.txt"), broken("x.txt", "version", "size")};
  // Both files failed at the same moment, so the path decides the order: "Data/A.txt" sorts before
  // "x.txt".
  auto records = content::mergeVerifyRecords({}, stampAt(0), first);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].path, "Data/A.txt");
  EXPECT_EQ(records[0].package_id, "p");
  EXPECT_EQ(records[0].module_id, "m");
  EXPECT_EQ(records[0].first_failed_at, stampAt(0));
  EXPECT_EQ(records[1].problem, "size");

  // The same file again, under another spelling of its key, with a new problem and version.
  verifyReport second;
  second.version = "1.1";
  // Path and root are spelled with other case and another slash. A key that respected them would
  // open a third record instead of raising the count of the first.
  verifyFinding again = broken("data\\a.TXT", "Version", "hash");
  // A different package id shows what a repeated failure may change: problem and version follow
  // the new report, while path and package stay as first recorded.
  again.package_id = "other";
  second.broken = std::vector<verifyFinding>{again};
  // Repaired paths are plain strings in the spelling of the finding and must lead to the same
  // record as the finding does.
  second.repaired = std::vector<std::string>{"data\\a.TXT"};
  records = content::mergeVerifyRecords(records, stampAt(60), second);
  ASSERT_EQ(records.size(), 2u);
  const verifyFileRecord& a = records[0];  // the newest failure first
  EXPECT_EQ(a.path, "Data/A.txt");         // fixed by the first failure
  EXPECT_EQ(a.package_id, "p");
  EXPECT_EQ(a.problem, "hash");
  EXPECT_EQ(a.version, "1.1");
  EXPECT_EQ(a.failures, 2);
  EXPECT_EQ(a.first_failed_at, stampAt(0));
  EXPECT_EQ(a.last_failed_at, stampAt(60));
  EXPECT_EQ(a.last_repaired_at, stampAt(60));
  EXPECT_EQ(a.repairs, 1);
  // The second report does not mention x.txt, so its record is carried over with its counters
  // unchanged.
  EXPECT_EQ(records[1].repairs, 0);
  EXPECT_EQ(records[1].failures, 1);
}

TEST(VerifyHistory, ARepairedPathMarksItsRecordUnderEachRootOnce) {
  verifyReport r;
  r.broken = std::vector<verifyFinding>{broken("same.dll", "version"), broken("same.dll", "shared"), broken("other.dll")};
  // A repaired path carries no root, so it applies to the records under both roots. It is listed
  // twice, once per root, yet each record must gain only one repair.
  r.repaired = std::vector<std::string>{"same.dll", "same.dll"};
  auto records = content::mergeVerifyRecords({}, stampAt(0), r);
  ASSERT_EQ(records.size(), 3u);
  std::map<std::string, int64_t> repairs;
  for (const auto& rec : records) repairs[rec.root + ":" + rec.path] = rec.repairs;
  EXPECT_EQ(repairs, (std::map<std::string, int64_t>{{"shared:same.dll", 1}, {"version:same.dll", 1}, {"version:other.dll", 0}}));
}

TEST(VerifyHistory, The201stFailingFileEvictsTheOldest) {
  struct {
    const char* name;
    std::function<std::string(int)> lastFailed;  // of the i-th old record
    std::string evicted;
  } cases[] = {
      {"distinct times", [](int i) { return stampAt(-1000 + i); }, "f000"},  // f000 failed longest ago
      {"one second", [](int) { return stampAt(-5); }, "f199"},               // ties: the path sorting last goes first
  };
  for (const auto& c : cases) {
    std::vector<verifyFileRecord> old;
    // Fills the history to its limit of 200; the report below adds one more file and forces a
    // choice.
    for (int i = 0; i < 200; ++i) old.push_back(record(fmt::format("f{:03}", i), c.lastFailed(i)));
    verifyReport r;
    r.broken = std::vector<verifyFinding>{broken("new")};
    auto records = content::mergeVerifyRecords(old, stampAt(0), r);
    ASSERT_EQ(records.size(), 200u) << c.name;
    EXPECT_EQ(records[0].path, "new") << c.name;
    for (const auto& rec : records) EXPECT_NE(rec.path, c.evicted) << c.name;
    // Checks the whole order, not just the ends: newest failure first, and equal times by
    // ascending path. Cutting off the tail of this order is what makes f199 go when all times are
    // equal.
    for (size_t i = 1; i < records.size(); ++i) {
      EXPECT_TRUE(records[i - 1].last_failed_at > records[i].last_failed_at ||
                  (records[i - 1].last_failed_at == records[i].last_failed_at && records[i - 1].path < records[i].path))
          << c.name << " at " << i;
    }
  }
}

TEST_F(Verify, TheHistoryCapHoldsInTheState) {
  // One file per package, so that each run hashes only the package of its one broken file.
  std::vector<BuiltPackage> packages;
  // 201 packages are one more than the history holds, so the last run has to push a record out.
  for (int i = 0; i < 201; ++i) packages.push_back(buildPackage({.id = fmt::format("p{:03}", i), .files = {{fmt::format("f{:03}.txt", i), "x"}}}));
  install(packages);
  // Each run breaks the next file and mends the one before: every file fails once, one second apart.
  for (int i = 0; i < 201; ++i) {
    clock->set(base::fromUnix(kNow + i));
    ASSERT_TRUE(base::fs::removeFile(fileOf(fmt::format("f{:03}.txt", i))));
    if (i > 0) {
      // The runs do not repair, so the file of the step before is written back by hand. Otherwise
      // the number of findings would grow with each step instead of staying at 1.
      ASSERT_TRUE(base::fs::writeFile(fileOf(fmt::format("f{:03}.txt", i - 1)), "x"));
    }
    ASSERT_EQ(run().broken.size(), 1u) << i;
  }
  auto records = savedState().verify->files;
  // The limit holds after saving and reading the state, not only in the merge: 201 files failed
  // and the records of f001 to f200 remain.
  ASSERT_EQ(records.size(), 200u);
  EXPECT_EQ(records.front().path, "f200.txt");
  EXPECT_EQ(records.back().path, "f001.txt");  // f000, the oldest failure, is gone
}

// --- texts ---------------------------------------------------------------------------------------------

TEST(VerifyTexts, NoticeByResult) {
  // Only the sizes of the lists matter for the notice, so they are filled with placeholders. The
  // numbers differ between lists to show which one is counted.
  auto report = [](const char* result, size_t broken, size_t repaired, size_t unrepaired, bool net, const char* error) {
    verifyReport r;
    r.result = result;
    r.broken = std::vector<verifyFinding>(broken, verifyFinding{});
    r.repaired = std::vector<std::string>(repaired, "x");
    r.unrepaired = std::vector<std::string>(unrepaired, "y");
    r.network_trouble = net;
    r.repair_error = error;
    return r;
  };
  // A diverged report counts the broken files, a repaired one the repaired files, and an
  // unrepaired one those left over: 4 broken and 2 repaired give a notice with 2.
  struct {
    verifyReport r;
    std::string want;
  } cases[] = {
      {report("no_install", 0, 0, 0, false, ""), ""},
      {report("no_reference", 0, 0, 0, false, ""), ""},
      {report("ok", 0, 0, 0, false, ""), ""},
      {report("diverged", 3, 0, 0, false, ""), T("notice.verify.diverged", 3)},
      {report("repaired", 4, 2, 0, false, ""), T("notice.verify.repaired", 2)},
      // network trouble wins over the error text, which wins over the bare count
      {report("unrepaired", 4, 1, 3, true, "нет связи"), T("notice.verify.unrepairedNet", 3)},
      {report("unrepaired", 4, 1, 3, false, ""), T("notice.verify.unrepaired", 3)},
      {report("unrepaired", 4, 0, 4, false, "boom"), i18n::T("notice.verify.unrepairedReason", {{"count", "4"}, {"error", "boom"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(content::verifyNotice(c.r), c.want) << c.r.result;
  // The expected texts come from the same catalog, so a text equal to its own key would match on
  // both sides and go unnoticed above.
  EXPECT_NE(T("notice.verify.unrepaired", 3), "notice.verify.unrepaired");  // the catalog has the keys
}

TEST(VerifyTexts, StateSummary) {
  model::launcherState s;
  // Without a recorded check there is nothing to summarize, and the text is empty rather than a
  // line with zeros.
  EXPECT_EQ(content::verifyStateSummary(s), "");
  s.verify->last_check_at = kNowText;
  s.verify->last_check_result = "repaired";
  s.verify->checked_files = 10432;
  s.verify->hashed_files = 99;
  EXPECT_EQ(content::verifyStateSummary(s), "проверка установки 2025-03-01T09:30:00Z: repaired (файлов 10432, посчитано 99)");
}

// --- the entry points ----------------------------------------------------------------------------------

TEST_F(Verify, HoldingTheGateVerifiesOnlyWhenItIsFree) {
  BuiltPackage p = buildPackage({.id = "p", .files = {{"a.txt", "a"}, {"b.txt", "b"}}});
  install({p});
  ASSERT_TRUE(base::fs::removeFile(fileOf("a.txt")));
  // The gate is shared by the process, so the test first makes sure that nobody holds it;
  // otherwise the verification below would decline to run.
  ASSERT_FALSE(model::installGateHeld());

  // This entry point repairs without being asked: a.txt is missing, and the report kept in the run
  // says "repaired".
  ASSERT_TRUE(content::verifyInstallHoldingGate(nullptr, env, record_));
  EXPECT_FALSE(model::installGateHeld());  // released
  auto first = record_.lastVerifyReport();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result, "repaired");
  EXPECT_EQ(content::lastVerifyNotice(record_), T("notice.verify.repaired", 1));
  EXPECT_FALSE(content::lastVerifyUnrepaired(record_));

  // Held by an install: no verification, the earlier report stays.
  ASSERT_TRUE(base::fs::removeFile(fileOf("b.txt")));
  model::installLease other = model::tryHoldInstallGate();
  ASSERT_TRUE(other);
  EXPECT_FALSE(content::verifyInstallHoldingGate(nullptr, env, record_));
  // b.txt stays missing from here on; it is the one file that the last part of the test fails to
  // repair.
  EXPECT_FALSE(base::fs::exists(fileOf("b.txt")));
  EXPECT_EQ(record_.lastVerifyReport(), first);
  EXPECT_EQ(content::lastVerifyNotice(record_), T("notice.verify.repaired", 1));
  // The lease has to be given up before the next verification, and the last check of the test
  // expects a free gate.
  other.reset();

  // Unrepairable: the package's archive is gone and its address leads nowhere.
  ASSERT_TRUE(base::fs::removeFile(storePath(p)));
  content::verifyBeforeLaunch(nullptr, env, record_);
  ASSERT_TRUE(record_.lastVerifyReport());
  EXPECT_EQ(record_.lastVerifyReport()->result, "unrepaired");
  EXPECT_TRUE(content::lastVerifyUnrepaired(record_));
  EXPECT_EQ(content::lastVerifyNotice(record_), T("notice.verify.unrepairedNet", 1));
  EXPECT_TRUE(record_.networkFailureSeen()) << "the repair could not reach the server: a network failure of the run";
  EXPECT_FALSE(model::installGateHeld());
}

// A pass made ahead stands for the verification's own fast pass only while it still describes the
// installation: a finding, a new inventory (a module installed since) or another active version make
// the verification look again for itself.
TEST_F(Verify, APassAheadCountsOnlyWhileItDescribesTheInstallation) {
  BuiltPackage p = buildPackage({.id = "p", .files = {{"a.txt", "a"}, {"b.txt", "b"}}});
  install({p});
  auto verifyWith = [&](content::fastPassAhead& ahead) {
    // Waits for the pass to finish, so each case tests the use of a complete result and not a race
    // with it.
    ahead.wait();
    content::verifyInstallStep(nullptr, env, record_, &ahead);
    // Returns a copy, because the next verification replaces the report kept in the run.
    return *record_.lastVerifyReport();
  };

  {
    content::fastPassAhead ahead(env);
    // Nothing changed since the pass, so its result can stand. The report and the saved state
    // still look like those of an ordinary check, with 2 files counted.
    const verifyReport r = verifyWith(ahead);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.checked_files, 2);
    EXPECT_EQ(savedState().verify->last_check_result, "ok");
  }
  {
    // The pass found a file missing: the verification repairs it.
    ASSERT_TRUE(base::fs::removeFile(fileOf("a.txt")));
    content::fastPassAhead ahead(env);
    EXPECT_EQ(verifyWith(ahead).result, "repaired");
    EXPECT_EQ(read(fileOf("a.txt")), "a");
  }
  {
    // The inventory was written anew after the pass and lists a file that is not there.
    content::fastPassAhead ahead(env);
    // The pass has to be over before the inventory changes; otherwise it could read the new list
    // and would no longer be outdated. wait() can be called again afterwards and gives the same
    // result.
    ASSERT_TRUE(ahead.wait() && ahead.wait()->clean);
    rawInventory({{.path = "a.txt", .root = "version", .size = 1},
                  {.path = "b.txt", .root = "version", .size = 1},
                  {.path = "c.txt", .root = "version", .size = 1}});
    // A count of 3 shows that the verification read the new inventory itself: the earlier pass
    // knew of 2 files and had found them clean.
    const verifyReport r = verifyWith(ahead);
    EXPECT_EQ(r.checked_files, 3);
    EXPECT_EQ(pathsOf(r.broken), std::vector<std::string>{"c.txt missing"});
  }
  {
    // Another version became active after a clean pass.
    inventory({p});
    content::fastPassAhead ahead(env);
    ASSERT_TRUE(ahead.wait() && ahead.wait()->clean);
    // Version 2.0 has neither inventory nor manifest, so a fresh look must end without a
    // reference. A reused pass would have reported 1.0 as whole.
    state("2.0");
    EXPECT_EQ(verifyWith(ahead).result, "no_reference");
  }
}

// At start two things happen that depend on the gate differently: the registration is written even
// while another holder has the gate, but files are verified and repaired only when it is free.
TEST_F(Verify, AtStartTheLostRegistrationComesBackEvenWhenTheGateIsHeld) {
  testing_support::ScratchHKCU hkcu;
  BuiltPackage p = buildPackage({.id = "p", .files = {{"a.txt", "a"}}});
  install({p});
  ASSERT_TRUE(base::fs::removeFile(fileOf("a.txt")));
  const std::string key = model::clientRegistryKey();

  model::installLease other = model::tryHoldInstallGate();
  ASSERT_TRUE(other);
  // Kept to show that the first call adds no report of its own.
  auto before = record_.lastVerifyReport();
  content::verifyInstallAtStart(nullptr, env, record_);
  EXPECT_TRUE(model::installGateHeld());  // still the other holder's
  EXPECT_EQ(record_.lastVerifyReport(), before);
  EXPECT_FALSE(base::fs::exists(fileOf("a.txt")));
  // The install root is back in the registry although the call left the files alone; a blank value
  // would not count as restored.
  EXPECT_FALSE(base::isBlank(reg::readString(key, "InstallRoot").first));
  other.reset();

  // The same call with a free gate now verifies too, and brings back the file that stayed missing
  // above.
  content::verifyInstallAtStart(nullptr, env, record_);
  ASSERT_TRUE(record_.lastVerifyReport());
  EXPECT_EQ(record_.lastVerifyReport()->result, "repaired");
  EXPECT_EQ(read(fileOf("a.txt")), "a");
}

}  // namespace
