/*
 * Brings one module into the active version: a room type or bot id becomes a module id, a plan of
 * packages is built, downloaded and extracted, and the result is registered and printed. The state
 * file is the link between the steps: the queue is saved before the download step and the state is
 * loaded again after it. A module stays marked incomplete on disk from before the download until
 * the final save, so an interrupted install is not taken for a ready one. Planning and size
 * queries save nothing, while staging reports partial success so that finished packages can still
 * be recorded.
 */
#include "content/moduleinstall.h"

#include <algorithm>

#include "base/console.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/winpath.h"
#include "delivery/cache.h"
#include "model/env.h"
#include "model/inventory.h"
#include "model/languages.h"
#include "model/selection.h"
#include "archive/archive.h"
#include "delivery/download.h"
#include "delivery/lock.h"
#include "model/errors.h"
#include "model/state.h"
#include "model/version.h"
#include "model/args.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_verify.h"
#include "delivery/plan.h"
#include "content/registration.h"
#include "delivery/staging.h"

namespace content {

namespace {

std::string errorText(const std::optional<base::Error>& err) { return err ? err->message() : std::string(); }

bool listsVersion(const model::releaseManifest& manifest, const std::string& version) {
  return delivery::findManifestVersion(manifest, version).has_value();
}

// <root>\versions\<version>; a version text that would leave the versions directory is refused.
base::Result<std::string> versionDirOf(const std::string& root, const std::string& version) {
  return archive::resolveInstallRootPath(root, version, "version");
}

// Sorted but not deduplicated: packages of modules b, a, b give a, b, b. modulesInstalledSize
// accepts such a list because it puts the ids in a set first.
std::vector<std::string> itemModules(const std::vector<model::downloadItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.module_id);
  std::sort(out.begin(), out.end());
  return out;
}

// Registration and inventory failures become text in the printed result. They do not turn the
// command into an error, since the module's files are in place by then.
void fillRegistration(moduleInstallResult& out, const content::registrationResult& r) {
  out.registered_entries = r.registeredEntries;
  out.register_error = errorText(r.registerError);
  out.installed_games = r.installedGames;
  out.inventory_error = errorText(r.inventoryError);
}

}  // namespace

// --- the request -------------------------------------------------------------------------------------

base::Result<std::string> moduleForCPID(int64_t cpID, const reg::Catalog& catalog) {
  for (const auto& bot : catalog.Bots) {
    if (bot.CPID == cpID) return bot.ManifestID();
  }
  return base::errorf("{}: {}", errUnknownBot, cpID);
}

base::Result<std::string> moduleForRoomType(int64_t roomType, const reg::Catalog& catalog) {
  for (const auto& game : catalog.Games) {
    if (game.RoomType == roomType) return game.ManifestID();
  }
  return base::errorf("{}: {}", errUnknownRoom, roomType);
}

base::Result<std::string> moduleForInstallTarget(int64_t roomType, int64_t cpID, const reg::Catalog& catalog) {
  // With CPID 5 and room type 3 the bot is looked up, and with CPID 0 and room type 3 the game is.
  // An unknown CPID is an error even when a usable room type was given, because there is no fall
  // back to the second lookup.
  if (cpID >= 1) return moduleForCPID(cpID, catalog);
  if (roomType >= 1) return moduleForRoomType(roomType, catalog);
  return base::Error("не назван ни тип комнаты, ни CPID: ставить нечего");
}

// --- readiness ---------------------------------------------------------------------------------------

bool moduleIncomplete(const model::launcherState& state, const std::string& moduleID) {
  const auto& list = state.modules->incomplete;
  return std::find(list.begin(), list.end(), moduleID) != list.end();
}

void markModuleIncomplete(model::launcherState& state, const std::string& moduleID) {
  if (!moduleIncomplete(state, moduleID)) state.modules->incomplete.push_back(moduleID);
}

void clearModuleIncomplete(model::launcherState& state, const std::string& moduleID) {
  auto& list = state.modules->incomplete;
  list.erase(std::remove(list.begin(), list.end(), moduleID), list.end());
}

