// model: the outcome of one removal of old version directories (content/cleanup.h makes it after an
// activation) and the kept-user-data notice it leaves for the user, both kept in the record of the run
// that made them (model/run.h), where the faces read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace model {

// One version directory kept because it holds user data.
struct keptUserData {
  std::string name;
  std::string marker;  // the user-data entry found, relative to the directory, '/' separators
  int64_t bytes = 0;
  template <class V>
  void fields(V& v) {
    v("name", name);
    v("marker", marker);
    v("bytes", bytes);
  }
};

struct versionsCleanupResult {
  std::vector<std::string> removed_versions;  // in the order handled
  int64_t freed_bytes = 0;                     // versions plus the package cache
  std::vector<std::string> cleanup_failures;   // versions first, then the cache, then a failed save
  int64_t removed_packages = 0;
  std::vector<keptUserData> kept_user_data;
  // Nothing removed and nothing failed (kept user data alone does not count).
  bool empty() const { return removed_versions.empty() && removed_packages == 0 && cleanup_failures.empty(); }
};

// The notice of the kept directories the user has not been told of yet, and their names until the
// notice counts as shown (confirmed: the names go to the state, the texts stay).
struct keptUserDataPending {
  std::string text;        // as the console reads it
  std::string windowText;  // as the window shows it (sizes in the language's number style)
  std::vector<std::string> names;
};

}  // namespace model
