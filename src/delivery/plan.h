// delivery: the download plan, what has to be fetched to bring the installation to the target
// version, written into the state as the download queue; and the checks of an archive in the package
// store.
//
// The plan loads the state and the release manifest, decides the target, closes an explicitly given
// module selection over its dependencies, builds the queue from the module selection (content/
// selection.h) and the store, records the policy fields, caches the manifest and saves. Every package
// it queues must carry a SHA-256 of 64 hexadecimal digits: a package that could only be installed
// unchecked is refused as broken. An archive's place in the store comes from model/store.h.
//
// Uses the state file, the manifest, the target decision and the plan outcome (model/policy.h), the
// failure flags (model/failures.h). Runs on the thread that runs the update; what it finds out for
// the later steps goes into the run's record (model/run.h), which guards itself. Errors are
// base::Error values; the texts are the program's own and are compared by tests and reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sha256.h"
#include "model/env_fwd.h"
#include "model/manifest.h"
#include "model/run.h"
#include "model/selection.h"
#include "model/state_downloads.h"
#include "model/state_fwd.h"

namespace delivery {

// downloadItem.state values, which belong to the state file (model/state_downloads.h).
using model::kItemDownloading;
using model::kItemFailed;
using model::kItemQueued;
using model::kItemVerified;

// downloadsState.throttle_mode values.
inline constexpr std::string_view kThrottleUnlimited = "unlimited";
inline constexpr std::string_view kThrottleCustom = "custom";

// What "plan-download" prints.
struct downloadPlanResult {
  std::string target_version;
  std::string requirement;
  bool minimum_unreachable = false;
  base::List<std::string> selected_modules;  // null when no selection is stored
  int64_t queued_count = 0;
  int64_t verified_count = 0;
  base::List<std::string> skipped_installed;
  std::string manifest_source;
  std::string cached_manifest_path;
  std::string state_path;
  std::string throttle_mode;
  int64_t throttle_kbps = 0;
  base::List<model::downloadItem> items;
  template <class V>
  void fields(V& v) {
    v("target_version", target_version);
    v("requirement", requirement);
    v("minimum_unreachable", minimum_unreachable);
    v("selected_modules", selected_modules);
    v("queued_count", queued_count);
    v("verified_count", verified_count);
    v("skipped_installed", skipped_installed);
    v("manifest_source", manifest_source);
    v("cached_manifest_path", cached_manifest_path);
    v("state_path", state_path);
    v("throttle_mode", throttle_mode);
    v("throttle_kbps", throttle_kbps);
    v("items", items);
  }
};

// One row of a release version's module list ("modules-status", "select-modules").
struct moduleStatusItem {
  std::string module_id;
  std::string package_id;
  bool optional = false;
  bool selected = false;  // in the stored selection (the default selection does not count)
  std::string installed_version;
  base::List<std::string> dependencies;  // sorted; null when none
  template <class V>
  void fields(V& v) {
    v("module_id", module_id);
    v("package_id", package_id);
    v("optional", optional);
    v("selected", selected);
    v("installed_version", installed_version);
    v("dependencies", dependencies);
  }
};

// --- the archive checks ------------------------------------------------------------------------------

// Whether the file is the archive: a missing file is "no" without error; a size of 1 or more must
// match; a non-blank digest must match without regard to case (an empty one is not compared).
base::Result<bool> verifyPackageFile(std::string_view path, int64_t size, std::string_view sha256);
// The file's size; 0 without error when it does not exist.
base::Result<int64_t> currentPartialSize(std::string_view path);
// A manifest digest that can check an archive: 64 hexadecimal digits once trimmed.
bool usablePackageDigest(std::string_view sha256);
// The refusal of a package that carries no usable digest (wraps errPackageBroken).
base::Error packageWithoutDigest(std::string_view packageID, std::string_view sha256);

// --- the queue -----------------------------------------------------------------------------------------

// The bytes still to fetch: over the items that are not "verified", bytes_total - bytes_downloaded,
// each counted as 0 when below 0.
int64_t remainingDownloadBytes(const std::vector<model::downloadItem>& items);

// The first entry of available_versions whose version equals the target exactly; none: the error
// "target version <v> is absent in manifest".
base::Result<model::releaseManifestVersion> findManifestVersion(const model::releaseManifest& manifest, std::string_view target);

struct downloadPlan {
  std::vector<model::downloadItem> items;    // sorted by package id
  std::vector<std::string> skipped;   // modules installed at the target already, sorted
};

// The queue for the target: the selection (plus the version's non-optional modules) closed over
// dependencies, one item per package that is not installed at the target already.
base::Result<downloadPlan> buildDownloadPlan(const std::string& target, const model::launcherEnv& env,
                                             const model::launcherState& state, const model::releaseManifest& manifest);

struct normalizedSelection {
  std::vector<std::string> all;    // requested plus dependencies, sorted
  std::vector<std::string> added;  // the dependencies alone, sorted
};

// An explicit selection checked against the target version and closed over dependencies.
base::Result<normalizedSelection> normalizeSelectedModules(const std::string& target,
                                                           const std::vector<std::string>& requested,
                                                           const model::releaseManifest& manifest);

struct moduleStatus {
  base::List<std::string> selected;  // the stored selection sorted; unfilled when empty
  std::vector<moduleStatusItem> items;
};

base::Result<moduleStatus> buildModuleStatus(const std::string& target, const model::launcherState& state,
                                             const model::releaseManifest& manifest);

// Below 1: "unlimited" and 0; otherwise "custom" and the value.
void applyThrottleSettings(model::downloadsState& downloads, int64_t kbps);

// --- the space the target needs -----------------------------------------------------------------------

// Kept free beyond the packages: the state, the inventories and the per-version files written on the
// way, so that a run that fits never leaves the volume without a byte.
inline constexpr uint64_t kSpaceReserve = 8ull * 1024 * 1024;

// What laying the plan's items out takes on the data root's volume: the bytes still to fetch, plus
// each package's installed size by the manifest (its archive size where the manifest gives none), plus
// kSpaceReserve; 0 for an empty plan.
uint64_t spaceNeededByPlan(const std::vector<model::downloadItem>& items, const model::packagesByID& packages);

// The volume of root has room for spaceNeededByPlan; else an error with ERROR_DISK_FULL (classified
// update_disk_full) naming the target, the space needed and the space free. A volume whose free space
// cannot be read is not refused.
base::Status checkSpaceForPlan(const std::string& target, const std::vector<model::downloadItem>& items,
                               const model::packagesByID& packages, const std::string& root);

// The volume of dir has need bytes free; else "не хватает места на диске для <what>: нужно …, свободно
// … на томе с <dir>" with ERROR_DISK_FULL, both figures in MiB and in bytes. A volume whose free space
// cannot be read is not refused: the writes report what they meet.
base::Status checkFreeSpace(std::string_view what, uint64_t need, const std::string& dir);

// --- the step ----------------------------------------------------------------------------------------

// The first step of an update run; its report is one downloadPlanResult. The plan outcome and the
// manifest fetch's network failure go into the run's record.
base::Result<model::stepReport> planDownload(const model::launcherEnv& env, model::updateRun& run);
// The command "plan-download": the step with a record of its own, its report printed.
base::Status runPlanDownload(const model::launcherEnv& env);

// Whether the plan left work: true when the state cannot be loaded or its queue is not empty.
bool plannedWork(const model::launcherEnv& env);

}  // namespace delivery
