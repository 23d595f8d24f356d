// model: the state file's "install" section, installState: the installed client: the active, last good,
// pending and staged versions, the install root and mode. The whole state is model/state.h; a file that reads
// or fills this section includes this header.
#pragma once

#include <string>

#include "base/json.h"

namespace model {

struct installState {
  std::string active_version;
  std::string last_successful_version;
  std::string pending_activation_version;
  std::string staging_version;
  std::string install_root;
  std::string install_mode;
  std::string environment;
  template <class V>
  void fields(V& v) {
    v("active_version", active_version);
    v("last_successful_version", last_successful_version);
    v("pending_activation_version", pending_activation_version);
    v("staging_version", staging_version, base::omitEmpty);
    v("install_root", install_root);
    v("install_mode", install_mode);
    v("environment", environment, base::omitEmpty);
  }
};

}  // namespace model
