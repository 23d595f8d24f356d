/*
 * Takes the counters kept in the state file, posts them as a report once per period and subtracts
 * what was sent. sendTelemetryReport carries the path: it reads a snapshot, stops early when there
 * is nothing to send, the data is too old or the period is not over, then builds and posts the
 * report. Outcomes are written through saveTelemetryState, which loads the state again, so the
 * state it changes is not the snapshot the report was built from. The overloads of reportCounter
 * and subtractSent let one eachTelemetryCounter call handle counters of different types.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <type_traits>

#include "base/fs.h"
#include "base/text.h"
#include "model/env.h"
#include "model/installid.h"
#include "model/manifest.h"
#include "model/state.h"
#include "net/url.h"
#include "model/state_telemetry.h"
#include "model/state_update_policy.h"
#include "model/telemetry.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/internal.h"

namespace diagnostics {

namespace {

constexpr auto kExpiry = std::chrono::seconds(604'800);  // 7 days
constexpr auto kPostDeadline = std::chrono::seconds(5);

// What a report carries of one counter: the figure, the counts with a code and above 0, the repairs
// with a target and above 0, most repaired first.
void reportCounter(int64_t& out, int64_t counted) { out = counted; }
void reportCounter(double& out, double counted) { out = counted; }
void reportCounter(base::Map<int64_t>& out, const base::Map<int64_t>& counted) {
  for (const auto& [code, count] : counted) {
    if (count > 0 && !base::isBlank(code)) out[code] = count;
  }
}
void reportCounter(base::List<telemetryRepair>& out, const base::Map<int64_t>& counted) {
  std::vector<telemetryRepair> repaired;
  for (const auto& [target, count] : counted) {
    if (count > 0 && !base::isBlank(target)) repaired.push_back({target, count});
  }
  // Equal counts are ordered by target, so the same counters give the same list: b=2, a=2, c=5
  // becomes c, a, b.
  std::sort(repaired.begin(), repaired.end(), [](const telemetryRepair& a, const telemetryRepair& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.target < b.target;
  });
  if (!repaired.empty()) out = repaired;
}

// A sent report taken off one counter: what it reported, never below 0; a count that reaches 0 goes.
void subtractSent(int64_t& stored, int64_t reported) { stored = std::max<int64_t>(stored - reported, 0); }
void subtractSent(double& stored, double reported) { stored = std::max(stored - reported, 0.0); }
void subtractSent(base::Map<int64_t>& stored, const std::map<std::string, int64_t>& reported) {
  for (auto it = stored.begin(); it != stored.end();) {
    auto r = reported.find(it->first);
    // A code the report did not carry loses nothing. Stored a=5, b=2 less reported a=3, b=2 leaves
    // a=2, and b is erased.
    it->second -= r == reported.end() ? 0 : r->second;
    // erase already returns the next entry, so the loop header must not advance the iterator as
    // well.
    it = it->second <= 0 ? stored.erase(it) : std::next(it);
  }
}
void subtractSent(base::Map<int64_t>& stored, const base::List<telemetryRepair>& reported) {
  std::map<std::string, int64_t> repaired;
  // Sums by target first, so a target listed twice is subtracted in full by the map overload.
  for (const auto& r : reported) repaired[r.target] += r.count;
  subtractSent(stored, repaired);
}

// A start stamped while the clock ran ahead counts as unknown, like a blank one: the report is due at
// once instead of after the skew, and the sent report starts the next period at the right time.
std::optional<base::TimePoint> periodStart(const telemetryState& t, base::TimePoint now) {
  return base::parsePastStamp(t.period_start_at, now);
}

// Leaves the counters, the period start and last_sent_at alone, so a later call can still send the
// same figures.
void noteTelemetryAttempt(base::TimePoint now, const std::string& result, const std::string& error, const launcherEnv& env) {
  saveTelemetryState(
      [&](telemetryState& t) {
        t.last_attempt_at = base::formatRFC3339(now);
        t.last_result = result;
        t.last_error = error;
      },
      env);
}

}  // namespace

void noteTelemetrySelfUpdateFailure(telemetryState& t, const std::string& code, base::TimePoint now) {
  // reportCounter skips blank codes, so a count under one would never be sent.
  if (base::isBlank(code)) return;
  model::beginTelemetryPeriod(t, now);
  t.self_update_failures[code] += 1;
}

std::pair<launcherState, bool> loadStateForTelemetry(const launcherEnv& env) {
  auto st = model::readStandState(env.rootDir);
  // A failed read and an absent state look the same to the caller: a default state and false.
  if (!st || !st->has_value()) return {launcherState{}, false};
  return {std::move(**st), true};
}

base::Duration telemetryPeriodFor(const launcherState& state) {
  const int64_t minutes = state.update_policy->telemetry_period_minutes;
  // Zero or a negative figure means the default day; 90 gives an hour and a half.
  if (minutes <= 0) return std::chrono::hours(24);
  return std::chrono::minutes(std::max<int64_t>(minutes, 1));
}

bool telemetryEmpty(const telemetryState& t) {
  bool empty = true;
  model::eachTelemetryCounter(
      [&]<class C>(const char*, const C& counter) {
        if constexpr (std::is_arithmetic_v<C>) {
          empty = empty && counter == 0;
        } else {
          // A container is empty only without entries; the counts inside it are not looked at.
          empty = empty && counter.empty();
        }
      },
      t);
  return empty;
}

telemetryReport buildTelemetryReport(const telemetryState& t, base::TimePoint now, const std::string& installID,
                                     const std::string& clientVersion, const std::string& launcherVersion,
                                     const std::string& channel) {
  telemetryReport r;
  r.install_id = installID;
  r.client_version = clientVersion;
  r.launcher_version = launcherVersion;
  r.channel = channel;
  auto start = periodStart(t, now);
  // With an unknown start the report covers a period of zero length, from now to now.
  r.period_start = base::formatRFC3339(start && *start <= now ? *start : now);
  r.period_end = base::formatRFC3339(now);
  model::eachTelemetryCounter([](const char*, auto& out, const auto& counted) { reportCounter(out, counted); }, r, t);
  return r;
}

void telemetryAfterSend(telemetryState& t, const telemetryReport& sent, base::TimePoint now) {
  // The next period starts where the sent one ended, so no time falls between two reports.
  t.period_start_at = sent.period_end;
  // Subtracting instead of clearing keeps what was counted while the report was on its way: 7
  // stored and 5 sent leaves 2.
  model::eachTelemetryCounter([](const char*, auto& stored, const auto& reported) { subtractSent(stored, reported); },
                              t, sent);
  t.last_attempt_at = t.last_sent_at = base::formatRFC3339(now);
  t.last_result = "sent";
  t.last_error.clear();
  t.total_sent += 1;
}

void dropTelemetry(telemetryState& t, base::TimePoint now) {
  // Starting from a fresh value resets every counter at once; only the history fields copied below
  // survive. t is replaced last because those copies still read it.
  telemetryState fresh;
  fresh.period_start_at = base::formatRFC3339(now);
  fresh.last_attempt_at = fresh.period_start_at;
  fresh.last_result = "expired";
  fresh.dropped = t.dropped + 1;
  fresh.last_sent_at = t.last_sent_at;
  fresh.last_error = t.last_error;
  fresh.total_sent = t.total_sent;
  t = std::move(fresh);
}

// change is not called when the state cannot be loaded, and a failed save is not passed on, so
// callers cannot tell whether the change was kept.
void saveTelemetryState(const std::function<void(telemetryState&)>& change, const launcherEnv& env) {
  auto st = model::ensureState(env);
  if (!st) return;
  change(*st->state.telemetry);
  (void)model::saveState(env.rootDir, st->state);
}

base::Status postTelemetryReport(net::steadyTime deadline, const std::string& endpoint, const telemetryReport& report) {
  auto response = TRY(detail::post(deadline, endpoint, "application/json", compactJSON(report)));
  TRY(detail::drain(response));
  response.close();
  // The body is drained and the response closed before this check, so a refusal is cleaned up like
  // a success. 204 passes, 302 is an error.
  if (response.statusCode() < 200 || response.statusCode() > 299) {
    return base::Error("служба сводок ответила " + response.status());
  }
  return {};
}

std::string sendTelemetryReport(base::TimePoint now, const launcherEnv& env) {
  auto [state, ok] = loadStateForTelemetry(env);
  if (!ok) return "none";
  const telemetryState& t = *state.telemetry;
  if (telemetryEmpty(t)) return "none";
  auto start = periodStart(t, now);
  // Checked before the due test, since data this old would usually count as due too. With a
  // 24-hour period, a start 3 hours ago is not due, 30 hours ago is sent and 8 days ago is
  // dropped; exactly 7 days is still sent.
  if (start && now - *start > kExpiry) {
    saveTelemetryState([&](telemetryState& s) { dropTelemetry(s, now); }, env);
    return "expired";
  }
  const bool due = !start || now - *start >= telemetryPeriodFor(state);
  if (!due) return "not_due";
  const std::string endpoint = net::clientAPIURL(env.manifestURL, "reports");
  if (endpoint.empty()) {
    noteTelemetryAttempt(now, "no_endpoint", "", env);
    return "no_endpoint";
  }
  const std::string installID = model::anonymousInstallID(env);
  if (installID.empty()) {
    noteTelemetryAttempt(now, "no_install_id", "", env);
    return "no_install_id";
  }
  telemetryReport report = buildTelemetryReport(t, now, installID, model::installedVersionForRequest(env),
                                                env.launcherVersion, env.channel);
  // The deadline runs on the steady clock, so setting the system time during the request does not
  // move it.
  if (auto s = postTelemetryReport(std::chrono::steady_clock::now() + kPostDeadline, endpoint, report); !s) {
    noteTelemetryAttempt(now, "failed", s.error().message(), env);
    return "failed";
  }
  saveTelemetryState([&](telemetryState& s) { telemetryAfterSend(s, report, now); }, env);
  return "sent";
}

void sendTelemetryAtStart(const launcherEnv& env) {
  bool expected = false;
  // The flag is taken before sending, so only the first call in the process tries, even when that
  // attempt fails.
  if (!detail::telemetryStartDone.compare_exchange_strong(expected, true)) return;
  (void)sendTelemetryReport(base::now(), env);
}

// Needs no flag: after a recorded send the period start has moved on, and the next call ends with
// "not_due" until the period is over.
void sendTelemetryIfDue(const launcherEnv& env) { (void)sendTelemetryReport(base::now(), env); }

}  // namespace diagnostics
