// model: the state file's "modules" section, modulesState: the module selection, the modules installed by
// version, and the additional interface languages. The whole state is model/state.h; a file that reads or
// fills this section includes this header.
#pragma once

#include <string>

#include "base/json.h"

namespace model {

struct modulesState {
  base::List<std::string> selected;
  base::Map<std::string> installed;
  base::List<std::string> incomplete;
  base::List<std::string> languages;
  template <class V>
  void fields(V& v) {
    v("selected", selected);
    v("installed", installed);
    v("incomplete", incomplete, base::omitEmpty);
    v("languages", languages, base::omitEmpty);
  }
};

}  // namespace model
