// diagnostics: helpers shared by the senders of this package (not for other packages).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "net/http.h"

namespace diagnostics::detail {

// A 900-second throttle on a process-wide stamp (Unix seconds, 0 = never passed). True for the one
// caller that may work now; a caller that loses the compare-and-swap to another task gets false.
bool passThrottle(std::atomic<int64_t>& stamp, base::TimePoint now);

extern std::atomic<int64_t> crashThrottle;
extern std::atomic<int64_t> minidumpThrottle;
extern std::atomic<bool> telemetryStartDone;

// File information with the modification time at the file system's own resolution.
struct fileFacts {
  bool isDir = false;
  int64_t size = 0;
  base::TimePoint modified;
};
base::Result<fileFacts> statFile(const std::string& path);

// The user's roaming application data folder.
base::Result<std::string> roamingAppData();

// POST with one Content-Type header through the shared client.
base::Result<net::httpResponse> post(net::steadyTime deadline, const std::string& url,
                                          const std::string& contentType, const std::string& body);
// Reads the rest of a body and throws it away.
base::Status drain(net::httpResponse& response);

}  // namespace diagnostics::detail