// Presence is read off a registration plan built for this directory rather than tested here, so it
// follows the same rules that registration uses to find a module's file.
bool moduleFilePresent(const std::string& versionDir, const std::string& moduleID, const reg::Catalog& catalog) {
  reg::Layout layout;
  layout.VersionDir = versionDir;
  const reg::Plan plan = reg::BuildPlan(catalog, layout);
  return std::any_of(plan.Modules.begin(), plan.Modules.end(),
                     [&](const reg::ModuleEntry& e) { return e.ModuleID == moduleID; });
}

bool moduleReady(const std::string& versionDir, const std::string& moduleID, const reg::Catalog& catalog,
                 const model::launcherState& state) {
  // The file alone is not enough: an extraction that stopped midway may already have written it,
  // and only the incomplete mark tells that case apart.
  return moduleFilePresent(versionDir, moduleID, catalog) && !moduleIncomplete(state, moduleID);
}

// --- the plan ----------------------------------------------------------------------------------------

base::Result<model::releaseManifest> manifestForInstalledVersion(const std::string& version,
                                                                    const model::launcherEnv& env) {
  // Neither a refused directory nor an unreadable or unsuitable own manifest is an error here.
  // Each leads on to the general manifest, and only a failure of that one is reported.
  if (auto dir = versionDirOf(env.rootDir, version)) {
    auto own = model::readManifestJSON(base::winpath::join({*dir, "manifest.json"}));
    if (own && listsVersion(*own, version)) return std::move(*own);
  }
  auto loaded = model::loadManifestFrom(env);
  if (!loaded) return base::errorf("сведения о выпуске {}: {}", version, loaded.error());
  return std::move(loaded->manifest);
}

base::Result<moduleInstallPlan> planModuleInstall(const std::string& moduleID, const model::launcherEnv& env,
                                                  const model::launcherState& state,
                                                  const model::releaseManifest& manifest) {
  // A version text of nothing but spaces counts as no installation. The trimmed text is what the
  // plan carries on as its version.
  const std::string active = base::trimmed(state.install->active_version);
  if (active.empty()) return errNoInstall;
  if (!listsVersion(manifest, active)) {
    return base::errorf("нет описания установленной версии {}: из чего собирать модуль {}, неизвестно", active,
                        moduleID);
  }
  auto closure = delivery::normalizeSelectedModules(active, {moduleID}, manifest);
  if (!closure) {
    // Whatever made the closure fail, the error starts with the errModuleNotInRelease sentinel, so
    // callers can recognise it, and the cause follows in brackets.
    return base::errorf("{}: {} в версии {} ({})", model::errModuleNotInRelease, moduleID, active,
                        closure.error().message());
  }
  // The plan works from the selection of this one module; the module itself counts as not installed,
  // so that it is fetched and laid out again even where the state says it is there.
  model::launcherState wanted = state;
  wanted.modules->selected = closure->all;
  // Only the requested module loses its installed entry. Its dependencies keep theirs, so the plan
  // can still take into account that they are already there.
  wanted.modules->installed.erase(moduleID);
  delivery::downloadPlan plan = TRY(delivery::buildDownloadPlan(active, env, wanted, manifest));
  return moduleInstallPlan{std::move(plan.items), active};
}

int64_t modulesInstalledSize(const std::string& version, const std::vector<std::string>& moduleIDs,
                             const model::releaseManifest& manifest) {
  std::set<std::string> left(moduleIDs.begin(), moduleIDs.end());
  int64_t total = 0;
  for (const auto& p : manifest.packages) {
    if (!model::sameVersion(p.version, version) || !left.count(p.module_id)) continue;
    // Erasing the id makes a later package of the same module fail the count test above. For
    // modules a and b with packages a=100, a=50, b=30 the total is 130.
    left.erase(p.module_id);
    // One unknown size makes the sum meaningless: no sum is shown rather than a wrong one.
    if (p.installed_size < 1) return 0;
    total += p.installed_size;
  }
  // Ids left over had no package in this version, so the sum would be too small and 0 is returned.
  // An empty request also gives 0.
  return left.empty() ? total : 0;
}

