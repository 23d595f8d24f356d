#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/fs.h"
#include "base/json_file.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "delivery/cache.h"
#include "model/args.h"
#include "model/env.h"
#include "support/held_lock.h"
#include "delivery/lock.h"
#include "model/manifest.h"
#include "model/state.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_rollback.h"
#include "relsign/relsign.h"
#include "support/signing.h"
#include "support/junction.h"
#include "support/test_clock.h"
#include "support/testing.h"

namespace {

using delivery::packagesStand;
using testing_support::heldLock;
using model::releaseManifest;
using model::releaseManifestPackage;
using testing_support::makeJunction;
using testing_support::TempDir;

constexpr int64_t kNow = 1740821400;  // 2025-03-01T09:30:00Z
const std::string kNowText = "2025-03-01T09:30:00Z";

// Signs a payload with a test key (the launcher itself never signs).
std::string sign(const char* keyFile, std::string_view payload) { return testing_support::signWithFixtureKey(keyFile, payload); }

// Creates (or resizes) a file of the given size without writing its bytes (sparse where the file
// system allows), so that budget-sized caches cost no disk.
void sizedFile(const std::string& path, int64_t size) {
  (void)base::fs::mkdirAll(base::winpath::dir(path));
  HANDLE h = CreateFileW(base::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  LARGE_INTEGER at;
  at.QuadPart = size;
  EXPECT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(h));
  CloseHandle(h);
}

// Sets a file's last change to the given Unix time.
void changedAt(const std::string& path, int64_t unix) {
  HANDLE h = CreateFileW(base::wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  ULARGE_INTEGER t;
  t.QuadPart = static_cast<uint64_t>(unix + 11644473600LL) * 10000000ULL;
  FILETIME ft{t.LowPart, t.HighPart};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
}

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.emplace(base::fromUnix(kNow));
    ASSERT_TRUE(base::fs::mkdirAll(cache));
  }
  void TearDown() override { clock.reset(); }
  std::optional<testing_support::TestClock> clock;

  // A stand's state; the function adjusts it before it is written.
  void writeState(const std::string& root, const std::function<void(model::launcherState&)>& adjust) {
    model::launcherState s;
    s.schema_version = 1;
    adjust(s);
    ASSERT_TRUE(model::saveState(root, s));
  }
  void versionDir(const std::string& root, const std::string& v) {
    ASSERT_TRUE(base::fs::mkdirAll(base::winpath::join({root, "versions", v})));
  }
  // A signed manifest file that lists the version with these packages (signed unless told not to).
  void manifestAt(const std::string& path, const std::string& version, std::vector<releaseManifestPackage> packages,
                  bool signedPackages = true) {
    releaseManifest m;
    m.schema_version = 1;
    model::releaseManifestVersion v;
    v.version = version;
    v.status = "allowed";
    std::vector<std::string> ids;
    for (auto& p : packages) {
      if (p.version.empty()) p.version = version;
      ids.push_back(p.package_id);
      if (signedPackages) {
        p.signature = sign("release.key", relsign::PackagePayload(p.package_id, p.module_id, p.version, p.filename, p.sha256, p.size));
      }
    }
    v.package_ids = ids;
    m.available_versions = std::vector<model::releaseManifestVersion>{v};
    m.packages = std::move(packages);
    ASSERT_TRUE(base::writeJSONFileAtomic(path, m));
  }
  void versionManifest(const std::string& root, const std::string& version, std::vector<releaseManifestPackage> packages) {
    manifestAt(base::winpath::join({root, "versions", version, "manifest.json"}), version, std::move(packages));
  }
  std::string archive(const std::string& name, const std::string& content = "zip") {
    std::string p = base::winpath::join({cache, name});
    EXPECT_TRUE(base::fs::writeFile(p, content));
    return p;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    auto listed = base::fs::listDir(cache);
    EXPECT_TRUE(listed);
    if (listed) {
      for (const auto& e : *listed) out.insert(e.name);
    }
    return out;
  }
  delivery::packagesIndex index() const {
    auto [idx, intact] = delivery::loadPackagesIndex(cache);
    EXPECT_TRUE(intact);
    return idx;
  }
  delivery::packagesCleanupResult clean(const std::vector<packagesStand>& stands, int64_t budget = delivery::packagesCacheBudget) {
    return delivery::cleanupPackagesCache(cache, stands, budget, base::now());
  }

