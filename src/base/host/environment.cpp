// Host stand-in of base/environment.h over getenv, for the native sanitizer and fuzzing build only.
#include <atomic>
#include <cstdlib>

#include "base/environment.h"

namespace base {

namespace {
std::atomic<bool> gTestSettingsRefused{false};
}  // namespace

Result<std::string> getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return Error(fmt::format("environment variable {} is not set", name));
  return std::string(v);
}

void refuseTestSettings() { gTestSettingsRefused.store(true); }
bool testSettingsRefused() { return gTestSettingsRefused.load(); }

Result<std::string> testSetting(std::string_view name) {
  if (testSettingsRefused()) return Error(fmt::format("test setting {} is refused in this process", name));
  return getEnv(name);
}

}  // namespace base
