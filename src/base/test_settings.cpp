/*
 * Turns the texts of environment variables into one immutable settings record that the process
 * shares. The texts arrive through a lookup function, so parsing works without the real
 * environment, and an unusable text gives the default instead of an error. The record is built on
 * first use and cached under gMu, where a replacement can be swapped in.
 */
#include "base/test_settings.h"

#include <mutex>

#include "base/environment.h"
#include "base/text.h"

namespace base {

namespace {

// Longer texts are no setting of ours: taken as unset.
constexpr size_t kLongestSetting = 1023;

// With a standard of 60000 ms, " 1500 " gives 1500 ms, while "0", "60000" and "1.5" leave 60000
// ms.
std::chrono::milliseconds shortened(const shorteningSetting& s, const std::optional<std::string>& text) {
  if (!text) return s.standard;
  auto v = parseDecimal(trimSpace(*text));
  if (!v || *v <= 0 || std::chrono::milliseconds(*v) >= s.standard) return s.standard;
  return std::chrono::milliseconds(*v);
}

killPoint killPointOf(const std::optional<std::string>& text) {
  if (!text) return {};
  const std::string& v = *text;
  // Splitting at the first and last colon lets the middle part hold colons: "write:C:\a:2" gives
  // op "write", text "C:\a" and n 2. With a single colon a equals b, and nothing is armed.
  size_t a = v.find(':'), b = v.rfind(':');
  if (a == std::string::npos || b <= a) return {};
  auto count = parseDecimal(v.substr(b + 1));
  if (!count || *count < 1) return {};
  return killPoint{v.substr(0, a), v.substr(a + 1, b - a - 1), *count};
}

std::mutex gMu;
std::shared_ptr<const testSettingValues> gValues;  // gMu; nullptr: not read yet

}  // namespace

testSettingValues readTestSettings(const testSettingLookup& lookup) {
  auto text = [&](const char* variable) -> std::optional<std::string> {
    auto t = lookup(variable);
    if (t && t->size() > kLongestSetting) return std::nullopt;
    return t;
  };
  testSettingValues v;
  v.httpHeaderTimeout = shortened(kTestHTTPHeaderTimeout, text(kTestHTTPHeaderTimeout.variable));
  v.httpIdleTimeout = shortened(kTestHTTPIdleTimeout, text(kTestHTTPIdleTimeout.variable));
  v.manifestDeadline = shortened(kTestManifestDeadline, text(kTestManifestDeadline.variable));
  v.downloadRateWindow = shortened(kTestDownloadRateWindow, text(kTestDownloadRateWindow.variable));
  v.packageWait = shortened(kTestPackageWait, text(kTestPackageWait.variable));
  v.busyWait = shortened(kTestBusyWait, text(kTestBusyWait.variable));
  v.killAt = killPointOf(text(kTestKillAt));
  if (auto file = text(kTestViewFile)) v.viewFile = trimmed(*file);
  return v;
}

std::shared_ptr<const testSettingValues> testSettings() {
  static const auto kDefaults = std::make_shared<const testSettingValues>();
  // Checked at each call and ahead of the cache, so a refusal also hides values that were cached
  // earlier.
  if (testSettingsRefused()) return kDefaults;
  std::lock_guard lock(gMu);
  if (!gValues) {
    gValues = std::make_shared<const testSettingValues>(readTestSettings([](std::string_view variable) {
      auto t = testSetting(variable);
      return t ? std::optional<std::string>(std::move(*t)) : std::nullopt;
    }));
  }
  return gValues;
}

std::shared_ptr<const testSettingValues> replaceTestSettings(std::shared_ptr<const testSettingValues> values) {
  std::lock_guard lock(gMu);
  // After the swap the parameter holds the former record, or nullptr if none was read yet. Callers
  // still using that record keep it alive through their own shared_ptr.
  std::swap(gValues, values);
  return values;
}

}  // namespace base
