// Fixtures of the verification and repair tests (header only): an installed version built by the
// test itself — package archives in the store, a signed per-version manifest, the files on disk,
// the inventory and the state — and a recorder of progress reports.
#pragma once

#include <gtest/gtest.h>


#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/json_tree.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/inventory.h"
#include "content/verify.h"
#include "archive/archive.h"
#include "model/manifest.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/store.h"
#include "archive/zip_builder.h"
#include "relsign/relsign.h"
#include "support/signing.h"
#include "support/test_clock.h"
#include "support/testing.h"

namespace verifytest {

constexpr int64_t kNow = 1740821400;  // 2025-03-01T09:30:00Z
inline const std::string kNowText = "2025-03-01T09:30:00Z";
inline const std::string kVersion = "1.0";
// Nothing listens here: a download from it fails as a network failure.
inline const std::string kDeadServer = "http://127.0.0.1:9/packages/";

// Signs a payload with the test release key (the launcher itself never signs).
inline std::string sign(std::string_view payload) { return testing_support::signWithFixtureKey("release.key", payload); }

using Files = std::vector<std::pair<std::string, std::string>>;  // target path, content

// What a test says about one package.
struct PackageSpec {
  std::string id;
  Files files;
  std::string installRoot;                 // "" (the version), "shared"
  std::vector<ziptest::Item> extra;        // entries written after the described ones, undescribed
  std::vector<std::string> leaveOut;       // described files that the archive does not hold
  std::function<void(archive::packageMetadata&)> mutate;  // changes the description before it is written
  std::string module;                      // "" : the id
};

struct BuiltPackage {
  model::releaseManifestPackage entry;  // signed, url under kDeadServer
  archive::packageMetadata metadata;
  std::string archive;                     // the archive's bytes
  Files files;
};

// Signs the entry again after a test changed its signed fields.
inline void resign(model::releaseManifestPackage& p) {
  p.signature = sign(relsign::PackagePayload(p.package_id, p.module_id, p.version, p.filename, p.sha256, p.size));
}

inline BuiltPackage buildPackage(const PackageSpec& spec, const std::string& version = kVersion) {
  BuiltPackage b;
  b.files = spec.files;
  archive::packageMetadata& m = b.metadata;
  m.schema_version = 1;
  m.package_id = spec.id;
  m.module_id = spec.module.empty() ? spec.id : spec.module;
  m.version = version;
  m.package_type = "module";
  m.install_root = spec.installRoot;
  m.dependencies = std::vector<std::string>{};
  std::vector<archive::packageMetadataFile> described;
  for (const auto& [path, data] : spec.files) {
    described.push_back({path, path, static_cast<int64_t>(data.size()), base::sha256Hex(data), ""});
  }
  m.files = described;
  if (spec.mutate) spec.mutate(m);
  std::vector<ziptest::Item> items{{.name = "package.json", .data = base::json::dump(base::json::encode(m))}};
  for (const auto& [path, data] : spec.files) {
    bool left = std::find(spec.leaveOut.begin(), spec.leaveOut.end(), path) != spec.leaveOut.end();
    if (!left) items.push_back({.name = path, .data = data});
  }
  items.insert(items.end(), spec.extra.begin(), spec.extra.end());
  b.archive = ziptest::build(items);

  model::releaseManifestPackage& p = b.entry;
  p.package_id = spec.id;
  p.module_id = m.module_id;
  p.package_type = "module";
  p.version = version;
  p.sha256 = base::sha256Hex(b.archive);
  p.filename = p.sha256 + ".zip";
  p.url = kDeadServer + p.filename;
  p.size = static_cast<int64_t>(b.archive.size());
  p.install_root = spec.installRoot;
  p.dependencies = std::vector<std::string>{};
  resign(p);
  return b;
}

inline int64_t sizeOf(const Files& files) {
  int64_t n = 0;
  for (const auto& [path, data] : files) n += static_cast<int64_t>(data.size());
  return n;
}

// A module's package of version 1.0 with the manifest fields the plan reads.
inline BuiltPackage modulePackage(const std::string& module, const Files& files, bool optional = true,
                                  std::vector<std::string> deps = {}) {
  BuiltPackage b = buildPackage({.id = module + "-1.0", .files = files, .module = module});
  b.entry.optional = optional;
  b.entry.dependencies = std::move(deps);
  b.entry.installed_size = sizeOf(files);
  return b;
}

// A data root with one installed version.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.emplace(base::fromUnix(kNow));
    env.rootDir = dir.path();
    env.environment = "prod";
    env.product = "zel-27";
    env.channel = "stable";
  }
  void TearDown() override { clock.reset(); }
  std::optional<testing_support::TestClock> clock;

  std::string versionDir(const std::string& version = kVersion) const {
    return base::winpath::join({dir.path(), "versions", version});
  }
  // Where a file of a package lies.
  std::string fileOf(const std::string& path, const std::string& root = "", const std::string& version = kVersion) const {
    return base::winpath::join({root == "shared" ? dir.path() : versionDir(version), base::replaceAll(path, "/", "\\")});
  }
  std::string storePath(const BuiltPackage& b) const {
    return *model::packageStoragePath(b.entry.sha256, b.entry.filename, env);
  }
  // The archive in the package store.
  void cache(const BuiltPackage& b) const {
    (void)base::fs::mkdirAll(base::winpath::dir(storePath(b)));
    ASSERT_TRUE(base::fs::writeFile(storePath(b), b.archive));
  }
  // The package's files on disk, as staging leaves them.
  void placeFiles(const BuiltPackage& b, const std::string& version = kVersion) const {
    for (const auto& [path, data] : b.files) {
      std::string p = fileOf(path, b.metadata.install_root, version);
      (void)base::fs::mkdirAll(base::winpath::dir(p));
      ASSERT_TRUE(base::fs::writeFile(p, data));
    }
  }
  void inventory(const std::vector<BuiltPackage>& packages, const std::string& version = kVersion) const {
    std::vector<model::installedFileEntry> entries;
    for (const auto& b : packages) {
      auto e = model::installedFilesFromPackage(b.entry.package_id, b.entry.module_id, b.metadata);
      entries.insert(entries.end(), e.begin(), e.end());
    }
    ASSERT_TRUE(model::writeInstalledFiles(dir.path(), version, model::kSourceStaging, entries));
  }
  void versionManifest(std::vector<model::releaseManifestPackage> packages, const std::string& version = kVersion) const {
    model::releaseManifest m;
    m.schema_version = 1;
    model::releaseManifestVersion v;
    v.version = version;
    v.status = "available";
    std::vector<std::string> ids;
    for (const auto& p : packages) ids.push_back(p.package_id);
    v.package_ids = ids;
    m.available_versions = std::vector<model::releaseManifestVersion>{v};
    m.packages = std::move(packages);
    (void)base::fs::mkdirAll(versionDir(version));
    ASSERT_TRUE(base::writeJSONFileAtomic(base::winpath::join({versionDir(version), "manifest.json"}), m));
  }
  // The state with the active version and the modules installed there.
  void state(const std::string& active, const std::vector<std::string>& modules = {},
             const std::function<void(model::launcherState&)>& adjust = {}) const {
    model::launcherState s;
    s.schema_version = 1;
    s.install->active_version = active;
    for (const auto& m : modules) s.modules->installed[m] = active;
    s.modules->installed.markSet();
    if (adjust) adjust(s);
    if (!active.empty()) (void)base::fs::mkdirAll(versionDir(active));
    ASSERT_TRUE(model::saveState(dir.path(), s));
  }
  model::launcherState savedState() const {
    auto s = model::readStandState(dir.path());
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : model::launcherState{};
  }
  // Everything at once: archives cached, files placed, inventory, manifest, state.
  void install(const std::vector<BuiltPackage>& packages) const {
    std::vector<model::releaseManifestPackage> entries;
    std::vector<std::string> modules;
    for (const auto& b : packages) {
      cache(b);
      placeFiles(b);
      entries.push_back(b.entry);
      modules.push_back(b.entry.module_id);
    }
    inventory(packages);
    versionManifest(entries);
    state(kVersion, modules);
  }
  std::string read(const std::string& path) const { return base::fs::readFile(path).value_or("<missing>"); }

  testing_support::TempDir dir;
  model::launcherEnv env;
};

// Keeps every report a run makes through its sink, one line each.
class Recorder : public content::verifyProgress {
 public:
  void SetProgress(double fraction) override { lines.push_back(fmt::format("progress {:.4f}", fraction)); }
  void SetStatus(const std::string& status, const std::vector<std::string>& details) override {
    std::string line = "status " + status;
    for (const auto& d : details) line += " | " + d;
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

}  // namespace verifytest
