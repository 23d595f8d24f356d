// model: the two inventories of an installed version, and the rule that marks player data.
//
// "files.json" (<root>\versions\<v>) lists every file that a package put under the version directory
// or the shared root, with its size and SHA-256: the reference of verification and repair. Staging
// and module install merge into it; verification rebuilds it from the packages. "games.json" lists the
// games whose module file is present, for the game client. Both are written atomically; reading
// "files.json" never fails (a bad file counts as no inventory). User data (profiles, options,
// nickname cache, player database) is never checked, restored or removed.
//
// No locks: callers keep two writers of one version apart (single-instance and install gates). Any
// thread. Errors are base::Result; write errors are returned unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "archive/archive.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"
#include "register/catalog.h"

namespace model {

// One installed file.
struct installedFileEntry {
  std::string path;  // relative to the root, '/' separators, letter case as the package gives it
  std::string root;  // "version" or "shared"
  int64_t size = 0;  // 0 or less: no size to compare
  std::string sha256;  // lower-case hex; empty: no digest to compare
  std::string package_id;
  std::string module_id;
  // The file's identity: lower-cased root, NUL, lower-cased path with '/' separators.
  std::string key() const;
  template <class V>
  void fields(V& v) {
    v("path", path);
    v("root", root);
    v("size", size);
    v("sha256", sha256);
    v("package_id", package_id);
    v("module_id", module_id);
  }
};

// The identity of a file under a root, the same as installedFileEntry::key (also used by the
// verify history).
std::string installedFileKey(std::string_view root, std::string_view path);

struct installedFilesFile {
  int64_t schema_version = 0;
  std::string version;
  std::string written_at;
  std::string source;  // "staging" or "packages"
  base::List<installedFileEntry> files;
  template <class V>
  void fields(V& v) {
    v("schema_version", schema_version);
    v("version", version);
    v("written_at", written_at);
    v("source", source, base::omitEmpty);
    v("files", files);
  }
};

struct installedGamesFile {
  int64_t schema_version = 0;
  std::vector<reg::InstalledGame> games;  // always written as an array
  template <class V>
  void fields(V& v) {
    v("schema_version", schema_version);
    v("games", games);
  }
};

inline constexpr const char* kSourceStaging = "staging";
inline constexpr const char* kSourcePackages = "packages";

std::string installedFilesPath(const std::string& root, const std::string& version);
std::string installedGamesPath(const std::string& root, const std::string& version);

// Trimmed and lower-cased; blank becomes "version".
std::string normalizeRootName(std::string_view name);

// The version's inventory, or nothing when the file is missing, unreadable, unparsable, of another
// schema or lists no file.
std::optional<installedFilesFile> readInstalledFiles(const std::string& root, const std::string& version);
// The modules of the version whose every inventoried file (player data aside) is on the disk with its
// listed size, sorted; nothing when the version has no usable inventory. A file whose root or path the
// inventory gives wrongly counts as missing. One metadata query per file; nothing is hashed.
std::optional<std::vector<std::string>> modulesOnDisk(const std::string& root, const std::string& version);
// Writes the whole inventory (stamped now, files sorted by key).
base::Status writeInstalledFiles(const std::string& root, const std::string& version, const std::string& source,
                                 std::vector<installedFileEntry> entries);
// Merges the entries into the version's inventory (a new entry replaces one with the same key) and
// writes it; the source of an existing inventory is kept, else "staging". No entries: nothing is
// read or written.
// The entries are taken (pass them with std::move when they are not needed any more).
base::Status recordInstalledFiles(const std::string& root, const std::string& version,
                                  std::vector<installedFileEntry> entries);

// Both lists in one, sorted by key; a later entry (added after existing) replaces one with its key.
std::vector<installedFileEntry> mergeInstalledFiles(std::vector<installedFileEntry> existing,
                                                    std::vector<installedFileEntry> added);
// Sorted by key, stable; sortInstalledFiles sorts in place.
std::vector<installedFileEntry> sortedInstalledFiles(const std::vector<installedFileEntry>& entries);
void sortInstalledFiles(std::vector<installedFileEntry>& entries);

// The entries of one package from its description: size and digest as the package declares them,
// so nothing is read from disk. The module id is the given one, else the description's.
std::vector<installedFileEntry> installedFilesFromPackage(const std::string& packageID, const std::string& moduleID,
                                                          const archive::packageMetadata& metadata);

// The same for a package that was just extracted, given what the extraction wrote (its sizes and
// digests counted from the bytes as they were written). A file the description gives no digest or no
// size for takes the extraction's; only a written file whose digest the extraction did not count is
// hashed from disk. Declared values are never re-read: the extraction checked the bytes against
// them. A file that cannot be hashed keeps the declared values.
std::vector<installedFileEntry> installedFilesFromPackage(const std::string& packageID, const std::string& moduleID,
                                                          const archive::packageMetadata& metadata,
                                                          const std::vector<archive::extractedFile>& written);

// True when the path names player data: a "profiles" component that is not the last one, or a last
// component "options.c", "nickname.c" or "player.cdb" (compared trimmed and lower-cased).
bool isUserDataPath(std::string_view path);

// The fixed user-data names, lower case.
const std::vector<std::string>& userDataNames();

// "games.json" of the version is there but does not read as one (empty, zeros, cut short, another
// schema). A missing file is not garbled.
bool installedGamesGarbled(const std::string& root, const std::string& version);

// Writes "games.json" of the version: the catalog's games whose module file is present, without the
// modules that an unfinished install has listed in modules.incomplete. Returns the number written.
base::Result<int64_t> writeInstalledGames(const std::string& version, const model::launcherEnv& env,
                                          const reg::Catalog& catalog, const model::launcherState& state);

}  // namespace model
