/*
 * Records which files and games a version holds, in files.json and games.json under its folder.
 * Package metadata becomes entries, which are merged with the recorded ones, sorted and written;
 * modulesOnDisk later compares them with the disk to tell which modules are whole. Sorting,
 * merging and the match with extracted files all go by the same key of root and path, so a change
 * to that key affects them together.
 */
#include "model/inventory.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/json_file.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_modules.h"

namespace model {

namespace {

std::string slashed(std::string_view path) { return base::replaceAll(path, "\\", "/"); }

// The entry path of a described target: '/' separators, trimmed.
std::string entryPath(std::string_view targetPath) { return base::trimmed(slashed(targetPath)); }

std::string versionDir(const std::string& root, const std::string& version) {
  return base::winpath::join({root, "versions", version});
}

}  // namespace

// Different spellings of one file must give one key: an empty root with "Addons\A.pbo" and root
// "Version" with "addons/a.pbo" both become "version", a zero byte and "addons/a.pbo". The zero
// byte keeps the end of the root apart from the start of the path.
std::string installedFileKey(std::string_view root, std::string_view path) {
  std::string key = base::lowerUnicode(normalizeRootName(root));
  key.push_back('\0');
  key += base::lowerUnicode(slashed(path));
  return key;
}

std::string installedFileEntry::key() const { return installedFileKey(root, path); }

std::string installedFilesPath(const std::string& root, const std::string& version) {
  return base::winpath::join({versionDir(root, version), "files.json"});
}

std::string installedGamesPath(const std::string& root, const std::string& version) {
  return base::winpath::join({versionDir(root, version), "games.json"});
}

std::string normalizeRootName(std::string_view name) {
  std::string n = base::lowerUnicode(base::trimSpace(name));
  // An entry without a root belongs to the version folder, so it shares its key with one that
  // names that root.
  return n.empty() ? std::string("version") : n;
}

std::optional<installedFilesFile> readInstalledFiles(const std::string& root, const std::string& version) {
  auto text = base::fs::readFile(installedFilesPath(root, version));
  if (!text) return std::nullopt;
  auto file = base::json::fromText<installedFilesFile>(*text);
  // A list without files counts as no inventory at all, so callers never get an empty one.
  if (!file || file->schema_version != 1 || file->files.empty()) return std::nullopt;
  return std::move(*file);
}

bool installedGamesGarbled(const std::string& root, const std::string& version) {
  auto text = base::fs::readFile(installedGamesPath(root, version));
  // A file that cannot be read, or is not there, does not count as garbled; only text that was
  // read and does not fit does.
  if (!text) return false;
  auto file = base::json::fromText<installedGamesFile>(*text);
  return !file || file->schema_version != 1;
}

// Without an inventory the answer is nullopt, which differs from an empty list: there the
// inventory was read and no module proved whole. Contents are not hashed; being a file of the
// recorded size is enough.
std::optional<std::vector<std::string>> modulesOnDisk(const std::string& root, const std::string& version) {
  auto inventory = readInstalledFiles(root, version);
  if (!inventory) return std::nullopt;
  std::map<std::string, bool> whole;  // module -> every file of it found so far
  for (const auto& e : inventory->files) {
    const std::string module = base::trimmed(e.module_id);
    // The user's own files may change or vanish without making a module incomplete. A module with
    // nothing but such entries does not appear in the result.
    if (module.empty() || isUserDataPath(e.path)) continue;
    bool present = false;
    if (auto dir = archive::resolveInstallRootPath(root, version, normalizeRootName(e.root))) {
      if (auto path = archive::safeJoin(*dir, e.path)) {
        // A recorded size of 0 or less is taken as unknown, so the file then only has to exist.
        auto info = base::fs::stat(*path);
        present = info && !info->isDir && (e.size <= 0 || info->size == static_cast<uint64_t>(e.size));
      }
    }
    auto [it, added] = whole.try_emplace(module, true);
    // One missing file settles it: present, missing, present gives true, false, false.
    it->second = it->second && present;
  }
  std::vector<std::string> out;
  for (const auto& [module, ok] : whole) {
    if (ok) out.push_back(module);
  }
  return out;
}

namespace {

// The entries in key order, moved and not copied; with lastWins, of the entries that share a key
// only the last one stays. The keys are computed once: lower-casing goes through the platform for
// non-ASCII paths.
void sortByKey(std::vector<installedFileEntry>& entries, bool lastWins) {
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].key(), i);
  // The sort must be stable: equal keys keep their input order, and lastWins relies on the latest
  // entry standing last in its group.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<installedFileEntry> out;
  out.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    // With keys a, b, a at indices 0, 1, 2 the order is a(0), a(2), b(1); a(0) is skipped because
    // its neighbour has the same key, leaving a(2) and b(1).
    if (lastWins && k + 1 < order.size() && order[k + 1].first == order[k].first) continue;
    out.push_back(std::move(entries[order[k].second]));
  }
  entries = std::move(out);
}

