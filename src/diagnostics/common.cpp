/*
 * Supplies what the report senders share: a time throttle, file facts, an HTTP POST and the lookup
 * of the game client's data folders. The throttle works on a stamp its caller passes in, so
 * separate stamps wait independently. Both folder lookups ask the registry first and fall back to
 * a fixed path under roaming application data.
 */
#include <windows.h>

#include "base/environment.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/internal.h"
#include "model/env.h"
#include "register/registry.h"

namespace diagnostics {

namespace detail {

std::atomic<int64_t> crashThrottle{0};
std::atomic<int64_t> minidumpThrottle{0};
std::atomic<bool> telemetryStartDone{false};

// A stamp of 0 means no pass yet. With a stamp of 1000, a call at 1899 is refused and one at 1900
// passes. When two tasks load the same old stamp, the exchange lets one through and the other gets
// false.
bool passThrottle(std::atomic<int64_t>& stamp, base::TimePoint now) {
  constexpr int64_t kWindow = 900;
  const int64_t nowUnix = base::toUnix(now);
  int64_t seen = stamp.load();
  // A clock that went back since the stamp also waits: the window counts from the stamp.
  if (seen != 0 && nowUnix - seen < kWindow) return false;
  return stamp.compare_exchange_strong(seen, nowUnix);
}

base::Result<fileFacts> statFile(const std::string& path) {
  auto w = TRY(base::wideZ(path));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    return base::pathError("stat", path, GetLastError());
  }
  fileFacts f;
  f.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined;
  // high 1 and low 0 give 4294967296.
  f.size = static_cast<int64_t>((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  // FILETIME: 100 ns since 1601-01-01.
  const uint64_t ticks = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  constexpr int64_t kEpochDiff = 116'444'736'000'000'000;  // 1601 -> 1970 in 100 ns
  // Ticks count 100 ns, so the factor 100 gives nanoseconds: 10,000,000 ticks past the 1970 offset
  // become one second.
  f.modified = base::TimePoint(base::Duration((static_cast<int64_t>(ticks) - kEpochDiff) * 100));
  return f;
}

base::Result<std::string> roamingAppData() {
  auto v = base::getEnv("APPDATA");
  // A blank value counts as missing, otherwise the joined path would lack its root.
  if (!v || base::isBlank(*v)) return base::Error("не удалось определить каталог данных приложений пользователя");
  return base::trimmed(*v);
}

base::Result<net::httpResponse> post(net::steadyTime deadline, const std::string& url,
                                          const std::string& contentType, const std::string& body) {
  net::httpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", contentType});
  request.body = body;
  request.deadline = deadline;
  return net::sharedHTTPClient().send(request);
}

base::Status drain(net::httpResponse& response) {
  return response.readChunks([](std::string_view) -> base::Status { return {}; }, 64 * 1024);
}

}  // namespace detail

void resetSendGuardsForTest() {
  detail::crashThrottle.store(0);
  detail::minidumpThrottle.store(0);
  detail::telemetryStartDone.store(false);
}

namespace {

// The client's own record of its data folder, when it left one.
std::string registeredClientPath(const launcherEnv& env) {
  std::string key = model::clientRegistryKey();
  // The environment passed in matters only when the process-wide key is empty.
  if (key.empty()) key = model::clientRegistryKeyFor(env.environment);
  auto [value, found] = reg::readString(key, "Path");
  if (!found) return "";
  return base::trimmed(value);
}

}  // namespace

base::Result<std::string> clientDataDir(const launcherEnv& env) {
  if (std::string p = registeredClientPath(env); !p.empty()) return p;
  std::string appData = TRY(detail::roamingAppData());
  return base::winpath::join({appData, "Dunmere", env.environment == "beta" ? "zel2-beta" : "zel2"});
}

base::Result<std::string> legacyClientDataDir() {
  launcherEnv env;  // the registry key of the current environment comes from the process-wide value
  if (std::string p = registeredClientPath(env); !p.empty()) return p;
  std::string appData = TRY(detail::roamingAppData());
  return base::winpath::join({appData, "Tavrin", "zel27"});
}

}  // namespace diagnostics
