// model: the counting side of usage telemetry, on the state's "telemetry" section. The
// counters work in memory on a state the caller loaded and will save; only noteTelemetry loads and
// saves by itself. Sending reports belongs to the diagnostics component. Any thread, own copy.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/time.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"

namespace model {

void beginTelemetryPeriod(telemetryState& t, base::TimePoint now);
void noteTelemetryRunResult(telemetryState& t, const std::string& failureCode, base::TimePoint now);
void noteTelemetryDecline(telemetryState& t, base::TimePoint now);
void noteTelemetryTraffic(telemetryState& t, int64_t bytesFetched, int64_t bytesFromCache, base::TimePoint now, double seconds);
// result: the verification's result word; broken: it found broken files; repaired: the repaired paths.
void noteTelemetryVerify(telemetryState& t, base::TimePoint now, const std::string& result, bool broken,
                         const std::vector<std::string>& repaired);
// The last element of a path ('\' read as '/', trailing '/' cut); "" for a blank path.
std::string telemetryTargetName(const std::string& path);
// Loads or creates the state, applies the update to its telemetry section and saves; silent.
void noteTelemetry(const std::function<void(telemetryState&)>& update, const launcherEnv& env);

}  // namespace model