int64_t moduleSetInstalledSize(const std::string& version, const std::string& moduleID,
                               const model::releaseManifest& manifest) {
  auto closure = delivery::normalizeSelectedModules(version, {moduleID}, manifest);
  if (!closure || closure->all.empty()) return 0;
  return modulesInstalledSize(version, closure->all, manifest);
}

// A dry run of the install: it plans exactly as runInstallModule does but neither saves the state
// nor starts a download. The download size and the installed size are independent, so
// installedSize may be 0 for an unknown size while bytes is still meaningful.
base::Result<installPlanSize> installPlanBytes(const std::string& moduleID, const model::launcherEnv& env,
                                               const model::launcherState& state,
                                               const model::releaseManifest& manifest) {
  moduleInstallPlan plan = TRY(planModuleInstall(moduleID, env, state, manifest));
  installPlanSize out;
  out.bytes = delivery::remainingDownloadBytes(plan.items);
  out.modules = itemModules(plan.items);
  out.installedSize = modulesInstalledSize(plan.version, out.modules, manifest);
  return out;
}

// --- staging -----------------------------------------------------------------------------------------

stagedModules stageModulePackages(const std::string& version, const std::set<std::string>& moduleIDs,
                                  const model::launcherEnv& env, const model::launcherState& state,
                                  const model::updateRun& run) {
  // Runs on every way out, including the early returns of the checks below, so no failure path has
  // to release the claims itself.
  base::onScopeExit letGo{[] { delivery::releasePackageClaims(); }};
  stagedModules out;
  // The pointers refer into the queue held by state, so that queue must not change while this
  // function runs.
  std::vector<const model::downloadItem*> items;
  for (const auto& item : state.downloads->items) {
    if (model::sameVersion(item.target_version, version) && moduleIDs.count(item.module_id)) items.push_back(&item);
  }
  // Nothing is laid out unless every package arrived and can be told from anything else by its digest.
  for (const auto* item : items) {
    // The first unverified package in queue order decides the error. Its own message is preferred,
    // and the general text stands in when that message is blank. These early returns happen before
    // any extraction, so they skip the inventory update at the end.
    if (item->state != delivery::kItemVerified) {
      std::string why = base::trimmed(item->error_message);
      if (why.empty()) why = "пакет не дошёл до проверенного состояния";
      out.error = base::errorf("не удалось загрузить {}: {}", item->module_id, why);
      return out;
    }
    if (!delivery::usablePackageDigest(item->sha256)) {
      out.error = delivery::packageWithoutDigest(item->package_id, item->sha256);
      return out;
    }
  }

  std::vector<model::installedFileEntry> entries;
  const int n = static_cast<int>(items.size());
  // From here on a failure sets out.error and leaves the loop instead of returning, so that the
  // code after the loop still records the packages already laid out.
  for (int i = 0; i < n && !out.error; ++i) {
    const model::downloadItem& item = *items[i];
    // Progress counts finished packages while the step number names the current one. With three
    // packages the loop reports 0, 1 and 2 of 3 as steps 1, 2 and 3, and 3 of 3 is reported after
    // the loop only if nothing failed.
    run.reportProgress({model::progressStage::install(), i, n, item.module_id, i + 1, n});
    // Has to come before the archive is opened below: a package verified at download time is
    // checked for again right before it is used.
    if (auto s = delivery::ensureQueuedArchive(item, env, state.downloads->throttle_kbps, run); !s) {
      out.error = base::errorf("раскладка {}: {}", item.package_id, s.error());
      break;
    }
    auto metadata = archive::extractPackageMetadata(item.package_path);
    if (!metadata) {
      out.error = base::errorf("описание пакета {}: {}", item.package_id, metadata.error());
      break;
    }
    // The target directory depends on the install_root named inside the package, which is why the
    // metadata is read first. The resolver can refuse the value, and then nothing of this package
    // is extracted.
    auto root = archive::resolveInstallRootPath(env.rootDir, version, metadata->install_root);
    if (!root) {
      out.error = base::errorf("каталог установки для {}: {}", item.package_id, root.error());
      break;
    }
    // The shared root gets an extra check of its target paths. It must precede the extraction,
    // since afterwards the files would already be written.
    if (metadata->install_root == "shared") {
      if (auto s = archive::checkSharedTargets(item.package_id, *metadata); !s) {
        out.error = base::errorf("раскладка {}: {}", item.package_id, s.error());
        break;
      }
    }
    auto written = archive::extractAndValidatePackageFiles(item.package_path, *root, *metadata);
    if (!written) {
      out.error = base::errorf("раскладка {}: {}", item.package_id, written.error());
      break;
    }
    delivery::notePackageUse(item.package_path, env.environment, version, item.module_id);
    // Entries, the file count and the module list grow only after the whole package was extracted
    // and validated, so they describe finished packages even when a later one fails.
    auto added = model::installedFilesFromPackage(item.package_id, item.module_id, *metadata, *written);
    entries.insert(entries.end(), added.begin(), added.end());
    out.files += static_cast<int64_t>(written->size());
    out.modules.push_back(item.module_id);
  }
  if (!out.error) run.reportProgress({model::progressStage::install(), n, n, "", n, n});

  // Reached after a failed package too, so the finished ones enter the inventory. A failure to
  // write it goes to stderr only and leaves out.error alone, so the install itself still succeeds.
  if (auto s = model::recordInstalledFiles(env.rootDir, version, entries); !s) {
    (void)base::writeStderr(fmt::format("опись файлов версии {} не дополнена: {}\n", version, s.error().message()));
  }
  return out;
}

