/*
 * Checks how telemetry events add up in one section: run results, a decline, traffic and integrity
 * checks are counted into one state, so each expectation depends on the calls before it, while a
 * second test covers cutting a target path to its last name.
 */
#include <gtest/gtest.h>

#include "model/telemetry.h"

#include "model/state.h"
#include "model/state_telemetry.h"

namespace {

TEST(TelemetryCounters, CountIntoTheSection) {
  model::telemetryState t;
  base::TimePoint t0 = base::fromUnix(1740821400), t1 = base::fromUnix(1740900000);
  model::noteTelemetryRunResult(t, "", t0);
  model::noteTelemetryRunResult(t, "update_no_network", t1);
  model::noteTelemetryRunResult(t, "update_no_network", t1);
  model::noteTelemetryDecline(t, t1);
  EXPECT_EQ(t.period_start_at, "2025-03-01T09:30:00Z");  // the first count begins the period
  // One success (empty code), two failures and one decline make four runs.
  EXPECT_EQ(t.runs, 4);
  EXPECT_EQ(t.succeeded, 1);
  EXPECT_EQ(t.declined, 1);
  EXPECT_EQ(t.failures["update_no_network"], 2);

  model::noteTelemetryTraffic(t, 0, 0, t1, 9);      // nothing moved: nothing counted
  model::noteTelemetryTraffic(t, 0, 500, t1, 9);    // cache only: no seconds
  model::noteTelemetryTraffic(t, 1000, 0, t1, 1.5);
  EXPECT_EQ(t.bytes_downloaded, 1000);
  EXPECT_EQ(t.bytes_from_cache, 500);
  EXPECT_DOUBLE_EQ(t.download_seconds, 1.5);

  model::noteTelemetryVerify(t, t1, "no_install", true, {"a"});
  EXPECT_EQ(t.integrity_checks, 0);
  // Each target is cut to its last name first, so two paths count under shell.json; the blank one
  // leaves no key.
  model::noteTelemetryVerify(t, t1, "repaired", true, {"x\\Tags\\shell.json", "y/shell.json/", " ", "z.dll"});
  EXPECT_EQ(t.integrity_checks, 1);
  EXPECT_EQ(t.integrity_mismatches, 1);
  EXPECT_EQ(t.repaired["shell.json"], 2);
  EXPECT_EQ(t.repaired["z.dll"], 1);
  EXPECT_EQ(t.repaired.size(), 2u);
}

TEST(TelemetryCounters, TargetName) {
  EXPECT_EQ(model::telemetryTargetName(" a\\b\\c.txt "), "c.txt");
  EXPECT_EQ(model::telemetryTargetName("dir/"), "dir");
  EXPECT_EQ(model::telemetryTargetName("///"), ".");
  EXPECT_EQ(model::telemetryTargetName(""), "");
}

}  // namespace