  TempDir dir;
  std::string cache = dir / "packages";
  std::string prod = dir / "prod";
  std::string beta = dir / "beta";
};

releaseManifestPackage pkg(std::string id, std::string sha, bool optional = false, std::string module = "") {
  releaseManifestPackage p;
  p.package_id = id;
  p.module_id = module.empty() ? id : module;
  p.sha256 = std::move(sha);
  p.optional = optional;
  return p;
}

TEST(PackageStore, NamesAndPaths) {
  struct {
    const char* sha;
    const char* filename;
    const char* name;  // nullptr: refused
  } cases[] = {
      // the digest, trimmed and lower-cased, names the archive
      {" ABCDEF01 ", "ignored/../x.zip", "abcdef01.zip"},
      {"abc", "", "abc.zip"},
      // only without a digest: the manifest's file name, when it is a plain one
      {"", "Core-1.2.ZIP", "Core-1.2.ZIP"},
      {"  ", "  core.zip ", "core.zip"},
      {"", "..", nullptr},
      {"", ".", nullptr},
      {"", "", nullptr},
      {"", "sub/core.zip", nullptr},
      {"", "sub\\core.zip", nullptr},
      {"", "..\\..\\evil.zip", nullptr},
      {"", "C:core.zip", nullptr},
      {"", "core.zip:stream", nullptr},
      {"", "CON", nullptr},
      {"", "nul.zip", nullptr},
      {"", "Com1.zip", nullptr},
      {"", "LPT\xC2\xB9.zip", nullptr},
      {"", "core.zip.", nullptr},
      {"", "a\tb.zip", nullptr},
      {"", "console.zip", "console.zip"},
      {"..\\x", "", nullptr},  // a digest must make a plain name too
  };
  for (const auto& c : cases) {
    auto name = model::packageStoreName(c.sha, c.filename);
    if (c.name) {
      ASSERT_TRUE(name) << c.filename << ": " << name.error().message();
      EXPECT_EQ(*name, c.name);
      EXPECT_EQ(delivery::packageCacheName(c.sha, c.filename), base::lowerUnicode(c.name));
    } else {
      EXPECT_FALSE(name) << c.sha << " " << c.filename;
      EXPECT_EQ(delivery::packageCacheName(c.sha, c.filename), "");
    }
  }
  EXPECT_EQ(model::packageStoreName("", "a/b").error().message(), "имя файла пакета \"a/b\" недопустимо");

  model::launcherEnv env;
  env.rootDir = "C:\\Data\\prod";
  EXPECT_EQ(*model::packageStoragePath("AB", "", env), "C:\\Data\\prod\\packages\\ab.zip");
  env.cacheDir = "D:\\Shared\\packages";
  EXPECT_EQ(*model::packageStoragePath("", "x.zip", env), "D:\\Shared\\packages\\x.zip");
  EXPECT_EQ(model::packagePartialPath("D:\\Shared\\packages\\ab.zip"), "D:\\Shared\\packages\\partial\\ab.zip.partial");
}