base::Result<int64_t> installPlannedModules(const std::string& moduleID, const std::string& version,
                                            const std::vector<model::downloadItem>& items, model::loadedState& loaded,
                                            const model::launcherEnv& env, model::updateRun& run) {
  loaded.state.downloads->items = items;
  // The mark is saved together with the queue before any download or extraction. If the process
  // ends in between, the next start finds the module not ready and plans it again.
  markModuleIncomplete(loaded.state, moduleID);
  model::noteUnsettledWrite(*loaded.state.verify, version);  // the first check after a restart of Windows hashes it
  TRY(model::saveState(env.rootDir, loaded.state));

  // The download step is not given the state in memory, so the queue must be on disk by now. An
  // error returns from here with the mark still saved.
  TRY(delivery::runModuleDownload(env, run));

  // Brings in the state as it stands after the download, replacing the copy held since before it.
  // Staging needs this because it reads each item's state, digest and path. The saved incomplete
  // mark comes back with it.
  loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;
  std::set<std::string> planned;
  for (const auto& item : items) planned.insert(item.module_id);
  // The set comes from the planned items, while the packages come from the reloaded queue, so only
  // queue items whose module was planned are staged.
  stagedModules staged = stageModulePackages(version, planned, env, state, run);
  // Done before the error is looked at: if the first of three packages was staged and the second
  // failed, the first module is still recorded as installed in this version.
  for (const auto& id : staged.modules) state.modules->installed[id] = version;
  // The incomplete mark is deliberately left standing on this path. Were it cleared, a module with
  // only part of its files could pass as ready.
  if (staged.error) {
    if (auto s = model::saveState(env.rootDir, state); !s) {
      return base::errorf("{} (и состояние не записано: {})", *staged.error, s.error().message());
    }
    return *staged.error;
  }
  // Cleared in memory only. Until the caller saves, the file on disk still shows the module as
  // incomplete and lacks the new installed entries.
  clearModuleIncomplete(state, moduleID);
  return staged.files;
}

// --- the selection -----------------------------------------------------------------------------------

