// model: the state file's "launcher" section, launcherInfo: the launcher that keeps the state: its version,
// first and last run, the restart hand-over stamp and the install id. The whole state is model/state.h; a
// file that reads or fills this section includes this header.
#pragma once

#include <string>

#include "base/json.h"

namespace model {

struct launcherInfo {
  std::string version;
  std::string first_run_at;
  std::string last_run_at;
  std::string restart_handoff_at;
  std::string install_id;
  template <class V>
  void fields(V& v) {
    v("version", version);
    v("first_run_at", first_run_at);
    v("last_run_at", last_run_at);
    v("restart_handoff_at", restart_handoff_at, base::omitEmpty);
    v("install_id", install_id);
  }
};

}  // namespace model