TEST_F(Cache, KeepsWhatProtectedVersionsNeedAndRemovesTheRest) {
  writeState(prod, [](model::launcherState& s) {
    s.install->active_version = "2.0";
    s.rollback->previous_version = "1.0";  // its directory is gone: its archives become surplus
    s.modules->installed = {{"opt-in", "2.0"}};
  });
  versionDir(prod, "2.0");
  releaseManifestPackage listedOnly = pkg("listed", "CC", false);
  listedOnly.version = "0.9";  // another version's entry, listed by this version's package ids
  versionManifest(prod, "2.0", {pkg("core", " AA11 "), pkg("opt-in", "ab", true), pkg("opt-out", "ac", true), listedOnly});
  // beta: its own manifest.json does not list 3.0, the cached manifest does
  writeState(beta, [](model::launcherState& s) { s.install->active_version = "3.0"; });
  versionDir(beta, "3.0");
  manifestAt(beta + "\\versions\\3.0\\manifest.json", "2.9", {pkg("b-old", "ee")});
  manifestAt(beta + "\\state\\manifest-cache.json", "3.0", {pkg("b-core", "bb")});
  // dd.zip was 1.0's; with its directory gone nothing asks for it

  archive("aa11.zip", "12345");
  archive("ab.zip");
  archive("ac.zip");
  archive("cc.zip");
  archive("bb.zip");
  archive("dd.zip", "1234567");
  archive("ee.zip", "1");
  archive("stray.zip", "12");

  auto r = clean({{beta, {}}, {prod, {"9.9"}}});
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(r.removed, 3);
  EXPECT_EQ(r.freed, 7 + 1 + 2);
  EXPECT_EQ(names(), (std::set<std::string>{"aa11.zip", "ab.zip", "ac.zip", "bb.zip", "cc.zip", "index.json"}));
  auto idx = index();
  std::vector<std::string> keys;
  for (const auto& [k, e] : idx.entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"aa11.zip", "ab.zip", "ac.zip", "bb.zip", "cc.zip"}));
  EXPECT_EQ(idx.entries["aa11.zip"].bytes, 5);
  EXPECT_EQ(idx.entries["aa11.zip"].first_seen_at, kNowText);
}

TEST_F(Cache, OptionalPackagesAreSpareOnlyInTheActiveVersion) {
  writeState(prod, [](model::launcherState& s) {
    s.install->active_version = "2.0";
    s.install->last_successful_version = "1.0";
    s.modules->installed = {{"opt", "1.0"}};
  });
  versionDir(prod, "1.0");
  versionDir(prod, "2.0");
  versionManifest(prod, "1.0", {pkg("opt", "a1", true), pkg("opt-x", "a2", true)});
  versionManifest(prod, "2.0", {pkg("opt-y", "a3", true)});
  auto keep = delivery::collectPackagesKeep({{prod, {}}});
  ASSERT_TRUE(keep) << keep.error().message();
  EXPECT_EQ(keep->needed, (std::set<std::string>{"a1.zip"}));  // installed in 1.0
  EXPECT_EQ(keep->spare, (std::set<std::string>{"a3.zip"}));   // a2 belongs to a version that is not active
}

TEST_F(Cache, BudgetBoundaryEvictsTheOldestSpareOnlyAboveIt) {
  writeState(prod, [](model::launcherState& s) { s.install->active_version = "2.0"; });
  versionDir(prod, "2.0");
  versionManifest(prod, "2.0", {pkg("core", "n1"), pkg("s-old", "s1", true), pkg("s-new", "s2", true)});
  sizedFile(cache + "\\n1.zip", delivery::packagesCacheBudget - 2000);
  sizedFile(cache + "\\s1.zip", 1000);
  sizedFile(cache + "\\s2.zip", 1000);
  clock->set(base::fromUnix(kNow - 7200));
  delivery::notePackageUse(cache + "\\s1.zip", "prod", "2.0", "s-old");
  clock->set(base::fromUnix(kNow - 3600));
  delivery::notePackageUse(cache + "\\s2.zip", "prod", "2.0", "s-new");
  clock->set(base::fromUnix(kNow));

  // exactly the budget: nothing goes
  auto r = clean({{prod, {}}});
  EXPECT_EQ(r.removed, 0);
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");

  // one byte more: the spare archive used longest ago goes, and only it
  sizedFile(cache + "\\s2.zip", 1001);
  r = clean({{prod, {}}});
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.freed, 1000);
  EXPECT_EQ(names(), (std::set<std::string>{"index.json", "n1.zip", "s2.zip"}));
  EXPECT_FALSE(index().entries.count("s1.zip"));

  // needed archives are never evicted, even alone over the budget
  sizedFile(cache + "\\n1.zip", delivery::packagesCacheBudget + 5);
  r = clean({{prod, {}}});
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(names(), (std::set<std::string>{"index.json", "n1.zip"}));
}

