// The state file: decoding, and the property that what it is written as decodes to the same bytes.
#include "model/state.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  launcher::launcherState s{};
  if (!launcher::decodeStateText(fuzz::text(data, size), s)) return 0;
  const std::string bytes = launcher::stateBytes(s);
  launcher::launcherState again{};
  FUZZ_CHECK(launcher::decodeStateText(bytes, again).has_value());
  FUZZ_CHECK(launcher::stateBytes(again) == bytes);
  return 0;
}
