/*
 * Carries player settings of the previous client generation into the launcher's state. A run
 * settles on a data folder, lists the profiles in it, fills unset preferences from the registry
 * and then chooses a profile, in that order, because the choice depends on a last nick the
 * registry may have supplied. A helper object does the registry reads and records which
 * preferences were filled and which were kept. The work is done on a copy of the preferences that
 * enters the state shortly before saving, and the JSON report is written only after the save
 * succeeded.
 */
#include "selfmaint/legacy_settings.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>

#include "base/console.h"
#include "base/environment.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/args.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_launcher.h"
#include "model/state_legacy_import.h"
#include "model/state_preferences.h"
#include "register/registry.h"
#include "selfmaint/legacy_install.h"
#include "selfmaint/paths.h"

namespace selfmaint {

namespace {

std::string hkcuSource(const std::string& key, const std::string& name) {
  return "HKEY_CURRENT_USER\\" + key + "\\" + name;
}

// Reads the registry values in the order of the preferences record and keeps the bookkeeping.
class registryImport {
 public:
  // Values below a profile's own key use "no", so a missing one stays unset instead of being
  // looked up in the fallback client key.
  enum class fallbackKey { no, yes };

  // Keeps a reference to the result, which must therefore outlive this object.
  explicit registryImport(legacyRegistryImport& out) : out_(out) {}

  // The sources of the imported values, sorted, joined with ";".
  std::string sources() const { return base::join(std::vector<std::string>(sources_.begin(), sources_.end()), ";"); }

  // A text of the client key (with the fallback key).
  void text(const std::string& key, const std::string& prefKey, const std::string& name, std::string& pref) {
    auto [value, found] = reg::ReadString(key, name);
    // The fallback is read only when the value is missing; one that is present but blank ends the
    // search and leaves the preference as it was.
    if (!found) std::tie(value, found) = reg::ReadString(kLegacyClientFallbackKey, name);
    if (!found) return;
    value = base::trimmed(value);
    if (value.empty()) return;
    // A preference the player already has wins over the registry. It is listed as kept only when
    // the registry had a usable value for it.
    if (!base::isBlank(pref)) {
      out_.keptKeys.push_back(prefKey);
      return;
    }
    pref = value;
    note(prefKey, value, hkcuSource(key, name));
  }

  // An integer or boolean, from the client key with the fallback key, or from a key of its own.
  template <class T>
  void number(const std::string& key, fallbackKey fallback, const std::string& prefKey, const std::string& name,
              std::optional<T>& pref) {
    auto [value, found] = reg::ReadInt(key, name);
    if (!found && fallback == fallbackKey::yes) std::tie(value, found) = reg::ReadInt(kLegacyClientFallbackKey, name);
    if (!found) return;
    // A stored 0 or false counts as set, so it is kept and not replaced by the registry's value.
    if (pref.has_value()) {
      out_.keptKeys.push_back(prefKey);
      return;
    }
    if constexpr (std::is_same_v<T, bool>) {
      // Any non-zero number means true: 5 is stored as true and reported as "true".
      pref = value != 0;
      note(prefKey, *pref ? "true" : "false", hkcuSource(key, name));
    } else {
      pref = value;
      note(prefKey, std::to_string(value), hkcuSource(key, name));
    }
  }

 private:
  void note(const std::string& prefKey, const std::string& value, const std::string& source) {
    out_.importedKeys.push_back(prefKey);
    out_.importedValues[prefKey] = value;
    sources_.insert(source);
  }

