// model: the state file's "update_policy" section, updatePolicyState: the update policy last taken from the
// manifest and the target the plan decided. The whole state is model/state.h; a file that reads or fills this
// section includes this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace model {

struct updatePolicyState {
  std::string last_manifest_refresh_at;
  std::string last_manifest_etag;
  std::string current_version_status;
  std::string minimum_allowed_version;
  std::string recommended_version;
  std::string default_version_choice;
  int64_t notify_interval_hours = 0;
  int64_t notify_interval_minutes = 0;
  int64_t telemetry_period_minutes = 0;
  std::optional<bool> local_dumps;
  int64_t highest_decision_sequence = 0;
  // A signed decision was accepted on this stand: from then on a manifest without one is refused.
  bool decision_required = false;
  int64_t notify_interval_raised_from = 0;
  std::string target_version;
  std::string target_requirement;
  bool target_explicit = false;
  bool target_downgrade = false;
  bool minimum_unreachable = false;
  bool target_unbuildable = false;
  std::string target_unbuildable_reason;
  template <class V>
  void fields(V& v) {
    v("last_manifest_refresh_at", last_manifest_refresh_at);
    v("last_manifest_etag", last_manifest_etag);
    v("current_version_status", current_version_status);
    v("minimum_allowed_version", minimum_allowed_version);
    v("recommended_version", recommended_version);
    v("default_version_choice", default_version_choice);
    v("notify_interval_hours", notify_interval_hours);
    v("notify_interval_minutes", notify_interval_minutes, base::omitEmpty);
    v("telemetry_period_minutes", telemetry_period_minutes, base::omitEmpty);
    v("local_dumps", local_dumps, base::omitEmpty);
    v("highest_decision_sequence", highest_decision_sequence, base::omitEmpty);
    v("decision_required", decision_required, base::omitEmpty);
    v("notify_interval_raised_from", notify_interval_raised_from, base::omitEmpty);
    v("target_version", target_version, base::omitEmpty);
    v("target_requirement", target_requirement, base::omitEmpty);
    v("target_explicit", target_explicit, base::omitEmpty);
    v("target_downgrade", target_downgrade, base::omitEmpty);
    v("minimum_unreachable", minimum_unreachable, base::omitEmpty);
    v("target_unbuildable", target_unbuildable, base::omitEmpty);
    v("target_unbuildable_reason", target_unbuildable_reason, base::omitEmpty);
  }
};

}  // namespace model
