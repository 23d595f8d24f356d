// model: the fixed table of the 11 languages and the rules built on it: the client language, the
// effective language set of an installation and its language modules, and language presence in a
// version directory. Pure functions of their arguments (plus the registry value and the system
// language they read); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/state_fwd.h"

namespace model {

struct projectLanguage {
  std::string code;
  int tagID;
  std::string name;
  uint16_t windowsPrimary;
};

const std::vector<projectLanguage>& languageTable();
// Trimmed and lower-cased, then compared exactly.
std::optional<projectLanguage> languageByCode(const std::string& code);
std::vector<std::string> languageCodes();
std::string languageName(const std::string& code);
std::string languageModuleID(const std::string& code);

// The Windows interface language as a table code, or blank (a test may put another in place:
// base/services.h).
std::string systemLanguageCode();

std::string currentClientLanguage(const model::launcherState& state);
std::string interfaceLanguageCode(const std::string& rootDir);
void applyInterfaceLanguage(const std::string& rootDir);
std::string clientLanguageToWrite(const std::string& preferred, const std::string& system, const std::string& registryValue);

std::string interfaceLanguage(const model::launcherState& state);
std::vector<std::string> chosenLanguages(const model::launcherState& state);
std::vector<std::string> selectedLanguages(const std::vector<std::string>& chosen, const std::string& system);
std::vector<std::string> languageModules(const std::set<std::string>& versionModules, const std::vector<std::string>& chosen,
                                         const std::string& system);
base::Result<std::vector<std::string>> normalizeLanguageCodes(const std::vector<std::string>& list);
std::vector<std::string> installedLanguageModules(const std::string& versionDir);

}  // namespace model