  legacyRegistryImport& out_;
  // A set, so the joined text comes out sorted and names each source once.
  std::set<std::string> sources_;
};

// Turns a folder given on the command line into a clean absolute path, so the state does not
// record one that depends on the working directory. A missing folder or a plain file is an error;
// "what" names the option in the message.
base::Result<std::string> existingDirectory(const std::string& given, const char* what) {
  std::string path = TRY(base::fs::absolutePath(base::winpath::clean(given)));
  auto info = TRY(base::fs::stat(path));
  if (!info.isDir) return base::errorf("{} is not a directory: {}", what, path);
  return path;
}

}  // namespace

legacyRegistryImport importLegacyRegistrySettings(model::preferencesState& p) {
  legacyRegistryImport out;
  registryImport r(out);
  // The text values come first because the profile key further down is built from last_nick, which
  // may be filled here.
  const std::string client = model::clientRegistryKey();
  r.text(client, "last_nick", "LastNick", p.last_nick);
  r.text(client, "current_lang", "CurrentLang", p.current_lang);
  r.text(client, "last_domain", "LastDomain", p.last_domain);
  r.number(client, registryImport::fallbackKey::yes, "use_hot_key", "UseHotKey", p.use_hot_key);
  r.number(client, registryImport::fallbackKey::yes, "hot_key", "HotKey", p.hot_key);
  // The nick may come from the state or from the read above. For "Fox" the key is the client key
  // followed by \Profiles\Fox\Shell\Settings; without a nick there is no such key to read and both
  // preferences stay as they are.
  const std::string nick = base::trimmed(p.last_nick);
  if (!nick.empty()) {
    const std::string settings = client + "\\Profiles\\" + nick + "\\Shell\\Settings";
    r.number(settings, registryImport::fallbackKey::no, "timeout_away", "TimeoutAway", p.timeout_away);
    r.number(settings, registryImport::fallbackKey::no, "use_left_mouse_click", "UseLeftMouseClick", p.use_left_mouse_click);
  }
  std::sort(out.importedKeys.begin(), out.importedKeys.end());
  std::sort(out.keptKeys.begin(), out.keptKeys.end());
  out.source = r.sources();
  return out;
}

// Does not check that the folder exists; the caller does so by looking for "profiles" in it.
legacyDataRoot detectLegacyDataRootFromRegistry() {
  const std::string key = model::clientRegistryKey();
  auto [value, found] = reg::ReadString(key, "Path");
  std::string path = base::trimmed(value);
  if (!found || path.empty()) return {};
  return {base::winpath::clean(path), hkcuSource(key, "Path")};
}

// Tries the places from the most explicit to the most general. A folder named by the user is taken
// even without "profiles" in it, and a bad one ends the search with an error; the guessed places
// count only when they contain "profiles".
base::Result<legacyDataRoot> resolveLegacyDataRoot(const std::string& legacyRoot, const model::launcherEnv& env) {
  const std::string given = base::trimmed(env.args->legacyDataRoot);
  if (!given.empty()) {
    std::string folder = TRY(existingDirectory(given, "legacy-data-root"));
    return legacyDataRoot{folder, ""};
  }
  if (!legacyRoot.empty() && legacyPathExists(legacyRoot, "profiles")) return legacyDataRoot{legacyRoot, ""};
  legacyDataRoot fromRegistry = detectLegacyDataRootFromRegistry();
  if (!fromRegistry.folder.empty() && legacyPathExists(fromRegistry.folder, "profiles")) return fromRegistry;
  if (auto appData = base::getEnv("APPDATA"); appData && !base::isBlank(*appData)) {
    std::string folder = base::winpath::join({base::trimmed(*appData), "Tavrin", "zel27"});
    if (legacyPathExists(folder, "profiles")) return legacyDataRoot{folder, ""};
  }
  // The folder is empty, but the registry source is kept, so the record still shows that a path
  // was read there.
  return legacyDataRoot{"", fromRegistry.source};
}

std::vector<model::legacyProfileInfo> detectLegacyProfiles(const std::string& folder) {
  std::vector<model::legacyProfileInfo> out;
  if (base::isBlank(folder)) return out;
  const std::string profilesDir = base::winpath::join({folder, "profiles"});
  auto entries = base::fs::listDir(profilesDir);
  // A "profiles" folder that is missing or cannot be read gives an empty list, not an error.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.isDir || base::isBlank(e.name)) continue;
    model::legacyProfileInfo info;
    info.nickname = base::trimmed(e.name);
    // Uses the name as listed, not the trimmed nickname, so the path still matches the entry on
    // disk.
    info.path = base::winpath::join({profilesDir, e.name});
    info.has_options = legacyPathExists(info.path, "Options.c");
    info.has_nickname_cache = legacyPathExists(info.path, "NickName.c");
    info.has_player_db = legacyPathExists(info.path, "player.cdb");
    out.push_back(std::move(info));
  }
  // Names that differ only in case compare equal and keep their listing order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return base::lowerUnicode(a.nickname) < base::lowerUnicode(b.nickname);
  });
  return out;
}