// Expects the entries in key order already and does not check it; the callers sort or merge first.
base::Status writeSortedInstalledFiles(const std::string& root, const std::string& version, const std::string& source,
                                       std::vector<installedFileEntry> sorted) {
  installedFilesFile file;
  file.schema_version = 1;
  file.version = version;
  file.written_at = base::formatRFC3339(base::now());
  file.source = source;
  file.files = std::move(sorted);
  return base::writeJSONFileAtomic(installedFilesPath(root, version), file);
}

}  // namespace

void sortInstalledFiles(std::vector<installedFileEntry>& entries) { sortByKey(entries, false); }

// Leaves the caller's list as it is; entries that share a key all stay.
std::vector<installedFileEntry> sortedInstalledFiles(const std::vector<installedFileEntry>& entries) {
  std::vector<installedFileEntry> out = entries;
  sortByKey(out, false);
  return out;
}

std::vector<installedFileEntry> mergeInstalledFiles(std::vector<installedFileEntry> existing,
                                                    std::vector<installedFileEntry> added) {
  existing.reserve(existing.size() + added.size());
  // The added entries go behind the existing ones, which is what makes them win on a shared key.
  existing.insert(existing.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  added = {};
  sortByKey(existing, true);
  return existing;
}

base::Status writeInstalledFiles(const std::string& root, const std::string& version, const std::string& source,
                                 std::vector<installedFileEntry> entries) {
  sortByKey(entries, false);
  return writeSortedInstalledFiles(root, version, source, std::move(entries));
}

base::Status recordInstalledFiles(const std::string& root, const std::string& version,
                                  std::vector<installedFileEntry> entries) {
  // Nothing to record leaves the inventory on disk untouched, its time of writing included.
  if (entries.empty()) return {};
  std::string source;
  if (auto old = readInstalledFiles(root, version)) {
    // The source of the first record is kept when later files are merged in.
    source = old->source;
    entries = mergeInstalledFiles(std::move(old->files), std::move(entries));
  } else {
    // Nothing to merge with; entries that share a key still come down to the last one.
    sortByKey(entries, true);
  }
  if (source.empty()) source = kSourceStaging;
  return writeSortedInstalledFiles(root, version, source, std::move(entries));
}

std::vector<installedFileEntry> installedFilesFromPackage(const std::string& packageID, const std::string& moduleID,
                                                          const archive::packageMetadata& metadata) {
  std::string root = normalizeRootName(metadata.install_root);
  // The caller's module id goes before the one in the metadata.
  std::string module = moduleID.empty() ? metadata.module_id : moduleID;
  std::vector<installedFileEntry> out;
  out.reserve(metadata.files.size());
  for (const auto& f : metadata.files) {
    std::string path = entryPath(f.target_path);
    // A target without a path names no file and gets no entry.
    if (path.empty()) continue;
    out.push_back(installedFileEntry{path, root, f.size, base::lowerUnicode(base::trimSpace(f.sha256)), packageID, module});
  }
  return out;
}

// Starts from the declared entries and fills in a missing size or hash from the files the
// extraction wrote. Declared values are never replaced.
std::vector<installedFileEntry> installedFilesFromPackage(const std::string& packageID, const std::string& moduleID,
                                                          const archive::packageMetadata& metadata,
                                                          const std::vector<archive::extractedFile>& written) {
  std::vector<installedFileEntry> out = installedFilesFromPackage(packageID, moduleID, metadata);
  if (written.empty()) return out;
  std::string root = normalizeRootName(metadata.install_root);
  std::map<std::string, const archive::extractedFile*> byKey;  // filled when a first entry needs it
  for (auto& e : out) {
    if (e.size > 0 && !e.sha256.empty()) continue;  // declared, and checked by the extraction
    if (byKey.empty()) {
      // Keys are built with the same root and path treatment as the entries, or the lookup would
      // miss. If two written files share a key, the first one stays.
      for (const auto& w : written) byKey.emplace(installedFileKey(root, entryPath(w.target_path)), &w);
    }
    auto it = byKey.find(e.key());
    if (it == byKey.end()) continue;
    const archive::extractedFile& w = *it->second;
    std::string digest = w.sha256;
    uint64_t size = w.size;
    // With no hash from either side the file itself is read. If that fails, the entry keeps its
    // gaps, a missing size included.
    if (e.sha256.empty() && digest.empty()) {
      auto hashed = base::hashFile(w.path);
      if (!hashed) continue;
      digest = *hashed;
      // The size is read along with the hash so that both describe the file on disk; if that
      // fails, the extraction's size stands.
      if (auto st = base::fs::stat(w.path, base::fs::Follow::noLinks)) size = st->size;
    }
    if (e.sha256.empty()) e.sha256 = base::asciiLower(digest);
    if (e.size <= 0) e.size = static_cast<int64_t>(size);
  }
  return out;
}

// Goes by whole path parts, ignoring case, blanks and empty parts. "Profiles\Bob\a.cfg" matches
// through its folder and "x/Options.c" through its last part, while a path that ends in "profiles"
// does not match, since that name counts only as a folder above something.
bool isUserDataPath(std::string_view path) {
  std::vector<std::string> parts;
  for (const std::string& c : base::split(slashed(path), "/")) {
    std::string p = base::lowerUnicode(base::trimSpace(c));
    if (!p.empty()) parts.push_back(std::move(p));
  }
  if (parts.empty()) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "profiles") return true;
  }
  const std::string& last = parts.back();
  return last == "options.c" || last == "nickname.c" || last == "player.cdb";
}