TEST_F(Cache, EvictionOrderByLastUseThenName) {
  writeState(prod, [](model::launcherState& s) { s.install->active_version = "2.0"; });
  versionDir(prod, "2.0");
  versionManifest(prod, "2.0", {pkg("a", "a", true), pkg("b", "b", true), pkg("c", "c", true), pkg("d", "d", true)});
  for (const char* n : {"a.zip", "b.zip", "c.zip", "d.zip"}) archive(n, std::string(100, 'x'));
  delivery::packagesIndex idx;
  auto e = [](const std::string& used) { return delivery::packagesIndexEntry{100, "2025-01-01T00:00:00Z", used, {}}; };
  idx.entries["a.zip"] = e("not a time");            // counts as used now
  idx.entries["b.zip"] = e("2025-02-01T00:00:00Z");  // b and c used at the same time: by name
  idx.entries["c.zip"] = e("2025-02-01T00:00:00Z");
  // d is first listed by this cleanup: used now, and after a by name
  ASSERT_TRUE(delivery::savePackagesIndex(cache, idx));
  auto r = clean({{prod, {}}}, 100);
  EXPECT_EQ(r.removed, 3);
  EXPECT_EQ(names(), (std::set<std::string>{"d.zip", "index.json"}));
}

// Uses stamped while the clock ran ahead: such an archive does not outlive the ones really used last,
// and its stamp is put right; one less than a day ahead is taken as it is.
TEST_F(Cache, UsesStampedByAClockThatRanAhead) {
  writeState(prod, [](model::launcherState& s) { s.install->active_version = "2.0"; });
  versionDir(prod, "2.0");
  versionManifest(prod, "2.0", {pkg("0", "0", true), pkg("a", "a", true), pkg("b", "b", true), pkg("c", "c", true)});
  for (const char* n : {"0.zip", "a.zip", "b.zip", "c.zip"}) archive(n, std::string(100, 'x'));
  delivery::packagesIndex idx;
  auto e = [](const std::string& at) { return delivery::packagesIndexEntry{100, at, at, {}}; };
  idx.entries["0.zip"] = e("2030-01-01T00:00:00Z");  // years ahead: counts as used now
  idx.entries["a.zip"] = e("2025-03-02T09:00:00Z");  // within a day ahead: the newest use
  idx.entries["b.zip"] = e("2025-02-01T00:00:00Z");
  idx.entries["c.zip"] = e("2025-02-02T00:00:00Z");
  ASSERT_TRUE(delivery::savePackagesIndex(cache, idx));

  auto r = clean({{prod, {}}}, 1000);
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(index().entries["0.zip"].last_used_at, kNowText);
  EXPECT_EQ(index().entries["0.zip"].first_seen_at, kNowText);
  EXPECT_EQ(index().entries["a.zip"].last_used_at, "2025-03-02T09:00:00Z");

  r = clean({{prod, {}}}, 100);
  EXPECT_EQ(r.removed, 3);  // b, c, then the one "used" in 2030
  EXPECT_EQ(names(), (std::set<std::string>{"a.zip", "index.json"}));
}

TEST_F(Cache, UnreadableIndexRemovesSurplusButDefersEviction) {
  writeState(prod, [](model::launcherState& s) { s.install->active_version = "2.0"; });
  versionDir(prod, "2.0");
  versionManifest(prod, "2.0", {pkg("s", "s1", true), pkg("t", "s2", true)});
  archive("s1.zip", "123");
  archive("s2.zip", "123");
  archive("surplus.zip", "1");
  archive("index.json", R"({"schema_version": 2, "entries": {"s1.zip": {"bytes": 3, "last_used_at": "2020-01-01T00:00:00Z"}}})");
  auto r = clean({{prod, {}}}, 1);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"опись кеша восстановлена заново: вытеснение сверх бюджета отложено до следующего прогона"}));
  EXPECT_EQ(*base::fs::readFile(cache + "\\index.json"),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"entries\": {\n"
            "    \"s1.zip\": {\n"
            "      \"bytes\": 3,\n"
            "      \"first_seen_at\": \"2025-03-01T09:30:00Z\",\n"
            "      \"last_used_at\": \"2025-03-01T09:30:00Z\",\n"
            "      \"last_used_by\": {}\n"
            "    },\n"
            "    \"s2.zip\": {\n"
            "      \"bytes\": 3,\n"
            "      \"first_seen_at\": \"2025-03-01T09:30:00Z\",\n"
            "      \"last_used_at\": \"2025-03-01T09:30:00Z\",\n"
            "      \"last_used_by\": {}\n"
            "    }\n"
            "  }\n"
            "}\n");
  // the next cleanup has an intact index and evicts
  clock->set(base::fromUnix(kNow + 60));
  r = clean({{prod, {}}}, 3);
  EXPECT_EQ(r.removed, 1);
  EXPECT_TRUE(r.notes.empty());
}

