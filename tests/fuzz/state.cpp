// The state file: decoding, and the property that what it is written as decodes to the same bytes.
#include "model/state.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  model::launcherState s{};
  if (!model::decodeStateText(fuzz::text(data, size), s)) return 0;
  const std::string bytes = model::stateBytes(s);
  model::launcherState again{};
  FUZZ_CHECK(model::decodeStateText(bytes, again).has_value());
  FUZZ_CHECK(model::stateBytes(again) == bytes);
  return 0;
}
