// A line of the agent protocol: a request as the pipe server parses it, and an event line.
#include "agent/protocol.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = fuzz::text(data, size);
  (void)agent::parseAgentRequest(line);
  (void)agent::parseAgentEvent(line);
  const std::string flat = agent::flattenAgentLine(line);
  FUZZ_CHECK(flat.find('\n') == std::string::npos);
  return 0;
}
