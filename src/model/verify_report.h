// model: the report of one check of the installed files (content/verify.h makes it), kept in the
// record of the run that made the check (model/run.h) and printed as the command "verify-install"
// prints it.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "model/inventory.h"

namespace model {

// One broken file.
struct verifyFinding {
  std::string path;
  std::string root;
  std::string package_id;
  std::string module_id;
  std::string problem;  // "missing", "size" or "hash"
  std::string detail;   // for people
  // The inventory key of path and root.
  std::string key() const { return model::installedFileKey(root, path); }
  template <class V>
  void fields(V& v) {
    v("path", path);
    v("root", root);
    v("package_id", package_id);
    v("module_id", module_id);
    v("problem", problem);
    v("detail", detail, base::omitEmpty);
  }
};

// The outcome of one run.
struct verifyReport {
  std::string version;
  std::string result;
  int64_t checked_files = 0;
  int64_t hashed_files = 0;
  int64_t fast_ms = 0;
  int64_t total_ms = 0;
  base::List<std::string> uncovered_packages;  // sorted
  base::List<verifyFinding> broken;           // inventory order
  base::List<std::string> repaired;           // sorted
  base::List<std::string> unrepaired;         // sorted (finding order when the repair stopped early)
  std::string repair_error;
  bool network_trouble = false;
  std::string state_path;
  template <class V>
  void fields(V& v) {
    v("version", version);
    v("result", result);
    v("checked_files", checked_files);
    v("hashed_files", hashed_files);
    v("fast_ms", fast_ms);
    v("total_ms", total_ms);
    v("uncovered_packages", uncovered_packages, base::omitEmpty);
    v("broken", broken, base::omitEmpty);
    v("repaired", repaired, base::omitEmpty);
    v("unrepaired", unrepaired, base::omitEmpty);
    v("repair_error", repair_error, base::omitEmpty);
    v("network_trouble", network_trouble, base::omitEmpty);
    v("state_path", state_path, base::omitEmpty);
  }
};

}  // namespace model
