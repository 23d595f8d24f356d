/*
 * Drives content::repairInstall over an installation that each test builds in a temporary
 * directory, damages on disk and then describes as a list of findings. The findings are written by
 * hand, not taken from a verification, so their spelling, root and order can differ from what is
 * installed. Built packages point at a dead local port, so a restored file shows that the store
 * served it, and a network failure shows that a download was tried. Damage has to come after
 * install(), which writes files, archives and manifest anew. The last test checks
 * packageFromManifest alone, without an installation.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "delivery/cache.h"
#include "content/repair.h"
#include "model/env.h"
#include "model/errors.h"
#include "model/failures.h"
#include "model/run.h"
#include "model/store.h"
#include "i18n/catalog.h"
#include "content/verify_fixture.h"

namespace {

using content::verifyFinding;
using namespace verifytest;

// Builds a finding as a verification would report it for this package. An empty install_root in
// the description means the version directory, which findings spell out as "version"; the detail
// stays empty.
verifyFinding finding(const BuiltPackage& b, std::string path, std::string problem = "missing") {
  return verifyFinding{std::move(path), b.metadata.install_root.empty() ? "version" : b.metadata.install_root,
                       b.entry.package_id, b.entry.module_id, std::move(problem), ""};
}

// Adds the repair call to the installed version of the base fixture. The run is a member, so
// several repairs within one test share it.
class Repair : public Installation {
 protected:
  // Each call gets a fresh launcher state, not the one install() saved, so what the outcome holds
  // comes from the findings, the environment and the disk.
  content::repairOutcome repair(const std::vector<verifyFinding>& findings, Recorder* progress = nullptr) {
    model::launcherState s;
    return content::repairInstall(kVersion, findings, progress, env, s, run);
  }
  // Gives "" for a missing error, so one comparison covers both success and the exact text of a
  // failure.
  std::string errorText(const content::repairOutcome& r) { return r.error ? r.error->message() : ""; }
  model::updateRun run;
};

// The finding spells the file data\a.txt while the package has Data/A.txt: the match ignores case
// and the kind of slash. The outcome returns the finding's own spelling, and its list is sorted,
// so c.txt comes first although it was reported second.
TEST_F(Repair, RestoresFromAWholeCachedArchiveWithoutNetworkAndNotesItsUse) {
  BuiltPackage p = buildPackage({.id = "p", .files = {{"Data/A.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}}});
  install({p});
  ASSERT_TRUE(base::fs::removeFile(fileOf("Data/A.txt")));
  ASSERT_TRUE(base::fs::writeFile(fileOf("c.txt"), "c"));
  // The package's archive holds the right b.txt too, so this content survives only if the repair
  // extracts the reported files and not the whole archive.
  ASSERT_TRUE(base::fs::writeFile(fileOf("b.txt"), "untouched"));  // not broken: never rewritten
  // Any download would fail: the address leads nowhere.
  auto r = repair({finding(p, "data\\a.txt"), finding(p, "c.txt", "size")});
  EXPECT_EQ(errorText(r), "");
  EXPECT_FALSE(r.networkTrouble);
  EXPECT_EQ(r.repaired, (std::vector<std::string>{"c.txt", "data\\a.txt"}));
  EXPECT_TRUE(r.unrepaired.empty());
  EXPECT_EQ(read(fileOf("Data/A.txt")), "alpha");
  EXPECT_EQ(read(fileOf("c.txt")), "charlie");
  EXPECT_EQ(read(fileOf("b.txt")), "untouched");
  auto [index, intact] = delivery::loadPackagesIndex(model::packagesCacheDir(env));
  ASSERT_TRUE(intact);
  // The index is keyed by the file name in lower case, hence the conversion before the lookup;
  // at() throws if the repair noted nothing.
  const auto& use = index.entries.at(base::asciiLower(p.entry.filename));
  EXPECT_EQ(use.last_used_at, kNowText);
  EXPECT_EQ(use.last_used_by.environment, "prod");
  EXPECT_EQ(use.last_used_by.version, kVersion);
  EXPECT_EQ(use.last_used_by.module_id, "p");
}

// A package is repaired as a whole or not at all in the outcome, while its files are judged one by
// one on disk. In each failing case a.txt does come back, yet both paths are listed as unrepaired.
TEST_F(Repair, APackageCountsOnlyWhenEachOfItsBrokenFilesWasRestored) {
  // An empty repaired list stands for a package that failed, and then unrepaired has to equal
  // broken, in the same order.
  struct {
    const char* name;
    PackageSpec spec;
    std::vector<std::string> broken;
    std::vector<std::string> repaired;
  } cases[] = {
      {"the archive lacks one of them",
       {.id = "p", .files = {{"a.txt", "alpha"}, {"b.txt", "bravo"}}, .leaveOut = {"b.txt"}},
       {"a.txt", "b.txt"},
       {}},
      {"the description lacks one of them",
       {.id = "p",
        .files = {{"a.txt", "alpha"}, {"b.txt", "bravo"}},
        .mutate = [](archive::packageMetadata& m) { m.files.pop_back(); }},
       {"a.txt", "b.txt"},
       {}},
      // Two entries landing on one file restore one file, however they are spelled.
      {"two entries of one name",
       {.id = "p",
        .files = {{"a.txt", "alpha"}, {"b.txt", "bravo"}},
        .extra = {{.name = "A.TXT", .data = "alpha"}},
        .leaveOut = {"b.txt"}},
       {"a.txt", "b.txt"},
       {}},
      {"user data is never restored",
       {.id = "p", .files = {{"a.txt", "alpha"}, {"profiles/x/options.c", "opts"}}},
       {"a.txt", "profiles/x/options.c"},
       {}},
      {"all there", {.id = "p", .files = {{"a.txt", "alpha"}, {"b.txt", "bravo"}}}, {"a.txt", "b.txt"}, {"a.txt", "b.txt"}},
  };
  for (const auto& c : cases) {
    // The cases share one version directory. Installing again writes the files, the archive, the
    // inventory and the manifest of this case over those of the case before.
    BuiltPackage p = buildPackage(c.spec);
    install({p});
    std::vector<verifyFinding> findings;
    for (const auto& path : c.broken) {
      (void)base::fs::removeFile(fileOf(path));
      findings.push_back(finding(p, path));
    }
    auto r = repair(findings);
    for (const auto& path : c.broken) {
      // User data is left out even when a finding names it and the archive holds it, so the path
      // must still be absent after the repair.
      if (model::isUserDataPath(path)) {
        EXPECT_FALSE(base::fs::exists(fileOf(path))) << c.name;
      }
    }
    EXPECT_EQ(errorText(r), "") << c.name;
    EXPECT_EQ(r.repaired, c.repaired) << c.name;
    if (c.repaired.empty()) {
      EXPECT_EQ(r.unrepaired, c.broken) << c.name;
    }
    // A file that was restored stays restored, even when its package counts as unrepaired.
    EXPECT_EQ(read(fileOf("a.txt")), "alpha") << c.name;
  }
  // The extraction is called directly from here on, because its count is what the repair compares
  // with the number of broken files.
  BuiltPackage p = buildPackage({.id = "p", .files = {{"a.txt", "alpha"}}});
  cache(p);
  // An empty selection extracts nothing and is a success with count 0, not a request for
  // everything in the archive.
  EXPECT_EQ(*content::extractSelectedFiles(storePath(p), versionDir(), {}, p.metadata), 0);
  EXPECT_EQ(*content::extractSelectedFiles(dir / "no-such.zip", versionDir(), {}, p.metadata), 0);  // opens nothing
  // The archive holds a.txt and A.txt, which are one file on Windows. Counting entries would give
  // 2, and in the case "two entries of one name" that 2 would hide the missing b.txt; counting
  // files gives 1.
  auto doubled = buildPackage({.id = "p", .files = {{"a.txt", "alpha"}}, .extra = {{.name = "A.txt", .data = "alpha"}}});
  cache(doubled);
  EXPECT_EQ(*content::extractSelectedFiles(storePath(doubled), versionDir(), {"a.txt"}, doubled.metadata), 1);
}

// The stored archive is 4 bytes longer than the signed size, so it is not used although the wanted
// entry is inside. The repair turns to the download, which fails at the dead port, and the missing
// file stays missing.
TEST_F(Repair, ArchiveOfTheWrongSizeIsDownloadedAgain) {
  BuiltPackage p = buildPackage({.id = "p", .files = {{"a.txt", "alpha"}}});
  install({p});
  ASSERT_TRUE(base::fs::writeFile(storePath(p), p.archive + "tail"));
  ASSERT_TRUE(base::fs::removeFile(fileOf("a.txt")));
  auto r = repair({finding(p, "a.txt")});
  EXPECT_TRUE(r.networkTrouble);
  EXPECT_TRUE(base::startsWith(errorText(r), "нет связи с сервером обновлений: ")) << errorText(r);
  EXPECT_EQ(r.unrepaired, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(base::fs::exists(fileOf("a.txt")));
}

// Package a has no archive and fails on the network; b, handled after it, is still restored from
// the store. The outcome carries both the error of a and the success of b.
TEST_F(Repair, ANetworkFailureOfOnePackageLeavesTheNextToTheCache) {
  BuiltPackage a = buildPackage({.id = "a", .files = {{"a.txt", "alpha"}}});
  BuiltPackage b = buildPackage({.id = "b", .files = {{"b.txt", "bravo"}}});
  install({a, b});
  ASSERT_TRUE(base::fs::removeFile(storePath(a)));
  ASSERT_TRUE(base::fs::removeFile(fileOf("a.txt")));
  ASSERT_TRUE(base::fs::removeFile(fileOf("b.txt")));
  Recorder progress;
  // The findings name b first, so the progress lines below show that the order comes from the
  // package ids and not from the findings.
  auto r = repair({finding(b, "b.txt"), finding(a, "a.txt")}, &progress);
  EXPECT_TRUE(r.networkTrouble);
  EXPECT_TRUE(base::startsWith(errorText(r), "нет связи с сервером обновлений: ")) << errorText(r);
  EXPECT_EQ(r.repaired, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(r.unrepaired, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read(fileOf("b.txt")), "bravo");
  // Packages in byte order of their ids, each announced before it is tried.
  auto of = [](int done) { return i18n::T("progress.ofTotal", {{"done", std::to_string(done)}, {"total", "2"}}); };
  // The fraction counts the packages already behind, not the one announced: 0 of 2 gives 0.0000
  // and 1 of 2 gives 0.5000, while the text counts from 1.
  EXPECT_EQ(progress.lines, (std::vector<std::string>{"status " + i18n::T("step.repair") + " | " + of(1), "progress 0.0000",
                                                      "status " + i18n::T("step.repair") + " | " + of(2), "progress 0.5000"}));
}

// The room a repair needs is checked before it writes: the archive's download on the store's
// volume, the files on theirs. Both figures are told; nothing is written, nothing is fetched.
TEST_F(Repair, TooLittleRoomIsToldBeforeAnythingIsWritten) {
  constexpr int64_t kHuge = int64_t{1} << 52;  // 4 PiB: no volume of a test machine has it
  struct {
    const char* name;
    bool cached;   // the archive is in the store
    bool hugeFile;  // else the archive itself is huge
    std::string what;
  } cases[] = {
      {"the files to restore", true, true, "восстановления файлов пакета p"},
      {"the archive to fetch first", false, false, "загрузки пакета p"},
  };
  for (const auto& c : cases) {
    BuiltPackage p = buildPackage({.id = "p",
                                   .files = {{"big.bin", "bbbb"}, {"small.txt", "s"}},
                                   .mutate = [&](archive::packageMetadata& m) {
                                     // The description is changed before package.json is packed,
                                     // so the digest and size of the archive, taken afterwards,
                                     // still match and the stored copy stays usable. Only the
                                     // claimed size of big.bin is huge.
                                     if (c.hugeFile) m.files[0].size = kHuge;
                                   }});
    if (!c.hugeFile) {
      // Here the manifest claims the huge size for the archive itself. The size belongs to the
      // signed payload, so the entry has to be signed again, and both must happen before install()
      // writes the manifest.
      p.entry.size = kHuge;
      resign(p.entry);
    }
    install({p});
    if (!c.cached) {
      ASSERT_TRUE(base::fs::removeFile(storePath(p)));
    }
    ASSERT_TRUE(base::fs::removeFile(fileOf("big.bin")));
    // One byte like the original "s", so the file differs in content only. It shows whether the
    // repair began to write before it found the room too small for big.bin.
    ASSERT_TRUE(base::fs::writeFile(fileOf("small.txt"), "x"));
    auto r = repair({finding(p, "big.bin"), finding(p, "small.txt", "sha256")});
    ASSERT_TRUE(r.error) << c.name;
    const std::string text = errorText(r);
    EXPECT_TRUE(base::startsWith(text, "не хватает места на диске для " + c.what + ": нужно ")) << c.name << ": " << text;
    EXPECT_NE(text.find(" байт), свободно "), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(model::classifyUpdateFailure(r.error), "update_disk_full") << c.name;
    EXPECT_FALSE(r.networkTrouble) << c.name;
    // The small file would fit, but the room is judged for the package as a whole, so both paths
    // stay unrepaired.
    EXPECT_EQ(r.unrepaired, (std::vector<std::string>{"big.bin", "small.txt"})) << c.name;
    EXPECT_FALSE(base::fs::exists(fileOf("big.bin"))) << c.name;
    EXPECT_EQ(read(fileOf("small.txt")), "x") << c.name;  // not written over either
    // A download begun before the check would leave its partial file beside the store path.
    EXPECT_FALSE(base::fs::exists(model::packagePartialPath(storePath(p)))) << c.name;
  }
}

// Each case makes one step of the repair refuse: finding the package, checking its digest,
// obtaining the archive, choosing the directory, comparing the restored file. None of these is a
// network failure, so the caller must not be told of one.
TEST_F(Repair, RefusalsLeaveTheGroupUnrepairedWithTheFirstError) {
  struct {
    const char* name;
    std::function<void(BuiltPackage&)> adjust;  // before the package is installed
    std::function<void(const std::string& archive)> after;  // after it is installed
    std::string error;  // the error text, or its start when it ends with "…"
    bool broken = false;     // the error wraps errPackageBroken
  } cases[] = {
      {"not in the description", [](BuiltPackage& b) { b.entry.package_id = "renamed"; resign(b.entry); }, {},
       "пакета p нет в описании выпуска 1.0"},
      // Without a signed digest, neither the cached copy nor a download could be checked.
      {"no signed digest", [](BuiltPackage& b) { b.entry.sha256 = ""; b.entry.filename = "p.zip"; resign(b.entry); }, {},
       "пакет испорчен: у пакета p нет годного SHA-256 (\"\"), проверить его нечем", true},
      {"no address",
       [](BuiltPackage& b) { b.entry.url = "  "; },
       [](const std::string& archive) { (void)base::fs::removeFile(archive); },
       "пакет p не лежит в кеше, а адреса для загрузки у него нет"},
      {"unsupported install root", {}, {}, "каталог установки для p: unsupported install_root \"elsewhere\""},
      {"restored file differs", {}, {}, "пакет испорчен: восстановленный файл a.txt не сошёлся с выпуском", true},
  };
  for (const auto& c : cases) {
    PackageSpec spec{.id = "p", .files = {{"a.txt", "alpha"}}};
    if (std::string(c.name) == "unsupported install root") spec.mutate = [](archive::packageMetadata& m) { m.install_root = "elsewhere"; };
    if (std::string(c.name) == "restored file differs") {
      // The description now carries the digest of "other", 5 bytes long like "alpha", so the size
      // agrees and only the digest can reveal the difference.
      spec.mutate = [](archive::packageMetadata& m) { m.files[0].sha256 = base::sha256Hex("other"); };
    }
    BuiltPackage p = buildPackage(spec);
    if (c.adjust) c.adjust(p);
    install({p});
    if (c.after) c.after(storePath(p));
    ASSERT_TRUE(base::fs::removeFile(fileOf("a.txt"))) << c.name;
    // The finding has to name the package as "p" even where the manifest calls it "renamed"; that
    // mismatch is the first case. For the other cases the copy changes nothing.
    BuiltPackage real = p;
    real.entry.package_id = "p";
    auto r = repair({finding(real, "a.txt")});
    EXPECT_EQ(errorText(r), c.error) << c.name;
    // The error is tested for presence first, as dereferencing it without one would be undefined.
    EXPECT_EQ(r.error && base::is(*r.error, archive::errPackageBroken), c.broken) << c.name;
    EXPECT_FALSE(r.networkTrouble) << c.name;
    EXPECT_TRUE(r.repaired.empty()) << c.name;
    EXPECT_EQ(r.unrepaired, std::vector<std::string>{"a.txt"}) << c.name;
  }
}

TEST_F(Repair, UnavailableDescriptionStopsBeforeAnyPackageInFindingOrder) {
  BuiltPackage p = buildPackage({.id = "p", .files = {{"z.txt", "z"}, {"a.txt", "a"}}});
  install({p});
  ASSERT_TRUE(base::fs::removeFile(base::winpath::join({versionDir(), "manifest.json"})));
  // With manifest.json gone from the version directory, the description could still come from the
  // configured file. This path is not created either, so no source is left.
  env.manifestFile = dir / "absent.json";
  Recorder progress;
  auto r = repair({finding(p, "z.txt"), finding(p, "a.txt")}, &progress);
  // Nothing was grouped or sorted yet, so the paths keep the order of the findings: z.txt before
  // a.txt.
  EXPECT_EQ(r.unrepaired, (std::vector<std::string>{"z.txt", "a.txt"}));
  EXPECT_TRUE(base::startsWith(errorText(r), "сведения о выпуске 1.0: ")) << errorText(r);
  // The search begins at the byte where the prefix ends, just past the first "1.0", so a hit would
  // be a second mention.
  EXPECT_EQ(errorText(r).find("1.0", std::string("сведения о выпуске 1.0").size()), std::string::npos) << "the version is named once: " << errorText(r);
  EXPECT_TRUE(progress.lines.empty());
}

TEST_F(Repair, SharedRootAndTheDescriptionsRoot) {
  // The package's description decides the directory, not the finding's root.
  BuiltPackage p = buildPackage({.id = "p", .files = {{"Media/s.wav", "wave"}}, .installRoot = "shared"});
  install({p});
  ASSERT_TRUE(base::fs::removeFile(fileOf("Media/s.wav", "shared")));
  verifyFinding f = finding(p, "Media/s.wav");
  // The helper would have copied "shared" from the description; the finding is made to disagree
  // with it. A repair that followed the finding would put the file under versions\1.0.
  f.root = "version";
  auto r = repair({f});
  EXPECT_EQ(r.repaired, std::vector<std::string>{"Media/s.wav"});
  EXPECT_EQ(read(fileOf("Media/s.wav", "shared")), "wave");
  EXPECT_FALSE(base::fs::exists(fileOf("Media/s.wav")));
}

// The first entry with the same id and a fitting version wins, so the order of the manifest
// matters. Version 1.0 of p therefore gets "any" from the second entry and not "own" from the
// third.
TEST(RepairDescription, PackageFromManifest) {
  model::releaseManifest m;
  auto pkg = [](std::string id, std::string version, std::string url) {
    model::releaseManifestPackage p;
    p.package_id = std::move(id);
    p.version = std::move(version);
    p.url = std::move(url);
    return p;
  };
  m.packages = std::vector<model::releaseManifestPackage>{pkg("p", "0.9", "old"), pkg("p", "", "any"), pkg("p", "1.0", "own"),
                                                             pkg("q", "1.0", "q")};
  struct {
    const char* id;
    const char* version;
    const char* url;  // nullptr: none
  } cases[] = {
      {"p", "0.9", "old"},
      {"p", "1.0", "any"},  // a blank version serves any version, and comes first here
      {"p", "2.0", "any"},
      {"q", "1.0", "q"},
      {"q", "1.1", nullptr},
      {"P", "1.0", nullptr},  // ids compare exactly
  };
  for (const auto& c : cases) {
    auto got = content::packageFromManifest(m, c.id, c.version);
    if (c.url == nullptr) {
      EXPECT_FALSE(got) << c.id << " " << c.version;
    } else {
      ASSERT_TRUE(got) << c.id << " " << c.version;
      EXPECT_EQ(got->url, c.url);
    }
  }
}

}  // namespace
