// model: the state file's "verify" section, verifyState: the checks of the installed files: the last result,
// the files that failed, and the versions written since the last start of Windows. The whole state is
// model/state.h; a file that reads or fills this section includes this header.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace model {

struct verifyFileRecord {
  std::string path;
  std::string root;
  std::string package_id;
  std::string module_id;
  std::string version;
  std::string problem;
  std::string first_failed_at;
  std::string last_failed_at;
  int64_t failures = 0;
  std::string last_repaired_at;
  int64_t repairs = 0;
  template <class V>
  void fields(V& v) {
    v("path", path);
    v("root", root);
    v("package_id", package_id, base::omitEmpty);
    v("module_id", module_id, base::omitEmpty);
    v("version", version, base::omitEmpty);
    v("problem", problem, base::omitEmpty);
    v("first_failed_at", first_failed_at, base::omitEmpty);
    v("last_failed_at", last_failed_at, base::omitEmpty);
    v("failures", failures, base::omitEmpty);
    v("last_repaired_at", last_repaired_at, base::omitEmpty);
    v("repairs", repairs, base::omitEmpty);
  }
};

struct verifyState {
  std::string last_check_at;
  std::string last_check_version;
  std::string last_check_result;
  std::string last_repair_at;
  int64_t checked_files = 0;
  int64_t hashed_files = 0;
  int64_t fast_ms = 0;
  int64_t total_ms = 0;
  base::List<std::string> uncovered_packages;
  base::List<verifyFileRecord> files;
  // Versions whose files a run wrote while Windows ran since unsettled_system_start (Unix seconds):
  // until a check after a restart of Windows has hashed them, a power cut may have kept the records of
  // such a run and lost some of the data it wrote.
  base::List<std::string> unsettled_versions;
  int64_t unsettled_system_start = 0;
  template <class V>
  void fields(V& v) {
    v("last_check_at", last_check_at, base::omitEmpty);
    v("last_check_version", last_check_version, base::omitEmpty);
    v("last_check_result", last_check_result, base::omitEmpty);
    v("last_repair_at", last_repair_at, base::omitEmpty);
    v("checked_files", checked_files, base::omitEmpty);
    v("hashed_files", hashed_files, base::omitEmpty);
    v("fast_ms", fast_ms, base::omitEmpty);
    v("total_ms", total_ms, base::omitEmpty);
    v("uncovered_packages", uncovered_packages, base::omitEmpty);
    v("files", files, base::omitEmpty);
    v("unsettled_versions", unsettled_versions, base::omitEmpty);
    v("unsettled_system_start", unsettled_system_start, base::omitEmpty);
  }
};

// Notes that a run writes files of version (before it records them as installed).
void noteUnsettledWrite(verifyState& v, const std::string& version);
// The version was written during an earlier run of Windows than the current one.
bool unsettledSinceRestart(const verifyState& v, const std::string& version);
// An exact check of version has seen every file: it is no longer unsettled.
void settleVersion(verifyState& v, const std::string& version);

}  // namespace model