std::vector<std::string> selectionWithModules(const std::string& version, const std::vector<std::string>& moduleIDs,
                                              const model::launcherState& state,
                                              const model::releaseManifest* manifest) {
  std::vector<std::string> out;
  std::optional<model::releaseManifestVersion> entry;
  if (manifest != nullptr) {
    if (auto v = delivery::findManifestVersion(*manifest, version)) entry = *v;
  }
  // The starting list comes from one of three sources: the selection computed from the manifest,
  // the stored one, or the installed modules. The last matters because an empty stored selection
  // means nothing explicit was chosen, and storing just the new ids would drop what is already
  // installed.
  if (entry) {
    out = moduleSelection(versionPackages(*manifest, version), model::systemLanguageCode(), *entry, state);
  } else if (!state.modules->selected.empty()) {
    out.assign(state.modules->selected.begin(), state.modules->selected.end());
  } else {
    for (const auto& [module, installedIn] : state.modules->installed) out.push_back(module);
  }
  // Ids may now occur twice: a stored b with the ids a and b gives b, a, b. The final call brings
  // the list to its canonical form, so no check for duplicates is needed here.
  out.insert(out.end(), moduleIDs.begin(), moduleIDs.end());
  return model::uniqueSortedModules(out);
}

// --- the command -------------------------------------------------------------------------------------

base::Status runInstallModule(const model::launcherEnv& env) {
  model::updateRun run;
  return runInstallModule(env, run);
}

base::Status runInstallModule(const model::launcherEnv& env, model::updateRun& run) {
  model::loadedState loaded = TRY(model::ensureState(env));
  // This reference stays valid through the whole install: installPlannedModules assigns a new
  // value to loaded in place, so state then shows the reloaded contents.
  model::launcherState& state = loaded.state;
  const reg::Catalog catalog = TRY(reg::LoadCatalog());
  const std::string m = TRY(moduleForInstallTarget(env.args->installRoomType, env.args->installCPID, catalog));
  const std::string active = base::trimmed(state.install->active_version);
  if (active.empty()) return errNoInstall;
  const std::string dir = TRY(versionDirOf(env.rootDir, active));

  moduleInstallResult out;
  out.room_type = env.args->installRoomType;
  out.cp_id = env.args->installCPID;
  out.module_id = m;
  out.version = active;
  out.state_path = loaded.path;

  // The short way needs no manifest and no network step for packages. planned_bytes and
  // staged_files keep their zeros.
  if (moduleReady(dir, m, catalog, state)) {
    // An empty selection stays empty, because writing the module into it would turn the default
    // selection into an explicit one. A filled one is extended from the stored list, since no
    // manifest is passed.
    if (!state.modules->selected.empty()) {
      state.modules->selected = selectionWithModules(active, {m}, state, nullptr);
      TRY(model::saveState(env.rootDir, state));
    }
    fillRegistration(out, content::applyRegistration(active, env, state));
    out.already_installed = true;
    return base::writeJSON(out);
  }

  const model::releaseManifest manifest = TRY(manifestForInstalledVersion(active, env));
  moduleInstallPlan plan = TRY(planModuleInstall(m, env, state, manifest));
  // An empty plan is refused before anything is marked or saved. Otherwise staging would have no
  // package to fail on and the module would be recorded as finished without files.
  if (plan.items.empty()) {
    return base::errorf("{}: для модуля {} в версии {} нет ни одного пакета", model::errModuleNotInRelease, m,
                        active);
  }
  out.planned_bytes = delivery::remainingDownloadBytes(plan.items);
  out.modules = itemModules(plan.items);

  out.staged_files = TRY(installPlannedModules(m, active, plan.items, loaded, env, run));
  // All planned modules are added, not just the requested one, so dependencies fetched along with
  // it become part of the selection as well.
  state.modules->selected = selectionWithModules(active, out.modules, state, &manifest);
  // This one save makes the cleared mark, the installed entries and the selection permanent
  // together. It comes before registration, so a registration problem cannot lose the finished
  // install.
  TRY(model::saveState(env.rootDir, state));

  fillRegistration(out, content::applyRegistration(active, env, state));
  return base::writeJSON(out);
}

}  // namespace content
