// model: the state file's "diagnostics" section, diagnosticsState: the last failure of an update run and of
// the launcher's own update. The whole state is model/state.h; a file that reads or fills this section
// includes this header.
#pragma once

#include <string>

namespace model {

struct diagnosticsState {
  std::string last_error_code;
  std::string last_error_message;
  std::string last_error_at;
  std::string last_error_stage;
  std::string last_self_update_error_code;
  std::string last_self_update_error_message;
  std::string last_self_update_error_at;
  template <class V>
  void fields(V& v) {
    v("last_error_code", last_error_code);
    v("last_error_message", last_error_message);
    v("last_error_at", last_error_at);
    v("last_error_stage", last_error_stage);
    v("last_self_update_error_code", last_self_update_error_code);
    v("last_self_update_error_message", last_self_update_error_message);
    v("last_self_update_error_at", last_self_update_error_at);
  }
};

}  // namespace model
