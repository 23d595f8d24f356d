// model: the state file's "telemetry" section, telemetryState: the usage counters of the current period and
// their sending. The whole state is model/state.h; a file that reads or fills this section includes this
// header.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "model/telemetry_counters.h"

namespace model {

struct telemetryState : telemetryCounters {
  std::string period_start_at;
  std::string last_attempt_at;
  std::string last_sent_at;
  std::string last_result;
  std::string last_error;
  int64_t total_sent = 0;
  int64_t dropped = 0;
  template <class V>
  void fields(V& v) {
    v("period_start_at", period_start_at, base::omitEmpty);
    eachTelemetryCounter([&](const char* name, auto& counter) { v(name, counter, base::omitEmpty); }, *this);
    v("last_attempt_at", last_attempt_at, base::omitEmpty);
    v("last_sent_at", last_sent_at, base::omitEmpty);
    v("last_result", last_result, base::omitEmpty);
    v("last_error", last_error, base::omitEmpty);
    v("total_sent", total_sent, base::omitEmpty);
    v("dropped", dropped, base::omitEmpty);
  }
};

}  // namespace model