const std::vector<std::string>& userDataNames() {
  // The same names that isUserDataPath tests for; a change to one needs the other changed too.
  static const std::vector<std::string> names = {"profiles", "options.c", "nickname.c", "player.cdb"};
  return names;
}

base::Result<int64_t> writeInstalledGames(const std::string& version, const model::launcherEnv& env,
                                          const reg::Catalog& catalog, const model::launcherState& state) {
  reg::Layout layout;
  layout.VersionDir = versionDir(env.rootDir, version);
  layout.SharedRoot = env.rootDir;
  // modules.incomplete speaks in module ids, which for a game is its row's ManifestID.
  std::map<std::string, std::string> moduleIDByKey;
  for (const auto& g : catalog.Games) moduleIDByKey.emplace(g.Key, g.ManifestID());
  // The state must have its modules section here; it is used without a check.
  std::set<std::string> incomplete(state.modules->incomplete.begin(), state.modules->incomplete.end());
  installedGamesFile file;
  file.schema_version = 1;
  for (auto& g : reg::InstalledGames(catalog, layout)) {
    auto it = moduleIDByKey.find(g.Key);
    // A game the catalog map does not know is looked up by its own key instead.
    std::string moduleID = it == moduleIDByKey.end() ? g.Key : it->second;
    if (incomplete.count(moduleID)) continue;
    file.games.push_back(std::move(g));
  }
  // The count is returned only once the file is written; with no games left an empty list is still
  // written.
  TRY(base::writeJSONFileAtomic(installedGamesPath(env.rootDir, version), file));
  return static_cast<int64_t>(file.games.size());
}

}  // namespace model
