// selfmaint: the command "import-legacy-settings", carrying the player's settings over from the
// previous client generation.
//
// It finds the old user-data folder and the player profiles in it, picks the profile to use, fills
// the blank player preferences of the state from the client's registry values (the client key, with
// the previous generation's key as fallback, and the profile's settings key), and records where
// everything came from in the state's "legacy_import" section. It only reads the registry (the
// current user's hive, through reg) and copies no files. A JSON report goes to standard output.
//
// Runs on the command's thread and takes no gate. Errors are base::Error; on any error nothing of
// the import reaches the state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/env_fwd.h"
#include "model/state_legacy_import.h"
#include "model/state_preferences.h"

namespace selfmaint {

// The previous generation's client key, read for values the client key lacks.
inline constexpr const char* kLegacyClientFallbackKey = "SOFTWARE\\TAVRIN\\ZEL27\\Client";

struct legacySettingsImportResult {
  std::string state_path;
  std::string legacy_root;
  std::string legacy_data_root;
  std::string registry_source;
  std::string imported_at;
  base::List<std::string> imported_keys;
  base::Map<std::string> imported_values;
  base::List<std::string> kept_keys;
  std::string selected_profile;
  int64_t profile_count = 0;
  base::List<model::legacyProfileInfo> profiles;
  model::preferencesState preferences;
  template <class V>
  void fields(V& v) {
    v("state_path", state_path);
    v("legacy_root", legacy_root);
    v("legacy_data_root", legacy_data_root);
    v("registry_source", registry_source);
    v("imported_at", imported_at);
    v("imported_keys", imported_keys);
    v("imported_values", imported_values, base::omitEmpty);
    v("kept_keys", kept_keys, base::omitEmpty);
    v("selected_profile", selected_profile);
    v("profile_count", profile_count);
    v("profiles", profiles);
    v("preferences", preferences);
  }
};

base::Status runImportLegacySettings(const model::launcherEnv& env);

struct legacyDataRoot {
  std::string folder;  // "" when none was found
  std::string source;  // the registry value it came from, or ""
};
base::Result<legacyDataRoot> resolveLegacyDataRoot(const std::string& legacyRoot, const model::launcherEnv& env);
// The client key's "Path" value, cleaned, and where it was read; both "" when it is missing or blank.
legacyDataRoot detectLegacyDataRootFromRegistry();
// The profile folders under <folder>\profiles, sorted by lower-cased nickname.
std::vector<model::legacyProfileInfo> detectLegacyProfiles(const std::string& folder);
// The profile named like the last nick (case ignored), else the first; "" without profiles.
std::string selectLegacyProfile(const std::vector<model::legacyProfileInfo>& profiles, const std::string& lastNick);

struct legacyRegistryImport {
  std::vector<std::string> importedKeys;  // sorted
  std::map<std::string, std::string> importedValues;
  std::vector<std::string> keptKeys;  // sorted
  std::string source;                 // the sources of the imported values, sorted, joined with ";"
};
// Fills the preferences that are not set yet from the registry, in place.
legacyRegistryImport importLegacyRegistrySettings(model::preferencesState& preferences);

}  // namespace selfmaint
