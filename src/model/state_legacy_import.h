// model: the state file's "legacy_import" section, legacyImportState: what an import of the previous client
// generation took over and from where, with the profiles it found. The whole state is model/state.h; a file
// that reads or fills this section includes this header.
#pragma once

#include <string>

#include "base/json.h"

namespace model {

struct legacyProfileInfo {
  std::string nickname;
  std::string path;
  bool has_options = false;
  bool has_nickname_cache = false;
  bool has_player_db = false;
  template <class V>
  void fields(V& v) {
    v("nickname", nickname);
    v("path", path);
    v("has_options", has_options);
    v("has_nickname_cache", has_nickname_cache);
    v("has_player_db", has_player_db);
  }
};

struct legacyImportState {
  std::string imported_at;
  std::string legacy_root;
  std::string legacy_data_root;
  std::string registry_source;
  base::List<std::string> imported_keys;
  std::string selected_profile;
  base::List<legacyProfileInfo> profiles;
  template <class V>
  void fields(V& v) {
    v("imported_at", imported_at);
    v("legacy_root", legacy_root);
    v("legacy_data_root", legacy_data_root);
    v("registry_source", registry_source);
    v("imported_keys", imported_keys);
    v("selected_profile", selected_profile);
    v("profiles", profiles);
  }
};

}  // namespace model
