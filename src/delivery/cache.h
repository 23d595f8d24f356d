// delivery: the package cache, the directory of downloaded package archives that the installations
// ("stands") of all environments share, and its inventory "index.json".
//
// After a successful activation (and from the uninstaller) the cleanup works out which archives a
// protected version of some stand needs, which are spare (optional packages of an active version that
// are not installed there), and removes the rest; spare archives over the byte budget go in
// least-recently-used order. An archive that any stand's download queue still lists is needed too:
// another environment's launcher may have downloaded it and not yet staged it. An archive that a live
// run of another launcher works on is passed over without a note, whatever the sets say: one whose
// lock that run holds, or that it holds open as claimed (delivery/lock.h). Partial downloads that no
// stand's queue names go once they are a day old and no writer holds them. Nothing is removed on
// incomplete knowledge. Archives are deleted by renaming them to a ".trash-" name first; every delete
// goes through base::fs::removeAll, which removes a link itself and never follows it.
//
// Uses the stands' state files (read, never written), their release manifests (read through
// readManifestJSON, so only verified ones count), the package store's names (model/store.h) and the
// archive locks. The index has no lock between processes: each write replaces the whole file and the
// last writer wins. The
// cleanup runs on the thread of the activation step or the uninstall; it shares no memory. It never
// fails its caller: problems become Russian notes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/env_fwd.h"
#include "model/manifest.h"
#include "model/store.h"

namespace delivery {

// The byte budget of spare archives plus needed ones (300 MiB).
inline constexpr int64_t packagesCacheBudget = 314572800;

// A partial download that no stand's queue names is removed once its last change is this old (or
// lies more than this far ahead, written under a clock that was wrong). A live writer changes its
// file all the time and holds it open besides; the age spares a run that stopped for a while, and
// one that is about to resume a file of a plan not saved yet.
inline constexpr std::chrono::hours kOrphanPartialAge{24};

// One installation root whose packages live in the cache, with versions protected beside those its
// state names.
struct packagesStand {
  std::string rootDir;
  std::vector<std::string> pinned;
};

// One listed archive.
struct packageCacheFile {
  std::string Name;  // as listed, in its own case
  int64_t Size = 0;
};

struct packagesIndexUse {
  std::string environment;
  std::string version;
  std::string module_id;
  template <class V>
  void fields(V& v) {
    v("environment", environment, base::omitEmpty);
    v("version", version, base::omitEmpty);
    v("module_id", module_id, base::omitEmpty);
  }
};

struct packagesIndexEntry {
  int64_t bytes = 0;
  std::string first_seen_at;
  std::string last_used_at;
  packagesIndexUse last_used_by;
  template <class V>
  void fields(V& v) {
    v("bytes", bytes);
    v("first_seen_at", first_seen_at);
    v("last_used_at", last_used_at);
    v("last_used_by", last_used_by);
  }
};

struct packagesIndex {
  int64_t schema_version = 0;
  std::map<std::string, packagesIndexEntry> entries;  // key: the archive's name in lower case
  template <class V>
  void fields(V& v) {
    v("schema_version", schema_version);
    v("entries", entries);
  }
  // The last use of an archive; a missing entry or an unreadable time counts as now.
  base::TimePoint lastUsed(const std::string& name, base::TimePoint now) const;
};

struct packagesCleanupResult {
  int64_t removed = 0;
  int64_t freed = 0;
  std::vector<std::string> notes;
};

struct packagesKeep {
  std::set<std::string> needed;  // lower-case archive names
  std::set<std::string> spare;
  std::set<std::string> queued;  // named by a download queue (those are needed as well)
};

// The archive's name in the cache (the store's rule, lower-cased); "" when the package has none.
std::string packageCacheName(const std::string& sha256, const std::string& filename);

base::Result<std::vector<packagesStand>> discoverPackagesStands(const model::launcherEnv& env);
base::Result<std::vector<packageCacheFile>> listPackageCacheFiles(const std::string& cacheDir);
base::Result<packagesKeep> collectPackagesKeep(const std::vector<packagesStand>& stands);
// The version's own "manifest.json", else the root's manifest cache: the first that reads with every
// signature verified and lists the version.
std::optional<model::releaseManifest> manifestForKeptVersion(const std::string& root, const std::string& version);
bool versionInManifest(const std::string& version, const model::releaseManifest& manifest);
std::vector<model::releaseManifestPackage> packagesOfVersion(const std::string& version,
                                                                const model::releaseManifest& manifest);

// (index, intact): intact when "index.json" was read, decoded and has schema_version 1.
std::pair<packagesIndex, bool> loadPackagesIndex(const std::string& cacheDir);
base::Status savePackagesIndex(const std::string& cacheDir, packagesIndex index);
packagesIndex refreshPackagesIndex(const packagesIndex& index, const std::vector<packageCacheFile>& files,
                                   base::TimePoint now);

base::Result<std::string> movePackageToTrash(const std::string& cacheDir, const std::string& name);
base::Status removePackageFile(const std::string& cacheDir, const std::string& name);
void purgePackagesTrash(const std::string& cacheDir, std::vector<std::string>& notes);

packagesCleanupResult cleanupPackagesCache(const std::string& cacheDir, const std::vector<packagesStand>& stands,
                                           int64_t budget, base::TimePoint now);
// Removes the files of "partial" that no queue names (queued: lower-case archive names) once they
// are older than kOrphanPartialAge, or all of them with anyAge; a file whose writer holds it, or
// its archive's lock, stays. Freed bytes and notes go into result.
void removeOrphanPartials(const std::string& cacheDir, const std::set<std::string>& queued, base::TimePoint now,
                          bool anyAge, packagesCleanupResult& result);
// The cleanup of the uninstaller, which passes the stands of the other installations: with some, as
// cleanupPackagesCache; with none, this was the last installation using the cache, and the cache
// goes with it: every archive, partial download, trash file and "index.json", then the directory
// itself. What a live run holds stays (and with an archive left, the index stays too).
packagesCleanupResult cleanupPackagesCacheOnUninstall(const std::string& cacheDir,
                                                      const std::vector<packagesStand>& others, int64_t budget,
                                                      base::TimePoint now);
packagesCleanupResult cleanupPackagesCacheAfterSuccess(const model::launcherEnv& env);

// Records a use of the archive at packagePath in its directory's index. Reports nothing.
void notePackageUse(const std::string& packagePath, const std::string& environment, const std::string& version,
                    const std::string& moduleID);

}  // namespace delivery
