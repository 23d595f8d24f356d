// Fixtures of the entry-point and autostart tests (header only): folders redirected through the
// environment variables the launcher reads them from, a current-user hive whose keys cannot be
// opened, and Run-key and shortcut helpers.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "register/registry.h"
#include "selfmaint/autostart.h"
#include "selfmaint/shelllink.h"

namespace entry_fixtures {

// Sets (or, with nullopt, removes) an environment variable of this process for the life of the
// object; APPDATA and ProgramData decide where the launcher looks for the Start menu and Startup.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, std::optional<std::string> value) : name_(base::wide(name)) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name_.c_str(), buf, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name_.c_str(), value ? base::wide(*value).c_str() : nullptr);
  }
  ~ScopedEnvVar() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// HKEY_CURRENT_USER redirected to a key that was deleted after it was opened: every key below it
// fails to open with a code other than "not found", as an unreadable hive would.
class DeletedHKCU {
 public:
  DeletedHKCU() {
    const std::wstring parentName = L"Software\\zel27-tests";
    child_ = base::wide(fmt::format("deleted-{}-{}", GetCurrentProcessId(), GetTickCount64()));
    RegCreateKeyExW(HKEY_CURRENT_USER, parentName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parent_, nullptr);
    RegCreateKeyExW(parent_, child_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    RegOverridePredefKey(HKEY_CURRENT_USER, key_);
    RegDeleteKeyW(parent_, child_.c_str());
  }
  ~DeletedHKCU() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(key_);
    RegCloseKey(parent_);
  }

 private:
  std::wstring child_;
  HKEY parent_ = nullptr;
  HKEY key_ = nullptr;
};

inline void putRunValue(const std::string& name, const std::string& command) {
  auto s = reg::setValues(selfmaint::kRunKey, {{name, command}});
  if (!s) ADD_FAILURE() << s.error().message();
}

inline std::optional<std::string> runValue(const std::string& name) {
  auto [text, found] = reg::readString(selfmaint::kRunKey, name);
  if (!found) return std::nullopt;
  return text;
}

inline std::string shortcutTarget(const std::string& link) {
  auto t = selfmaint::readShortcutTarget(link);
  return t ? *t : "<unreadable: " + t.error().message() + ">";
}

}  // namespace entry_fixtures
