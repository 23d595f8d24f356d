#include "model/inventory.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"

namespace content {

namespace {

std::string slashed(std::string_view path) { return base::replaceAll(path, "\\", "/"); }

// The entry path of a described target: '/' separators, trimmed.
std::string entryPath(std::string_view targetPath) { return base::trimmed(slashed(targetPath)); }

std::string versionDir(const std::string& root, const std::string& version) {
  return base::winpath::join({root, "versions", version});
}

}  // namespace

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
  return n.empty() ? std::string("version") : n;
}

std::optional<installedFilesFile> readInstalledFiles(const std::string& root, const std::string& version) {
  auto text = base::fs::readFile(installedFilesPath(root, version));
  if (!text) return std::nullopt;
  auto file = base::json::fromText<installedFilesFile>(*text);
  if (!file || file->schema_version != 1 || file->files.empty()) return std::nullopt;
  return std::move(*file);
}

std::vector<installedFileEntry> sortedInstalledFiles(const std::vector<installedFileEntry>& entries) {
  // The keys are computed once: lower-casing goes through the platform for non-ASCII paths.
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].key(), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<installedFileEntry> out;
  out.reserve(entries.size());
  for (const auto& [key, i] : order) out.push_back(entries[i]);
  return out;
}

std::vector<installedFileEntry> mergeInstalledFiles(const std::vector<installedFileEntry>& existing,
                                                    const std::vector<installedFileEntry>& added) {
  std::map<std::string, installedFileEntry> byKey;
  for (const auto& e : existing) byKey.insert_or_assign(e.key(), e);
  for (const auto& e : added) byKey.insert_or_assign(e.key(), e);
  std::vector<installedFileEntry> out;
  out.reserve(byKey.size());
  for (auto& [key, e] : byKey) out.push_back(std::move(e));
  return out;
}

base::Status writeInstalledFiles(const std::string& root, const std::string& version, const std::string& source,
                                 const std::vector<installedFileEntry>& entries) {
  installedFilesFile file;
  file.schema_version = 1;
  file.version = version;
  file.written_at = base::formatRFC3339(base::now());
  file.source = source;
  file.files = sortedInstalledFiles(entries);
  return base::fs::writeJSONFileAtomic(installedFilesPath(root, version), file);
}

base::Status recordInstalledFiles(const std::string& root, const std::string& version,
                                  const std::vector<installedFileEntry>& entries) {
  if (entries.empty()) return {};
  std::vector<installedFileEntry> existing;
  std::string source;
  if (auto old = readInstalledFiles(root, version)) {
    existing = std::move(old->files);
    source = old->source;
  }
  if (source.empty()) source = kSourceStaging;
  return writeInstalledFiles(root, version, source, mergeInstalledFiles(existing, entries));
}

std::vector<installedFileEntry> installedFilesFromPackage(const std::string& packageID, const std::string& moduleID,
                                                          const launcher::packageMetadata& metadata) {
  std::string root = normalizeRootName(metadata.install_root);
  std::string module = moduleID.empty() ? metadata.module_id : moduleID;
  std::vector<installedFileEntry> out;
  out.reserve(metadata.files.size());
  for (const auto& f : metadata.files) {
    std::string path = entryPath(f.target_path);
    if (path.empty()) continue;
    out.push_back(installedFileEntry{path, root, f.size, base::lowerUnicode(base::trimSpace(f.sha256)), packageID, module});
  }
  return out;
}

std::vector<installedFileEntry> installedFilesFromPackage(const std::string& packageID, const std::string& moduleID,
                                                          const launcher::packageMetadata& metadata,
                                                          const std::vector<launcher::extractedFile>& written) {
  std::vector<installedFileEntry> out = installedFilesFromPackage(packageID, moduleID, metadata);
  if (written.empty()) return out;
  std::string root = normalizeRootName(metadata.install_root);
  std::map<std::string, const launcher::extractedFile*> byKey;
  for (const auto& w : written) byKey.emplace(installedFileKey(root, entryPath(w.target_path)), &w);
  for (auto& e : out) {
    if (e.size > 0 && !e.sha256.empty()) continue;  // declared, and checked by the extraction
    auto it = byKey.find(e.key());
    if (it == byKey.end()) continue;
    const launcher::extractedFile& w = *it->second;
    std::string digest = w.sha256;
    uint64_t size = w.size;
    if (e.sha256.empty() && digest.empty()) {
      auto hashed = base::hashFile(w.path);
      if (!hashed) continue;
      digest = *hashed;
      if (auto st = base::fs::stat(w.path, base::fs::Follow::noLinks)) size = st->size;
    }
    if (e.sha256.empty()) e.sha256 = base::asciiLower(digest);
    if (e.size <= 0) e.size = static_cast<int64_t>(size);
  }
  return out;
}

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
  static const std::vector<std::string> names = {"profiles", "options.c", "nickname.c", "player.cdb"};
  return names;
}

base::Result<int64_t> writeInstalledGames(const std::string& version, const launcher::launcherEnv& env,
                                          const reg::Catalog& catalog, const launcher::launcherState& state) {
  reg::Layout layout;
  layout.VersionDir = versionDir(env.rootDir, version);
  layout.SharedRoot = env.rootDir;
  // modules.incomplete speaks in module ids, which for a game is its row's ManifestID.
  std::map<std::string, std::string> moduleIDByKey;
  for (const auto& g : catalog.Games) moduleIDByKey.emplace(g.Key, g.ManifestID());
  std::set<std::string> incomplete(state.modules.incomplete.begin(), state.modules.incomplete.end());
  installedGamesFile file;
  file.schema_version = 1;
  for (auto& g : reg::InstalledGames(catalog, layout)) {
    auto it = moduleIDByKey.find(g.Key);
    std::string moduleID = it == moduleIDByKey.end() ? g.Key : it->second;
    if (incomplete.count(moduleID)) continue;
    file.games.push_back(std::move(g));
  }
  TRY(base::fs::writeJSONFileAtomic(installedGamesPath(env.rootDir, version), file));
  return static_cast<int64_t>(file.games.size());
}

}  // namespace content
