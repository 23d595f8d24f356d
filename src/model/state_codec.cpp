// The state file's text: decoding and the bytes it is written as (platform-independent; the host
// build fuzzes it), and the state record's members that need every section complete.
#include "base/json_reader.h"
#include "model/state.h"
#include "base/json_tree.h"
#include "model/state_cleanup.h"
#include "model/state_crashes.h"
#include "model/state_diagnostics.h"
#include "model/state_downloads.h"
#include "model/state_entry_points.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_legacy_import.h"
#include "model/state_modules.h"
#include "model/state_notifications.h"
#include "model/state_preferences.h"
#include "model/state_rollback.h"
#include "model/state_telemetry.h"
#include "model/state_update_policy.h"
#include "model/state_verify.h"

namespace model {

launcherState::launcherState() = default;
launcherState::launcherState(const launcherState& other) = default;
launcherState::launcherState(launcherState&& other) = default;
launcherState& launcherState::operator=(const launcherState& other) = default;
launcherState& launcherState::operator=(launcherState&& other) = default;
launcherState::~launcherState() = default;

template <class V>
void launcherState::fields(V& v) {
  v("schema_version", schema_version);
  v("product", product);
  v("channel", channel);
  v("launcher", launcher);
  v("install", install);
  v("update_policy", update_policy);
  v("notifications", notifications);
  v("downloads", downloads);
  v("modules", modules);
  v("preferences", preferences);
  v("legacy_import", legacy_import);
  v("rollback", rollback);
  v("cleanup", cleanup);
  v("diagnostics", diagnostics);
  v("entry_points", entry_points);
  v("verify", verify);
  v("crashes", crashes, base::omitEmpty);
  v("telemetry", telemetry, base::omitEmpty);
}

// The codec's visitors: the direct writer and reader (base/json.h) and the value tree's (base/json_tree.h).
template void launcherState::fields(base::json::FieldWriter& v);
template void launcherState::fields(base::json::FieldReader<launcherState>& v);
template void launcherState::fields(base::json::Encoder& v);
template void launcherState::fields(base::json::Decoder& v);

// A state file that is no JSON object (null, a number, a list) holds no state at all: it is as
// garbled as a file cut in half, not a state of another schema.
base::Status decodeStateText(std::string_view text, launcherState& out) {
  base::json::Reader r(text);
  if (r.peek() != base::json::Reader::Kind::object) return base::Error("json: the state is not a JSON object");
  return base::json::decodeText(text, out);
}

std::string stateBytes(const launcherState& s) { return base::json::dump(base::json::encode(s)) + "\n"; }

}  // namespace model
