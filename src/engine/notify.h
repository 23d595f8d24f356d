// engine: update notifications, the launch policy, and the commands "policy-status",
// "remind-later" and "ignore-version".
//
// The manifest's client_version_status ("allowed", "recommended_update", "required_update",
// "blocked"; anything else counts as "allowed") and the user's notification memory (the state's
// "notifications" section) give two answers: whether to notify the user now and why, and whether the
// client may be launched and which dialog it shows. The status alone blocks or requires; the minimum
// version is the target decision's business (model/policy.h).
//
// Threads: the evaluations are pure; the commands run on the main thread, each on its own copy of the
// state. Errors are base::Error values; a failing command prints nothing on standard output.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/env_fwd.h"
#include "model/manifest.h"
#include "model/state_fwd.h"

namespace engine {

// Notification reasons.
inline constexpr std::string_view kNotifyBlocked = "blocked";
inline constexpr std::string_view kNotifyRequiredUpdate = "required_update";
inline constexpr std::string_view kNotifyNewRecommended = "new_recommended_version";
inline constexpr std::string_view kNotifyIntervalElapsed = "recommended_interval_elapsed";

// "remind-later" postpones by at most this many hours (30 days; "ignore-version" is for longer).
inline constexpr int64_t kMaxRemindHours = 30 * 24;

// A stored remind time holds while now is before it, unless it lies further ahead than the longest
// postponement plus the clock-skew allowance (base/time.h): such a time was set while the clock ran
// ahead and counts as passed, so a clock put right brings the reminders back at once. A blank or
// unreadable time postpones nothing.
bool remindLaterActive(std::string_view remindLaterUntil, base::TimePoint now);

struct notification {
  bool notify = false;
  std::string reason;  // empty when notify is false
};

struct policyDecision {
  std::string decision = "silent_launch";
  std::string dialog_kind = "none";
  bool launch_allowed = true;
  bool should_notify = false;
  std::string notification_reason;
  std::string current_version;
  std::string current_status;
  std::string recommended_version;
  std::string default_choice;
  std::vector<std::string> allowed_versions;  // always an array
  std::string remind_later_until;
  base::List<std::string> ignored_versions;  // null when there are none
  template <class V>
  void fields(V& v) {
    v("decision", decision);
    v("dialog_kind", dialog_kind);
    v("launch_allowed", launch_allowed);
    v("should_notify", should_notify);
    v("notification_reason", notification_reason);
    v("current_version", current_version);
    v("current_status", current_status);
    v("recommended_version", recommended_version);
    v("default_choice", default_choice);
    v("allowed_versions", allowed_versions);
    v("remind_later_until", remind_later_until);
    v("ignored_versions", ignored_versions);
  }
};

// The reminder interval the manifest asks for: notify_interval_minutes above 0 (at least 5 minutes),
// else notify_interval_hours above 0, else 24 hours.
base::Duration notifyInterval(const model::releaseManifest& manifest);

notification evaluateNotification(base::TimePoint now, const model::launcherState& state, const model::releaseManifest& manifest);
policyDecision evaluatePolicyDecision(base::TimePoint now, const model::launcherState& state, const model::releaseManifest& manifest);

// The commands. Each loads the state and prints one JSON document.
base::Status runPolicyStatus(const model::launcherEnv& env);
base::Status runRemindLater(const model::launcherEnv& env);
base::Status runIgnoreVersion(const model::launcherEnv& env);

}  // namespace engine
