// delivery: staging, laying a target version out on disk beside the active one.
//
// Staging takes the download queue's verified archives of the target version, extracts each into its
// install root (checking every file against the package's own description), records the installed
// files with the sizes and digests the extraction measured, notes the package use in the cache index,
// writes the two per-version files ("environment" and the reduced "manifest.json") and marks the
// version as pending activation. Nothing the client runs now is touched.
//
// Uses the state file, the release manifest (for the per-version copy), the package archives, their
// claims (delivery/lock.h; staging lets go of the run's claims when it ends) and the inventories. Runs on the calling thread and extracts one package after another; the callers' gates
// keep other writers of the data root away ("stage-install" itself takes none).
//
// Errors: base::Error. Damaged packages wrap errPackageBroken, a target without verified packages
// errChannelBroken, so that the update run can classify them; file errors keep their Windows code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/env_fwd.h"
#include "model/run.h"
#include "model/manifest.h"
#include "model/state_fwd.h"

namespace delivery {

// What a successful staging prints.
struct stageInstallResult {
  std::string target_version;
  std::vector<std::string> staged_packages;  // sorted
  int64_t staged_files = 0;
  std::string version_path;
  std::vector<std::string> shared_roots;  // sorted, distinct
  std::string state_path;
  template <class V>
  void fields(V& v) {
    v("target_version", target_version);
    v("staged_packages", staged_packages);
    v("staged_files", staged_files);
    v("version_path", version_path);
    v("shared_roots", shared_roots);
    v("state_path", state_path);
  }
};

// The update run's staging step; its report is one stageInstallResult (none when nothing waits). An
// archive fetched again reports its download to the run's progress sink.
base::Result<model::stepReport> stageInstall(const model::launcherEnv& env, const model::updateRun& run);
// The command "stage-install": the step, its report printed.
base::Status runStageInstall(const model::launcherEnv& env);

// Whether a verified queue item may be extracted: its package_path must be the store path of its
// digest, and the archive there must have the signed size and SHA-256 (one pass over the file). An
// archive swapped after its download, or an item pointing anywhere else, fails as broken
// (errPackageBroken). Staging and the module install check every item with it.
base::Status checkQueuedArchive(const model::downloadItem& item, const model::launcherEnv& env);

// checkQueuedArchive at the moment of use: the archive is claimed for the run first (so that what
// is checked stays until it is extracted), and one that is no longer in the store (another
// environment's cleanup took it after it was counted) is fetched again now, with the speed limit.
// Staging and the module install take every verified item through it; a fetch reports to the run's
// progress sink.
base::Status ensureQueuedArchive(const model::downloadItem& item, const model::launcherEnv& env, int64_t limitKBPS,
                                 const model::updateRun& run);

// The highest of the distinct non-empty target versions of the verified items, by the version order
// (texts of equal rank by their bytes); "" when there is none.
std::string inferTargetVersionFromDownloads(const std::vector<model::downloadItem>& items);

// The reduced copy of a manifest for one version: its first available_versions entry and its
// packages (in manifest order), every other key as loaded, without the channel decision (which signs
// the whole version list and could never check out on a shortened copy). None when the manifest does
// not list the version.
std::optional<model::releaseManifest> versionManifestCopy(const model::releaseManifest& manifest, const std::string& version);

// Write <root>\versions\<version>\manifest.json and ...\environment; neither reports a failure.
void writeVersionManifest(const std::string& version, const model::launcherEnv& env);
void writeEnvironmentMarker(const std::string& version, const model::launcherEnv& env);

}  // namespace delivery
