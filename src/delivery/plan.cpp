/*
 * Turns a release manifest and the stored state into a download queue for the later steps.
 * planDownload drives it: it resolves the target version, closes an explicit selection over
 * dependencies, has buildDownloadPlan sort packages into queued, verified and already installed,
 * compares the need with the free space and stores the result. A version entry lists packages by
 * id while dependencies name modules, so building the queue needs a lookup for each. Findings go
 * into the run's record as they become known, so an early return still leaves those gathered so
 * far.
 */
#include "delivery/plan.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "base/console.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "model/env.h"
#include "model/languages.h"
#include "model/selection.h"
#include "model/errors.h"
#include "model/failures.h"
#include "model/policy.h"
#include "model/state.h"
#include "model/store.h"
#include "model/version.h"
#include "model/args.h"
#include "model/state_downloads.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "model/state_update_policy.h"
#include "delivery/lock.h"

namespace delivery {

// --- the archive checks ------------------------------------------------------------------------------

base::Result<bool> verifyPackageFile(std::string_view path, int64_t size, std::string_view sha256) {
  auto info = base::fs::stat(path);
  if (!info) {
    if (base::fs::isNotFound(info.error())) return false;
    return info.error();
  }
  // A size of 0 or less skips this comparison. It comes before the hash because hashing reads the
  // whole file: with 1000 bytes expected and 400 on disk, the answer is no without reading the
  // content.
  if (size >= 1 && info->size != static_cast<uint64_t>(size)) return false;
  const std::string want = model::packageDigestName(sha256);
  // Without a digest the size alone decides, and with neither figure an existing file passes.
  // buildDownloadPlan refuses packages without a usable digest before it calls this.
  if (want.empty()) return true;
  std::string got = TRY(base::hashFile(path));
  return got == want;
}

base::Result<int64_t> currentPartialSize(std::string_view path) {
  auto info = base::fs::stat(path);
  if (!info) {
    // No partial file simply means that nothing has been fetched yet; other stat failures stay
    // errors, and the caller decides what they mean.
    if (base::fs::isNotFound(info.error())) return int64_t{0};
    return info.error();
  }
  return static_cast<int64_t>(info->size);
}

bool usablePackageDigest(std::string_view sha256) {
  // Tested on the form that verifyPackageFile compares, so a digest accepted here cannot take its
  // branch for an empty one. 63 digits fail, and so do 64 characters of which one is not
  // hexadecimal.
  const std::string d = model::packageDigestName(sha256);
  return d.size() == 64 && base::isHexDigits(d);
}

base::Error packageWithoutDigest(std::string_view packageID, std::string_view sha256) {
  return base::errorf("{}: у пакета {} нет годного SHA-256 ({}), проверить его нечем", archive::errPackageBroken, packageID,
                      base::quote(sha256));
}

// --- the queue -----------------------------------------------------------------------------------------

int64_t remainingDownloadBytes(const std::vector<model::downloadItem>& items) {
  int64_t sum = 0;
  for (const auto& item : items) {
    if (item.state == kItemVerified) continue;
    // Clamped per item, so that an oversized partial file cannot hide what another item still
    // needs: 40 of 100 bytes and 120 of 100 bytes give 60 + 0, not 60 - 20.
    sum += std::max<int64_t>(0, item.bytes_total - item.bytes_downloaded);
  }
  return sum;
}

base::Result<model::releaseManifestVersion> findManifestVersion(const model::releaseManifest& manifest, std::string_view target) {
  for (const auto& v : manifest.available_versions) {
    if (model::sameVersion(v.version, target)) return v;
  }
  return base::errorf("target version {} is absent in manifest", target);
}

namespace {

// The target version's packages keyed by module id; of two with the same module the later wins.
std::map<std::string, model::releaseManifestPackage> packagesByModule(const model::releaseManifest& manifest,
                                                               std::string_view target) {
  std::map<std::string, model::releaseManifestPackage> out;
  for (const auto& p : manifest.packages) {
    if (model::sameVersion(p.version, target)) out.insert_or_assign(p.module_id, p);
  }
  return out;
}

// Adds the dependencies of every module in the work queue, first in, first out. missing formats the
// error for a module without a package of the version.
template <class Missing>
base::Status closeOverDependencies(std::deque<std::string> work, std::set<std::string>& needed,
                                   const std::map<std::string, model::releaseManifestPackage>& byModule,
                                   const Missing& missing) {
  // needed doubles as the visited set, so the caller must have put the starting modules into it
  // already. A module enters the queue only when it is new there, which ends dependency cycles and
  // handles shared ones once: with A needing B and C, and B needing C, C is queued by A and passed
  // over at B. The first module without a package ends the walk with the caller's error.
  while (!work.empty()) {
    std::string m = std::move(work.front());
    work.pop_front();
    auto it = byModule.find(m);
    if (it == byModule.end()) return missing(m);
    for (const auto& dep : it->second.dependencies) {
      if (needed.insert(dep).second) work.push_back(dep);
    }
  }
  return {};
}

std::vector<std::string> sortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

base::Result<downloadPlan> buildDownloadPlan(const std::string& target, const model::launcherEnv& env,
                                             const model::launcherState& state, const model::releaseManifest& manifest) {
  const model::releaseManifestVersion version = TRY(findManifestVersion(manifest, target));
  // Two views of the same packages: byID resolves the ids listed by the version entry, byModule
  // resolves dependencies, which are module names.
  const model::packagesByID byID = model::versionPackages(manifest, target);
  const auto byModule = packagesByModule(manifest, target);

  const std::vector<std::string> wanted =
      model::plannedModules(byID, model::systemLanguageCode(), version, state);
  const std::set<std::string> selection(wanted.begin(), wanted.end());

  std::set<std::string> needed;
  std::deque<std::string> work;
  // Seeds the walk with the selected modules only. Listed ids that have no package of this version
  // are passed over here, whereas a module missing from byModule during the walk is an error.
  for (const auto& id : version.package_ids) {
    auto it = byID.find(id);
    if (it == byID.end() || !selection.count(it->second.module_id)) continue;
    if (needed.insert(it->second.module_id).second) work.push_back(it->second.module_id);
  }
  TRY(closeOverDependencies(std::move(work), needed, byModule, [](const std::string& m) {
    return base::errorf("package for module {} is absent in manifest", m);
  }));

  downloadPlan plan;
  const std::string stamp = base::formatRFC3339(base::now());
  for (const auto& id : version.package_ids) {
    auto it = byID.find(id);
    if (it == byID.end() || !needed.count(it->second.module_id)) continue;
    const model::releaseManifestPackage& pkg = it->second;
    // Only an installation at the target itself is skipped: with target 1.4.0, a module at 1.3.0
    // is queued and one at 1.4.0 is not. The test precedes the digest check, so a module that
    // needs no download cannot fail the plan over its digest.
    if (auto inst = state.modules->installed.find(pkg.module_id);
        inst != state.modules->installed.end() && model::sameVersion(inst->second, target)) {
      plan.skipped.push_back(pkg.module_id);
      continue;
    }
    // Only a digest lets the download and the staging tell the archive from anything else the
    // server or the disk may hold.
    if (!usablePackageDigest(pkg.sha256)) return packageWithoutDigest(pkg.package_id, pkg.sha256);

    model::downloadItem item;
    item.package_id = pkg.package_id;
    item.module_id = pkg.module_id;
    item.url = pkg.url;
    // A base URL given by argument replaces the manifest's whole URL, not just its host. Trailing
    // slashes are trimmed so that the join puts a single one before the filename.
    if (!env.args->packageBaseURL.empty()) {
      item.url = std::string(base::trimRight(env.args->packageBaseURL, "/")) + "/" + pkg.filename;
    }
    item.filename = pkg.filename;
    item.target_version = target;
    item.install_root = pkg.install_root;
    item.bytes_total = pkg.size;
    // The storage path is derived from the digest as well as the filename, and the partial path
    // from the storage path, so these lines depend on the digest check above and on their order.
    item.package_path = TRY(model::packageStoragePath(pkg.sha256, pkg.filename, env));
    item.partial_path = model::packagePartialPath(item.package_path);
    item.sha256 = pkg.sha256;
    item.updated_at = stamp;
    // A check that fails with an error counts like a missing archive: the item is queued and the
    // plan goes on. The progress of a queued item is the partial file's size on disk, so 300 bytes
    // left by an earlier run give bytes_downloaded 300. An unreadable partial file counts as 0.
    auto whole = verifyPackageFile(item.package_path, pkg.size, pkg.sha256);
    if (whole && *whole) {
      item.state = kItemVerified;
      item.bytes_downloaded = pkg.size;
    } else {
      item.state = kItemQueued;
      auto partial = currentPartialSize(item.partial_path);
      item.bytes_downloaded = partial && *partial > 0 ? *partial : 0;
    }
    plan.items.push_back(std::move(item));
  }
  // Makes the order of the queue independent of the order in which the manifest lists the
  // packages.
  std::stable_sort(plan.items.begin(), plan.items.end(),
                   [](const model::downloadItem& a, const model::downloadItem& b) { return a.package_id < b.package_id; });
  std::sort(plan.skipped.begin(), plan.skipped.end());
  return plan;
}

base::Result<normalizedSelection> normalizeSelectedModules(const std::string& target,
                                                           const std::vector<std::string>& requested,
                                                           const model::releaseManifest& manifest) {
  const model::releaseManifestVersion version = TRY(findManifestVersion(manifest, target));
  const auto byModule = packagesByModule(manifest, target);

  // A module can be requested only when the version entry lists its package id and the catalog has
  // that id at the target version; a catalog entry alone is not enough.
  std::set<std::string> available;
  for (const auto& id : version.package_ids) {
    for (const auto& p : manifest.packages) {
      if (p.package_id == id && model::sameVersion(p.version, target)) {
        available.insert(p.module_id);
        break;
      }
    }
  }

  std::set<std::string> needed;
  std::deque<std::string> work;
  for (const auto& m : requested) {
    if (!available.count(m)) return base::errorf("module {} is not available in target version {}", m, target);
    if (needed.insert(m).second) work.push_back(m);
  }
  // Copied before the closure extends needed, because the difference between the two sets is what
  // was added. Requesting only b, where b depends on a, gives all = {a, b} and added = {a}.
  const std::set<std::string> asked = needed;
  TRY(closeOverDependencies(std::move(work), needed, byModule, [&](const std::string& m) {
    return base::errorf("module {} is not present in package catalog for version {}", m, target);
  }));

  normalizedSelection out;
  // A std::set iterates in ascending order without duplicates, so both lists come out sorted and a
  // module requested twice appears once.
  out.all.assign(needed.begin(), needed.end());
  for (const auto& m : needed) {
    if (!asked.count(m)) out.added.push_back(m);
  }
  return out;
}

base::Result<moduleStatus> buildModuleStatus(const std::string& target, const model::launcherState& state,
                                             const model::releaseManifest& manifest) {
  const model::releaseManifestVersion version = TRY(findManifestVersion(manifest, target));
  const model::packagesByID byID = model::versionPackages(manifest, target);

  moduleStatus out;
  if (!state.modules->selected.empty()) {
    out.selected = sortedCopy(state.modules->selected);
  }
  const std::set<std::string> selected(state.modules->selected.begin(), state.modules->selected.end());
  for (const auto& id : version.package_ids) {
    auto it = byID.find(id);
    // A listed id without a package of this version yields no row rather than an error, so the
    // status can still be shown for the rest.
    if (it == byID.end()) continue;
    const model::releaseManifestPackage& pkg = it->second;
    moduleStatusItem row;
    row.module_id = pkg.module_id;
    row.package_id = pkg.package_id;
    row.optional = pkg.optional;
    row.selected = selected.count(pkg.module_id) > 0;
    // For a module that is not installed, installed_version stays an empty string.
    if (auto inst = state.modules->installed.find(pkg.module_id); inst != state.modules->installed.end()) {
      row.installed_version = inst->second;
    }
    if (!pkg.dependencies.empty()) row.dependencies = sortedCopy(pkg.dependencies);
    out.items.push_back(std::move(row));
  }
  std::stable_sort(out.items.begin(), out.items.end(),
                   [](const moduleStatusItem& a, const moduleStatusItem& b) { return a.module_id < b.module_id; });
  return out;
}

void applyThrottleSettings(model::downloadsState& downloads, int64_t kbps) {
  if (kbps < 1) {
    downloads.throttle_mode = kThrottleUnlimited;
    downloads.throttle_kbps = 0;
  } else {
    downloads.throttle_mode = kThrottleCustom;
    downloads.throttle_kbps = kbps;
  }
}

// --- the space the target needs -----------------------------------------------------------------------

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

std::string mebibytes(uint64_t bytes) {
  // Rounded to one decimal, so 1572864 bytes read as 1.5; the message that uses it prints the
  // exact byte count beside it.
  return fmt::format("{:.1f} МиБ", static_cast<double>(bytes) / static_cast<double>(kMiB));
}

}  // namespace

uint64_t spaceNeededByPlan(const std::vector<model::downloadItem>& items, const model::packagesByID& packages) {
  // The reserve is added once per plan, not per item. One item of 100 MiB with 40 MiB fetched and
  // 250 MiB installed needs 8 + 60 + 250 = 318 MiB.
  uint64_t need = items.empty() ? 0 : kSpaceReserve;
  for (const auto& item : items) {
    // Compared while still signed: a partial file larger than the archive would give a negative
    // difference, which turns into a huge number once cast to uint64_t.
    if (item.state != kItemVerified && item.bytes_total > item.bytes_downloaded) {
      need += static_cast<uint64_t>(item.bytes_total - item.bytes_downloaded);
    }
    // What the package takes once laid out; a manifest without the figure has at least the archive's.
    auto pkg = packages.find(item.package_id);
    const int64_t installed = pkg != packages.end() && pkg->second.installed_size > 0 ? pkg->second.installed_size
                                                                                       : item.bytes_total;
    // Counted for verified items too: their archive needs no more download space, but its content
    // has still to be laid out.
    if (installed > 0) need += static_cast<uint64_t>(installed);
  }
  return need;
}

base::Status checkSpaceForPlan(const std::string& target, const std::vector<model::downloadItem>& items,
                               const model::packagesByID& packages, const std::string& root) {
  const uint64_t need = spaceNeededByPlan(items, packages);
  // An empty plan needs nothing, not even the reserve, so a full disk does not fail a run that has
  // nothing to fetch or lay out.
  if (need == 0) return {};
  return checkFreeSpace(fmt::format("версии {}", target), need, root);
}

base::Status checkFreeSpace(std::string_view what, uint64_t need, const std::string& dir) {
  auto free = base::fs::freeSpace(dir);
  if (!free) return {};  // a volume that does not say is not refused: the writes report what they meet
  if (*free >= need) return {};
  return base::winError(112, fmt::format("не хватает места на диске для {}: нужно {} ({} байт), "
                                         "свободно {} ({} байт) на томе с {}",
                                         what, mebibytes(need), need, mebibytes(*free), *free, dir));
}

// --- the step ----------------------------------------------------------------------------------------

base::Status runPlanDownload(const model::launcherEnv& env) {
  model::updateRun run;
  return model::printReport(planDownload(env, run));
}

base::Result<model::stepReport> planDownload(const model::launcherEnv& env, model::updateRun& run) {
  // Both resets come before the first step that can fail, so a record used before does not carry
  // its old outcome into this run.
  run.beginPlanOutcome();
  run.setNetworkFailureSeen(false);
  // A new run: whatever an earlier run of this process still held in the store is free again.
  releasePackageClaims();

  model::loadedState loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;

  auto load = model::loadManifestFrom(env, run);
  // Recorded before the error return below, so that a failed load still leaves the network flag
  // for whoever reads the run's record.
  run.setNetworkFailureSeen(model::manifestLoadSawNetworkFailure(load));
  if (!load) return load.error();
  const model::releaseManifest& manifest = load->manifest;
  run.updatePlanOutcome([&](model::planOutcome& o) {
    o.FromServer = load->fromServer;
    o.CheckFailure = load->fetchError;
    o.CachedListAtUnix = load->cachedAtUnix;
    // The URL is recorded only along with a fetch error. A manifest can be loaded and still carry
    // one, as fetchError is read here from a successful load.
    if (load->fetchError) o.CheckURL = env.manifestURL;
  });

  model::targetResolution resolved = resolveTargetVersion(env, state, manifest);
  if (resolved.error) return *resolved.error;
  const model::targetDecision decision = resolved.decision;
  run.updatePlanOutcome([&](model::planOutcome& o) {
    o.Decision = decision;
    o.Minimum = base::trimmed(manifest.minimum_allowed_version);
  });
  const std::string target = decision.Version;

  if (!env.args->selectedModules.empty()) {
    normalizedSelection sel = TRY(normalizeSelectedModules(target, env.args->selectedModules, manifest));
    // The closed selection replaces the stored one and must be in place before buildDownloadPlan,
    // which reads the selection from the state. A selection that fails the check returns above,
    // before this step stores anything.
    state.modules->selected = sel.all;
  }

  auto plan = buildDownloadPlan(target, env, state, manifest);

  std::string reason;
  // A failed plan is treated by requirement. For a required target the failure becomes a reason
  // that is recorded in the policy before the step fails; for other targets the error is returned
  // at once and the state is not stored. A required target with neither items nor skipped modules
  // is unbuildable too, whereas skipped modules alone mean that it is installed already.
  if (decision.Requirement == model::kRequirementRequired) {
    if (!plan) {
      reason = plan.error().message();
    } else if (plan->items.empty() && plan->skipped.empty()) {
      reason = fmt::format("в канале нет ни одного пакета версии {}", target);
    }
  }
  if (!plan && reason.empty()) return plan.error();
  const bool unbuildable = !reason.empty();
  run.updatePlanOutcome([&](model::planOutcome& o) {
    o.Unbuildable = unbuildable;
    o.UnbuildableReason = reason;
  });

  const std::string now = base::formatRFC3339(base::now());
  std::vector<model::downloadItem> items;
  std::vector<std::string> skipped;
  if (plan) {
    items = std::move(plan->items);
    skipped = std::move(plan->skipped);
  }
  for (auto& item : items) {
    if (item.updated_at.empty()) item.updated_at = now;
  }
  // Checked before anything is fetched: a disk too small for the target is said at once, with both
  // figures, and nothing is queued (the installed version stays as it is).
  base::Status space = checkSpaceForPlan(target, items, model::versionPackages(manifest, target), env.rootDir);
  // The error is held back until the state is stored. Saving an empty queue with it means that
  // plannedWork finds no items left over from this plan or an earlier one.
  if (!space) items.clear();
  // Copied, not moved: the report below counts and lists the same items.
  state.downloads->items = items;
  applyThrottleSettings(*state.downloads, env.args->throttleKBPS);
  state.launcher->last_run_at = now;

  // The queue, the throttle settings and the run time have to be in the state before this call,
  // which stores them. The callback fills in the target fields as part of the same store, so queue
  // and policy describe the same decision. A failure here returns ahead of the two errors held
  // back below.
  TRY(model::storeFetchedManifest(state, *load, env, base::now(), [&](bool refreshed) {
    // A local manifest file leaves the whole policy section as it was, the target fields too.
    if (!refreshed) return;
    model::updatePolicyState& p = *state.update_policy;
    p.target_version = target;
    p.target_requirement = decision.Requirement;
    p.target_explicit = decision.Explicit;
    p.target_downgrade = decision.Downgrade;
    p.minimum_unreachable = decision.MinimumUnreachable;
    p.target_unbuildable = unbuildable;
    p.target_unbuildable_reason = reason;
  }));
  // This and the unbuildable case cannot meet: an unbuildable target has no items, so its space
  // check had nothing to measure and passed.
  if (!space) return space.error();

  if (unbuildable) {
    // The queue's own error stays in the chain, so that a broken package is classified as one.
    std::optional<base::Error> cause;
    // Stays empty when the plan was built but the channel had no package of the version; then the
    // reason text is all there is.
    if (!plan) cause = plan.error();
    return model::newChannelFailure(cause, "не удалось поставить требуемую версию {}: {}", target, reason);
  }

  downloadPlanResult out;
  out.target_version = target;
  out.requirement = decision.Requirement;
  out.minimum_unreachable = decision.MinimumUnreachable;
  if (!state.modules->selected.empty()) out.selected_modules = sortedCopy(state.modules->selected);
  // The report knows two groups, and whatever is not verified counts as queued: three items with
  // one verified give verified_count 1 and queued_count 2.
  for (const auto& item : items) {
    if (item.state == kItemVerified) {
      ++out.verified_count;
    } else {
      ++out.queued_count;
    }
  }
  out.skipped_installed = skipped;
  out.manifest_source = load->source;
  out.cached_manifest_path = model::manifestCachePath(env.rootDir);
  out.state_path = loaded.path;
  out.throttle_mode = state.downloads->throttle_mode;
  out.throttle_kbps = state.downloads->throttle_kbps;
  out.items = items;
  return model::jsonReport(out);
}

bool plannedWork(const model::launcherEnv& env) {
  auto loaded = model::ensureState(env);
  if (!loaded) return true;
  // A queue of verified items alone is still work: their archives are in the store, but the
  // modules were not installed at the target when the plan was made.
  return !loaded->state.downloads->items.empty();
}

}  // namespace delivery
