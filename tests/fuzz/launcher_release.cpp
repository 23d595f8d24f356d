// The launcher release document ("launcher.json"): decoding, its address and its signature; the
// unsigned decoding goes on to the signature check so that its payload is built from any fields.
#include "base/json.h"
#include "fuzz.h"
#include "selfmaint/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::text(data, size);
  (void)selfmaint::parseLauncherRelease(body);
  auto raw = base::json::fromText<selfmaint::launcherRelease>(body);
  if (!raw) return 0;
  (void)selfmaint::validateLauncherBaseURL(raw->base_url);
  (void)selfmaint::verifyLauncherRelease(*raw);
  return 0;
}
