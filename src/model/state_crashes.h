// model: the state file's "crashes" section, crashesState: the sending of the client's crash dumps. The whole
// state is model/state.h; a file that reads or fills this section includes this header.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace model {

struct crashesState {
  std::string last_attempt_at;
  std::string last_sent_at;
  std::string last_result;
  std::string last_error;
  int64_t last_sent = 0;
  int64_t pending = 0;
  int64_t skipped = 0;
  int64_t total_sent = 0;
  template <class V>
  void fields(V& v) {
    v("last_attempt_at", last_attempt_at, base::omitEmpty);
    v("last_sent_at", last_sent_at, base::omitEmpty);
    v("last_result", last_result, base::omitEmpty);
    v("last_error", last_error, base::omitEmpty);
    v("last_sent", last_sent, base::omitEmpty);
    v("pending", pending, base::omitEmpty);
    v("skipped", skipped, base::omitEmpty);
    v("total_sent", total_sent, base::omitEmpty);
  }
};

}  // namespace model