TEST_F(Cache, IncompleteKnowledgeRemovesNothing) {
  struct {
    const char* name;
    std::function<void()> arrange;
    std::string note;
  } cases[] = {
      {"undecodable stand state",
       [&] { dir.write("beta/state/state.json", "{\"install\": 5}"); },
       "уборка кеша не выполнена: состояние установки " + beta + " прочитать не удалось: "},
      {"protected version without a manifest",
       [&] {
         writeState(beta, [](model::launcherState& s) { s.rollback->rollback_candidate = "2.5"; });
         versionDir(beta, "2.5");
       },
       "уборка кеша не выполнена: описание версии 2.5 стенда " + beta +
           " не найдено: без него неизвестно, какие пакеты ей нужны"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::removeAll(beta);
    (void)base::fs::removeFile(cache + "\\index.json");
    archive("stray.zip");
    c.arrange();
    auto r = clean({{beta, {}}, {prod, {}}});
    EXPECT_EQ(r.removed, 0);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_TRUE(base::startsWith(r.notes[0], c.note)) << r.notes[0];
    EXPECT_EQ(names(), (std::set<std::string>{"stray.zip"}));  // no index written either
  }
}

TEST_F(Cache, LegacyImportVersionsNeedNoArchives) {
  writeState(prod, [](model::launcherState& s) { s.install->active_version = "Legacy-Import-5.1"; });
  versionDir(prod, "Legacy-Import-5.1");
  archive("stray.zip");
  auto r = clean({{prod, {}}});
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(r.removed, 1);
}

TEST_F(Cache, ArchivesInAnyDownloadQueueStay) {
  // beta's launcher downloaded dd44 for a version it has not staged yet; no version needs it
  writeState(beta, [](model::launcherState& s) {
    model::downloadItem item;
    item.package_id = "core";
    item.sha256 = " DD44 ";
    item.state = "verified";
    item.target_version = "4.0";
    s.downloads->items = std::vector<model::downloadItem>{item};
    model::downloadItem byName;
    byName.filename = "Named.ZIP";
    byName.state = "queued";
    s.downloads->items.push_back(byName);
  });
  archive("dd44.zip");
  archive("named.zip");
  archive("ee55.zip");
  auto r = clean({{beta, {}}, {prod, {}}});
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(names(), (std::set<std::string>{"dd44.zip", "index.json", "named.zip"}));
}

// A live run of another launcher works on the archive: it holds it as present (its claim), or
// fetches or checks it (its lock). Removal and eviction pass it over without a note, until it lets go.
TEST_F(Cache, ArchivesALiveRunHoldsStay) {
  const std::string claimed = archive("c1.zip", "claimed");
  archive("l1.zip", "locked");
  archive("f1.zip", "free");
  ASSERT_TRUE(delivery::claimPackage(claimed));
  {
    heldLock other(cache, "L1.zip");
    auto r = clean({});  // no stands: every archive is surplus
    EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
    EXPECT_EQ(r.removed, 1);
    EXPECT_EQ(names(), (std::set<std::string>{"c1.zip", "index.json", "l1.zip"}));
    EXPECT_TRUE(index().entries.count("c1.zip") && index().entries.count("l1.zip"));
  }
  delivery::releasePackageClaims();
  auto r = clean({});
  EXPECT_EQ(r.removed, 2);
  EXPECT_EQ(names(), (std::set<std::string>{"index.json"}));
}

// A partial download goes once no queue of any stand names it and it is a day old (or dated more
// than a day ahead), unless its writer holds it.
TEST_F(Cache, OrphanPartialDownloads) {
  writeState(beta, [](model::launcherState& s) {
    model::downloadItem item;
    item.sha256 = "Q1";
    item.state = "failed";
    s.downloads->items = std::vector<model::downloadItem>{item};
  });
  constexpr int64_t kHour = 3600;
  struct {
    const char* name;
    int64_t changed;  // relative to now
    bool kept;
  } cases[] = {
      {"q1.zip.partial", -72 * kHour, true},  // beta's queue names it
      {"young.zip.partial", -kHour, true},
      {"old.zip.partial", -25 * kHour, false},
      {"SHOUT.ZIP.PARTIAL", -25 * kHour, false},
      {"ahead.zip.partial", 48 * kHour, false},  // written under a clock that was wrong
      {"writing.zip.partial", -25 * kHour, true},
      {"locked.zip.partial", -25 * kHour, true},
      {"notes.txt", -25 * kHour, true},
  };
  int64_t freed = 0;
  for (const auto& c : cases) {
    const std::string p = dir.write(std::string("packages/partial/") + c.name, c.name);
    changedAt(p, kNow + c.changed);
    if (!c.kept) freed += static_cast<int64_t>(std::string(c.name).size());
  }
  auto writer = base::fs::File::appendExclusive(cache + "\\partial\\writing.zip.partial");
  ASSERT_TRUE(writer);
  heldLock other(cache, "locked.zip");

  auto r = clean({{beta, {}}});
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(r.freed, freed);
  for (const auto& c : cases) {
    EXPECT_EQ(base::fs::exists(cache + "\\partial\\" + c.name), c.kept) << c.name;
  }
}

TEST_F(Cache, TheLastInstallationUsingTheCacheTakesItAlong) {
  writeState(beta, [](model::launcherState&) {});
  auto arrange = [&] {
    archive("a1.zip", "a");
    archive("b1.zip", "b");
    archive(".trash-x.zip", "t");
    changedAt(dir.write("packages/partial/p1.zip.partial", "p"), kNow - 3600);
    ASSERT_TRUE(delivery::savePackagesIndex(cache, {}));
  };
  arrange();
  // beta still uses it: what nobody needs goes, the cache, its index and a young partial stay
  auto r = delivery::cleanupPackagesCacheOnUninstall(cache, {{beta, {}}}, delivery::packagesCacheBudget, base::now());
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(r.removed, 2);
  EXPECT_EQ(names(), (std::set<std::string>{"index.json", "partial"}));

  // the last one: everything goes, the directory too
  arrange();
  r = delivery::cleanupPackagesCacheOnUninstall(cache, {}, delivery::packagesCacheBudget, base::now());
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(r.removed, 2);
  EXPECT_FALSE(base::fs::exists(cache));

  // an archive that a live run holds stays, and the index with it
  ASSERT_TRUE(base::fs::mkdirAll(cache));
  arrange();
  ASSERT_TRUE(delivery::claimPackage(cache + "\\b1.zip"));
  r = delivery::cleanupPackagesCacheOnUninstall(cache, {}, delivery::packagesCacheBudget, base::now());
  delivery::releasePackageClaims();
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(names(), (std::set<std::string>{"b1.zip", "index.json"}));
}

TEST_F(Cache, ListingAndTrashRules) {
  writeState(prod, [](model::launcherState& s) { s.install->active_version = "2.0"; });
  versionDir(prod, "2.0");
  releaseManifestPackage byName = pkg("named", "");
  byName.filename = ".TRASH-y.zip";  // a manifest name in another case is an ordinary archive
  versionManifest(prod, "2.0", {byName});
  archive("A1.ZIP");
  archive(".trash-x.zip");
  archive(".TRASH-y.zip");
  archive("notes.txt");
  archive("plain-name");
  dir.write("packages/partial/a.zip.partial", "p");
  ASSERT_TRUE(base::fs::mkdirAll(cache + "\\dir.zip"));

  auto listed = delivery::listPackageCacheFiles(cache);
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  for (const auto& f : *listed) got.push_back(f.Name);
  EXPECT_EQ(got, (std::vector<std::string>{".TRASH-y.zip", "A1.ZIP"}));

  auto r = clean({{prod, {}}});
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(names(), (std::set<std::string>{".TRASH-y.zip", "dir.zip", "index.json", "notes.txt", "partial", "plain-name"}));
}

TEST_F(Cache, TrashNamesRunOut) {
  archive("s.zip");
  std::vector<HANDLE> held;
  for (int i = 0; i <= 15; ++i) {
    std::string p = archive(i == 0 ? ".trash-s.zip" : fmt::format(".trash-s.zip-{}", i));
    held.push_back(CreateFileW(base::wide(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(held.back(), INVALID_HANDLE_VALUE);
  }
  auto r = clean({});  // no stands: everything is surplus
  for (HANDLE h : held) CloseHandle(h);
  EXPECT_EQ(r.removed, 0);
  ASSERT_EQ(r.notes.size(), 17u);
  int leftovers = 0;
  for (int i = 0; i < 16; ++i) {
    leftovers += base::startsWith(r.notes[i], "остатки пакета .trash-s.zip");
    EXPECT_NE(r.notes[i].find(" удалить не удалось, уберём в следующий раз: "), std::string::npos) << r.notes[i];
  }
  EXPECT_EQ(leftovers, 16);
  EXPECT_EQ(r.notes[16], "пакет s.zip не убран: свободного имени для .trash-s.zip не нашлось");
  EXPECT_TRUE(index().entries.count("s.zip"));  // its entry stays with it

  // once the leftovers can go, the next cleanup purges them and removes the archive
  r = clean({});
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(names(), (std::set<std::string>{"index.json"}));
}

TEST_F(Cache, TrashNameSkipsTakenCandidates) {
  archive("x.zip");
  ASSERT_TRUE(base::fs::mkdirAll(cache + "\\.trash-x.zip"));
  archive(".trash-x.zip-1");
  auto trash = delivery::movePackageToTrash(cache, "x.zip");
  ASSERT_TRUE(trash) << trash.error().message();
  EXPECT_EQ(*trash, cache + "\\.trash-x.zip-2");
  auto missing = delivery::movePackageToTrash(cache, "none.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::winCode(missing.error()), std::optional<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Cache, MissingAndEmptyCacheDirectories) {
  auto r = delivery::cleanupPackagesCache(dir / "nowhere", {}, delivery::packagesCacheBudget, base::now());
  EXPECT_EQ(r.removed, 0);
  EXPECT_TRUE(r.notes.empty());
  EXPECT_FALSE(base::fs::exists(dir / "nowhere"));

  r = clean({});
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(*base::fs::readFile(cache + "\\index.json"), "{\n  \"schema_version\": 1,\n  \"entries\": {}\n}\n");
}

TEST_F(Cache, NotingAUse) {
  std::string a = archive("AB.zip", "1234");
  delivery::notePackageUse("  " + a + "  ", "beta", "2.0", "core");
  auto idx = index();
  ASSERT_TRUE(idx.entries.count("ab.zip"));
  EXPECT_EQ(idx.entries["ab.zip"].bytes, 4);
  EXPECT_EQ(idx.entries["ab.zip"].first_seen_at, kNowText);
  EXPECT_EQ(idx.entries["ab.zip"].last_used_by.environment, "beta");
  EXPECT_EQ(idx.entries["ab.zip"].last_used_by.module_id, "core");

  // a later use of a file that is gone: new use time, first sight and size kept
  ASSERT_TRUE(base::fs::removeFile(a));
  clock->set(base::fromUnix(kNow + 60));
  delivery::notePackageUse(a, "prod", "", "");
  idx = index();
  EXPECT_EQ(idx.entries["ab.zip"].bytes, 4);
  EXPECT_EQ(idx.entries["ab.zip"].first_seen_at, kNowText);
  EXPECT_EQ(idx.entries["ab.zip"].last_used_at, "2025-03-01T09:31:00Z");
  EXPECT_EQ(idx.entries["ab.zip"].last_used_by.version, "");
  std::string text = *base::fs::readFile(cache + "\\index.json");
  EXPECT_NE(text.find("\"last_used_by\": {\n        \"environment\": \"prod\"\n      }"), std::string::npos) << text;

  // an unreadable index is replaced by one that holds only this use
  archive("index.json", "{garbage");
  delivery::notePackageUse(archive("cd.zip"), "prod", "2.0", "m");
  idx = index();
  EXPECT_EQ(idx.entries.size(), 1u);
  EXPECT_TRUE(idx.entries.count("cd.zip"));

  delivery::notePackageUse("   ", "prod", "2.0", "m");  // nothing happens
  EXPECT_EQ(index().entries.size(), 1u);
}

TEST_F(Cache, StandsBesideTheSharedCache) {
  model::launcherEnv env;
  env.rootDir = prod + "\\.";
  env.args->targetVersion = "3.0";
  // without a shared cache: the own stand alone
  auto stands = delivery::discoverPackagesStands(env);
  ASSERT_TRUE(stands);
  ASSERT_EQ(stands->size(), 1u);
  EXPECT_EQ((*stands)[0].rootDir, prod);
  EXPECT_EQ((*stands)[0].pinned, (std::vector<std::string>{"3.0"}));

  env.cacheDir = cache;
  writeState(beta, [](model::launcherState&) {});
  writeState(dir / "alpha", [](model::launcherState&) {});
  writeState(base::asciiUpper(prod), [](model::launcherState&) {});  // the own root in another case
  ASSERT_TRUE(base::fs::mkdirAll(dir / "nostate/state"));
  dir.write("file-stand", "x");
  stands = delivery::discoverPackagesStands(env);
  ASSERT_TRUE(stands) << stands.error().message();
  std::vector<std::string> roots;
  for (const auto& s : *stands) roots.push_back(s.rootDir);
  EXPECT_EQ(roots, (std::vector<std::string>{dir / "alpha", beta, prod}));
  EXPECT_TRUE((*stands)[0].pinned.empty());

  env.cacheDir = dir / "missing-parent\\packages";
  stands = delivery::discoverPackagesStands(env);
  ASSERT_TRUE(stands);
  EXPECT_EQ(stands->size(), 1u);
}

TEST_F(Cache, PrivateCacheAfterSuccess) {
  model::launcherEnv env;
  env.rootDir = prod;
  dir.write("prod/packages/old.zip", "1");
  writeState(dir / "other", [](model::launcherState&) {});  // not a stand: the cache is private
  auto r = delivery::cleanupPackagesCacheAfterSuccess(env);
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(base::fs::exists(prod + "\\packages\\old.zip"));
  EXPECT_TRUE(base::fs::exists(prod + "\\packages\\index.json"));
}

TEST_F(Cache, UnverifiedManifestsDoNotCount) {
  writeState(prod, [](model::launcherState& s) { s.install->active_version = "2.0"; });
  versionDir(prod, "2.0");
  manifestAt(prod + "\\versions\\2.0\\manifest.json", "2.0", {pkg("core", "aa")}, false);
  archive("aa.zip");
  archive("stray.zip");
  auto r = clean({{prod, {}}});
  EXPECT_EQ(r.removed, 0);
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(names(), (std::set<std::string>{"aa.zip", "stray.zip"}));
}

TEST_F(Cache, DeletesNeverFollowLinks) {
  // A junction in the cache that points outside it, named like trash and like an archive, and a
  // trash directory holding one: the cleanup and the trash removal leave the target alone.
  std::string outside = dir.write("outside/keep.zip", "precious");
  std::string why = makeJunction(cache + "\\.trash-link.zip", dir / "outside");
  if (!why.empty()) GTEST_SKIP() << "no junction can be made on this system (" << why << "); Wine 8 supports neither way";
  ASSERT_EQ(makeJunction(cache + "\\linked.zip", dir / "outside"), "");
  ASSERT_TRUE(base::fs::mkdirAll(cache + "\\.trash-dir"));
  ASSERT_EQ(makeJunction(cache + "\\.trash-dir\\inner", dir / "outside"), "");
  archive("stray.zip");

  auto r = clean({});
  EXPECT_TRUE(r.notes.empty()) << base::join(r.notes, "\n");
  EXPECT_EQ(r.removed, 1);
  EXPECT_TRUE(base::fs::exists(cache + "\\.trash-link.zip"));  // directories are not purged
  EXPECT_TRUE(base::fs::exists(cache + "\\linked.zip"));       // links are never candidates

  ASSERT_TRUE(base::fs::removeAll(cache + "\\.trash-dir"));
  ASSERT_TRUE(base::fs::removeAll(cache + "\\linked.zip"));
  EXPECT_FALSE(base::fs::exists(cache + "\\.trash-dir"));
  EXPECT_FALSE(base::fs::exists(cache + "\\linked.zip"));
  EXPECT_EQ(*base::fs::readFile(outside), "precious");
}

}  // namespace
