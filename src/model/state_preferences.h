// model: the state file's "preferences" section, preferencesState: the player preferences taken over from the
// previous client. The whole state is model/state.h; a file that reads or fills this section includes this
// header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace model {

struct preferencesState {
  std::string last_nick;
  std::string current_lang;
  std::string last_domain;
  std::optional<int64_t> timeout_away;
  std::optional<bool> use_left_mouse_click;
  std::optional<bool> use_hot_key;
  std::optional<int64_t> hot_key;
  template <class V>
  void fields(V& v) {
    v("last_nick", last_nick);
    v("current_lang", current_lang);
    v("last_domain", last_domain);
    v("timeout_away", timeout_away, base::omitEmpty);
    v("use_left_mouse_click", use_left_mouse_click, base::omitEmpty);
    v("use_hot_key", use_hot_key, base::omitEmpty);
    v("hot_key", hot_key, base::omitEmpty);
  }
};

}  // namespace model
