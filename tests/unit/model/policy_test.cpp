// Update policy and target decision: the worked decisions, the checks after a run, the policy copy,
// the plan outcome and byte counts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/time.h"
#include "model/policy.h"
#include "model/run.h"
#include "model/verify_report.h"
#include "model/state.h"
#include "model/args.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_update_policy.h"
#include "i18n/catalog.h"
#include "support/testing.h"
#include "support/run_env.h"

namespace {

using model::releaseManifest;
using model::targetDecision;
using testing_support::TempDir;

// A blank status counts as available in these tests, so most tables leave it empty and spell out a
// status only where it matters.
struct ver {
  std::string version;
  std::string status;
};

// Builds an unsigned manifest with neither packages nor a decision, which is enough for the policy
// functions because they are given the record directly. Mind the order of the strings:
// recommended, default choice, then minimum.
releaseManifest manifestOf(std::vector<ver> versions, std::string recommended = "", std::string defaultChoice = "",
                           std::string minimum = "") {
  releaseManifest m;
  std::vector<model::releaseManifestVersion> list;
  for (auto& v : versions) {
    model::releaseManifestVersion e;
    e.version = v.version;
    e.status = v.status;
    list.push_back(e);
  }
  m.available_versions = list;
  m.recommended_version = recommended;
  m.default_version_choice = defaultChoice;
  m.minimum_allowed_version = minimum;
  return m;
}

// The first fields are the inputs of decideTarget and the rest the expected decision. The trailing
// ones have defaults, so ordinary rows can stop at the requirement.
struct decisionCase {
  const char* name;
  std::string active;
  releaseManifest manifest;
  // The default choice remembered in the state. It matters when the manifest has no choice of its
  // own: with a manifest default of 1.0 and a stored 1.1, the decision is 1.0.
  std::string storedDefault;
  std::string explicitTarget;
  // expected
  std::string version;
  // "required" and "optional" say how pressing a move is, and "not_needed" goes with staying where
  // one is or with having no target. A new installation with a target is "required".
  std::string requirement;
  // Set when no offered version reaches the minimum. An existing installation then stays on its
  // version, and a new one picks its target as if there were no minimum.
  bool minimumUnreachable = false;
  bool isExplicit = false;
  // Set when the target is lower than the active version. In the table this happens on an explicit
  // request or when the active version is no longer offered.
  bool downgrade = false;
  std::string rollbackRefused = "";  // RollbackBlockedVersion; non-empty means RollbackBlocked
};

// With an active version, the recommended one is taken if it is newer and available, otherwise the
// default choice. A minimum above the active version turns the move into a required one, and an
// explicit target overrides the manifest's choices.
TEST(DecideTarget, WorkedDecisions) {
  const ver v10{"1.0", ""}, v11{"1.1", ""}, v12{"1.2", ""}, v13{"1.3", ""}, v09{"0.9", ""}, v19{"1.9", ""}, v20{"2.0", ""};
  // With 1.0 active, minimum 1.1, default 1.0 and 1.1 to 1.3 on offer, the default is too low, so
  // the lowest sufficient version, 1.1, is chosen and not the newest. With 2.0 active and still
  // offered, a default of 1.9 is refused as a rollback; once 2.0 is gone from the list, the same
  // default becomes an optional downgrade.
  const decisionCase cases[] = {
      // a new installation takes the default choice, never the recommended version
      {"new install takes default", "", manifestOf({v10, v11, v12}, "1.2", "1.1"), "", "", "1.1", "required"},
      {"new install without choices takes newest", "", manifestOf({v10, v12, v11}), "", "", "1.2", "required"},
      // an installation with an active version
      {"newer recommended", "1.0", manifestOf({v10, v11, v12}, "1.2", "1.1"), "", "", "1.2", "optional"},
      {"recommended not available", "1.0", manifestOf({v10, v11, {"1.2", "blocked"}}, "1.2", "1.1"), "", "", "1.1",
       "optional"},
      {"stored default", "1.0", manifestOf({v10, v11, v12}), "1.1", "", "1.1", "optional"},
      {"active stays though not offered", "1.0", manifestOf({v11, v12}), "", "", "1.0", "not_needed"},
      // the minimum
      {"recommended reaches the minimum", "1.0", manifestOf({v10, v11, v12}, "1.2", "", "1.1"), "", "", "1.2", "required"},
      {"lowest that reaches the minimum", "1.0", manifestOf({v10, v11, v12, v13}, "", "1.0", "1.1"), "", "", "1.1",
       "required"},
      {"new install below the minimum", "", manifestOf({v10, v11, v12}, "", "1.0", "1.1"), "", "", "1.1", "required"},
      {"minimum unreachable", "1.0", manifestOf({v10, v09}, "", "", "1.1"), "", "", "1.0", "not_needed", true},
      // downgrades
      {"rollback refused", "2.0", manifestOf({v19, v20}, "1.9", "1.9"), "", "", "2.0", "not_needed", false, false, false,
       "1.9"},
      {"downgrade when active is gone", "2.0", manifestOf({v19}, "1.9", "1.9"), "", "", "1.9", "optional", false, false,
       true},
      {"explicit downgrade", "2.0", manifestOf({v19, v20}), "", "1.9", "1.9", "optional", false, true, true},
      {"explicit unlisted for a new install", "", manifestOf({v20}), "", "1.9", "1.9", "required", false, true},
      {"nothing at all", "", manifestOf({}), "", "", "", "not_needed"},
      // edge cases
      {"recommended at the active version is ignored", "1.1", manifestOf({v10, v11}, "1.1", "1.0"), "", "", "1.1",
       "not_needed", false, false, false, "1.0"},
      {"explicit equal to active", "1.0", manifestOf({v10, v11}, "1.1"), "", " 1.0 ", "1.0", "not_needed", false, true},
      {"unreachable minimum, new install: default choice", "", manifestOf({v10, v11}, "", "1.0", "2.0"), "1.1", "", "1.0",
       "required", true},
      {"unreachable minimum, new install: stored default", "", manifestOf({v10, v11}, "", "", "2.0"), "1.0", "", "1.0",
       "required", true},
      {"unreachable minimum, new install: newest", "", manifestOf({v10, v11}, "", "", "2.0"), "", "", "1.1", "required",
       true},
      {"status case and inner blanks do not count", "", manifestOf({{"1.0", "Allowed"}, {"1.1", "avail able"}, {"0.9", " available "}}),
       "", "", "0.9", "required"},
      {"blanks around active and choices", " 1.0 ", manifestOf({v10, v11}, "", " 1.1 "), "", "", "1.1", "optional"},
      // one directory on Windows, so one version: nothing is laid out over the active one
      {"offered in other letters than the active", "2.0-rc1", manifestOf({{"2.0-RC1", ""}}, "", "2.0-RC1"), "", "",
       "2.0-RC1", "not_needed"},
      {"explicit in other letters than the active", "2.0-rc1", manifestOf({{"2.0-RC1", ""}}), "", "2.0-RC1", "2.0-RC1",
       "not_needed", false, true},
  };
  for (const auto& c : cases) {
    // The first three arguments are all strings, so a swap would compile: active version, stored
    // default, explicit target.
    targetDecision d = model::decideTarget(c.active, c.storedDefault, c.explicitTarget, c.manifest);
    EXPECT_EQ(d.Version, c.version) << c.name;
    EXPECT_EQ(d.Requirement, c.requirement) << c.name;
    EXPECT_EQ(d.MinimumUnreachable, c.minimumUnreachable) << c.name;
    EXPECT_EQ(d.Explicit, c.isExplicit) << c.name;
    EXPECT_EQ(d.Downgrade, c.downgrade) << c.name;
    // The flag is expected exactly when a refused version is named, which keeps the two fields of
    // the decision from disagreeing.
    EXPECT_EQ(d.RollbackBlocked, !c.rollbackRefused.empty()) << c.name;
    EXPECT_EQ(d.RollbackBlockedVersion, c.rollbackRefused) << c.name;
  }
}

// resolveTargetVersion gathers the inputs itself: the active version and stored default from the
// state, the explicit target from the arguments. It adds an error when no target results, and
// hands back the decision beside it.
TEST(DecideTarget, ResolveFailsOnEmptyTargetAndKeepsTheDecision) {
  model::launcherEnv env;
  model::launcherState st;
  auto r = model::resolveTargetVersion(env, st, manifestOf({}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "целевая версия не задана и не выводится ни из состояния, ни из манифеста");
  EXPECT_EQ(r.decision.Requirement, "not_needed");

  st.install->active_version = "1.0";
  st.update_policy->default_version_choice = "1.1";
  r = model::resolveTargetVersion(env, st, manifestOf({{"1.0", ""}, {"1.1", "allowed"}}));
  EXPECT_FALSE(r.error);
  // The manifest recommends nothing and has no default choice, so the stored 1.1 decides.
  EXPECT_EQ(r.decision.Version, "1.1");
  env.args->targetVersion = "1.0";
  // The request counts as explicit even though the manifest offers nothing and the version is the
  // active one.
  EXPECT_TRUE(model::resolveTargetVersion(env, st, manifestOf({})).decision.Explicit);
}

TEST(AvailableVersions, OrdersAndLookups) {
  // Four of the six entries survive: the one without a version and the one with status "beta" are
  // dropped. The blanks around 1.10 are trimmed in the results.
  releaseManifest m = manifestOf({{"1.9", ""}, {" 1.10 ", "available"}, {"1.0.0", "allowed"}, {"1.0", ""}, {"", ""}, {"2.0", "beta"}});
  EXPECT_EQ(model::availableVersions(m), (std::vector<std::string>{"1.9", "1.10", "1.0.0", "1.0"}));
  // This order is by text, not by version number: 1.10 comes before 1.9. The last element is
  // therefore not the newest version, which is why newestAvailableVersion has its own comparison
  // and gives 1.10.
  EXPECT_EQ(model::availableVersionsSorted(m), (std::vector<std::string>{"1.0", "1.0.0", "1.10", "1.9"}));
  EXPECT_EQ(model::newestAvailableVersion(m), "1.10");
  EXPECT_EQ(model::newestAvailableVersion(manifestOf({{"1.0.0", ""}, {"1.0", ""}})), "1.0.0");  // first of equals
  EXPECT_EQ(model::newestAvailableVersion(manifestOf({})), "");
  // The second list holds the candidates in order of preference. The blank one is skipped, 2.0 is
  // not offered, and " 1.1 " matches after trimming, so 1.0 is never reached.
  EXPECT_EQ(model::firstPresentVersion({"1.0", "1.1"}, {"", " 2.0", " 1.1 ", "1.0"}), "1.1");
  // Presence is decided by spelling, so 1.0.0 is not found where 1.0 is offered, although the two
  // compare as equal when the newest is sought.
  EXPECT_EQ(model::firstPresentVersion({"1.0"}, {"1.0.0"}), "");
}

// Checks after a run whether a required update really took hold. The active version is compared
// with the target first, then with the minimum, so reaching the target is not enough while it lies
// below what the server accepts.
TEST(RequiredUpdateUnfinished, Table) {
  auto dec = [](std::string v, std::string req, bool unreachable = false) {
    targetDecision d;
    d.Version = v;
    d.Requirement = req;
    d.MinimumUnreachable = unreachable;
    return d;
  };
  struct {
    const char* name;
    std::string active;
    targetDecision decision;
    std::string minimum;
    // No value means that there is nothing to report, which is always so for an optional update.
    std::optional<std::string> text;
  } cases[] = {
      {"optional never", "1.0", dec("1.2", "optional"), "1.1", std::nullopt},
      {"nothing installed", " ", dec("1.2", "required"), "", "не удалось поставить требуемую версию 1.2: установка не появилась"},
      {"other version stayed", "1.0", dec(" 1.2", "required"), "", "не удалось поставить требуемую версию 1.2: установленной осталась 1.0"},
      {"target active", "1.2", dec("1.2", "required"), "1.1", std::nullopt},
      {"target active below the minimum", "1.0", dec("1.0", "required"), " 1.1 ",
       "не удалось поставить требуемую версию 1.0: установленной осталась 1.0, а сервер не принимает версии ниже 1.1"},
      {"unreachable minimum once the target is active", "1.0", dec("1.0", "required", true), "1.1", std::nullopt},
  };
  // With 1.0 both target and active and a minimum of 1.1, the text names the minimum. The same
  // input with MinimumUnreachable set gives no text, since no offered version could have satisfied
  // the server.
  for (const auto& c : cases) EXPECT_EQ(model::requiredUpdateUnfinished(c.active, c.decision, c.minimum), c.text) << c.name;
}

// The id defaults to "p" because just one case expects package ids in its text; the others turn on
// version, state and error message.
model::downloadItem item(std::string version, std::string state, std::string error = "", std::string id = "p") {
  model::downloadItem it;
  it.package_id = id;
  it.target_version = version;
  it.state = state;
  it.error_message = error;
  return it;
}

// Only items of the asked version count, and the reason stays empty when there are none or all are
// verified. If some are verified, the text names those that are not; if none is, it says that not
// one package could be loaded.
TEST(IncompleteVersionReason, Table) {
  struct {
    const char* name;
    std::vector<model::downloadItem> items;
    std::string reason;
  } cases[] = {
      {"no items of the target", {item("1.1", "failed", "x")}, ""},
      {"all verified", {item("1.2", "verified"), item("1.2", "verified")}, ""},
      // A version is installed only whole: one package that did not arrive is named.
      {"one verified is not enough",
       {item("1.2", "failed", "404", "core-data"), item("1.2", "verified"), item("1.2", "queued", "", "chess")},
       "не загрузились пакеты версии 1.2: core-data, chess: 404"},
      {"first message of the others",
       {item("1.1", "failed", "other"), item("1.2", "queued", "  "), item(" 1.2 ", "failed", " 503 "), item("1.2", "failed", "b")},
       "ни один пакет версии 1.2 не удалось загрузить: 503"},
      {"no message", {item("1.2", "queued")}, "ни один пакет версии 1.2 не удалось загрузить"},
  };
  for (const auto& c : cases) {
    model::launcherState st;
    st.downloads->items = c.items;
    // In the case of the several messages, the 1.1 item is passed over, the blank message is
    // skipped and " 503 " is trimmed, so 503 is the reason and the later "b" is ignored. The asked
    // version has blanks too, to show that both sides are trimmed.
    EXPECT_EQ(model::incompleteVersionReason(" 1.2 ", st), c.reason) << c.name;
  }
}

// The manifest's strings and numbers are copied as they stand, blanks and a negative interval
// included, so code that reads the stored policy has to trim for itself. Two fields are treated
// differently: local_dumps changes when the manifest states it, and the highest sequence never
// falls.
TEST(ApplyManifestPolicy, CopiesThePolicyAndOnlyRaisesTheSequence) {
  model::launcherState st;
  st.update_policy->local_dumps = true;
  st.update_policy->highest_decision_sequence = 5;
  releaseManifest m;
  m.client_version_status = " recommended_update";
  m.minimum_allowed_version = " 1.0";
  m.recommended_version = "1.2 ";
  m.default_version_choice = " 1.1 ";
  m.notify_interval_hours = -3;
  m.notify_interval_minutes = 4;
  m.telemetry_period_minutes = 60;
  m.decision = model::releaseDecision{3, "", "sig"};
  model::applyManifestPolicy(st, m);
  // A reference into the state, so the expectations after the second and third calls see their
  // results as well.
  const auto& p = *st.update_policy;
  EXPECT_EQ(p.current_version_status, " recommended_update");
  EXPECT_EQ(p.minimum_allowed_version, " 1.0");
  EXPECT_EQ(p.recommended_version, "1.2 ");
  EXPECT_EQ(p.default_version_choice, " 1.1 ");
  EXPECT_EQ(p.notify_interval_hours, -3);
  EXPECT_EQ(p.notify_interval_minutes, 4);
  EXPECT_EQ(p.telemetry_period_minutes, 60);
  EXPECT_EQ(p.local_dumps, true);  // the manifest did not state it
  EXPECT_EQ(p.highest_decision_sequence, 5);
  // An interval of 4 minutes is noted here as one that gets raised, while the stored interval
  // itself stays 4. At 5 minutes the note returns to 0, so the boundary lies between the two.
  EXPECT_EQ(p.notify_interval_raised_from, 4);

  m.local_dumps = false;
  m.decision->sequence = 9;
  m.notify_interval_minutes = 5;
  model::applyManifestPolicy(st, m);
  EXPECT_EQ(p.local_dumps, false);
  EXPECT_EQ(p.highest_decision_sequence, 9);
  EXPECT_EQ(p.notify_interval_raised_from, 0);
  // A manifest without a decision leaves the highest sequence at 9. Resetting it would let an
  // older decision be accepted again later.
  m.decision.reset();
  model::applyManifestPolicy(st, m);
  EXPECT_EQ(p.highest_decision_sequence, 9);
}

// A manifest from the server refreshes the stored policy and says when; a local manifest file is no
// refresh: the policy and its refresh time stay as they were.
TEST(RefreshStoredPolicy, OnlyAManifestFromTheServerRefreshes) {
  const base::TimePoint now = base::fromUnix(1740821400);
  releaseManifest m;
  m.recommended_version = "2.0";
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local file" : "server");
    model::launcherEnv env;
    env.manifestURL = "https://releases.example/manifest.json";
    // The URL remains set in this pass, so it is the file's presence that decides whether the
    // policy is refreshed.
    if (local) env.manifestFile = "C:\\m.json";
    model::launcherState st;
    st.update_policy->last_manifest_refresh_at = "2025-01-01T00:00:00Z";
    st.update_policy->recommended_version = "1.0";
    EXPECT_EQ(model::refreshStoredPolicy(st, m, env, now), !local);
    EXPECT_EQ(st.update_policy->last_manifest_refresh_at, local ? "2025-01-01T00:00:00Z" : "2025-03-01T09:30:00Z");
    EXPECT_EQ(st.update_policy->recommended_version, local ? "1.0" : "2.0");
  }
}
// A fetched manifest is kept one way by every command and run: the policy refreshed unless it is a
// local file, the caller's record beside it, the cache written only for a manifest from the server,
// then the state saved. A cache that cannot be written is the error and leaves the state unsaved.
TEST(StoreFetchedManifest, RefreshRecordCacheThenState) {
  const base::TimePoint now = base::fromUnix(1740821400);
  struct {
    const char* name;
    bool localFile;
    bool fromServer;
    // Makes the cache write fail, to show what remains undone after it.
    bool cacheBlocked;
  } cases[] = {
      {"from the server", false, true, false},
      {"from the cache", false, false, false},
      {"a local file", true, false, false},
      {"from the server, the cache cannot be written", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    model::launcherEnv env = testing_support::runEnv(dir.path());
    env.manifestURL = "https://releases.example/manifest.json";
    if (c.localFile) env.manifestFile = dir / "m.json";
    const std::string cache = model::manifestCachePath(dir.path());
    if (c.cacheBlocked) {
      // A directory placed at the cache file's own path keeps a file from being written there.
      ASSERT_TRUE(base::fs::mkdirAll(cache));
    }
    model::manifestLoad load;
    load.manifest.recommended_version = "2.0";
    load.fromServer = c.fromServer;
    model::launcherState st;
    // Left without a value until the callback runs, so a callback that was never called differs
    // from one that was told false.
    std::optional<bool> told;
    // The callback changes the state before it is saved, which is how a caller's own record
    // reaches the disk in the same write. It receives whether the policy was refreshed.
    auto stored = model::storeFetchedManifest(st, load, env, now, [&](bool refreshed) {
      told = refreshed;
      st.launcher->last_run_at = "recorded";
    });
    // Holds in the blocked case too: the callback runs before the cache is tried, so a failure
    // there does not keep it from being told.
    EXPECT_EQ(told, std::optional<bool>(!c.localFile));
    EXPECT_EQ(static_cast<bool>(stored), !c.cacheBlocked);
    if (!c.cacheBlocked) {
      EXPECT_EQ(base::fs::exists(cache), c.fromServer);
    }
    auto saved = model::readStandState(dir.path());
    ASSERT_TRUE(saved);
    if (c.cacheBlocked) {
      // The read succeeds and yields no state, because the failed cache write ended the call
      // before anything was saved.
      EXPECT_FALSE(saved->has_value());
      continue;
    }
    ASSERT_TRUE(saved->has_value());
    EXPECT_EQ((*saved)->launcher->last_run_at, "recorded");
    // A manifest taken from the cache still refreshes the policy, although the cache file is not
    // written again. With a local file the field keeps the blank value of the new state.
    EXPECT_EQ((*saved)->update_policy->recommended_version, c.localFile ? "" : "2.0");
  }
}

// Zero and negative counts are shown as 0 MB. The unit is chosen before rounding, so 1048575 stays
// in KB and reads 1024 KB, and MB is the largest unit even for the highest 64-bit value.
TEST(FormatBytes, KeysAndRoundingHalfToEven) {
  i18n::SetLanguage("en");
  struct {
    int64_t n;
    const char* text;
  } cases[] = {
      {-5, "0 MB"},           {0, "0 MB"},           {1, "1 B"},          {1023, "1023 B"},
      {1024, "1 KB"},         {1536, "2 KB"},        {2560, "2 KB"},      {3584, "4 KB"},
      {1048575, "1024 KB"},   {1048576, "1.0 MB"},   {1310720, "1.2 MB"},  // 1.25 MiB: half to even
      {1415577, "1.3 MB"},    {1415578, "1.4 MB"},    {1258291, "1.2 MB"},   {10485760, "10.0 MB"},
      {INT64_MAX, "8796093022208.0 MB"},
  };
  // Ties go to the even digit: 1536 bytes are 1.5 KB and give 2, 2560 are 2.5 and also give 2,
  // 3584 are 3.5 and give 4. Around 1.35 MB, which is 1415577.6 bytes, 1415577 rounds down to 1.3
  // and 1415578 up to 1.4.
  for (const auto& c : cases) EXPECT_EQ(model::formatBytes(c.n), c.text) << c.n;
}

TEST(FormatBytes, TheWindowWritesTheLanguagesDecimalSeparatorTheConsoleAPoint) {
  struct {
    const char* lang;
    int64_t n;
    const char* console;
    const char* window;
  } cases[] = {
      {"en", 6291456, "6.0 MB", "6.0 MB"},
      {"de", 6291456, "6.0 MB", "6,0 MB"},
      {"ru", 1310720, "1.2 \u041c\u0411", "1,2 \u041c\u0411"},
      {"fr", 1572864, "1.5\u00a0Mo", "1,5\u00a0Mo"},
      {"de", 2560, "2 KB", "2 KB"},  // no decimals, nothing to write
  };
  for (const auto& c : cases) {
    i18n::SetLanguage(c.lang);
    // Without a style argument the console form is used: the unit is translated, but the decimal
    // separator stays a point in each language.
    EXPECT_EQ(model::formatBytes(c.n), c.console) << c.lang;
    EXPECT_EQ(model::formatBytes(c.n, model::numberStyle::window), c.window) << c.lang;
  }
  // The chosen language outlasts the test, so English is put back for those that follow.
  i18n::SetLanguage("en");
}

model::launcherEnv envFor(const std::string& root) { return testing_support::runEnv(root); }

// Pairs a data root on disk with a run in memory, the two places a plan can come from. writeState
// fills the first, and the outcome calls on the run fill the second.
class PlanOutcomeTest : public ::testing::Test {
 protected:
  void writeState(const std::function<void(model::launcherState&)>& change) {
    // Starts from the state already on disk, or a new one, so a change touches just the fields it
    // sets.
    auto st = model::ensureState(env);
    ASSERT_TRUE(st) << st.error().message();
    change(st->state);
    ASSERT_TRUE(model::saveState(env.rootDir, st->state));
  }
  TempDir dir;
  model::launcherEnv env = envFor(dir.path());
  std::shared_ptr<model::updateRun> run = std::make_shared<model::updateRun>();
};

// The stored policy answers only as long as the run has no outcome of its own. A plan read from
// the state is never marked as coming from the server.
TEST_F(PlanOutcomeTest, ThePlanIsTheRunsOutcomeElseTheStoredOne) {
  writeState([](model::launcherState& s) {
    auto& p = *s.update_policy;
    p.target_version = "1.2";
    p.target_requirement = "required";
    p.minimum_unreachable = true;
    p.target_explicit = true;
    p.target_downgrade = true;
    p.minimum_allowed_version = "1.1";
    p.target_unbuildable = true;
    p.target_unbuildable_reason = "нет пакетов";
  });
  model::planOutcome p = model::planOf(*run, env);
  EXPECT_EQ(p.Decision.Version, "1.2");  // a run that has not planned yet
  EXPECT_EQ(p.Decision.Requirement, "required");
  EXPECT_TRUE(p.Decision.MinimumUnreachable && p.Decision.Explicit && p.Decision.Downgrade);
  EXPECT_EQ(p.Minimum, "1.1");
  EXPECT_TRUE(p.Unbuildable);
  EXPECT_EQ(p.UnbuildableReason, "нет пакетов");
  EXPECT_FALSE(p.FromServer);

  run->beginPlanOutcome();
  run->updatePlanOutcome([](model::planOutcome& o) { o.Decision.Version = "2.0"; });
  EXPECT_EQ(model::planOf(*run, env).Decision.Version, "2.0");  // also a plan that stopped part way
  // Beginning again discards the 2.0 and leaves a blank outcome. The blank one still counts as the
  // run's own, so the answer is an empty version and not the stored 1.2.
  run->beginPlanOutcome();
  EXPECT_EQ(model::planOf(*run, env).Decision.Version, "");
  // Another run knows nothing of this one's outcome.
  EXPECT_EQ(model::planOf(model::updateRun{}, env).Decision.Version, "1.2");
}

// The slot's current run stays the same until next() replaces it. The new run takes over the last
// verify report and the launcher notice, which hold beyond one run, and starts without a plan.
TEST_F(PlanOutcomeTest, ASlotKeepsItsLastRunCurrentAndTheNextCarriesOverWhatTheFaceKnew) {
  model::runSlot runs;
  const auto first = runs.current();
  ASSERT_NE(first, nullptr) << "before its first run a face has a record to land in";
  EXPECT_EQ(runs.current(), first);
  first->beginPlanOutcome();
  first->updatePlanOutcome([](model::planOutcome& o) { o.Decision.Version = "2.0"; });
  auto report = std::make_shared<const model::verifyReport>();
  first->setLastVerifyReport(report);
  model::launcherNotice notice;
  notice.code = "outdated";
  notice.version = "9.9";
  first->rememberLauncherNotice(notice);

  const auto next = runs.next();
  EXPECT_NE(next, first);
  EXPECT_EQ(runs.current(), next);
  // The same shared report object is passed on, not an equal copy.
  EXPECT_EQ(next->lastVerifyReport(), report);
  ASSERT_TRUE(next->activeLauncherNotice());
  EXPECT_EQ(next->activeLauncherNotice()->version, "9.9");
  EXPECT_FALSE(next->lastPlanOutcome()) << "a plan is the run's own";
}

// The launch is held back when a plan from the server sets a minimum above the installed version.
// It goes ahead if that minimum cannot be met anyway, because no offered version reaches it or the
// target cannot be built.
TEST_F(PlanOutcomeTest, LaunchBlockedOnlyByAServerManifestOfThisProcess) {
  dir.write("versions/1.0/zelshell.exe", "MZ");  // an active version whose directory is gone would be forgotten
  writeState([](model::launcherState& s) { s.install->active_version = "1.0"; });
  EXPECT_FALSE(model::launchBlockedByMinimum(model::planOf(*run, env), env));  // no plan: never from the server
  struct {
    const char* name;
    bool fromServer, unreachable, unbuildable;
    std::string minimum;
    bool blocked;
  } cases[] = {
      {"below the minimum", true, false, false, " 1.1 ", true},
      {"at the minimum", true, false, false, "1.0.0", false},
      {"not from the server", false, false, false, "1.1", false},
      {"minimum unreachable", true, true, false, "1.1", false},
      {"unbuildable", true, false, true, "1.1", false},
      {"no minimum", true, false, false, "", false},
  };
  for (const auto& c : cases) {
    // Starts each case from a blank outcome, so flags set by an earlier case do not carry over.
    run->beginPlanOutcome();
    run->updatePlanOutcome([&](model::planOutcome& o) {
      o.FromServer = c.fromServer;
      o.Decision.MinimumUnreachable = c.unreachable;
      o.Unbuildable = c.unbuildable;
      o.Minimum = c.minimum;
    });
    // The installed 1.0 is what is compared, as the plan's target version is left blank. The
    // minimum " 1.1 " is trimmed and lies above it, so the launch is blocked; 1.0.0 counts as
    // equal to 1.0 and lets it through.
    EXPECT_EQ(model::launchBlockedByMinimum(model::planOf(*run, env), env), c.blocked) << c.name;
  }
}

// The flag decides whether there is a notice at all. The minimum just adds detail: when it is
// known, the text names it without its blanks, and otherwise a general sentence is used.
TEST(MinimumUnreachableNotice, Texts) {
  i18n::SetLanguage("en");
  model::planOutcome p;
  EXPECT_EQ(model::minimumUnreachableNotice(p), "");
  p.Decision.MinimumUnreachable = true;
  EXPECT_EQ(model::minimumUnreachableNotice(p), "the server requires a version that is not in the update channel");
  p.Minimum = " 2.0 ";
  EXPECT_EQ(model::minimumUnreachableNotice(p), "the server requires version 2.0 or newer, and the channel does not have it");
}

}  // namespace
