// Update notification and the launch policy: when to notify and why, and what the status means for
// the launch and the client's dialog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "engine/notify.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_notifications.h"

namespace {

using model::launcherState;
using model::releaseManifest;

// Passed in as an argument, so these tests need no replaced clock. The stamps in the table are
// offsets from this instant; moving it means moving them too.
const base::TimePoint kNow = base::fromUnix(1740821400);  // 2025-03-01T09:30:00Z

// By default the minutes are zero, which leaves the 24 hours to decide the interval. A case that
// tests minutes has to give all four arguments.
releaseManifest manifestWith(std::string status, std::string recommended = "1.2", int64_t hours = 24, int64_t minutes = 0) {
  releaseManifest m;
  m.client_version_status = status;
  m.recommended_version = recommended;
  m.notify_interval_hours = hours;
  m.notify_interval_minutes = minutes;
  return m;
}

// The times are kept as text, as in the state, so that a case can hold an unreadable value such as
// "tomorrow". The initialisers below are positional, so the field order matters.
struct notifyCase {
  const char* name;
  releaseManifest manifest;
  std::vector<std::string> ignored;
  std::string remindUntil;
  std::string lastVersion;
  std::string lastAt;
  bool notify;
  const char* reason;
};

TEST(EvaluateNotification, Table) {
  const std::string inAnHour = "2025-03-01T10:30:00Z";
  const std::string anHourAgo = "2025-03-01T08:30:00Z";
  // Limits are inclusive. With a one-hour interval, a stamp exactly an hour old notifies; with two
  // hours it stays silent. Four minutes are raised to five, so a stamp from 09:26 is too fresh at
  // 09:30 and one from 09:25 is due. In the 24-hour fallback, a stamp from 09:30:01 the day before
  // is one second short. A remind time exactly 31 days ahead still holds, as does a stamp exactly
  // one day ahead.
  const notifyCase cases[] = {
      // blocked and required notify whatever the memory says
      {"blocked", manifestWith("blocked"), {"1.2"}, inAnHour, "1.2", anHourAgo, true, "blocked"},
      {"required", manifestWith("required_update"), {"1.2"}, inAnHour, "1.2", anHourAgo, true, "required_update"},
      {"allowed", manifestWith("allowed"), {}, "", "", "", false, ""},
      {"unknown status", manifestWith("Recommended_Update"), {}, "", "", "", false, ""},
      {"empty status", manifestWith(""), {}, "", "", "", false, ""},
      // recommended
      {"no recommended version", manifestWith("recommended_update", ""), {}, "", "", "", false, ""},
      {"ignored", manifestWith("recommended_update"), {"1.1", "1.2"}, "", "", "", false, ""},
      // the same version in other blanks or letters (model::sameVersion): what the window skipped stays skipped
      {"ignored in other blanks", manifestWith("recommended_update", " 1.2"), {"1.2"}, "", "", "", false, ""},
      {"ignored in other letters", manifestWith("recommended_update", "1.2-RC"), {"1.2-rc"}, "", "", "", false, ""},
      {"remind time ahead", manifestWith("recommended_update"), {}, " " + inAnHour + " ", "", "", false, ""},
      {"remind time passed", manifestWith("recommended_update"), {}, anHourAgo, "", "", true, "new_recommended_version"},
      {"unreadable remind time", manifestWith("recommended_update"), {}, "tomorrow", "", "", true, "new_recommended_version"},
      {"new version", manifestWith("recommended_update"), {}, "", "1.1", anHourAgo, true, "new_recommended_version"},
      {"last notified in other blanks", manifestWith("recommended_update"), {}, "", "1.2 ", anHourAgo, false, ""},
      {"same version, never stamped", manifestWith("recommended_update"), {}, "", "1.2", "", true, "recommended_interval_elapsed"},
      {"same version, unreadable stamp", manifestWith("recommended_update"), {}, "", "1.2", "yesterday", true,
       "recommended_interval_elapsed"},
      {"within the interval", manifestWith("recommended_update", "1.2", 2), {}, "", "1.2", anHourAgo, false, ""},
      {"interval exactly elapsed", manifestWith("recommended_update", "1.2", 1), {}, "", "1.2", anHourAgo, true,
       "recommended_interval_elapsed"},
      {"stamp in the future", manifestWith("recommended_update", "1.2", 1), {}, "", "1.2", inAnHour, false, ""},
      // a clock that ran ahead: a remind time beyond the longest postponement (30 days) and the one-day
      // allowance, or a notification stamped more than a day ahead, silence nothing
      {"remind time 31 days ahead", manifestWith("recommended_update"), {}, "2025-04-01T09:30:00Z", "", "", false, ""},
      {"remind time set a year ahead", manifestWith("recommended_update"), {}, "2026-03-01T09:30:00Z", "", "", true,
       "new_recommended_version"},
      {"notified a day ahead", manifestWith("recommended_update", "1.2", 1), {}, "", "1.2", "2025-03-02T09:30:00Z", false,
       ""},
      {"notified a year ahead", manifestWith("recommended_update", "1.2", 1), {}, "", "1.2", "2026-03-01T09:30:00Z", true,
       "recommended_interval_elapsed"},
      // the interval: minutes first (at least 5), then hours, then 24 hours
      {"minutes win over hours", manifestWith("recommended_update", "1.2", 100, 30), {}, "", "1.2", anHourAgo, true,
       "recommended_interval_elapsed"},
      {"4 minutes count as 5", manifestWith("recommended_update", "1.2", 0, 4), {}, "", "1.2", "2025-03-01T09:26:00Z", false, ""},
      {"5 minutes elapsed", manifestWith("recommended_update", "1.2", 0, 4), {}, "", "1.2", "2025-03-01T09:25:00Z", true,
       "recommended_interval_elapsed"},
      {"no interval: 24 hours", manifestWith("recommended_update", "1.2", 0, -1), {}, "", "1.2", "2025-02-28T09:30:01Z", false,
       ""},
      {"no interval: 24 hours elapsed", manifestWith("recommended_update", "1.2", -5, 0), {}, "", "1.2", "2025-02-28T09:30:00Z",
       true, "recommended_interval_elapsed"},
  };
  for (const auto& c : cases) {
    // A new state for each case keeps one case's ignored list and stamps from silencing the next.
    launcherState st;
    st.notifications->ignored_versions = c.ignored;
    st.notifications->remind_later_until = c.remindUntil;
    st.notifications->last_recommended_notified_version = c.lastVersion;
    st.notifications->last_recommended_notified_at = c.lastAt;
    auto n = engine::evaluateNotification(kNow, st, c.manifest);
    EXPECT_EQ(n.notify, c.notify) << c.name;
    // Silent cases expect an empty reason, so a reason left over from a rejected branch fails here
    // too.
    EXPECT_EQ(n.reason, c.reason) << c.name;
  }
}

// The stamp is some 25 years old, so an interval that wrapped to a small or negative number would
// look elapsed and notify. Staying silent proves that the huge interval was kept huge or capped.
TEST(EvaluateNotification, HugeIntervalsDoNotWrapAround) {
  launcherState st;
  st.notifications->last_recommended_notified_version = "1.2";
  st.notifications->last_recommended_notified_at = "2000-01-01T00:00:00Z";
  // In 64-bit seconds, INT64_MAX / 2 minutes times 60 would wrap to -60, which any past stamp
  // exceeds.
  EXPECT_FALSE(engine::evaluateNotification(kNow, st, manifestWith("recommended_update", "1.2", 0, INT64_MAX / 2)).notify);
  // Here the minutes are zero, so the hours decide; INT64_MAX times 3600 would wrap to -3600
  // seconds.
  EXPECT_FALSE(engine::evaluateNotification(kNow, st, manifestWith("recommended_update", "1.2", INT64_MAX)).notify);
}

// The status alone settles blocked and required_update: both refuse the launch and show their
// dialog even when the version is ignored. For recommended_update the memory chooses between
// dialog and silence, but the launch is allowed either way. An unknown status behaves like
// allowed.
TEST(EvaluatePolicyDecision, StatusMapping) {
  struct {
    const char* status;
    bool notify;  // whether the memory lets a recommended notification through
    const char* decision;
    const char* dialog;
    bool launch;
  } cases[] = {
      {"blocked", false, "block_launch", "blocked", false},
      {"required_update", false, "show_required_dialog", "required", false},
      {"recommended_update", true, "show_recommended_dialog", "recommended", true},
      {"recommended_update", false, "silent_launch", "none", true},
      {"allowed", true, "silent_launch", "none", true},
      {"something else", true, "silent_launch", "none", true},
  };
  for (const auto& c : cases) {
    launcherState st;
    // Ignoring 1.2, the version manifestWith recommends by default, is what silences the
    // recommendation. Changing that default would break the cases with notify set to false.
    if (!c.notify) st.notifications->ignored_versions = std::vector<std::string>{"1.2"};
    auto d = engine::evaluatePolicyDecision(kNow, st, manifestWith(c.status));
    EXPECT_EQ(d.decision, c.decision) << c.status << c.notify;
    EXPECT_EQ(d.dialog_kind, c.dialog) << c.status << c.notify;
    EXPECT_EQ(d.launch_allowed, c.launch) << c.status << c.notify;
  }
}

TEST(EvaluatePolicyDecision, RecordFieldsAndJSONForm) {
  launcherState st;
  // A blank active version counts as none, so current_version falls back to the pending one,
  // trimmed from " 1.1 " to "1.1".
  st.install->active_version = " ";
  st.install->pending_activation_version = " 1.1 ";
  st.notifications->ignored_versions = base::List<std::string>{};
  st.notifications->ignored_versions.markSet();  // a fresh state's [] still prints null
  // Not a time, so it postpones nothing and should_notify stays true, yet the record repeats it
  // unchanged.
  st.notifications->remind_later_until = "x";
  // The recommended version and the default choice keep their blanks in the record, unlike
  // current_version.
  releaseManifest m = manifestWith("recommended_update", " 1.10", 24);
  m.default_version_choice = "1.9 ";
  // Given oldest first and expected newest first, so the list must be sorted. Parts compare as
  // numbers: 1.10 comes before 1.9, which a descending text order would reverse. The two entries
  // without a status stay allowed, while the blocked 2.0 is left out.
  std::vector<model::releaseManifestVersion> versions(3);
  versions[0].version = "1.9";
  versions[1].version = "1.10";
  versions[2].version = "2.0";
  versions[2].status = "blocked";
  m.available_versions = versions;
  auto d = engine::evaluatePolicyDecision(kNow, st, m);
  // Comparing the full text fixes the field names, their order and the indent, so adding or moving
  // a field shows here.
  EXPECT_EQ(base::json::toText(d),
            "{\n"
            "  \"decision\": \"show_recommended_dialog\",\n"
            "  \"dialog_kind\": \"recommended\",\n"
            "  \"launch_allowed\": true,\n"
            "  \"should_notify\": true,\n"
            "  \"notification_reason\": \"new_recommended_version\",\n"
            "  \"current_version\": \"1.1\",\n"
            "  \"current_status\": \"recommended_update\",\n"
            "  \"recommended_version\": \" 1.10\",\n"
            "  \"default_choice\": \"1.9 \",\n"
            "  \"allowed_versions\": [\n"
            "    \"1.10\",\n"
            "    \"1.9\"\n"
            "  ],\n"
            "  \"remind_later_until\": \"x\",\n"
            "  \"ignored_versions\": null\n"
            "}");
  // With nothing set, the empty status still launches silently. The two lists print differently
  // when empty: allowed_versions as [] and ignored_versions as null, so a reader of this JSON has
  // to accept both forms.
  EXPECT_EQ(base::json::toText(engine::evaluatePolicyDecision(kNow, launcherState{}, releaseManifest{}),
                               base::json::Style::compact),
            R"({"decision":"silent_launch","dialog_kind":"none","launch_allowed":true,"should_notify":false,)"
            R"("notification_reason":"","current_version":"","current_status":"","recommended_version":"",)"
            R"("default_choice":"","allowed_versions":[],"remind_later_until":"","ignored_versions":null})");
}

}  // namespace
