// model: the state file's "downloads" section, downloadsState: the download queue: one item per package of
// the target version, and the throttle. The whole state is model/state.h; a file that reads or fills this
// section includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace model {

// downloadItem.state values: the planner queues, the download moves an item on, and the policy,
// staging, activation and module installs read the outcome.
inline constexpr std::string_view kItemQueued = "queued";
inline constexpr std::string_view kItemDownloading = "downloading";
inline constexpr std::string_view kItemVerified = "verified";
inline constexpr std::string_view kItemFailed = "failed";

// One package of the download queue.
struct downloadItem {
  std::string package_id;
  std::string module_id;
  std::string url;
  std::string filename;
  std::string target_version;
  std::string install_root;
  int64_t bytes_total = 0;
  int64_t bytes_downloaded = 0;
  std::string partial_path;
  std::string package_path;
  std::string sha256;
  std::string state;
  std::string updated_at;
  std::string error_message;
  template <class V>
  void fields(V& v) {
    v("package_id", package_id);
    v("module_id", module_id);
    v("url", url);
    v("filename", filename);
    v("target_version", target_version);
    v("install_root", install_root);
    v("bytes_total", bytes_total);
    v("bytes_downloaded", bytes_downloaded);
    v("partial_path", partial_path);
    v("package_path", package_path);
    v("sha256", sha256);
    v("state", state);
    v("updated_at", updated_at);
    v("error_message", error_message);
  }
};

struct downloadsState {
  std::string throttle_mode;
  int64_t throttle_kbps = 0;
  base::List<downloadItem> items;
  template <class V>
  void fields(V& v) {
    v("throttle_mode", throttle_mode);
    v("throttle_kbps", throttle_kbps);
    v("items", items);
  }
};

}  // namespace model
