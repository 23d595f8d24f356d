/*
 * Clears out version directories that are no longer needed and reports the outcome to the run.
 * cleanupOldVersionsAfterSuccess drives the step: cleanupOldVersions filters the directory listing
 * by protected name, then by file identity, then by contents, and what is left is renamed to a
 * trash name and deleted. The package cache's figures are merged into the same result, and the
 * state is pruned to match the disk. The kept-data notice has two phases: announceKeptUserData
 * puts it on the run, and confirmKeptUserDataAnnounced later writes the names to the state, so
 * until then a directory counts as unannounced.
 */
#include "content/cleanup.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <set>

#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "delivery/cache.h"
#include "model/args.h"
#include "model/env.h"
#include "model/inventory.h"
#include "model/policy.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_cleanup.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_rollback.h"
#include "model/version.h"
#include "i18n/catalog.h"

namespace content {

namespace {

// moveToTrash writes this prefix, versionsToRemove skips it and purgeVersionsTrash looks for it.
// Directories left on disk under an earlier prefix would no longer be recognised as trash if it
// changed.
constexpr const char* kTrashPrefix = ".trash-";
// The highest numeric suffix, not the number of tries: the plain name comes first, so moveToTrash
// looks at 16 names.
constexpr int kTrashVariants = 15;

// Used on both sides of a comparison, so that case and outer blanks do not matter: " Profiles" and
// "profiles" fold to the same text.
std::string foldName(std::string_view s) { return base::lowerUnicode(base::trimSpace(s)); }

std::string versionsDirOf(const std::string& root) { return base::winpath::join({root, "versions"}); }

// A user-data entry at the relative path rel (own case, '/' separators): a directory named "profiles",
// or a file that isUserDataPath names (options, nickname cache, player database).
bool isUserDataEntry(const std::string& rel, const base::fs::DirEntry& e) {
  // Only the directory's own name counts, at whatever depth it lies, while a file is judged by its
  // whole relative path. The link flag is not looked at, so a linked directory called "profiles"
  // also counts as a marker.
  if (e.isDir) return foldName(e.name) == "profiles";
  return model::isUserDataPath(rel);
}

// Checks the listed entries of one directory; the first user-data entry's relative path, or "".
std::string markerAmong(const std::vector<base::fs::DirEntry>& entries, const std::string& prefix) {
  for (const auto& e : entries) {
    std::string rel = prefix + e.name;
    if (isUserDataEntry(rel, e)) return rel;
  }
  return {};
}

}  // namespace

// Besides picking versions and trash, this test decides where userDataMarker descends, so
// loosening it would let the search walk through links.
bool isVersionDir(const base::fs::DirEntry& entry) { return entry.isDir && !entry.isReparsePoint; }

// Blank state fields are normal, for example when nothing is pending, and must not become names: a
// blank joined to the versions directory would stand for that directory itself in statVersionDirs.
std::vector<std::string> protectedVersionNames(const std::vector<std::string>& extra, const model::launcherState& state) {
  std::vector<std::string> names = {state.install->active_version,        state.install->last_successful_version,
                                    state.install->pending_activation_version, state.install->staging_version,
                                    state.rollback->rollback_candidate,      state.rollback->previous_version};
  for (const auto& [module, version] : state.modules->installed) names.push_back(version);
  names.insert(names.end(), extra.begin(), extra.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string t = base::trimmed(n);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> versionsToRemove(const std::vector<std::string>& names, const std::vector<std::string>& extra,
                                          const model::launcherState& state) {
  std::set<std::string> keep;
  // Both sides go through versionKey, so a directory whose spelling differs from the one in the
  // state is still matched when the keys agree.
  for (const auto& p : protectedVersionNames(extra, state)) keep.insert(model::versionKey(p));
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string t = base::trimmed(n);
    // Trash names are skipped here because purgeVersionsTrash deals with them; otherwise a
    // leftover would be renamed to a second trash name and reported as a removed version.
    if (t.empty() || base::startsWith(t, kTrashPrefix) || keep.count(model::versionKey(t))) continue;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> userDataMarkerAt(const std::string& dir, const std::string& prefix) {
  auto entries = TRY(base::fs::listDir(dir));
  return markerAmong(entries, prefix);
}

base::Result<std::string> userDataMarker(const std::string& dir) {
  // Level by level, so that the marker nearest the top is the one reported.
  std::deque<std::pair<std::string, std::string>> pending{{dir, ""}};
  while (!pending.empty()) {
    // The pair is moved into a local copy before the pop. A reference to the front element would
    // dangle once pop_front destroys it.
    auto [path, prefix] = std::move(pending.front());
    pending.pop_front();
    // A directory that cannot be listed ends the whole search with an error instead of being
    // passed over, because "" would tell the caller that there is no user data and permit the
    // deletion.
    auto entries = TRY(base::fs::listDir(path));
    std::string marker = markerAmong(entries, prefix);
    if (!marker.empty()) return marker;
    for (const auto& e : entries) {
      // A link or junction is not looked into: deleting the directory removes the link, not its target.
      if (isVersionDir(e)) pending.emplace_back(base::winpath::join({path, e.name}), prefix + e.name + "/");
    }
  }
  return std::string();
}

void purgeVersionsTrash(const std::string& versionsDir, const std::vector<base::fs::DirEntry>& entries,
                        std::vector<std::string>& failures) {
  for (const auto& e : entries) {
    // Works from the caller's listing, so trash that moveToTrash creates later in the same run is
    // not touched here. A failed entry adds its note and the loop goes on.
    if (!isVersionDir(e) || !base::startsWith(e.name, kTrashPrefix)) continue;
    // removeAll deletes a link or junction inside the tree itself, never what it points to.
    if (auto s = base::fs::removeAll(base::winpath::join({versionsDir, e.name})); !s) {
      failures.push_back(
          fmt::format("остатки {} удалить не удалось, уберём в следующий раз: {}", e.name, s.error().message()));
    }
  }
}

std::vector<std::string> purgeLeftoverTrash(const model::launcherEnv& env) {
  std::vector<std::string> notes;
  const std::string versionsDir = versionsDirOf(env.rootDir);
  // When the versions directory cannot be listed, for instance because it does not exist yet, no
  // note is made and the package cache is still purged.
  if (auto entries = base::fs::listDir(versionsDir)) purgeVersionsTrash(versionsDir, *entries, notes);
  delivery::purgePackagesTrash(packagesCacheDir(env), notes);
  return notes;
}

base::Result<std::string> moveToTrash(const std::string& dir, const std::string& name) {
  const std::string first = std::string(kTrashPrefix) + name;
  // For "1.4" the names tried are ".trash-1.4", then ".trash-1.4-1" up to ".trash-1.4-15"; if all
  // are taken the result is an error and the directory stays where it is.
  for (int i = 0; i <= kTrashVariants; ++i) {
    std::string candidate = base::winpath::join({dir, i == 0 ? first : fmt::format("{}-{}", first, i)});
    // Links are not followed, so a link whose target is gone still counts as a taken name.
    if (base::fs::stat(candidate, base::fs::Follow::noLinks)) continue;  // taken; any error counts as free
    // Replace::no covers a name that gets taken between the check and the rename. A failed rename
    // returns its error at once; no further suffix is tried.
    TRY(base::fs::rename(base::winpath::join({dir, name}), candidate, base::fs::Replace::no));
    return candidate;
  }
  return base::Error(fmt::format("свободного имени для {}{} не нашлось", kTrashPrefix, name));
}

base::Result<std::vector<base::fs::FileIdentity>> statVersionDirs(const std::string& versionsDir,
                                                                   const std::vector<std::string>& names) {
  std::vector<base::fs::FileIdentity> out;
  for (const auto& n : names) {
    auto id = base::fs::identity(base::winpath::join({versionsDir, n}));
    if (!id) {
      // A protected version that is not on disk has nothing to compare with and is skipped. Any
      // other error ends the call, because an incomplete list could let a directory in use pass as
      // old.
      if (base::fs::isNotFound(id.error())) continue;
      return id.error();
    }
    out.push_back(*id);
  }
  return out;
}

// An error means that the question could not be answered, and cleanupOldVersions then keeps the
// directory.
base::Result<bool> isSameAsAny(const std::string& path, const std::vector<base::fs::FileIdentity>& identities) {
  auto id = TRY(base::fs::identity(path));
  return std::find(identities.begin(), identities.end(), id) != identities.end();
}

// Signed on purpose: cleanupOldVersions subtracts two of these sizes, and the difference may fall
// below zero before it is clamped.
int64_t dirSizeBytes(const std::string& path) { return static_cast<int64_t>(base::fs::treeSize(path)); }

model::versionsCleanupResult cleanupOldVersions(const std::string& root, const std::vector<std::string>& extra,
                                                const model::launcherState& state) {
  model::versionsCleanupResult r;
  const std::string versionsDir = versionsDirOf(root);
  auto entries = base::fs::listDir(versionsDir);
  if (!entries) {
    // A missing versions directory means that there is nothing to clean and gives an empty result;
    // only other listing errors leave a note.
    if (!base::fs::isNotFound(entries.error())) {
      r.cleanup_failures.push_back("уборка не выполнена: каталог версий не читается: " + entries.error().message());
    }
    return r;
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (isVersionDir(e)) names.push_back(e.name);
  }

  purgeVersionsTrash(versionsDir, *entries, r.cleanup_failures);

  // Names alone are not enough: a protected name may be a link to a directory that is listed under
  // another name. Without the identities nothing may be removed, so an error here ends the
  // cleanup, although old trash has been purged by then.
  auto identities = statVersionDirs(versionsDir, protectedVersionNames(extra, state));
  if (!identities) {
    r.cleanup_failures.push_back("уборка не выполнена: не удалось проверить каталоги используемых версий: " +
                                 identities.error().message());
    return r;
  }

  for (const std::string& name : versionsToRemove(names, extra, state)) {
    const std::string path = base::winpath::join({versionsDir, name});
    // The checks run from identity to contents, and each one that fails or objects leaves this
    // directory untouched and moves on to the next name.
    auto same = isSameAsAny(path, *identities);
    if (!same) {
      r.cleanup_failures.push_back(fmt::format("каталог {} не убран: проверить его не удалось: {}", name, same.error().message()));
      continue;
    }
    if (*same) {
      r.cleanup_failures.push_back(fmt::format("каталог {} не убран: это та же версия, что используется сейчас", name));
      continue;
    }
    auto marker = userDataMarker(path);
    if (!marker) {
      r.cleanup_failures.push_back(fmt::format("каталог {} не убран: заглянуть внутрь не удалось: {}", name, marker.error().message()));
      continue;
    }
    if (!marker->empty()) {
      r.kept_user_data.push_back(model::keptUserData{name, *marker, dirSizeBytes(path)});
      continue;
    }
    // Measured before the move, since nothing is left to measure after a complete deletion.
    const int64_t size = dirSizeBytes(path);
    // The rename comes before the deletion so that an interrupted removal leaves a trash name for
    // the next purge, not a half-empty directory that still looks like a version.
    auto trash = moveToTrash(versionsDir, name);
    if (!trash) {
      r.cleanup_failures.push_back(fmt::format("не удалось убрать старую версию {}: {}", name, trash.error().message()));
      continue;
    }
    int64_t freed = size;
    if (auto s = base::fs::removeAll(*trash); !s) {
      r.cleanup_failures.push_back(
          fmt::format("остатки версии {} удалить не удалось, уберём в следующий раз: {}", name, s.error().message()));
      // Only what really went is counted: with 900 bytes before and 250 left, 650 are freed. If
      // the remainder measures more than the first size, the result is 0, not a negative number.
      const int64_t left = dirSizeBytes(*trash);
      if (left > 0) freed = std::max<int64_t>(0, size - left);
    }
    // Counted as removed even when some trash remains, because the directory no longer exists
    // under its version name and the state has to forget it.
    r.removed_versions.push_back(name);
    r.freed_bytes += freed;
  }
  return r;
}

bool forgetRemovedVersions(model::launcherState& state, const std::vector<std::string>& removed) {
  if (removed.empty()) return false;
  std::set<std::string> gone;
  // Compared by versionKey, as in versionsToRemove, so a queue item spelled differently from the
  // directory name is dropped too. All items with a matching target go, not just the first.
  for (const auto& n : removed) gone.insert(model::versionKey(n));
  auto& items = state.downloads->items;
  size_t before = items.size();
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const model::downloadItem& i) { return gone.count(model::versionKey(i.target_version)) > 0; }),
              items.end());
  return items.size() != before;
}

bool forgetVanishedInstalledModules(const std::string& root, model::launcherState& state) {
  bool changed = false;
  auto& installed = state.modules->installed;
  for (auto it = installed.begin(); it != installed.end();) {
    std::string version = base::trimmed(it->second);
    if (!version.empty()) {
      auto st = base::fs::stat(base::winpath::join({versionsDirOf(root), version}));
      // Only a definite "not found" drops the module. After any other error, such as denied
      // access, the entry stays, since the directory may well exist; a blank version is kept too.
      if (!st && base::fs::isNotFound(st.error())) {
        // erase returns the following element, so the continue must skip the increment below or
        // one module would go unchecked.
        it = installed.erase(it);
        changed = true;
        continue;
      }
    }
    ++it;
  }
  return changed;
}

std::vector<model::keptUserData> unannouncedUserData(const std::vector<std::string>& announced,
                                                     const std::vector<model::keptUserData>& kept) {
  std::set<std::string> seen;
  for (const auto& n : announced) seen.insert(foldName(n));
  std::vector<model::keptUserData> out;
  for (const auto& k : kept) {
    // Announced names are matched by folded text, and the order of the kept list is preserved for
    // the notice.
    if (!seen.count(foldName(k.name))) out.push_back(k);
  }
  return out;
}

std::string keptUserDataNotice(const std::vector<model::keptUserData>& kept, model::numberStyle style) {
  std::vector<std::string> parts;
  for (const auto& k : kept) {
    parts.push_back(i18n::T("notice.keptUserData",
                            {{"name", k.name}, {"marker", k.marker}, {"size", model::formatBytes(k.bytes, style)}}));
  }
  return base::join(parts, " ");
}

void announceKeptUserData(const model::launcherState& state, const std::vector<model::keptUserData>& kept,
                          model::updateRun& run) {
  auto fresh = unannouncedUserData(state.cleanup->announced_user_data, kept);
  // The pending record is set even when nothing is fresh. Its empty text then replaces a notice
  // from an earlier run, while the notice sink hears nothing.
  auto pending = std::make_shared<model::keptUserDataPending>();
  pending->text = keptUserDataNotice(fresh);
  pending->windowText = keptUserDataNotice(fresh, model::numberStyle::window);
  for (const auto& k : fresh) pending->names.push_back(k.name);
  run.setPendingKeptUserData(pending);
  if (!fresh.empty()) run.notice(pending->text);
}

void confirmKeptUserDataAnnounced(const model::launcherEnv& env, model::updateRun& run) {
  const auto pending = run.pendingKeptUserData();
  // Names are cleared after the first confirmation, so calling this again returns here and does
  // not append them to the state twice.
  if (!pending || pending->names.empty()) return;
  auto loaded = model::ensureState(env);
  if (!loaded) return;
  auto& announced = loaded->state.cleanup->announced_user_data;
  std::vector<std::string> merged(announced.begin(), announced.end());
  merged.insert(merged.end(), pending->names.begin(), pending->names.end());
  announced = merged;
  // The text stays: the window shows it again with a later outcome of the same face.
  auto shown = std::make_shared<model::keptUserDataPending>(*pending);
  shown->names.clear();
  run.setPendingKeptUserData(std::move(shown));
  (void)model::saveState(env.rootDir, loaded->state);
}

model::keptUserDataPending pendingKeptUserDataNotice(const model::updateRun& run) {
  const auto pending = run.pendingKeptUserData();
  return pending ? *pending : model::keptUserDataPending{};
}

std::string versionsCleanupNotice(const model::versionsCleanupResult& result) {
  std::vector<std::string> parts;
  if (!result.removed_versions.empty()) {
    parts.push_back(fmt::format("Убраны старые версии: {} — освобождено {}", base::join(result.removed_versions, ", "),
                                model::formatBytes(result.freed_bytes)));
  }
  if (result.removed_packages > 0) parts.push_back(fmt::format("Из кеша убрано пакетов: {}", result.removed_packages));
  // Failures are given in full here, whereas the short notice gives only their number. With
  // nothing removed and no failure the text is "", which the caller uses to stay silent.
  parts.insert(parts.end(), result.cleanup_failures.begin(), result.cleanup_failures.end());
  return base::join(parts, "; ");
}

std::string versionsCleanupShortNotice(const model::versionsCleanupResult& result, model::numberStyle style) {
  std::vector<std::string> parts;
  const std::string size = model::formatBytes(result.freed_bytes, style);
  const std::string versions = std::to_string(result.removed_versions.size());
  const std::string packages = std::to_string(result.removed_packages);
  // One combined text is used when both kinds went, so the size is named once. With 2 versions and
  // 3 packages "notice.cleanup.all" is chosen; with 0 and 3, "notice.cleanup.packages".
  if (!result.removed_versions.empty() && result.removed_packages > 0) {
    parts.push_back(i18n::T("notice.cleanup.all", {{"size", size}, {"versions", versions}, {"packages", packages}}));
  } else if (!result.removed_versions.empty()) {
    parts.push_back(i18n::T("notice.cleanup.versions", {{"size", size}, {"versions", versions}}));
  } else if (result.removed_packages > 0) {
    parts.push_back(i18n::T("notice.cleanup.packages", {{"size", size}, {"packages", packages}}));
  }
  // Independent of the choice above: failures follow a removal text after a comma, or stand alone
  // when nothing was removed.
  if (!result.cleanup_failures.empty()) {
    parts.push_back(i18n::T("notice.cleanup.failed", {{"count", std::to_string(result.cleanup_failures.size())}}));
  }
  return base::join(parts, ", ");
}

std::string lastVersionsCleanupShortNotice(const model::updateRun& run, model::numberStyle style) {
  const auto last = run.lastVersionsCleanup();
  if (!last || last->empty()) return {};
  return versionsCleanupShortNotice(*last, style);
}

model::versionsCleanupResult cleanupOldVersionsAfterSuccess(const model::launcherEnv& env, model::launcherState& state,
                                                            model::updateRun& run) {
  const model::launcherState snapshot = state;
  model::versionsCleanupResult r = cleanupOldVersions(env.rootDir, {env.args->targetVersion}, snapshot);

  // Runs even if the version cleanup ended early, and its count, bytes and notes are added to the
  // same result.
  delivery::packagesCleanupResult packages = delivery::cleanupPackagesCacheAfterSuccess(env);
  r.removed_packages = packages.removed;
  r.freed_bytes += packages.freed;
  r.cleanup_failures.insert(r.cleanup_failures.end(), packages.notes.begin(), packages.notes.end());

  bool changed = forgetRemovedVersions(state, r.removed_versions);
  // The call stands left of || so that it runs even when changed is already true; the other way
  // round, short-circuiting would skip it. It checks the disk, so it must follow the removal.
  changed = forgetVanishedInstalledModules(env.rootDir, state) || changed;

  announceKeptUserData(state, r.kept_user_data, run);

  // This save comes before the diagnostic is built, so a failure to save becomes one more note and
  // is included in the diagnostic's text.
  if (changed) {
    if (auto s = model::saveState(env.rootDir, state); !s) {
      r.cleanup_failures.push_back("состояние после уборки сохранить не удалось: " + s.error().message());
    }
  }
  if (!r.cleanup_failures.empty()) {
    model::setDiagnostic(state, kVersionsCleanupFailed, "", base::join(r.cleanup_failures, "; "));
    (void)model::saveState(env.rootDir, state);
  }

  // Published last, so that the copy the run keeps holds every note, including one about saving
  // the state.
  run.setLastVersionsCleanup(std::make_shared<const model::versionsCleanupResult>(r));
  if (std::string line = versionsCleanupNotice(r); !line.empty()) run.notice(line);
  return r;
}

}  // namespace content
