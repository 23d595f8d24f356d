/*
 * Lays one target version out beside the active one and leaves it pending activation. stageInstall
 * picks the version, creates its directory and saves a staging mark before the first extraction.
 * Each verified queue item of that version is then claimed, checked, fetched again if gone, and
 * extracted, and the measured files go into the inventory. Only the last state save makes the
 * version count as laid out: on a return before it, a scope guard takes an owned directory away
 * again and clears the mark. A later run recognises by that mark what an interrupted one left.
 */
#include "delivery/staging.h"

#include <algorithm>
#include <set>

#include "base/console.h"
#include "base/fs.h"
#include "base/json_file.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "delivery/cache.h"
#include "delivery/download.h"
#include "delivery/lock.h"
#include "model/env.h"
#include "model/inventory.h"
#include "archive/archive.h"
#include "model/errors.h"
#include "model/policy.h"
#include "delivery/plan.h"
#include "model/state.h"
#include "model/store.h"
#include "model/version.h"
#include "model/args.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "model/state_rollback.h"
#include "model/state_verify.h"

namespace delivery {

namespace {

// <root>\versions\<version>, by the same rule the extraction uses for the version's install root.
base::Result<std::string> versionDir(const std::string& root, const std::string& version) {
  return archive::resolveInstallRootPath(root, version, "version");
}

// Whether a failed staging of version may take its directory away: when the directory is not there
// yet (this staging makes it), or when the state's staging mark names the version and nothing else
// claims it (it is what an earlier, interrupted staging left). The active, pending, last good and
// rollback versions, and any version a module is installed in, are never taken away.
bool stagingOwnsDirectory(const model::launcherState& state, const std::string& version, const std::string& dir) {
  if (!base::fs::exists(dir)) return true;
  // Without the mark an existing directory is kept even if no field below names it; with the mark,
  // a single claim is still enough to keep it.
  if (!model::sameVersion(state.install->staging_version, version)) return false;
  for (const std::string* claim : {&state.install->active_version, &state.install->last_successful_version,
                                   &state.install->pending_activation_version, &state.rollback->rollback_candidate,
                                   &state.rollback->previous_version}) {
    if (model::sameVersion(*claim, version)) return false;
  }
  for (const auto& [module, installedIn] : state.modules->installed) {
    if (model::sameVersion(installedIn, version)) return false;
  }
  return true;
}

// Takes away what a failed staging extracted (see stagingOwnsDirectory), so that a half-laid version
// neither takes the disk nor passes for an installed one; the staging mark goes with it.
void removeFailedStaging(const model::launcherEnv& env, const std::string& version, const std::string& dir) {
  // When the removal fails the mark stays in the state, so the next staging of this version still
  // finds the directory its own.
  if (auto removed = base::fs::removeAll(dir); !removed) {
    (void)base::writeStderr(fmt::format("недоразложенная версия {} не убрана, уберём при следующей раскладке: {}\n",
                                        version, removed.error().message()));
    return;
  }
  // The state is loaded again instead of taking stageInstall's copy: if the last save failed, that
  // copy already names the version as pending, and saving it here would record a version whose
  // directory is gone.
  auto loaded = model::ensureState(env);
  if (!loaded || !model::sameVersion(loaded->state.install->staging_version, version)) return;
  loaded->state.install->staging_version.clear();
  (void)model::saveState(env.rootDir, loaded->state);
}

}  // namespace

// One pass that keeps the best so far. With 1.2.0 verified and 1.3.0 still downloading the answer
// is 1.2.0, as unverified items do not count.
std::string inferTargetVersionFromDownloads(const std::vector<model::downloadItem>& items) {
  std::string best;
  for (const auto& item : items) {
    if (item.state != kItemVerified || item.target_version.empty()) continue;
    if (best.empty()) {
      best = item.target_version;
      continue;
    }
    int c = model::compareVersions(item.target_version, best);
    // The byte comparison settles versions that rank equal but are spelled differently, so the
    // answer does not depend on the order of the queue.
    if (c > 0 || (c == 0 && item.target_version > best)) best = item.target_version;
  }
  return best;
}

std::optional<model::releaseManifest> versionManifestCopy(const model::releaseManifest& manifest, const std::string& version) {
  auto entry = std::find_if(manifest.available_versions.begin(), manifest.available_versions.end(),
                            [&](const model::releaseManifestVersion& v) { return model::sameVersion(v.version, version); });
  if (entry == manifest.available_versions.end()) return std::nullopt;
  // Copying the whole manifest first and then replacing the two lists is what carries all other
  // keys over unchanged.
  model::releaseManifest copy = manifest;
  copy.available_versions = std::vector<model::releaseManifestVersion>{*entry};
  std::vector<model::releaseManifestPackage> packages;
  for (const auto& p : manifest.packages) {
    if (model::sameVersion(p.version, version)) packages.push_back(p);
  }
  copy.packages = std::move(packages);
  copy.decision.reset();
  return copy;
}

// Each early return leaves the disk as it was, so a manifest.json from an earlier staging of the
// same version stays in place when the manifest cannot be loaded or does not list the version.
void writeVersionManifest(const std::string& version, const model::launcherEnv& env) {
  auto load = model::loadManifestFrom(env);
  if (!load) return;
  auto copy = versionManifestCopy(load->manifest, version);
  if (!copy) return;
  auto dir = versionDir(env.rootDir, version);
  if (!dir) return;
  (void)base::writeJSONFileAtomic(base::winpath::join({*dir, "manifest.json"}), *copy);
}

void writeEnvironmentMarker(const std::string& version, const model::launcherEnv& env) {
  // Without a configured environment no marker is written, not even an empty one.
  if (env.environment.empty()) return;
  auto dir = versionDir(env.rootDir, version);
  if (!dir) return;
  (void)base::fs::writeFile(base::winpath::join({*dir, "environment"}), env.environment + "\n");
}

// The order matters: the store path is built from the digest, so the digest is judged first, and
// the costly pass over the file comes only after the path has matched. Success does not prove that
// the archive exists, which callers have to find out themselves.
base::Status checkQueuedArchive(const model::downloadItem& item, const model::launcherEnv& env) {
  if (!usablePackageDigest(item.sha256)) return packageWithoutDigest(item.package_id, item.sha256);
  const std::string store = TRY(model::packageStoragePath(item.sha256, item.filename, env));
  // Compared without regard to case, as Windows paths are: C:\Store\a and c:\store\a are the same
  // place.
  if (!base::winpath::equalFold(item.package_path, store)) {
    return base::errorf("{}: архив {} пакета {} лежит не на своём месте в хранилище ({})", archive::errPackageBroken,
                        base::quote(item.package_path), item.package_id, base::quote(store));
  }
  // A missing archive is reported by the reading that follows, as it always was.
  if (!base::fs::exists(store)) return {};
  // A file that cannot be read leaves through TRY with its own error; only a finished comparison
  // that differs is reported as a broken package.
  const bool same = TRY(verifyPackageFile(store, item.bytes_total, item.sha256));
  if (!same) {
    return base::errorf("{}: архив {} не совпадает с подписанным пакетом {} (размер или SHA-256)", archive::errPackageBroken,
                        base::quote(store), item.package_id);
  }
  return {};
}

base::Status ensureQueuedArchive(const model::downloadItem& item, const model::launcherEnv& env, int64_t limitKBPS,
                                 const model::updateRun& run) {
  (void)claimPackage(item.package_path);
  TRY(checkQueuedArchive(item, env));
  // The check above also passes for a missing archive, so existence is tested here to tell
  // "present and matching" from "has to be fetched".
  if (base::fs::exists(item.package_path)) return {};
  // Counted as present, and gone since: fetched again in this run (and claimed anew).
  releasePackageClaim(item.package_path);
  // Keeps the reported pair in order whatever the download passes in: with a signed size of 100, a
  // position of -1 is shown as 0 of 100 and a position of 120 as 120 of 120.
  auto progress = [&](int64_t inFile) {
    run.reportProgress({model::progressStage::download(), std::max<int64_t>(inFile, 0), std::max(item.bytes_total, inFile), item.module_id, 1, 1});
  };
  TRY(downloadPackage(limitKBPS, progress, item, run));
  // The fetched file goes through the same check as a queued one, so the extraction never starts
  // from a fetch whose size or digest differs.
  return checkQueuedArchive(item, env);
}

base::Status runStageInstall(const model::launcherEnv& env) {
  return model::printReport(stageInstall(env, model::updateRun{}));
}

// Returns an empty report when the queue is empty and no version was asked for. The guards below
// run in reverse order of declaration, so a failed staging is taken away first and the archive
// claims are let go after that.
base::Result<model::stepReport> stageInstall(const model::launcherEnv& env, const model::updateRun& run) {
  // The archives this run held for its staging are free for others once it ends, laid out or not.
  base::onScopeExit letGo{[] { releasePackageClaims(); }};
  auto loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;

  // A version given on the command line wins over the queue. The empty-queue shortcut below
  // applies only when none was given; a named version without verified items ends in an error
  // instead.
  std::string t = !env.args->targetVersion.empty() ? env.args->targetVersion
                                                 : inferTargetVersionFromDownloads(state.downloads->items);
  if (t.empty()) {
    if (state.downloads->items.empty()) return {};
    return base::Error("нечего устанавливать: ни одна загрузка не дошла до состояния verified");
  }

  const std::string versionPath = TRY(versionDir(env.rootDir, t));
  // A version is laid out only whole.
  if (const std::string missing = model::incompleteVersionReason(t, state); !missing.empty()) {
    // Refused before the guard and the directory exist, so an incomplete version leaves nothing
    // behind.
    return base::errorf("{}: {}", model::errChannelBroken, missing);
  }
  bool laidOut = false;
  // Ownership is captured here, before mkdirAll and before the new mark is set. Asked later, the
  // directory would exist and the mark would name this version in every case, so a directory that
  // was there unmarked could pass for the staging's own.
  base::onScopeExit takeBackOnFailure{[&, owned = stagingOwnsDirectory(state, t, versionPath)] {
    if (!laidOut && owned) removeFailedStaging(env, t, versionPath);
  }};
  TRY(base::fs::mkdirAll(versionPath));

  // An environment already recorded in the state is kept; the current one only fills an empty
  // field.
  if (state.install->environment.empty() && !env.environment.empty()) state.install->environment = env.environment;
  // Noted before the first file is written: should Windows stop before the files reach the disk, the
  // first check after its restart hashes them.
  const auto unsettledBefore = state.verify->unsettled_versions;
  model::noteUnsettledWrite(*state.verify, t);
  // The mark has to be on disk before the extraction begins, or a run cut off midway would leave a
  // directory the next one could not claim. When a repeated staging finds both notes already
  // there, this save is skipped.
  if (state.install->staging_version != t || state.verify->unsettled_versions != unsettledBefore) {
    state.install->staging_version = t;
    TRY(model::saveState(env.rootDir, state));
  }

  writeVersionManifest(t, env);
  writeEnvironmentMarker(t, env);

  std::vector<std::string> staged;
  std::set<std::string> sharedRoots;
  std::vector<model::installedFileEntry> inventory;
  int64_t files = 0;
  for (const auto& item : state.downloads->items) {
    if (!model::sameVersion(item.target_version, t) || item.state != kItemVerified) continue;
    if (auto s = ensureQueuedArchive(item, env, state.downloads->throttle_kbps, run); !s) {
      return base::errorf("stage {}: {}", item.package_id, s.error());
    }
    auto metadata = archive::extractPackageMetadata(item.package_path);
    if (!metadata) return base::errorf("read package metadata for {}: {}", item.package_id, metadata.error());
    // The package's own metadata chooses the root, so one version may fill both its own directory
    // and a shared one.
    auto root = archive::resolveInstallRootPath(env.rootDir, t, metadata->install_root);
    if (!root) return base::errorf("resolve install root for {}: {}", item.package_id, root.error());
    if (metadata->install_root == "shared") {
      // Shared targets are checked before anything of this package is extracted, so a refused
      // package writes no file.
      if (auto s = archive::checkSharedTargets(item.package_id, *metadata); !s) {
        return base::errorf("stage {}: {}", item.package_id, s.error());
      }
      // A set, because several packages may resolve to the same shared root, which the report
      // names once.
      sharedRoots.insert(*root);
    }
    auto written = archive::extractAndValidatePackageFiles(item.package_path, *root, *metadata);
    if (!written) return base::errorf("stage {}: {}", item.package_id, written.error());
    delivery::notePackageUse(item.package_path, env.environment, t, item.module_id);
    // The sizes and digests were measured while the files were written: nothing is read back.
    auto entries = model::installedFilesFromPackage(item.package_id, item.module_id, *metadata, *written);
    inventory.insert(inventory.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    staged.push_back(item.package_id);
    files += static_cast<int64_t>(written->size());
  }

  // Reached when the version was named explicitly but the queue holds no verified item for it; the
  // guard then removes the directory if this staging owns it.
  if (staged.empty()) {
    return base::errorf("{}: no verified packages found for target version {}", model::errChannelBroken, t);
  }
  std::sort(staged.begin(), staged.end());
  // A missing inventory does not fail the staging: the files are already in place, so the error is
  // only printed.
  if (auto s = model::recordInstalledFiles(env.rootDir, t, std::move(inventory)); !s) {
    (void)base::writeStderr(fmt::format("опись файлов версии {} не записана: {}\n", t, s.error().message()));
  }

  // active_version is left alone here. With 1.0 active and 1.1 staged, the state says active 1.0,
  // pending 1.1, and 1.0 as both previous version and rollback candidate.
  state.install->pending_activation_version = t;
  state.rollback->previous_version = state.install->active_version;
  state.rollback->rollback_candidate = state.install->active_version;
  state.rollback->rollback_reason.clear();
  state.launcher->last_run_at = base::formatRFC3339(base::now());
  model::clearDiagnostic(state);
  TRY(model::saveState(env.rootDir, state));
  // Set only after the save has succeeded: if the state could not be written, nothing on disk
  // names the version as pending, and the guard still takes its files away.
  laidOut = true;

  stageInstallResult result;
  result.target_version = t;
  result.staged_packages = std::move(staged);
  result.staged_files = files;
  result.version_path = versionPath;
  result.shared_roots.assign(sharedRoots.begin(), sharedRoots.end());
  result.state_path = loaded.path;
  return model::jsonReport(result);
}

}  // namespace delivery
