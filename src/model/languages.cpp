/*
 * Settles which language codes apply to the client, the interface and an installation, with one
 * static table as the reference. Codes from the registry, the saved state, Windows or a caller are
 * looked up in that table, where unknown ones drop out or, in list normalization, cause an error.
 * The single-language choices try their sources in a fixed order. The set-based ones merge the
 * sources, and the resulting codes become module ids.
 */
#include "model/languages.h"

#include <windows.h>

#include <algorithm>

#include "base/fs.h"
#include "base/services.h"
#include "base/text.h"
#include "model/env.h"
#include "i18n/catalog.h"
#include "model/state.h"
#include "model/state_modules.h"
#include "model/state_preferences.h"
#include "register/registry.h"
#include "win/bind.h"

namespace model {

// Built once on first use and returned by reference. Row order matters: systemLanguageCode takes
// the first match, and installedLanguageModules reports in this order.
const std::vector<projectLanguage>& languageTable() {
  static const std::vector<projectLanguage> t = {
      {"en", 1, "English", 0x09},        {"fr", 2, "Français", 0x0C},  {"de", 3, "Deutsch", 0x07},
      {"pt", 4, "Português", 0x16},      {"ru", 5, "Русский", 0x19},   {"es", 6, "Español", 0x0A},
      {"tr", 7, "Türkçe", 0x1F},         {"it", 8, "Italiano", 0x10},  {"nl", 9, "Nederlands", 0x13},
      {"gr", 10, "Ελληνικά", 0x08},      {"bg", 11, "Български", 0x02},
  };
  return t;
}

std::optional<projectLanguage> languageByCode(const std::string& code) {
  std::string c = base::asciiLower(base::trimSpace(code));
  for (const auto& row : languageTable()) {
    if (row.code == c) return row;
  }
  return std::nullopt;
}

std::vector<std::string> languageCodes() {
  std::vector<std::string> codes;
  for (const auto& row : languageTable()) codes.push_back(row.code);
  std::sort(codes.begin(), codes.end());
  return codes;
}

// An unknown code comes back exactly as given, so the result is never blank for a non-blank code.
std::string languageName(const std::string& code) {
  auto row = languageByCode(code);
  return row ? row->name : code;
}

std::string languageModuleID(const std::string& code) { return "lang-" + code; }

std::string systemLanguageCode() {
  // An installed override wins and its answer is returned unchecked, so callers here pass it
  // through knownCode.
  if (auto s = base::currentServices(); s->systemLanguage) return s->systemLanguage();
  static win::Proc<decltype(::GetUserDefaultUILanguage)> pGetUserDefaultUILanguage{L"kernel32.dll", "GetUserDefaultUILanguage"};
  if (!pGetUserDefaultUILanguage.available()) return "";
  // The low ten bits of a Windows language id are the primary language, so regional variants share
  // a row: 0x0C0C & 0x3FF = 0x0C gives "fr".
  uint16_t primary = pGetUserDefaultUILanguage() & 0x3FF;
  for (const auto& row : languageTable()) {
    if (row.windowsPrimary == primary) return row.code;
  }
  return "";
}

namespace {
// Turns any spelling into the table's own (" DE " gives "de"); blank means unknown, which lets
// callers fall through to their next source.
std::string knownCode(const std::string& code) {
  auto row = languageByCode(code);
  return row ? row->code : std::string();
}
}  // namespace

// Registry first, then the saved preference, then Windows, then "en". An unknown registry value
// doesn't stop the search.
std::string currentClientLanguage(const model::launcherState& state) {
  auto [reg, found] = reg::readString(model::clientRegistryKey(), "CurrentLang");
  if (found && !reg.empty()) {
    if (auto c = knownCode(reg); !c.empty()) return c;
  }
  if (auto c = knownCode(state.preferences->current_lang); !c.empty()) return c;
  if (auto c = knownCode(systemLanguageCode()); !c.empty()) return c;
  return "en";
}

std::string interfaceLanguageCode(const std::string& rootDir) {
  model::launcherState empty{};
  // A failed read and an absent state are treated alike: the registry and Windows language still
  // count, only the preference is lost.
  auto st = model::readStandState(rootDir);
  if (st && st->has_value()) return currentClientLanguage(**st);
  return currentClientLanguage(empty);
}

void applyInterfaceLanguage(const std::string& rootDir) { i18n::SetLanguage(interfaceLanguageCode(rootDir)); }

// Blank means there is nothing to write. Any non-blank registry value blocks writing, even one the
// table doesn't know, unlike in currentClientLanguage.
std::string clientLanguageToWrite(const std::string& preferred, const std::string& system, const std::string& registryValue) {
  if (!base::isBlank(registryValue)) return "";
  if (auto c = knownCode(preferred); !c.empty()) return c;
  if (auto c = knownCode(system); !c.empty()) return c;
  return "";
}

std::string interfaceLanguage(const model::launcherState& state) { return knownCode(state.preferences->current_lang); }

// The list may hold duplicates and unknown codes; selectedLanguages filters them.
std::vector<std::string> chosenLanguages(const model::launcherState& state) {
  std::vector<std::string> out(state.modules->languages.begin(), state.modules->languages.end());
  if (auto c = interfaceLanguage(state); !c.empty()) out.push_back(c);
  return out;
}

std::vector<std::string> selectedLanguages(const std::vector<std::string>& chosen, const std::string& system) {
  // English is always included. With chosen {"DE", "xx"} and system "fr" the result is "de", "en",
  // "fr", sorted by the set.
  std::set<std::string> set{"en"};
  if (auto c = knownCode(system); !c.empty()) set.insert(c);
  for (const auto& code : chosen) {
    if (auto c = knownCode(code); !c.empty()) set.insert(c);
  }
  return {set.begin(), set.end()};
}

std::vector<std::string> languageModules(const std::set<std::string>& versionModules, const std::vector<std::string>& chosen,
                                         const std::string& system) {
  std::vector<std::string> out;
  for (const auto& code : selectedLanguages(chosen, system)) {
    std::string id = languageModuleID(code);
    // Languages the version has no module for are skipped silently, English included.
    if (versionModules.count(id)) out.push_back(id);
  }
  return out;
}

// All or nothing: the first unknown entry fails the whole list. Duplicates collapse, and an empty
// list stays empty, with no "en" added.
base::Result<std::vector<std::string>> normalizeLanguageCodes(const std::vector<std::string>& list) {
  std::set<std::string> set;
  for (const auto& entry : list) {
    auto row = languageByCode(entry);
    if (!row) {
      return base::Error(fmt::format("неизвестный язык {}: допустимы {}", base::quote(base::trimSpace(entry)),
                                     base::join(languageCodes(), ", ")));
    }
    set.insert(row->code);
  }
  return std::vector<std::string>(set.begin(), set.end());
}

std::vector<std::string> installedLanguageModules(const std::string& versionDir) {
  std::vector<std::string> out;
  for (const auto& row : languageTable()) {
    // Either file is enough to count the language as present; for "fr" these are
    // Tags/fr/shell.json and Tags/shell_2.l.
    if (base::fs::existsFold(versionDir, "Tags/" + row.code + "/shell.json") ||
        base::fs::existsFold(versionDir, "Tags/shell_" + std::to_string(row.tagID) + ".l")) {
      out.push_back(languageModuleID(row.code));
    }
  }
  return out;
}

}  // namespace model
