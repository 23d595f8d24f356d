// base: the test settings, all of them. A test setting is an environment variable ZEL27_TEST_* that the
// end-to-end tests set to make a wait of the launcher short, to stop a run at a chosen moment or to see
// what a window shows. A process reads them once, at the first call of testSettings(); a process that
// refused them (base::refuseTestSettings: one running with administrator rights) has the defaults
// below whatever its environment holds.
//
// The waits: a setting that shortens a wait takes a whole number of milliseconds above 0 and below the
// wait's length; anything else (unset, blank, 0, negative, not a number, as long or longer) leaves the
// wait as the product has it. A test setting only ever shortens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// One wait a test may shorten: its variable and the wait as the product has it.
struct shorteningSetting {
  const char* variable;
  std::chrono::milliseconds standard;
};

// The time limits of an HTTP request: for the response headers and for a pause while its body is read.
inline constexpr shorteningSetting kTestHTTPHeaderTimeout{"ZEL27_TEST_HTTP_HEADER_TIMEOUT_MS", std::chrono::seconds(60)};
inline constexpr shorteningSetting kTestHTTPIdleTimeout{"ZEL27_TEST_HTTP_IDLE_TIMEOUT_MS", std::chrono::seconds(60)};
// The deadline of the whole release-manifest request (model::kManifestRequestDeadline).
inline constexpr shorteningSetting kTestManifestDeadline{"ZEL27_TEST_MANIFEST_DEADLINE_MS", std::chrono::seconds(60)};
// The window over which a package transfer must keep its lowest rate (delivery::kServerRateWindow).
inline constexpr shorteningSetting kTestDownloadRateWindow{"ZEL27_TEST_DOWNLOAD_RATE_WINDOW_MS",
                                                           std::chrono::seconds(60)};
// How long a download waits for another writer of the same archive that does not move
// (delivery::kPackageWriterStall).
inline constexpr shorteningSetting kTestPackageWait{"ZEL27_TEST_PACKAGE_WAIT_MS", std::chrono::minutes(3)};
// How long a file change waits for a file another program holds (base::fs::kBusyWait).
inline constexpr shorteningSetting kTestBusyWait{"ZEL27_TEST_BUSY_WAIT_MS", std::chrono::seconds(5)};

// ZEL27_TEST_KILL_AT="<op>:<text>:<n>" (op one of create, write, rename, remove; n at least 1): the
// process ends at once, as a kill would, right before the n-th file-system change of that kind whose
// path holds the text. Any other form arms nothing.
inline constexpr const char* kTestKillAt = "ZEL27_TEST_KILL_AT";
struct killPoint {
  std::string op;
  std::string text;
  int64_t n = 0;  // 0: none armed
};
// ZEL27_TEST_VIEW_FILE (a file path, trimmed): every window writes what it shows to that file.
inline constexpr const char* kTestViewFile = "ZEL27_TEST_VIEW_FILE";

// The value of every test setting; a record built without a lookup holds the defaults.
struct testSettingValues {
  std::chrono::milliseconds httpHeaderTimeout = kTestHTTPHeaderTimeout.standard;
  std::chrono::milliseconds httpIdleTimeout = kTestHTTPIdleTimeout.standard;
  std::chrono::milliseconds manifestDeadline = kTestManifestDeadline.standard;
  std::chrono::milliseconds downloadRateWindow = kTestDownloadRateWindow.standard;
  std::chrono::milliseconds packageWait = kTestPackageWait.standard;
  std::chrono::milliseconds busyWait = kTestBusyWait.standard;
  killPoint killAt;
  std::string viewFile;  // blank: none
};

// The variables' texts as they are set (nothing for a variable that is not).
using testSettingLookup = std::function<std::optional<std::string>(std::string_view variable)>;
// The settings that the texts give, by the rules above.
testSettingValues readTestSettings(const testSettingLookup& lookup);

// The settings of this process: read from its environment at the first call (the defaults once the
// process refused them). Any thread.
std::shared_ptr<const testSettingValues> testSettings();
// Puts other values in place of the process's (a unit test that shortens a wait) and returns the
// previous ones; nullptr reads the environment again at the next call.
std::shared_ptr<const testSettingValues> replaceTestSettings(std::shared_ptr<const testSettingValues> values);

}  // namespace base
