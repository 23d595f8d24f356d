// model: the state file's "rollback" section, rollbackState: the version to switch back to and why. The whole
// state is model/state.h; a file that reads or fills this section includes this header.
#pragma once

#include <string>

namespace model {

struct rollbackState {
  std::string previous_version;
  std::string rollback_candidate;
  std::string rollback_reason;
  template <class V>
  void fields(V& v) {
    v("previous_version", previous_version);
    v("rollback_candidate", rollback_candidate);
    v("rollback_reason", rollback_reason);
  }
};

}  // namespace model