// Returns the folder's spelling: with last nick "FOX" and a folder "Fox" the result is "Fox".
// Without a match the first entry is taken, so the result depends on the order of the list passed
// in.
std::string selectLegacyProfile(const std::vector<model::legacyProfileInfo>& profiles, const std::string& lastNick) {
  const std::string nick = base::lowerUnicode(base::trimmed(lastNick));
  if (!nick.empty()) {
    for (const auto& p : profiles) {
      if (base::lowerUnicode(p.nickname) == nick) return p.nickname;
    }
  }
  return profiles.empty() ? "" : profiles.front().nickname;
}

base::Status runImportLegacySettings(const model::launcherEnv& env) {
  auto loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;

  std::string legacyRoot;
  if (!base::isBlank(env.args->legacyRoot)) {
    legacyRoot = TRY(existingDirectory(base::trimmed(env.args->legacyRoot), "legacy-root"));
  }
  legacyDataRoot data = TRY(resolveLegacyDataRoot(legacyRoot, env));
  std::vector<model::legacyProfileInfo> profiles = detectLegacyProfiles(data.folder);

  // A copy, so the state's preferences stay unchanged until the check for missing sources has
  // passed.
  model::preferencesState prefs = *state.preferences;
  legacyRegistryImport imported = importLegacyRegistrySettings(prefs);
  const std::string selected = selectLegacyProfile(profiles, prefs.last_nick);
  // With no nick in the state or the registry, the chosen profile supplies it. It is recorded
  // under a key of its own to tell it from a registry value, and the list is sorted again after
  // the addition.
  if (base::isBlank(prefs.last_nick) && !base::isBlank(selected)) {
    prefs.last_nick = selected;
    imported.importedKeys.push_back("last_nick_from_profiles");
    imported.importedValues["last_nick_from_profiles"] = selected;
    std::sort(imported.importedKeys.begin(), imported.importedKeys.end());
  }
  if (base::isBlank(data.folder) && imported.importedKeys.empty() && profiles.empty()) {
    return base::Error(
        "legacy settings sources are not detected; provide -legacy-data-root or run on Windows with legacy HKCU "
        "available");
  }

  const std::string now = base::formatRFC3339(base::now());
  *state.preferences = prefs;
  model::legacyImportState& li = *state.legacy_import;
  // Clears the record of an earlier import. On a second run, preferences filled by the first are
  // already set, so they are reported as kept and do not appear in the new imported_keys.
  li = {};
  li.imported_at = now;
  li.legacy_root = legacyRoot;
  li.legacy_data_root = data.folder;
  // The value that named the data folder takes precedence; the sources of the preferences are
  // recorded only when there is none.
  li.registry_source = data.source.empty() ? imported.source : data.source;
  li.imported_keys = imported.importedKeys;
  li.selected_profile = selected;
  li.profiles = profiles;
  state.launcher->last_run_at = now;
  model::clearDiagnostic(state);
  // Saved before the report is built, so a failed save returns its error and prints no result.
  TRY(model::saveState(env.rootDir, state));

  legacySettingsImportResult result;
  result.state_path = loaded.path;
  result.legacy_root = li.legacy_root;
  result.legacy_data_root = li.legacy_data_root;
  result.registry_source = li.registry_source;
  result.imported_at = now;
  result.imported_keys = imported.importedKeys;
  for (const auto& [k, v] : imported.importedValues) result.imported_values[k] = v;
  result.kept_keys = imported.keptKeys;
  result.selected_profile = selected;
  result.profile_count = static_cast<int64_t>(profiles.size());
  result.profiles = profiles;
  result.preferences = *state.preferences;
  return base::writeJSON(result);
}

}  // namespace selfmaint
