/*
 * Reads, writes and deletes values under HKEY_CURRENT_USER and builds the key paths the launcher
 * uses there. Each primitive converts its texts to UTF-16, opens the key through a Key object that
 * closes it on return, and turns the Windows code into a result. Writers create a missing key,
 * readers report it as not found and deleters count it as success. An empty value name stands for
 * the key's default value throughout.
 */
#include "register/registry.h"

#include <windows.h>

#include "base/text.h"
#include "win/bind.h"

namespace reg {

namespace {

// The types come from the SDK declarations through decltype, which does not call or link the
// functions; the code below goes through these objects.
win::Proc<decltype(::RegCreateKeyExW)> pRegCreateKeyExW{L"advapi32.dll", "RegCreateKeyExW"};
win::Proc<decltype(::RegOpenKeyExW)> pRegOpenKeyExW{L"advapi32.dll", "RegOpenKeyExW"};
win::Proc<decltype(::RegSetValueExW)> pRegSetValueExW{L"advapi32.dll", "RegSetValueExW"};
win::Proc<decltype(::RegQueryValueExW)> pRegQueryValueExW{L"advapi32.dll", "RegQueryValueExW"};
win::Proc<decltype(::RegDeleteValueW)> pRegDeleteValueW{L"advapi32.dll", "RegDeleteValueW"};
win::Proc<decltype(::RegDeleteTreeW)> pRegDeleteTreeW{L"advapi32.dll", "RegDeleteTreeW"};
win::Proc<decltype(::RegEnumValueW)> pRegEnumValueW{L"advapi32.dll", "RegEnumValueW"};
win::Proc<decltype(::RegCloseKey)> pRegCloseKey{L"advapi32.dll", "RegCloseKey"};

constexpr REGSAM kKeyRead = 0x20019;
constexpr REGSAM kKeyWrite = 0x20006;

// One open key handle, closed on every way out.
class Key {
 public:
  Key() = default;
  // A copy would close the same handle a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) pRegCloseKey(h_);
  }
  // For a single open call per object: a second one would overwrite the handle and leave the first
  // open.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

base::Error codeError(uint32_t code) { return base::winError(code, fmt::format("код {}", code)); }

// RegCreateKeyEx opens an existing key or creates it along with its missing parents, so
// "...\shell\open\command" works in one call. The Key is held by pointer because it can be neither
// copied nor moved.
base::Result<std::unique_ptr<Key>> createKey(const std::string& key) {
  auto k = std::make_unique<Key>();
  LSTATUS rc = pRegCreateKeyExW(HKEY_CURRENT_USER, base::wide(key).c_str(), 0, nullptr, 0, kKeyWrite, nullptr, k->out(), nullptr);
  if (rc != ERROR_SUCCESS) return base::winError(static_cast<uint32_t>(rc), fmt::format("создание ключа {}: код {}", key, rc));
  return k;
}

}  // namespace

// Adds or overwrites the given values and leaves others in the key alone. An empty map still
// creates the key. A failure stops the loop, and values written before it remain.
base::Status setValues(const std::string& key, const std::map<std::string, std::string>& values) {
  auto k = TRY(createKey(key));
  for (const auto& [name, text] : values) {
    std::wstring w = base::wide(text);
    // The size is in bytes and includes the terminator: "abc" is (3 + 1) * 2 = 8. The temporary
    // name string lives until the call has returned.
    LSTATUS rc = pRegSetValueExW(k->get(), name.empty() ? nullptr : base::wide(name).c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(w.c_str()), static_cast<DWORD>((w.size() + 1) * 2));
    if (rc != ERROR_SUCCESS) return base::errorf("{}\\{}: {}", key, name, codeError(static_cast<uint32_t>(rc)));
  }
  return {};
}

base::Status setNumbers(const std::string& key, const std::map<std::string, uint32_t>& values) {
  auto k = TRY(createKey(key));
  for (const auto& [name, number] : values) {
    DWORD v = number;
    LSTATUS rc = pRegSetValueExW(k->get(), name.empty() ? nullptr : base::wide(name).c_str(), 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (rc != ERROR_SUCCESS) return base::errorf("{}\\{}: {}", key, name, codeError(static_cast<uint32_t>(rc)));
  }
  return {};
}

// The value type is not asked for, so a REG_EXPAND_SZ text comes back with its variables
// unexpanded; shouldWriteSound expands it itself.
std::pair<std::string, bool> readString(const std::string& key, const std::string& name) {
  Key k;
  if (pRegOpenKeyExW(HKEY_CURRENT_USER, base::wide(key).c_str(), 0, kKeyRead, k.out()) != ERROR_SUCCESS) return {"", false};
  std::wstring wname = base::wide(name);
  const wchar_t* n = name.empty() ? nullptr : wname.c_str();
  DWORD size = 0;
  if (pRegQueryValueExW(k.get(), n, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0) return {"", false};
  // Stored strings may lack a terminator, so the buffer gets one extra zero character: 8 bytes
  // give 5 characters. The text is then cut at the first zero. A value holding just a terminator
  // has size 2 and reads as an empty text that was found.
  std::wstring buf(size / 2 + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * 2);
  if (pRegQueryValueExW(k.get(), n, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS) return {"", false};
  size_t end = buf.find(L'\0');
  if (end != std::wstring::npos) buf.resize(end);
  return {base::narrow(buf), true};
}

std::pair<int64_t, bool> readInt(const std::string& key, const std::string& name) {
  {
    // The block closes this handle before readString opens its own.
    Key k;
    if (pRegOpenKeyExW(HKEY_CURRENT_USER, base::wide(key).c_str(), 0, kKeyRead, k.out()) == ERROR_SUCCESS) {
      std::wstring wname = base::wide(name);
      DWORD type = 0, v = 0, size = sizeof v;
      // The type must be checked as well as the result: the string "7" with its terminator also
      // takes 4 bytes and would fit into v. A longer value makes the call fail and is read as text
      // below.
      if (pRegQueryValueExW(k.get(), name.empty() ? nullptr : wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) ==
              ERROR_SUCCESS &&
          type == REG_DWORD) {
        // Going through int32_t keeps the sign: 0xFFFFFFFF is returned as -1, not 4294967295.
        return {static_cast<int64_t>(static_cast<int32_t>(v)), true};
      }
    }
  }
  auto [text, found] = readString(key, name);
  if (!found) return {0, false};
  auto n = base::parseDecimal(base::trimSpace(text));
  if (!n) return {0, false};
  return {*n, true};
}

// Succeeds when the key or the value is already gone, so a deletion can be repeated.
base::Status deleteValue(const std::string& key, const std::string& name) {
  Key k;
  LSTATUS rc = pRegOpenKeyExW(HKEY_CURRENT_USER, base::wide(key).c_str(), 0, kKeyWrite, k.out());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc == ERROR_SUCCESS) rc = pRegDeleteValueW(k.get(), name.empty() ? nullptr : base::wide(name).c_str());
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
  return base::winError(static_cast<uint32_t>(rc), fmt::format("удаление значения {}: код {}", name, rc));
}

// An absent key counts as success; Apply relies on this for missing modules that were never
// registered.
base::Status deleteTree(const std::string& key) {
  LSTATUS rc = pRegDeleteTreeW(HKEY_CURRENT_USER, base::wide(key).c_str());
  // With a subkey name RegDeleteTree removes the key itself too.
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return {};
  return base::winError(static_cast<uint32_t>(rc), fmt::format("удаление {}: код {}", key, rc));
}

base::Result<std::vector<std::string>> valueNames(const std::string& key) {
  Key k;
  LSTATUS rc = pRegOpenKeyExW(HKEY_CURRENT_USER, base::wide(key).c_str(), 0, kKeyRead, k.out());
  if (rc == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
  if (rc != ERROR_SUCCESS) return base::winError(static_cast<uint32_t>(rc), fmt::format("открытие ключа {}: код {}", key, rc));
  std::vector<std::string> names;
  // A registry value name has at most 16383 characters, so with the terminator it fits.
  std::wstring buf(16384, L'\0');
  for (DWORD i = 0;; ++i) {
    // Set again for each value, because the call replaces the buffer size with the length of the
    // name it found, terminator excluded.
    DWORD len = static_cast<DWORD>(buf.size());
    rc = pRegEnumValueW(k.get(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return base::winError(static_cast<uint32_t>(rc), fmt::format("перечисление значений {}: код {}", key, rc));
    names.push_back(base::narrow(std::wstring_view(buf.data(), len)));
  }
  return names;
}

// Any name other than "beta" leads to the live key, an empty one included. Spaces around it are
// ignored but case is not: " beta " matches, "Beta" does not.
std::string ClientRootKey(const std::string& environmentName) {
  if (base::trimSpace(environmentName) == "beta") return "SOFTWARE\\Dunmere\\Zel2.beta\\client";
  return "SOFTWARE\\Dunmere\\Zel2.live\\client";
}

// A backslash at the end of the root is dropped so that the path does not get two in a row. An
// empty module key gives the root unchanged.
std::string ClientKey(const std::string& root, const std::string& moduleKey) {
  if (moduleKey.empty()) return root;
  return std::string(base::trimRight(root, "\\")) + "\\" + moduleKey;
}

// The sound path is the default value of the ".current" subkey, not a value named so.
std::string SoundSchemeKey(const std::string& event) { return std::string(kSoundAppKey) + "\\" + event + "\\.current"; }
std::string SoundLabelKey(const std::string& event) { return "AppEvents\\EventLabels\\" + event; }

std::string LauncherKey(const std::string& environmentName) {
  std::string env = base::isBlank(environmentName) ? std::string("prod") : environmentName;
  return "SOFTWARE\\TAVRIN\\ZEL27\\Launcher\\" + env;
}

std::pair<std::string, bool> ReadInstallID(const std::string& key) {
  auto [text, found] = readString(key, "InstallID");
  std::string id = base::trimmed(text);
  if (!found || id.empty()) return {"", false};
  return {id, true};
}

base::Status WriteInstallID(const std::string& key, const std::string& id) { return setValues(key, {{"InstallID", id}}); }

base::Status WriteClientLanguage(const std::string& rootKey, const std::string& code) {
  return setValues(rootKey, {{"CurrentLang", code}});
}

}  // namespace reg
