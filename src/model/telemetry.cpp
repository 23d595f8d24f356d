/*
 * Adds the outcomes of runs, transfers and file checks to the telemetry counters. The recording
 * functions open the period before they count, so counted values have a start time to belong to.
 * noteTelemetry wraps such an update in a load and a save of the state.
 */
#include "model/telemetry.h"

#include "base/text.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_telemetry.h"

namespace model {

void beginTelemetryPeriod(telemetryState& t, base::TimePoint now) {
  // A start already set stays, so later calls in the same period keep the first time.
  if (base::isBlank(t.period_start_at)) t.period_start_at = base::formatRFC3339(now);
}

void noteTelemetryRunResult(telemetryState& t, const std::string& failureCode, base::TimePoint now) {
  beginTelemetryPeriod(t, now);
  t.runs += 1;
  // A run counts either under its failure code or as succeeded; declined runs are counted in
  // noteTelemetryDecline, which raises runs as well.
  if (!failureCode.empty()) {
    t.failures[failureCode] += 1;
  } else {
    t.succeeded += 1;
  }
}

void noteTelemetryDecline(telemetryState& t, base::TimePoint now) {
  beginTelemetryPeriod(t, now);
  t.runs += 1;
  t.declined += 1;
}

void noteTelemetryTraffic(telemetryState& t, int64_t bytesFetched, int64_t bytesFromCache, base::TimePoint now, double seconds) {
  if (bytesFetched < 1 && bytesFromCache < 1) return;
  beginTelemetryPeriod(t, now);
  if (bytesFetched > 0) t.bytes_downloaded += bytesFetched;
  if (bytesFromCache > 0) t.bytes_from_cache += bytesFromCache;
  // Time counts only alongside fetched bytes, so a transfer served wholly from the cache adds
  // none.
  if (bytesFetched > 0 && seconds > 0) t.download_seconds += seconds;
}

std::string telemetryTargetName(const std::string& path) {
  std::string p = base::replaceAll(base::trimSpace(path), "\\", "/");
  if (p.empty()) return "";
  std::string_view v = base::trimRight(p, "/");
  // A path of slashes alone trims to nothing and yields ".", while "C:\app\bin\" is cut to
  // "C:/app/bin" and yields "bin".
  if (v.empty()) return ".";
  size_t slash = v.rfind('/');
  return std::string(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

void noteTelemetryVerify(telemetryState& t, base::TimePoint now, const std::string& result, bool broken,
                         const std::vector<std::string>& repaired) {
  // Any other result word leaves the counters and the period start untouched.
  if (result != "ok" && result != "diverged" && result != "repaired" && result != "unrepaired") return;
  beginTelemetryPeriod(t, now);
  t.integrity_checks += 1;
  if (broken) t.integrity_mismatches += 1;
  for (const auto& path : repaired) {
    std::string name = telemetryTargetName(path);
    if (!name.empty()) t.repaired[name] += 1;
  }
}

void noteTelemetry(const std::function<void(telemetryState&)>& update, const launcherEnv& env) {
  auto st = ensureState(env);
  // Without a state the update is not called and its counts are dropped.
  if (!st) return;
  update(*st->state.telemetry);
  (void)saveState(env.rootDir, st->state);
}

}  // namespace model
