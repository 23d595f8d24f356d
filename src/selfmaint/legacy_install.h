// selfmaint: the command "import-legacy-install", taking over an installation of the previous client
// generation.
//
// The old installation's tree is copied into a new version directory of the data root (its own
// "state", "packages" and "versions" folders left out, links not followed), the modules it had are
// worked out from its files, recorded in the state as selected and installed, and by default the
// copy becomes the active version. The version is not registered with Windows and gets no
// installed-files inventory. A JSON report goes to standard output.
//
// Runs on the command's thread and takes no gate. Errors are base::Error; the command's texts are
// English, as the console prints them; file-system errors come as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/env_fwd.h"

namespace selfmaint {

struct legacyImportResult {
  std::string state_path;
  std::string legacy_root;
  std::string imported_version;
  std::string version_path;
  bool activated = false;
  int64_t copied_files = 0;
  int64_t copied_directories = 0;
  base::List<std::string> detected_modules;
  base::List<std::string> stored_modules;
  base::List<std::string> skipped_entries;
  std::string previous_active_version;
  std::string last_successful_version;
  template <class V>
  void fields(V& v) {
    v("state_path", state_path);
    v("legacy_root", legacy_root);
    v("imported_version", imported_version);
    v("version_path", version_path);
    v("activated", activated);
    v("copied_files", copied_files);
    v("copied_directories", copied_directories);
    v("detected_modules", detected_modules);
    v("stored_modules", stored_modules);
    v("skipped_entries", skipped_entries);
    v("previous_active_version", previous_active_version);
    v("last_successful_version", last_successful_version);
  }
};

base::Status runImportLegacyInstall(const model::launcherEnv& env);

struct legacyCopyResult {
  int64_t files = 0;
  int64_t directories = 0;
  std::vector<std::string> skipped;  // relative paths with '/', in walk order
};
// Copies the tree below source into target, depth first, each directory's entries in ascending name
// order. Directory links and junctions are not followed: they are skipped like the names of
// shouldSkipLegacyImport. The first error stops the copy; what was copied stays.
base::Result<legacyCopyResult> copyLegacyTree(const std::string& source, const std::string& target);

// True for "state", "packages" and "versions" (any case) as the first element of the path.
bool shouldSkipLegacyImport(std::string_view rel);

enum class legacyMatch {
  any,  // one of the paths exists
  all,  // every path exists
};
struct legacyModuleRule {
  const char* id;
  legacyMatch match;
  std::vector<std::string> paths;
};
const std::vector<legacyModuleRule>& legacyModuleRules();

// The module ids the files in the directory show, implied core modules added; sorted.
std::vector<std::string> detectLegacyModules(const std::string& dir);
// No paths: false; else whether every path (all) or one of them (any) exists.
bool hasLegacyPaths(const std::string& root, const std::vector<std::string>& paths, legacyMatch match);
// The relative path exists below root, each element matched without regard to case. An empty,
// rooted, absolute or drive-relative path, or one that climbs with "..", gives false.
bool legacyPathExists(const std::string& root, std::string_view rel);

}  // namespace selfmaint
