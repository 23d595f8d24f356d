// model: the usage counters of the telemetry, in a header of their own: the state's "telemetry"
// section (model/state_telemetry.h) and the report (diagnostics/diagnostics.h) both embed them, and the
// report's header need not pull the state file's records for it.
#pragma once

#include <cstdint>

#include "base/json.h"

namespace model {

// The usage counters, declared once for the two records that carry them: the state's "telemetry"
// section, which counts, and the report (diagnostics), which sends what was counted and is then taken
// off the state. The repairs are a map of target to count in the state and a ranked list in the
// report, so the record takes the form of that one counter as a parameter.
template <class Repairs>
struct telemetryCountersOf {
  int64_t runs = 0;
  int64_t succeeded = 0;
  int64_t declined = 0;
  base::Map<int64_t> failures;
  base::Map<int64_t> self_update_failures;
  int64_t bytes_downloaded = 0;
  int64_t bytes_from_cache = 0;
  double download_seconds = 0;
  int64_t integrity_checks = 0;
  int64_t integrity_mismatches = 0;
  Repairs repaired;
};
using telemetryCounters = telemetryCountersOf<base::Map<int64_t>>;

// The one walk over the counters: f(name, counter of each record given) for every counter, in the
// order both documents write them. Everything done to all counters (writing, reading, the emptiness
// test, building the report, taking a sent report off) goes through here, so a new counter is one
// member and one line below.
template <class F, class... Counters>
void eachTelemetryCounter(F&& f, Counters&... c) {
  f("runs", c.runs...);
  f("succeeded", c.succeeded...);
  f("declined", c.declined...);
  f("failures", c.failures...);
  f("self_update_failures", c.self_update_failures...);
  f("bytes_downloaded", c.bytes_downloaded...);
  f("bytes_from_cache", c.bytes_from_cache...);
  f("download_seconds", c.download_seconds...);
  f("integrity_checks", c.integrity_checks...);
  f("integrity_mismatches", c.integrity_mismatches...);
  f("repaired", c.repaired...);
}

}  // namespace model
