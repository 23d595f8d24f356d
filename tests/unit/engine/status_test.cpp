/*
 * Runs the status and check-manifest commands against a temporary root and compares both the JSON
 * they print and the state file they leave behind. The clock is pinned before a test body starts,
 * so expected timestamps can be written out literally. The check-manifest tests first save a
 * state, then pick the manifest's origin through env: a local file, a cache behind an unreachable
 * URL, or nothing at all. They then run the command and read the state back from disk, so a change
 * that was printed but not saved, or saved but not wanted, shows up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/manifest.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "model/state_notifications.h"
#include "model/state_update_policy.h"
#include "model/state_verify.h"
#include "engine/status.h"
#include "support/stdout_capture.h"
#include "support/test_clock.h"
#include "support/testing.h"
#include "support/run_env.h"
#include "base/json_tree.h"

namespace {

using strings = std::vector<std::string>;
using testing_support::CaptureStdout;
using testing_support::TempDir;

constexpr int64_t kNow = 1740821400;  // 2025-03-01T09:30:00Z

// The payload path is relative to a version's directory. With active version 1.2.0 it resolves to
// versions, 1.2.0, bin, zelshell.exe under the root.
model::launcherEnv envFor(const std::string& root) {
  model::launcherEnv e = testing_support::runEnv(root);
  e.payloadRelpath = "bin/zelshell.exe";
  return e;
}

// The pinned clock exists only from SetUp to TearDown. dir and env are built earlier, together
// with the fixture object, so their initialisers must not depend on the fixed time.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.emplace(base::fromUnix(kNow)); }
  void TearDown() override { clock.reset(); }
  std::optional<testing_support::TestClock> clock;

  // Uses EXPECT rather than ASSERT because a gtest ASSERT cannot leave a function that returns a
  // value. A failed command therefore still goes on to the parse.
  base::JSON runCommand(base::Status (*command)(const model::launcherEnv&)) {
    CaptureStdout out;
    auto s = command(env);
    // The output is copied before the first expectation, since gtest reports failures on stdout
    // too and that text would otherwise mix with the command's JSON.
    const std::string text = out.text();
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    auto doc = base::json::parse(text);
    EXPECT_TRUE(doc) << text;
    // Output that does not parse yields a default JSON value, so there is no dereference of a
    // missing document.
    return doc ? base::json::encode(*doc) : base::JSON();
  }
  // Two things can go wrong here: the read itself fails, or it succeeds and finds no state. Both
  // fail the test and give a default state.
  model::launcherState stored() {
    auto st = model::readStandState(dir.path());
    EXPECT_TRUE(st && st->has_value());
    return st && st->has_value() ? **st : model::launcherState{};
  }

  TempDir dir;
  // Must stay below dir: members are initialised in declaration order and this one reads
  // dir.path().
  model::launcherEnv env = envFor(dir.path());
};

// --- status --------------------------------------------------------------------------------------------

TEST_F(StatusTest, FreshRootHasEmptySummary) {
  base::JSON doc = runCommand(engine::runStatus);
  EXPECT_EQ(doc["state_path"], model::statePath(dir.path()));
  EXPECT_EQ(doc["manifest_cache_path"], base::winpath::join({dir.path(), "state", "manifest-cache.json"}));
  EXPECT_EQ(doc["active_version"], "");
  EXPECT_EQ(doc["resolved_payload"], "");
  // With nothing selected the list is null, not an empty array, while an absent active version is
  // an empty string.
  EXPECT_TRUE(doc["selected_modules"].is_null());
  EXPECT_EQ(doc["installed_modules"], 0);
  EXPECT_EQ(doc["queued_downloads"], 0);
  EXPECT_FALSE(doc.contains("last_failure"));
  EXPECT_FALSE(doc.contains("last_verify"));
  EXPECT_EQ(doc["now"], "2025-03-01T09:30:00Z");
  EXPECT_EQ(doc["recorded_launcher_version"], model::launcherBuildVersion());
  EXPECT_EQ(doc["raw_state"]["schema_version"], 1);
  EXPECT_FALSE(base::fs::exists(model::statePath(dir.path())));  // it shows, it does not install
}

// The state is handed straight to buildStatus and never saved by the test, so the summary is
// checked without the commands or a state file.
TEST_F(StatusTest, SummaryOfARecordedInstallation) {
  model::launcherState st = model::baselineState(base::now(), env);
  st.install->active_version = "1.2.0";
  st.install->last_successful_version = "1.1.0";
  st.update_policy->current_version_status = "recommended_update";
  st.update_policy->recommended_version = "1.3.0";
  // Out of order on purpose. 'C' (0x43) sorts before 'c' (0x63), so Chess leads, and the two
  // spellings remain separate entries.
  st.modules->selected = strings{"hearts", "chess", "Chess"};
  st.modules->installed = {{"chess", "1.2.0"}, {"core-shell", "1.2.0"}};
  // Six items of which three count: verified and the empty state are left out, and so is Queued,
  // because the match is case-sensitive.
  for (const char* state : {"verified", "queued", "failed", "downloading", "", "Queued"}) {
    model::downloadItem item;
    item.package_id = state;
    item.state = state;
    st.downloads->items.push_back(item);
  }
  st.diagnostics->last_error_code = "update_no_network";
  st.diagnostics->last_error_stage = "download";
  st.diagnostics->last_error_message = "загрузка: нет сети";
  st.diagnostics->last_error_at = "2025-03-01T09:00:00Z";
  st.verify->last_check_at = "2025-03-01T09:10:00Z";
  st.verify->last_check_result = "ok";
  st.verify->checked_files = 12;
  st.verify->hashed_files = 3;

  engine::statusResult r = engine::buildStatus(env, "S", st, base::fromUnix(kNow));
  EXPECT_EQ(r.resolved_payload, base::winpath::join({dir.path(), "versions", "1.2.0", "bin", "zelshell.exe"}));
  EXPECT_EQ(r.last_successful_version, "1.1.0");
  EXPECT_EQ(r.update_status, "recommended_update");
  EXPECT_EQ(r.recommended_version, "1.3.0");
  EXPECT_EQ(r.selected_modules, (strings{"Chess", "chess", "hearts"}));  // byte order
  EXPECT_EQ(r.installed_modules, 2);
  EXPECT_EQ(r.queued_downloads, 3);  // queued, failed, downloading: exact words only
  // Fatal on failure, because the next lines dereference last_failure.
  ASSERT_TRUE(r.last_failure);
  EXPECT_EQ(r.last_failure->code, "update_no_network");
  EXPECT_EQ(r.last_failure->stage, "download");
  EXPECT_EQ(r.last_verify, "проверка установки 2025-03-01T09:10:00Z: ok (файлов 12, посчитано 3)");

  // The document's keys in their order, the optional ones present.
  const base::JSON doc = base::json::encode(r);
  strings keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // Comparing whole vectors pins the order as well as the names, so moving, adding or dropping a
  // field in the encoder fails here.
  EXPECT_EQ(keys, (strings{"state_path", "manifest_cache_path", "active_version", "last_successful_version",
                           "resolved_payload", "update_status", "recommended_version", "selected_modules",
                           "installed_modules", "queued_downloads", "running_launcher_version",
                           "recorded_launcher_version", "last_failure", "last_verify", "now", "raw_state"}));
}

// --- check-manifest --------------------------------------------------------------------------------

// A manifest without packages and without a channel decision carries no signature to check.
constexpr const char* kRecommended = R"({
  "schema_version": 1, "product": "zel-27", "channel": "stable",
  "client_version_status": "recommended_update", "minimum_allowed_version": "1.0.0",
  "recommended_version": "1.10.0", "default_version_choice": "1.9.0", "notify_interval_hours": 24,
  "available_versions": [{"version": "1.9.0", "status": "available"}, {"version": "1.10.0", "status": ""},
                         {"version": "2.0.0", "status": "withdrawn"}],
  "packages": []
})";

TEST_F(StatusTest, CheckManifestFromALocalFileLeavesThePolicyAlone) {
  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  // These values differ from what the manifest says (allowed against recommended_update, 1.9.0
  // against 1.10.0), so any overwrite of the policy becomes visible.
  st->state.update_policy->last_manifest_refresh_at = "2025-01-01T00:00:00Z";
  st->state.update_policy->last_manifest_etag = "\"abc\"";
  st->state.update_policy->current_version_status = "allowed";
  st->state.update_policy->recommended_version = "1.9.0";
  ASSERT_TRUE(model::saveState(dir.path(), st->state));
  env.manifestFile = dir.write("local.json", kRecommended);

  base::JSON doc = runCommand(engine::runCheckManifest);
  EXPECT_EQ(doc["manifest_source"], env.manifestFile);
  EXPECT_EQ(doc["current_version_status"], "recommended_update");
  // 1.10.0 is listed although its status is empty, and the withdrawn 2.0.0 is not. Compared as
  // text, "1.1" comes before "1.9", hence the order.
  EXPECT_EQ(doc["allowed_versions"], base::JSON::parse(R"(["1.10.0", "1.9.0"])"));  // byte order
  EXPECT_EQ(doc["launch_allowed"], true);

  model::launcherState after = stored();
  // A local file is no refresh from the server: neither the policy nor its refresh time change.
  EXPECT_EQ(after.update_policy->last_manifest_refresh_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(after.update_policy->current_version_status, "allowed");
  EXPECT_EQ(after.update_policy->recommended_version, "1.9.0");
  // The ETag is the one policy value here that does not survive: it was set to a quoted abc and
  // reads back empty.
  EXPECT_EQ(after.update_policy->last_manifest_etag, "");
  EXPECT_EQ(after.launcher->last_run_at, "2025-03-01T09:30:00Z");
  // A manifest given as a local file is not copied into the cache either.
  EXPECT_FALSE(base::fs::exists(model::manifestCachePath(dir.path())));
}

// As text 1.10.0 sorts before 1.9.0, so deciding what is newer by plain string comparison would
// miss this notification.
TEST_F(StatusTest, CheckManifestNotifiesARecommendedVersionOnce) {
  auto st = model::ensureState(env);
  ASSERT_TRUE(st);
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/1.9.0"));
  st->state.install->active_version = "1.9.0";
  ASSERT_TRUE(model::saveState(dir.path(), st->state));
  env.manifestFile = dir.write("local.json", kRecommended);

  base::JSON first = runCommand(engine::runCheckManifest);
  EXPECT_EQ(first["current_version"], "1.9.0");
  EXPECT_EQ(first["should_notify"], true);
  EXPECT_EQ(first["notification_reason"], "new_recommended_version");
  model::launcherState after = stored();
  EXPECT_EQ(after.notifications->last_recommended_notified_version, "1.10.0");
  EXPECT_EQ(after.notifications->last_recommended_notified_at, "2025-03-01T09:30:00Z");

  // One hour later is well inside the manifest's 24 notify_interval_hours. The saved time must
  // stay 09:30, not move to 10:30; what happens after the interval is not covered here.
  clock->set(base::fromUnix(kNow + 3600));
  base::JSON second = runCommand(engine::runCheckManifest);
  EXPECT_EQ(second["should_notify"], false);
  EXPECT_EQ(second["notification_reason"], "");
  EXPECT_EQ(stored().notifications->last_recommended_notified_at, "2025-03-01T09:30:00Z");
}

// The counterpart of the local file test: a cached manifest does update the policy and stamps its
// refresh time.
TEST_F(StatusTest, CheckManifestFromTheCacheRefreshesThePolicyButNotTheCache) {
  ASSERT_TRUE(model::ensureState(env));
  auto m = base::json::fromText<model::releaseManifest>(kRecommended);
  ASSERT_TRUE(m);
  ASSERT_TRUE(model::saveManifestCache(dir.path(), *m));
  const std::string cache = model::manifestCachePath(dir.path());
  const std::string cached = *base::fs::readFile(cache);
  // The refused connection is what sends the command to the cache saved above.
  env.manifestURL = "http://127.0.0.1:1/manifest.json";  // nobody listens

  base::JSON doc = runCommand(engine::runCheckManifest);
  EXPECT_EQ(doc["manifest_source"], cache);
  EXPECT_EQ(doc["cached_manifest_path"], cache);
  model::launcherState after = stored();
  EXPECT_EQ(after.update_policy->last_manifest_refresh_at, "2025-03-01T09:30:00Z");
  EXPECT_EQ(after.update_policy->recommended_version, "1.10.0");
  // Compares the bytes, so rewriting the cache with even a different layout would fail.
  EXPECT_EQ(*base::fs::readFile(cache), cached);
}

// Here the URL is unreachable and no cache was saved, so there is nothing to fall back on.
TEST_F(StatusTest, CheckManifestWithoutAManifestSavesNothing) {
  ASSERT_TRUE(model::ensureState(env));
  const std::string before = *base::fs::readFile(model::statePath(dir.path()));
  env.manifestURL = "http://127.0.0.1:1/manifest.json";
  CaptureStdout out;
  // Called directly, because runCommand expects success and a JSON document, while this run must
  // fail and print nothing.
  auto s = engine::runCheckManifest(env);
  EXPECT_FALSE(s);
  EXPECT_EQ(out.text(), "");
  // ensureState stamps the run at the same (fixed) time, so an unchanged file means nothing else was saved.
  EXPECT_EQ(*base::fs::readFile(model::statePath(dir.path())), before);
}

}  // namespace
