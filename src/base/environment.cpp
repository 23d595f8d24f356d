/*
 * Reads environment variables as UTF-8 and puts a process-wide, one-way switch in front of the
 * test settings.
 */
#include "base/environment.h"

#include <windows.h>

#include <atomic>

#include "base/text.h"

namespace base {

namespace {

std::atomic<bool> gTestSettingsRefused{false};

}  // namespace

Result<std::string> getEnv(std::string_view name) {
  std::wstring n = wide(name);
  DWORD need = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (need == 0) {
    DWORD code = GetLastError();
    if (code == ERROR_ENVVAR_NOT_FOUND) return winError(code, fmt::format("environment variable {} is not defined", name));
    return std::string();
  }
  // need counts the terminating null but got does not: for a value of "abc" they are 4 and 3, so
  // the resize drops the null.
  std::wstring buf(need, L'\0');
  DWORD got = GetEnvironmentVariableW(n.c_str(), buf.data(), need);
  buf.resize(got);
  return narrow(buf);
}

// Release pairs with the acquire below: a thread that sees the refusal also sees the writes made
// before it.
void refuseTestSettings() { gTestSettingsRefused.store(true, std::memory_order_release); }
bool testSettingsRefused() { return gTestSettingsRefused.load(std::memory_order_acquire); }

Result<std::string> testSetting(std::string_view name) {
  if (testSettingsRefused()) return Error(fmt::format("test setting {} is refused in this process", name));
  return getEnv(name);
}

}  // namespace base
