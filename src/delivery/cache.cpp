/*
 * Decides which downloaded archives may leave the shared package cache and deletes them. The
 * stands found beside the cache directory yield the keep sets, the listed archives are matched
 * against those sets by lower-case name, and what is in neither set goes, followed by the least
 * recently used spares while the total is over budget. If the stands or their data cannot be read,
 * the cleanup ends before it removes an archive. notePackageUse runs apart from the cleanup and
 * writes the use times that the eviction order is built on.
 */
#include "delivery/cache.h"

#include <algorithm>

#include "base/fs.h"
#include "base/json_file.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "delivery/lock.h"
#include "model/args.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_rollback.h"
#include "model/store.h"
#include "model/version.h"

namespace delivery {

namespace {

// Marks a file as already given up: the listing leaves such names out and the purge deletes them.
// Both compare the prefix exactly, so its case matters.
constexpr const char* kTrashPrefix = ".trash-";
constexpr int kTrashVariants = 15;

// Windows file names ignore case, so the keep sets and the index use this form as their key. A
// lookup with a name in its listed case would miss.
std::string lower(std::string_view s) { return base::lowerUnicode(s); }

// A directory entry that is a directory itself, not a link or junction to one.
bool isRealDir(const base::fs::DirEntry& e) { return e.isDir && !e.isReparsePoint; }

std::string indexPath(const std::string& cacheDir) { return base::winpath::join({cacheDir, "index.json"}); }
std::string partialDir(const std::string& cacheDir) { return base::winpath::join({cacheDir, "partial"}); }
constexpr std::string_view kPartialSuffix = ".partial";

// A file that another process holds open against deletion (a live run's claim or partial file).
bool heldOpen(const base::Error& err) {
  // An error that carries no Windows code gives false here, so the caller reports it as a real
  // failure.
  const auto code = base::winCode(err);
  return code && (*code == 32 || *code == 33);  // ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION
}

// The archive's lock when no other process holds it now (owned until the result goes); an unowned one
// when some other process does. A lock that cannot be made counts as free: the handles of a run
// still keep what it holds.
packageLock lockIfFree(const std::string& cacheDir, const std::string& archiveName) {
  packageLock lock(packageLockName(cacheDir, archiveName));
  // A zero wait makes this a single try: the cleanup skips an archive in use and does not stand
  // waiting for another launcher.
  if (lock.usable()) (void)lock.take(std::chrono::milliseconds(0));
  return lock;
}
bool busyElsewhere(const packageLock& lock) { return lock.usable() && !lock.owned(); }

// The versions a stand's state protects, in the order of the removal of old versions, then the pins;
// trimmed, blanks skipped, repeats (ignoring case) dropped.
std::vector<std::string> standProtectedVersions(const model::launcherState& s, const std::vector<std::string>& pins) {
  std::vector<std::string> names = {s.install->active_version,     s.install->last_successful_version,
                                    s.install->pending_activation_version, s.install->staging_version,
                                    s.rollback->rollback_candidate, s.rollback->previous_version};
  // Modules can be installed from a version other than the active one, so the version of each
  // installed module is protected too.
  for (const auto& [module, version] : s.modules->installed) names.push_back(version);
  names.insert(names.end(), pins.begin(), pins.end());
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string t = base::trimmed(n);
    // With " 1.2.0 " as the active version and "1.2.0" as the last successful one, the second
    // insert fails and the version is checked once. The first spelling found is the one returned,
    // and it later serves as the directory name under "versions".
    if (t.empty() || !seen.insert(model::versionKey(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

base::TimePoint packagesIndex::lastUsed(const std::string& name, base::TimePoint now) const {
  auto it = entries.find(lower(name));
  // Counting an unknown archive as used now puts it last in the eviction order, so missing data
  // does not get it removed ahead of archives with a known older use.
  if (it == entries.end()) return now;
  // Unreadable, or stamped while the clock ran ahead: as of now, never before real uses.
  auto t = base::parsePastStamp(it->second.last_used_at, now);
  return t ? *t : now;
}

std::string packageCacheName(const std::string& sha256, const std::string& filename) {
  auto name = model::packageStoreName(sha256, filename);
  return name ? lower(*name) : std::string();
}

// The launcher's own root comes first and is taken without a look at its state file; other roots
// are searched for among the directories next to the cache directory. Any error except "not found"
// fails the whole search, because a stand left out would make the archives it needs look unwanted.
base::Result<std::vector<packagesStand>> discoverPackagesStands(const model::launcherEnv& env) {
  std::vector<packagesStand> stands;
  packagesStand own{base::winpath::clean(env.rootDir), {}};
  // May be blank; standProtectedVersions drops blank names.
  own.pinned.push_back(env.args->targetVersion);
  stands.push_back(own);
  if (base::isBlank(env.cacheDir)) return stands;

  // For a cache directory D:\apps\cache this is D:\apps, and each real directory in it is a
  // candidate stand.
  std::string parent = base::winpath::dir(base::winpath::clean(env.cacheDir));
  auto entries = base::fs::listDir(parent);
  if (!entries) {
    if (base::fs::isNotFound(entries.error())) return stands;
    return base::errorf("каталог установок {} не читается: {}", parent, entries.error());
  }
  for (const auto& e : *entries) {
    if (!isRealDir(e)) continue;
    std::string root = base::winpath::join({parent, e.name});
    // The own root usually turns up in this listing as well. A second entry for it would be read
    // twice and would lack the pinned target version.
    bool known = std::any_of(stands.begin(), stands.end(),
                             [&](const packagesStand& s) { return base::winpath::equalFold(s.rootDir, root); });
    if (known) continue;
    // A state file is what makes a directory a stand. If it is absent the directory is passed
    // over, but if it cannot be examined the directory may still be a stand, so that is an error.
    auto st = base::fs::stat(model::statePath(root));
    if (!st) {
      if (base::fs::isNotFound(st.error())) continue;
      return base::errorf("состояние установки {} недоступно: {}", root, st.error());
    }
    stands.push_back(packagesStand{root, {}});
  }
  // Gives a fixed order, so with several unreadable stands the same one is reported each time. The
  // keep sets do not depend on the order.
  std::sort(stands.begin(), stands.end(), [](const auto& a, const auto& b) { return a.rootDir < b.rootDir; });
  return stands;
}

base::Result<std::vector<packageCacheFile>> listPackageCacheFiles(const std::string& cacheDir) {
  // A missing directory is returned as an error as well; cleanupPackagesCache tells that case
  // apart and treats it as nothing to do.
  auto entries = TRY(base::fs::listDir(cacheDir));
  std::vector<packageCacheFile> out;
  for (const auto& e : entries) {
    if (e.isDir || e.isReparsePoint) continue;
    // The prefix test is needed besides the suffix: ".trash-a.zip" still ends in ".zip" and would
    // otherwise be listed as an archive.
    if (!base::endsWith(lower(e.name), ".zip") || base::startsWith(e.name, kTrashPrefix)) continue;
    out.push_back(packageCacheFile{e.name, static_cast<int64_t>(e.size)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

bool versionInManifest(const std::string& version, const model::releaseManifest& manifest) {
  return std::any_of(manifest.available_versions.begin(), manifest.available_versions.end(),
                     [&](const model::releaseManifestVersion& v) { return model::sameVersion(v.version, version); });
}

std::vector<model::releaseManifestPackage> packagesOfVersion(const std::string& version,
                                                                const model::releaseManifest& manifest) {
  // A package belongs to a version by its own version field or by being listed under that version.
  // One built as 1.0 and listed in the package_ids of 1.1 is therefore returned for both, and
  // going by the field alone would lose it for 1.1.
  std::set<std::string> listed;
  for (const auto& v : manifest.available_versions) {
    if (model::sameVersion(v.version, version)) listed.insert(v.package_ids.begin(), v.package_ids.end());
  }
  std::vector<model::releaseManifestPackage> out;
  for (const auto& p : manifest.packages) {
    if (model::sameVersion(p.version, version) || listed.count(p.package_id)) out.push_back(p);
  }
  return out;
}

std::optional<model::releaseManifest> manifestForKeptVersion(const std::string& root, const std::string& version) {
  for (const std::string& path : {base::winpath::join({root, "versions", version, "manifest.json"}),
                                  model::manifestCachePath(root)}) {
    auto m = model::readManifestJSON(path);
    // A manifest that reads well but does not list the version is passed over, since it would
    // yield too few packages and the missing ones would look removable.
    if (m && versionInManifest(version, *m)) return std::move(*m);
  }
  return std::nullopt;
}

// Goes through the stands' queues and protected versions and sorts archive names into needed and
// spare. It returns an error as soon as one stand's needs cannot be established, and the caller
// then removes no archive: a partial answer would look the same as "not needed".
base::Result<packagesKeep> collectPackagesKeep(const std::vector<packagesStand>& stands) {
  packagesKeep keep;
  for (const auto& stand : stands) {
    auto read = model::readStandState(stand.rootDir);
    if (!read) return base::errorf("состояние установки {} прочитать не удалось: {}", stand.rootDir, read.error());
    // The read succeeded but there is no state, so this stand protects nothing.
    if (!read->has_value()) continue;
    const model::launcherState& s = **read;

    // An archive still in a download queue may be waiting for its staging in another launcher.
    for (const auto& item : s.downloads->items) {
      std::string name = packageCacheName(item.sha256, item.filename);
      if (name.empty()) continue;
      keep.needed.insert(name);
      // Kept apart from needed because removeOrphanPartials spares partial files for queued
      // archives, not for needed ones in general.
      keep.queued.insert(name);
    }

    for (const std::string& version : standProtectedVersions(s, stand.pinned)) {
      auto st = base::fs::stat(base::winpath::join({stand.rootDir, "versions", version}));
      if (!st) {
        // State can name a version whose directory is gone. Such a version holds back no archives,
        // and looking for its manifest could fail the whole cleanup.
        if (base::fs::isNotFound(st.error())) continue;
        return base::errorf("каталог версии {} стенда {} недоступен: {}", version, stand.rootDir, st.error());
      }
      // These versions are passed over before the manifest lookup, so the lack of a manifest for
      // one does not stop the cleanup. They add no archives to the keep sets.
      if (base::hasPrefixFold(version, "legacy-import-")) continue;
      auto manifest = manifestForKeptVersion(stand.rootDir, version);
      if (!manifest) {
        return base::errorf("описание версии {} стенда {} не найдено: без него неизвестно, какие пакеты ей нужны", version,
                            stand.rootDir);
      }
      bool active = model::sameVersion(s.install->active_version, version);
      for (const auto& p : packagesOfVersion(version, *manifest)) {
        std::string name = packageCacheName(p.sha256, p.filename);
        if (name.empty()) continue;
        if (!p.optional) {
          keep.needed.insert(name);
          continue;
        }
        // Say 2.0 is active and an optional module is installed from 1.9. Its 1.9 archive is
        // needed, as long as the directory of 1.9 exists, while its 2.0 archive is spare. An
        // optional archive of a version that is neither installed for the module nor active enters
        // no set here.
        auto installed = s.modules->installed.find(p.module_id);
        if (installed != s.modules->installed.end() && model::sameVersion(installed->second, version)) {
          keep.needed.insert(name);
        } else if (active) {
          keep.spare.insert(name);
        }
      }
    }
  }
  // One stand may need what is spare for another, and need wins. This has to wait until every
  // stand has been read, as a later one can still add to needed.
  for (const auto& n : keep.needed) keep.spare.erase(n);
  return keep;
}

std::pair<packagesIndex, bool> loadPackagesIndex(const std::string& cacheDir) {
  auto text = base::fs::readFile(indexPath(cacheDir));
  // A missing index and an unreadable one look alike to the caller: an empty index and false,
  // which holds back eviction by age.
  if (!text) return {packagesIndex{}, false};
  auto decoded = base::json::fromText<packagesIndex>(*text);
  if (!decoded || decoded->schema_version != 1) return {packagesIndex{}, false};
  packagesIndex index;
  index.schema_version = 1;
  // Keys that differ in case fold into one, and the later in map order wins: "A.zip" sorts before
  // "a.zip", so the entry of "a.zip" stays.
  for (auto& [key, entry] : decoded->entries) index.entries.insert_or_assign(lower(base::trimSpace(key)), std::move(entry));
  return {std::move(index), true};
}

base::Status savePackagesIndex(const std::string& cacheDir, packagesIndex index) {
  // Set on the way out whatever the caller passed, because loadPackagesIndex rejects any other
  // value.
  index.schema_version = 1;
  return base::writeJSONFileAtomic(indexPath(cacheDir), index);
}

// Builds the new index from the files and not from the old entries, so an entry whose archive is
// gone drops out. A file without an entry gets the present time for both stamps.
packagesIndex refreshPackagesIndex(const packagesIndex& index, const std::vector<packageCacheFile>& files,
                                   base::TimePoint now) {
  const std::string stamp = base::formatRFC3339(now);
  packagesIndex out;
  out.schema_version = 1;
  for (const auto& f : files) {
    std::string key = lower(f.Name);
    packagesIndexEntry e;
    if (auto it = index.entries.find(key); it != index.entries.end()) e = it->second;
    // A time stamped while the clock ran ahead is put right, so the archive ages from now on.
    auto ahead = [&](const std::string& t) {
      auto parsed = base::parseRFC3339(base::trimSpace(t));
      // An unreadable time counts as not ahead and is left as written; lastUsed then takes it as
      // now.
      return parsed && base::aheadOfClock(*parsed, now);
    };
    if (base::isBlank(e.first_seen_at) || ahead(e.first_seen_at)) e.first_seen_at = stamp;
    if (base::isBlank(e.last_used_at) || ahead(e.last_used_at)) e.last_used_at = stamp;
    e.bytes = f.Size;
    out.entries.insert_or_assign(key, std::move(e));
  }
  return out;
}

// Renames within the same directory and returns the new path. For "a.zip" the names tried are
// ".trash-a.zip", then ".trash-a.zip-1" up to ".trash-a.zip-15", sixteen in all, since earlier
// remains may still occupy some.
base::Result<std::string> movePackageToTrash(const std::string& cacheDir, const std::string& name) {
  const std::string first = std::string(kTrashPrefix) + name;
  for (int i = 0; i <= kTrashVariants; ++i) {
    std::string candidate = base::winpath::join({cacheDir, i == 0 ? first : fmt::format("{}-{}", first, i)});
    // Links are not followed, so a link whose target is gone still counts as a taken name.
    if (base::fs::stat(candidate, base::fs::Follow::noLinks)) continue;  // taken
    // One attempt: a package that a live run holds (its claim) stays for that run.
    TRY(base::fs::rename(base::winpath::join({cacheDir, name}), candidate, base::fs::Replace::no, base::fs::Busy::fail));
    return candidate;
  }
  return base::errorf("свободного имени для {}{} не нашлось", kTrashPrefix, name);
}

base::Status removePackageFile(const std::string& cacheDir, const std::string& name) {
  // The rename decides success. If another process holds the archive, the error returns here with
  // the file still under its own name.
  std::string trash = TRY(movePackageToTrash(cacheDir, name));
  (void)base::fs::removeAll(trash);  // what stays is taken by the next purge
  return {};
}

void purgePackagesTrash(const std::string& cacheDir, std::vector<std::string>& notes) {
  auto entries = base::fs::listDir(cacheDir);
  if (!entries) return;
  for (const auto& e : *entries) {
    // Testing the prefix alone also catches the numbered variants, which do not end in ".zip".
    if (e.isDir || !base::startsWith(e.name, kTrashPrefix)) continue;
    // removeAll deletes a link itself, never what it points to.
    auto s = base::fs::removeAll(base::winpath::join({cacheDir, e.name}));
    if (!s) notes.push_back(fmt::format("остатки пакета {} удалить не удалось, уберём в следующий раз: {}", e.name, s.error().message()));
  }
}

packagesCleanupResult cleanupPackagesCache(const std::string& cacheDir, const std::vector<packagesStand>& stands,
                                           int64_t budget, base::TimePoint now) {
  packagesCleanupResult result;
  auto listed = listPackageCacheFiles(cacheDir);
  if (!listed) {
    // No cache directory yet means nothing to clean, so it leaves no note.
    if (!base::fs::isNotFound(listed.error())) {
      result.notes.push_back("уборка кеша не выполнена: каталог пакетов не читается: " + listed.error().message());
    }
    return result;
  }
  purgePackagesTrash(cacheDir, result.notes);

  auto keep = collectPackagesKeep(stands);
  if (!keep) {
    result.notes.push_back("уборка кеша не выполнена: " + keep.error().message());
    return result;
  }

  auto [loaded, intact] = loadPackagesIndex(cacheDir);
  packagesIndex index = refreshPackagesIndex(loaded, *listed, now);

  // Sums needed and spare archives. Those bound for removal anyway are left out, or they would
  // push spares over the budget.
  int64_t total = 0;
  std::vector<packageCacheFile> spare, removal;
  for (const auto& f : *listed) {
    std::string key = lower(f.Name);
    if (keep->needed.count(key)) {
      total += f.Size;
    } else if (keep->spare.count(key)) {
      total += f.Size;
      spare.push_back(f);
    } else {
      removal.push_back(f);
    }
  }

  if (total > budget) {
    // Without an intact index each archive has just been stamped with the present time, so the
    // order would come down to names. Eviction waits for a run that has real times.
    if (intact) {
      std::stable_sort(spare.begin(), spare.end(), [&](const packageCacheFile& a, const packageCacheFile& b) {
        auto ta = index.lastUsed(a.Name, now), tb = index.lastUsed(b.Name, now);
        if (ta != tb) return ta < tb;
        return a.Name < b.Name;
      });
      for (const auto& f : spare) {
        // With a budget of 300, needed archives of 250 and spares of 60 (older) and 40, the total
        // is 350; dropping the 60 leaves 290 and the 40 stays. Needed archives are not in this
        // list, so the total can stay over budget once the spares run out.
        if (total <= budget) break;
        removal.push_back(f);
        total -= f.Size;
      }
    } else {
      result.notes.push_back("опись кеша восстановлена заново: вытеснение сверх бюджета отложено до следующего прогона");
    }
  }

  std::sort(removal.begin(), removal.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& f : removal) {
    // A live run of another launcher fetches or checks it (its lock), or holds it as present: it
    // stays for that run, and that is no failure.
    const packageLock lock = lockIfFree(cacheDir, f.Name);
    if (busyElsewhere(lock)) continue;
    auto s = removePackageFile(cacheDir, f.Name);
    if (!s) {
      if (heldOpen(s.error())) continue;
      result.notes.push_back(fmt::format("пакет {} не убран: {}", f.Name, s.error().message()));
      continue;
    }
    // Done after a successful removal, so an archive that was passed over or failed keeps its
    // entry and its use time.
    index.entries.erase(lower(f.Name));
    result.removed++;
    result.freed += f.Size;
  }

  // Passes the queued set, so an interrupted download that some stand still lists can be resumed.
  // Its bytes add to freed, but removed counts archives alone.
  removeOrphanPartials(cacheDir, keep->queued, now, false, result);

  // Saved last, to reflect the removals, and even when nothing was removed: this is what restores
  // a lost index, so that the next run can evict by age.
  if (auto s = savePackagesIndex(cacheDir, index); !s) {
    result.notes.push_back("опись кеша сохранить не удалось: " + s.error().message());
  }
  return result;
}

void removeOrphanPartials(const std::string& cacheDir, const std::set<std::string>& queued, base::TimePoint now,
                          bool anyAge, packagesCleanupResult& result) {
  const std::string dir = partialDir(cacheDir);
  auto entries = base::fs::listDir(dir);
  if (!entries) return;  // none yet, or not readable now: the next cleanup looks again
  const int64_t nowUnix = base::toUnix(now);
  const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(kOrphanPartialAge).count();
  for (const auto& e : *entries) {
    if (e.isDir || e.isReparsePoint) continue;
    const std::string lowered = lower(e.name);
    if (!base::endsWith(lowered, kPartialSuffix)) continue;
    // "A.zip.partial" becomes "a.zip", the form used in the queued set and for the lock.
    const std::string archive = lowered.substr(0, lowered.size() - kPartialSuffix.size());
    if (!anyAge && queued.count(archive)) continue;
    const std::string path = base::winpath::join({dir, e.name});
    auto st = base::fs::stat(path, base::fs::Follow::noLinks);
    if (!st) continue;
    // With now at 1000000 and an age of 86400 seconds, a file changed after 913600 and up to
    // 1086400 stays. One changed at exactly 913600 goes, as does one stamped beyond 1086400, which
    // would otherwise be kept until the clock caught up.
    if (!anyAge && st->modifiedUnix > nowUnix - age && st->modifiedUnix <= nowUnix + age) continue;
    const packageLock lock = lockIfFree(cacheDir, archive);
    if (busyElsewhere(lock)) continue;
    // One attempt: a partial file that a live run writes stays for that run.
    if (auto s = base::fs::removeFile(path, base::fs::Busy::fail); !s) {
      // A file that vanished since the listing needs no note, and its bytes are not counted as
      // freed here.
      if (!heldOpen(s.error()) && !base::fs::isNotFound(s.error())) {
        result.notes.push_back(fmt::format("остаток загрузки {} удалить не удалось: {}", e.name, s.error().message()));
      }
      continue;
    }
    result.freed += static_cast<int64_t>(st->size);
  }
}

packagesCleanupResult cleanupPackagesCacheOnUninstall(const std::string& cacheDir,
                                                      const std::vector<packagesStand>& others, int64_t budget,
                                                      base::TimePoint now) {
  // With no other stands both keep sets come out empty, so this ordinary cleanup already treats
  // every listed archive as removable.
  packagesCleanupResult result = cleanupPackagesCache(cacheDir, others, budget, now);
  if (!others.empty()) return result;
  // No other installation uses the cache: what the cleanup left of it goes too.
  removeOrphanPartials(cacheDir, {}, now, true, result);
  (void)base::fs::removeDir(partialDir(cacheDir));  // only when empty
  // The cleanup purged the trash before it moved its own archives there, so whatever it could not
  // delete then gets a second try.
  purgePackagesTrash(cacheDir, result.notes);
  auto left = listPackageCacheFiles(cacheDir);
  if (!left || !left->empty()) return result;  // an archive a live run holds keeps its index
  const std::string index = indexPath(cacheDir);
  // Taken before the removal, because the size can no longer be read afterwards.
  const auto size = base::fs::stat(index);
  if (auto s = base::fs::removeFile(index); !s) {
    if (!base::fs::isNotFound(s.error())) {
      result.notes.push_back("опись кеша удалить не удалось: " + s.error().message());
    }
  } else if (size) {
    result.freed += static_cast<int64_t>(size->size);
  }
  (void)base::fs::removeStaleTemporaries(cacheDir, {"index.json"}, 0);
  (void)base::fs::removeDir(cacheDir);  // only when empty: whatever else lies there is not ours
  return result;
}

// Failing to find the stands becomes a note and skips the cleanup, so the activation that has just
// succeeded is not affected.
packagesCleanupResult cleanupPackagesCacheAfterSuccess(const model::launcherEnv& env) {
  auto stands = discoverPackagesStands(env);
  if (!stands) {
    packagesCleanupResult r;
    r.notes.push_back("уборка кеша не выполнена: " + stands.error().message());
    return r;
  }
  return cleanupPackagesCache(model::packagesCacheDir(env), *stands, packagesCacheBudget, base::now());
}

void notePackageUse(const std::string& packagePath, const std::string& environment, const std::string& version,
                    const std::string& moduleID) {
  std::string path = base::trimmed(packagePath);
  if (path.empty()) return;
  // The index is looked for beside the archive itself, so the caller does not pass a cache
  // directory.
  std::string dir = base::winpath::dir(path);
  std::string key = lower(base::winpath::base(path));
  if (base::isBlank(key) || key == ".") return;
  auto [index, intact] = loadPackagesIndex(dir);
  // Creates the entry if there is none. After a lost index this may be the sole entry; the next
  // cleanup adds the other archives through refreshPackagesIndex.
  packagesIndexEntry& e = index.entries[key];
  std::string stamp = base::formatRFC3339(base::now());
  if (base::isBlank(e.first_seen_at)) e.first_seen_at = stamp;
  e.last_used_at = stamp;
  e.last_used_by = packagesIndexUse{environment, version, moduleID};
  // If the file cannot be examined, the size recorded earlier stays and the use is still saved.
  if (auto st = base::fs::stat(path)) e.bytes = static_cast<int64_t>(st->size);
  (void)savePackagesIndex(dir, std::move(index));
}

}  // namespace delivery
