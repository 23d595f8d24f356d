// reg: primitives of the current user's registry hive. They never touch the machine hive; reads
// report "not found" instead of errors; writes return errors that carry the Windows code. Each call
// opens and closes its own key handle; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace reg {

base::Status setValues(const std::string& key, const std::map<std::string, std::string>& values);
base::Status setNumbers(const std::string& key, const std::map<std::string, uint32_t>& values);
// (text, found): found when the value exists with a non-zero size.
std::pair<std::string, bool> readString(const std::string& key, const std::string& name);
// A REG_DWORD as a signed 32-bit number, else the value's trimmed text as a decimal integer.
std::pair<int64_t, bool> readInt(const std::string& key, const std::string& name);
base::Status deleteValue(const std::string& key, const std::string& name);
base::Status deleteTree(const std::string& key);
base::Result<std::vector<std::string>> valueNames(const std::string& key);

inline std::pair<std::string, bool> ReadString(const std::string& key, const std::string& name) { return readString(key, name); }
inline std::pair<int64_t, bool> ReadInt(const std::string& key, const std::string& name) { return readInt(key, name); }
inline base::Status RemoveKey(const std::string& key) { return deleteTree(key); }

// Key names.
std::string ClientRootKey(const std::string& environmentName);
std::string ClientKey(const std::string& root, const std::string& moduleKey);
std::string SoundSchemeKey(const std::string& event);
std::string SoundLabelKey(const std::string& event);
inline constexpr const char* kSoundAppKey = "AppEvents\\Schemes\\Apps\\KRV";
// SOFTWARE\TAVRIN\ZEL27\Launcher\<environment> ("prod" for a blank one), the key of "InstallID".
std::string LauncherKey(const std::string& environmentName);

// (id, found): the trimmed InstallID value; found only when it is not blank.
std::pair<std::string, bool> ReadInstallID(const std::string& key);
base::Status WriteInstallID(const std::string& key, const std::string& id);
base::Status WriteClientLanguage(const std::string& rootKey, const std::string& code);

}  // namespace reg
