// model: the state file's "cleanup" section, cleanupState: the user data a removal of versions has announced.
// The whole state is model/state.h; a file that reads or fills this section includes this header.
#pragma once

#include <string>

#include "base/json.h"

namespace model {

struct cleanupState {
  base::List<std::string> announced_user_data;
  template <class V>
  void fields(V& v) {
    v("announced_user_data", announced_user_data, base::omitEmpty);
  }
};

}  // namespace model
