// The state file's text: decoding and the bytes it is written as (platform-independent; the host
// build fuzzes it).
#include "base/json_reader.h"
#include "model/state.h"
#include "base/json_tree.h"

namespace model {

// A state file that is no JSON object (null, a number, a list) holds no state at all: it is as
// garbled as a file cut in half, not a state of another schema.
base::Status decodeStateText(std::string_view text, launcherState& out) {
  base::json::Reader r(text);
  if (r.peek() != base::json::Reader::Kind::object) return base::Error("json: the state is not a JSON object");
  return base::json::decodeText(text, out);
}

std::string stateBytes(const launcherState& s) { return base::json::dump(base::json::encode(s)) + "\n"; }

}  // namespace model
