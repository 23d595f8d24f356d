/*
 * Follows telemetry counters from a launcher state into a JSON report and back out of the state.
 * The plain tests call the building, subtracting and dropping functions on a state in memory; the
 * fixture tests go through the state on disk and a scripted server that records requests. A report
 * is built from a snapshot, posted when its period is over, and then subtracted from whatever the
 * state holds by that time. Most tests pass in one fixed time, 2026-03-01T12:00:00Z, so the
 * expected strings can be written out whole.
 */
#include <chrono>
#include <string>
#include <type_traits>

#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_telemetry.h"
#include "model/state_update_policy.h"
#include "model/telemetry.h"
#include "diagnostics/fixture.h"
#include "base/json_tree.h"

namespace {

using namespace std::chrono_literals;
using diagnostics::telemetryReport;
using model::telemetryState;
using testing_support::fixedNow;

// Fixture for the tests that really send: they arrange counts in the stored state, call the
// sender, then compare the state read back with the requests the server saw.
class TelemetrySend : public testing_support::ReportFixture {
 protected:
  // A state with one successful run counted, its period begun at `start` ("" = blank).
  void countedSince(const std::string& start, int64_t periodMinutes = 0) {
    // Assigns these four fields and leaves the others as they are, so a loop can call it again to
    // undo what the former pass did to the run count.
    editState([&](model::launcherState& s) {
      s.telemetry->period_start_at = start;
      s.telemetry->runs = 1;
      s.telemetry->succeeded = 1;
      // The default of 0 stands for the standard period of a day, not for a period without length.
      s.update_policy->telemetry_period_minutes = periodMinutes;
    });
  }
  // Negative offsets lie in the past: at(-168h) gives "2026-02-22T12:00:00Z".
  static std::string at(base::Duration offset) { return base::formatRFC3339(fixedNow() + offset); }
};

// Comparing the whole text pins the key order, the number formats and the parts left out, which a
// comparison field by field would miss.
TEST(TelemetryReportBody, GoldenCompactJSON) {
  telemetryState t;
  // The blanks around the start have to be gone in the report's period_start.
  t.period_start_at = " 2026-02-28T12:00:00Z ";
  t.runs = 5;
  t.succeeded = 2;
  t.declined = 1;
  t.failures["update_no_network"] = 2;
  t.failures["update_disk_full"] = 0;  // counted nothing: not reported
  t.failures["  "] = 3;                // no code: not reported
  t.self_update_failures["self_update_denied"] = 1;
  // Too large for 32 bits, so a counter narrowed on its way into the report would change the
  // printed number.
  t.bytes_downloaded = 5'000'000'000;
  t.bytes_from_cache = 7;
  // A half is exact in binary, so the text is 12.5 with no rounding digits.
  t.download_seconds = 12.5;
  t.integrity_checks = 3;
  t.integrity_mismatches = 1;
  // The report lists repairs by falling count and, for equal counts, by name: client.dll with 2
  // comes first, then a.dat before b.dat with 1 each. The entry with 0 is dropped.
  t.repaired["client.dll"] = 2;
  t.repaired["b.dat"] = 1;
  t.repaired["a.dat"] = 1;
  t.repaired["zero.dat"] = 0;
  telemetryReport r = diagnostics::buildTelemetryReport(t, fixedNow(), "id-1", "1.2.3", "0.2.55", "beta<&>");
  EXPECT_EQ(diagnostics::compactJSON(r),
            R"({"install_id":"id-1","client_version":"1.2.3","launcher_version":"0.2.55","channel":"beta\u003c\u0026\u003e",)"
            R"("period_start":"2026-02-28T12:00:00Z","period_end":"2026-03-01T12:00:00Z","runs":5,"succeeded":2,"declined":1,)"
            R"("failures":{"update_no_network":2},"self_update_failures":{"self_update_denied":1},)"
            R"("bytes_downloaded":5000000000,"bytes_from_cache":7,"download_seconds":12.5,"integrity_checks":3,)"
            R"("integrity_mismatches":1,"repaired":[{"target":"client.dll","count":2},{"target":"a.dat","count":1},)"
            R"({"target":"b.dat","count":1}]})");
}

// Numeric counters are written even at 0, while blank version and channel strings and maps with
// nothing to report vanish together with their keys.
TEST(TelemetryReportBody, ZeroCountersStayAndEmptyPartsAreLeftOut) {
  telemetryState t;
  t.failures["update_failed"] = 0;
  EXPECT_FALSE(diagnostics::telemetryEmpty(t));  // the entry makes the state non-empty...
  telemetryReport r = diagnostics::buildTelemetryReport(t, fixedNow(), "id", "", "", "");
  // ...but is not reported; a blank or future period start reads as the time of sending.
  EXPECT_EQ(diagnostics::compactJSON(r),
            R"({"install_id":"id","period_start":"2026-03-01T12:00:00Z","period_end":"2026-03-01T12:00:00Z","runs":0,)"
            R"("succeeded":0,"declined":0,"bytes_downloaded":0,"bytes_from_cache":0,"download_seconds":0,)"
            R"("integrity_checks":0,"integrity_mismatches":0})");
  // The builder moves a start one hour ahead back to the end of the period, so a report cannot end
  // before it starts. The sender is stricter and does not send at all for such a start.
  t.period_start_at = base::formatRFC3339(fixedNow() + 1h);
  EXPECT_EQ(diagnostics::buildTelemetryReport(t, fixedNow(), "id", "", "", "").period_start, "2026-03-01T12:00:00Z");
}

// Each counter alone makes the state non-empty and the report different from an empty one; once that
// report is sent, the counter is gone from the state, so nothing counted is sent twice.
TEST(TelemetryCounters, EachIsReportedAndTakenOffOnceSent) {
  // The baseline shares the id and the time with the reports built below, so a difference can come
  // only from the counter that was set.
  const std::string none = diagnostics::compactJSON(diagnostics::buildTelemetryReport({}, fixedNow(), "id", "", "", ""));
  // The loop has no fixed count: pass number `which` sets the counter at that position and the
  // loop ends once no counter answers. A counter added to eachTelemetryCounter is therefore tested
  // without a change here.
  for (int which = 0;; ++which) {
    telemetryState t;
    std::string name;
    int at = 0;
    model::eachTelemetryCounter(
        [&]<class C>(const char* n, C& counter) {
          // The position advances inside the condition, so skipped counters are numbered too.
          if (at++ != which) return;
          name = n;
          // Plain numbers and maps keyed by code or file share this visitor; the branch is chosen
          // at compile time because neither assignment would compile for the other kind. Maps get
          // one entry, whose key has no meaning for the test.
          if constexpr (std::is_arithmetic_v<C>) {
            counter = 2;
          } else {
            counter["client.dll"] = 2;
          }
        },
        t);
    // No counter had this position, so the former pass handled the last one.
    if (name.empty()) break;
    SCOPED_TRACE(name);
    EXPECT_FALSE(diagnostics::telemetryEmpty(t));
    telemetryReport r = diagnostics::buildTelemetryReport(t, fixedNow(), "id", "", "", "");
    EXPECT_NE(diagnostics::compactJSON(r), none);
    diagnostics::telemetryAfterSend(t, r, fixedNow());
    // Sending also stamps the period start and the last result; the state still counts as empty,
    // because emptiness looks at counters alone.
    EXPECT_TRUE(diagnostics::telemetryEmpty(t));
    // Searching with both quotes keeps "failures" from being found inside "self_update_failures".
    // A counter back at zero must lose its key, not stay as 0.
    EXPECT_EQ(base::json::dump(base::json::encode(t), base::json::Style::compact).find("\"" + name + "\""),
              std::string::npos);
  }
}

// Zero and negative minutes both fall back to 24 hours; positive values are taken as they are,
// down to a single minute.
TEST(TelemetryPeriod, FromTheStoredMinutes) {
  struct Case {
    int64_t minutes;
    base::Duration want;
  } cases[] = {{0, 24h}, {-5, 24h}, {1, 1min}, {90, 90min}};
  for (const auto& c : cases) {
    model::launcherState s;
    s.update_policy->telemetry_period_minutes = c.minutes;
    EXPECT_EQ(diagnostics::telemetryPeriodFor(s), c.want) << c.minutes;
  }
}

// A blank code must not even open a period, or the next real count would seem to have begun
// earlier than it did.
TEST(TelemetryCounting, SelfUpdateFailureIgnoresABlankCode) {
  telemetryState t;
  diagnostics::noteTelemetrySelfUpdateFailure(t, "  ", fixedNow());
  EXPECT_TRUE(t.period_start_at.empty());
  EXPECT_TRUE(diagnostics::telemetryEmpty(t));
  diagnostics::noteTelemetrySelfUpdateFailure(t, "self_update_denied", fixedNow());
  diagnostics::noteTelemetrySelfUpdateFailure(t, "self_update_denied", fixedNow() + 1h);
  // The second failure comes an hour later, yet the period keeps the time of the first count.
  EXPECT_EQ(t.period_start_at, "2026-03-01T12:00:00Z");
  EXPECT_EQ(t.self_update_failures["self_update_denied"], 2);
}

// Sending subtracts the reported amounts instead of clearing the state, since other counts may
// arrive between building the report and its delivery.
TEST(TelemetryAfterSend, SubtractsWhatWasReportedAndKeepsLaterCounts) {
  telemetryState sent;
  sent.runs = 3;
  sent.succeeded = 2;
  sent.failures["update_failed"] = 1;
  sent.repaired["a.dll"] = 2;
  sent.download_seconds = 1.5;
  sent.total_sent = 4;
  sent.dropped = 2;
  sent.last_error = "old";
  // The report is taken before the copy below grows, so it holds 3 runs and 2 repairs of a.dll.
  telemetryReport r = diagnostics::buildTelemetryReport(sent, fixedNow(), "id", "", "", "");
  // Counted meanwhile: one more run, another failure code, one more repair of a.dll.
  telemetryState now = sent;
  now.runs = 4;
  now.failures["update_busy"] = 1;
  now.repaired["a.dll"] = 3;
  diagnostics::telemetryAfterSend(now, r, fixedNow());
  // The next period starts where the report ended, not at some later moment, so no time between
  // two reports is left uncovered.
  EXPECT_EQ(now.period_start_at, r.period_end);
  // 4 runs counted less 3 reported.
  EXPECT_EQ(now.runs, 1);
  EXPECT_EQ(now.succeeded, 0);
  EXPECT_EQ(now.download_seconds, 0);
  // update_failed falls from 1 to 0 and its entry goes; comparing the whole map would show a
  // leftover zero.
  EXPECT_EQ(now.failures, (base::Map<int64_t>{{"update_busy", 1}}));
  EXPECT_EQ(now.repaired, (base::Map<int64_t>{{"a.dll", 1}}));
  EXPECT_EQ(now.last_sent_at, "2026-03-01T12:00:00Z");
  EXPECT_EQ(now.last_attempt_at, now.last_sent_at);
  EXPECT_EQ(now.last_result, "sent");
  EXPECT_EQ(now.last_error, "");
  // The lifetime totals are not part of the report: the sent total goes from 4 to 5 and the number
  // of drops stays.
  EXPECT_EQ(now.total_sent, 5);
  EXPECT_EQ(now.dropped, 2);
}

TEST(TelemetryDrop, ClearsTheCountersAndCountsTheDrop) {
  telemetryState t;
  t.runs = 9;
  t.failures["x"] = 1;
  t.last_sent_at = "2026-01-01T00:00:00Z";
  t.last_error = "e";
  t.total_sent = 3;
  t.dropped = 1;
  diagnostics::dropTelemetry(t, fixedNow());
  // The run and failure keys are missing because the counters were cleared. The last sending time,
  // the last error and the sent total survive a drop, while the period starts anew and the drops
  // go from 1 to 2.
  EXPECT_EQ(base::json::dump(base::json::encode(t), base::json::Style::compact),
            R"({"period_start_at":"2026-03-01T12:00:00Z","last_attempt_at":"2026-03-01T12:00:00Z",)"
            R"("last_sent_at":"2026-01-01T00:00:00Z","last_result":"expired","last_error":"e","total_sent":3,"dropped":2})");
}

// When a report is due, when a period expires, and what each outcome leaves in the state.
TEST_F(TelemetrySend, DueExpiredAndNotDue) {
  // The 168-hour limit is checked apart from the period length. With 14'400 minutes, that is 240
  // hours, a start 150 hours back is still waiting, while one 192 hours back has passed the limit
  // before its report could fall due.
  struct Case {
    const char* name;
    std::string start;
    int64_t periodMinutes;
    const char* want;
  } cases[] = {
      {"blank start is due at once", "", 0, "sent"},
      {"exactly seven days is still a report", at(-168h), 0, "sent"},
      {"a second past seven days expires", at(-168h - 1s), 0, "expired"},
      {"a start in the future is not due", at(1h), 0, "not_due"},
      {"a start a day ahead is not due", at(24h), 0, "not_due"},
      // stamped while the clock ran ahead: as if blank, so the counts go out now, not after the skew
      {"a start a year ahead is due at once", at(8760h), 0, "sent"},
      {"one-minute period, 59 s", at(-59s), 1, "not_due"},
      {"one-minute period, 60 s", at(-60s), 1, "sent"},
      {"zero period means a day", at(-23h), 0, "not_due"},
      {"a period beyond seven days never reports", at(-192h), 14'400, "expired"},
      {"eight days into that period but not yet expired", at(-150h), 14'400, "not_due"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one stored state, so the run count is set again before each send.
    countedSince(c.start, c.periodMinutes);
    // The server keeps the requests of earlier rows, hence the comparison with the number before
    // the call.
    const size_t before = server.requests().size();
    EXPECT_EQ(diagnostics::sendTelemetryReport(fixedNow(), env), c.want);
    const auto t = *state().telemetry;
    // Wrapped in a string to compare the text; two character pointers would compare addresses.
    if (std::string(c.want) == "sent") {
      ASSERT_EQ(server.requests().size(), before + 1);
      EXPECT_EQ(t.runs, 0);
      EXPECT_EQ(t.period_start_at, "2026-03-01T12:00:00Z");
    } else if (std::string(c.want) == "expired") {
      EXPECT_EQ(server.requests().size(), before);
      // Expired counts are gone although no request went out.
      EXPECT_EQ(t.runs, 0);
      EXPECT_EQ(t.last_result, "expired");
    } else {
      EXPECT_EQ(server.requests().size(), before);
      EXPECT_EQ(t.runs, 1);
      // Waiting must not move the start, or the report would be put off again at each check.
      EXPECT_EQ(t.period_start_at, c.start);
    }
  }
}

TEST_F(TelemetrySend, PostsTheReportAsJSON) {
  editState([&](model::launcherState& s) {
    s.install->active_version = "1.4.0";
    // 25 hours back is past the one-day default, so the report is due. The one call counts the
    // run, files the failure code and opens the period at 11:00 the day before.
    noteTelemetryRunResult(*s.telemetry, "update_no_network", fixedNow() - 25h);
  });
  ASSERT_EQ(diagnostics::sendTelemetryReport(fixedNow(), env), "sent");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/client/zel27/reports");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  // The id comes from the fixture's state and is spliced in, so the rest of the body can still be
  // compared exactly.
  EXPECT_EQ(reqs[0].body, R"({"install_id":")" + installID() +
                              R"(","client_version":"1.4.0","launcher_version":"0.2.55","channel":"stable",)"
                              R"("period_start":"2026-02-28T11:00:00Z","period_end":"2026-03-01T12:00:00Z","runs":1,)"
                              R"("succeeded":0,"declined":0,"failures":{"update_no_network":1},"bytes_downloaded":0,)"
                              R"("bytes_from_cache":0,"download_seconds":0,"integrity_checks":0,"integrity_mismatches":0})");
  const auto t = *state().telemetry;
  EXPECT_EQ(t.total_sent, 1);
  EXPECT_TRUE(t.failures.empty());
  EXPECT_EQ(t.last_result, "sent");
}

TEST_F(TelemetrySend, RefusalKeepsTheCountsAndRecordsTheStatusLine) {
  for (int status : {404, 503}) {
    // Starting blank makes the report due at once in both passes.
    countedSince("");
    server.script({status, status == 404 ? "Not Found" : "Service Unavailable", "busy"});
    EXPECT_EQ(diagnostics::sendTelemetryReport(fixedNow(), env), "failed");
    const auto t = *state().telemetry;
    EXPECT_EQ(t.runs, 1);
    EXPECT_EQ(t.last_result, "failed");
    EXPECT_EQ(t.last_attempt_at, "2026-03-01T12:00:00Z");
    // The error keeps the status code and reason but not the reply body "busy".
    EXPECT_EQ(t.last_error, status == 404 ? "служба сводок ответила 404 Not Found"
                                          : "служба сводок ответила 503 Service Unavailable");
  }
}

TEST_F(TelemetrySend, NothingToSendOrNowhereToSendIt) {
  // Nothing counted, or no state file: no trace at all.
  EXPECT_EQ(diagnostics::sendTelemetryReport(fixedNow(), env), "none");
  EXPECT_TRUE(state().telemetry->last_result.empty());
  model::launcherEnv missing = testing_support::runEnv(root / "elsewhere");
  EXPECT_EQ(diagnostics::sendTelemetryReport(fixedNow(), missing), "none");
  // Looking for a state must not create the directory it would live in.
  EXPECT_FALSE(base::fs::exists(root / "elsewhere"));

  // Without a count the sender would answer "none" before it looked at the address.
  countedSince("");
  model::launcherEnv noURL = env;
  noURL.manifestURL = "";
  EXPECT_EQ(diagnostics::sendTelemetryReport(fixedNow(), noURL), "no_endpoint");
  EXPECT_EQ(state().telemetry->last_result, "no_endpoint");
  EXPECT_EQ(state().telemetry->runs, 1);

  // Clearing the id through the normal save is not enough, as saving may put a new one in; the
  // file is therefore edited as JSON below.
  editState([](model::launcherState& s) { s.launcher->install_id = ""; });
  // Without an install id on disk the attempt is recorded (recording itself may mint a new id).
  auto raw = base::fs::readFile(model::statePath(env.rootDir));
  ASSERT_TRUE(raw);
  auto j = base::json::parse(*raw);
  ASSERT_TRUE(j);
  (*j)["launcher"]["install_id"] = "";
  ASSERT_TRUE(base::fs::writeFile(model::statePath(env.rootDir), j->dump()));
  EXPECT_EQ(diagnostics::sendTelemetryReport(fixedNow(), env), "no_install_id");
  EXPECT_EQ(state().telemetry->last_result, "no_install_id");
  // Covers the whole test: none of the four outcomes above reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TelemetrySend, AtStartTriesOncePerProcess) {
  // The first call found nothing to send; a later one with counts still does nothing.
  diagnostics::sendTelemetryAtStart(env);
  countedSince("");
  diagnostics::sendTelemetryAtStart(env);
  EXPECT_TRUE(server.requests().empty());
  // The periodic sender is not limited that way.
  diagnostics::sendTelemetryIfDue(env);
  diagnostics::sendTelemetryIfDue(env);  // not due any more: the period began at the report
  // Both start-up calls sent nothing and the two periodic calls sent one report between them.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
