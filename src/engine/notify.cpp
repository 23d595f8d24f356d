/*
 * Decides from a release manifest, the stored state and the current time whether the player is to
 * be notified and whether the client may start, and carries out the commands that report this
 * decision or silence a recommendation. The evaluation functions only read what they are given, so
 * a launch or a status query can ask repeatedly without using up a notice. The two silencing
 * commands change the state, save it and then print it; later evaluations read the reminder time
 * and ignore list they stored.
 */
#include "engine/notify.h"

#include <algorithm>
#include <limits>

#include "base/console.h"
#include "base/text.h"
#include "model/args.h"
#include "model/env.h"
#include "model/policy.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_notifications.h"
#include "model/state_update_policy.h"
#include "model/version.h"

namespace engine {

namespace {

// count units as nanoseconds, held at the largest duration instead of overflowing.
base::Duration saturated(int64_t count, int64_t unitNanos) {
  // Dividing the limit first keeps the test itself from overflowing. With hours, 2562047 is still
  // multiplied, while 2562048 gives the largest duration. Only the upper end is guarded, so
  // callers pass counts that are not negative.
  if (count > std::numeric_limits<int64_t>::max() / unitNanos) return base::Duration::max();
  return base::Duration(count * unitNanos);
}

constexpr int64_t kMinuteNanos = 60LL * 1'000'000'000;
constexpr int64_t kHourNanos = 60 * kMinuteNanos;

// The state's list as the outputs show it: null when there is none.
base::List<std::string> shownList(const std::vector<std::string>& list) {
  base::List<std::string> out;
  if (!list.empty()) out = list;
  return out;
}

struct policyStatusResult {
  std::string state_path;
  std::string manifest_source;
  policyDecision decision;
  template <class V>
  void fields(V& v) {
    v("state_path", state_path);
    v("manifest_source", manifest_source);
    v("decision", decision);
  }
};

struct policyMutationResult {
  std::string state_path;
  std::string remind_later_until;
  base::List<std::string> ignored_versions;
  template <class V>
  void fields(V& v) {
    v("state_path", state_path);
    v("remind_later_until", remind_later_until);
    v("ignored_versions", ignored_versions);
  }
};

// Call it after saveState: the output then shows values that are already stored, and a failed save
// prints no result.
base::Status printMutation(const model::loadedState& st) {
  policyMutationResult out{st.path, st.state.notifications->remind_later_until,
                           shownList(st.state.notifications->ignored_versions)};
  return base::writeJSON(out);
}

}  // namespace

// Minutes win over hours, and zero or negative counts mean unset. Minutes have a floor of 5: a
// manifest with 2 minutes and 3 hours gives 5 minutes, and one with neither gives 24 hours.
base::Duration notifyInterval(const model::releaseManifest& m) {
  if (m.notify_interval_minutes > 0) return saturated(std::max<int64_t>(m.notify_interval_minutes, 5), kMinuteNanos);
  if (m.notify_interval_hours > 0) return saturated(m.notify_interval_hours, kHourNanos);
  return saturated(24, kHourNanos);
}

// Blank or unreadable text means no reminder, and a reminder ends at its exact time. The upper
// bound drops a time too far ahead to have been set under the present clock; without it, a
// reminder stored while the clock ran fast could silence recommendations long after the clock was
// corrected.
bool remindLaterActive(std::string_view remindLaterUntil, base::TimePoint now) {
  auto until = base::parseRFC3339(base::trimSpace(remindLaterUntil));
  if (!until || now >= *until) return false;
  return !base::aheadOfClock(*until, now + saturated(kMaxRemindHours, kHourNanos));
}

// The order of the tests matters: blocked and required versions return before the ignore list and
// the reminder are read, so the player cannot silence them. An active reminder also holds back a
// newly recommended version, but the repeat interval does not.
notification evaluateNotification(base::TimePoint now, const model::launcherState& state, const model::releaseManifest& m) {
  const std::string& status = m.client_version_status;
  if (status == "blocked") return {true, std::string(kNotifyBlocked)};
  if (status == "required_update") return {true, std::string(kNotifyRequiredUpdate)};
  if (status != "recommended_update") return {};

  const model::notificationState& n = *state.notifications;
  const std::string& recommended = m.recommended_version;
  if (recommended.empty()) return {};
  if (model::containsVersion(n.ignored_versions, recommended)) return {};
  if (remindLaterActive(n.remind_later_until, now)) return {};
  if (!model::sameVersion(recommended, n.last_recommended_notified_version)) {
    return {true, std::string(kNotifyNewRecommended)};
  }
  // A blank or unreadable stamp counts as an elapsed interval, and so does one stamped while the
  // clock ran ahead (check-manifest stamps the time anew when it notifies).
  auto last = base::parsePastStamp(n.last_recommended_notified_at, now);
  if (!last) return {true, std::string(kNotifyIntervalElapsed)};
  // A notification stamped a little in the future never counts as elapsed.
  if (now < *last || now - *last < notifyInterval(m)) return {};
  // Reached once the full interval has passed: at 24 hours, a notice stamped at 10:00 repeats from
  // 10:00 the next day, not at 09:59.
  return {true, std::string(kNotifyIntervalElapsed)};
}

policyDecision evaluatePolicyDecision(base::TimePoint now, const model::launcherState& state, const model::releaseManifest& m) {
  notification n = evaluateNotification(now, state, m);
  policyDecision d;
  d.should_notify = n.notify;
  d.notification_reason = n.reason;
  d.current_version = base::trimmed(state.install->active_version);
  // Before the first activation there is no active version, so the one waiting for activation is
  // reported as current.
  if (d.current_version.empty()) d.current_version = base::trimmed(state.install->pending_activation_version);
  d.current_status = m.client_version_status;
  d.recommended_version = m.recommended_version;
  d.default_choice = m.default_version_choice;
  d.allowed_versions = model::availableVersionsSorted(m);
  d.remind_later_until = state.notifications->remind_later_until;
  d.ignored_versions = shownList(state.notifications->ignored_versions);

  const std::string& status = m.client_version_status;
  if (status == "blocked") {
    d.decision = "block_launch";
    d.dialog_kind = "blocked";
    d.launch_allowed = false;
  } else if (status == "required_update") {
    d.decision = "show_required_dialog";
    d.dialog_kind = "required";
    d.launch_allowed = false;
  } else if (status == "recommended_update" && n.notify) {
    d.decision = "show_recommended_dialog";
    d.dialog_kind = "recommended";
  }
  // For other statuses, or a silenced recommendation, decision, dialog_kind and launch_allowed
  // keep the defaults of policyDecision; the recommended version is still reported.
  return d;
}

base::Status runPolicyStatus(const model::launcherEnv& env) {
  model::loadedState st = TRY(model::viewState(env));
  model::manifestLoad load = TRY(loadManifest(env));
  policyStatusResult out{st.path, load.source, evaluatePolicyDecision(base::now(), st.state, load.manifest)};
  return base::writeJSON(out);
}

base::Status runRemindLater(const model::launcherEnv& env) {
  model::loadedState st = TRY(ensureState(env));
  const base::TimePoint now = base::now();
  // Zero or negative hours cancel a stored reminder. Larger requests are cut to kMaxRemindHours,
  // the same limit remindLaterActive applies when it reads the time back.
  if (env.args->remindHours > 0) {
    int64_t hours = std::min(env.args->remindHours, kMaxRemindHours);
    st.state.notifications->remind_later_until = base::formatRFC3339(now + saturated(hours, kHourNanos));
  } else {
    st.state.notifications->remind_later_until.clear();
  }
  st.state.launcher->last_run_at = base::formatRFC3339(now);
  TRY(model::saveState(env.rootDir, st.state));
  return printMutation(st);
}

base::Status runIgnoreVersion(const model::launcherEnv& env) {
  model::loadedState st = TRY(ensureState(env));
  std::string version = env.args->ignoreVersion;
  // An explicit argument comes first, then the recommendation kept in the state; the manifest is
  // loaded only when both are empty.
  if (version.empty()) version = st.state.update_policy->recommended_version;
  if (version.empty()) {
    // Only to infer the version: a manifest that cannot be had is no error of this command.
    if (auto load = model::loadManifest(env)) version = load->manifest.recommended_version;
  }
  if (version.empty()) return base::Error("ignore version is not provided and cannot be inferred");
  base::List<std::string>& ignored = st.state.notifications->ignored_versions;
  if (!model::containsVersion(ignored, version)) {
    std::vector<std::string> list(ignored.begin(), ignored.end());
    list.push_back(version);
    // This is plain text order, which keeps the stored list stable but does not rank versions:
    // "1.10.0" comes before "1.9.0". A version already listed skips this block, yet the run time
    // is still stamped and saved.
    std::sort(list.begin(), list.end());
    ignored = std::move(list);
  }
  st.state.launcher->last_run_at = base::formatRFC3339(base::now());
  TRY(model::saveState(env.rootDir, st.state));
  return printMutation(st);
}

}  // namespace engine
