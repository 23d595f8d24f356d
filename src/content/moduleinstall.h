// content: installing one game or computer-player module into the active version on demand, without
// an update, and the shared plan and staging steps that the language install uses too.
//
// The request names a room type (a game) or a computer-player id (a bot); the registration catalog
// maps it to a module id. A module whose file is present and whose install finished is ready: the
// install then only extends an explicit selection and registers again. Otherwise the module is
// planned with what it needs (its dependencies, the wanted languages, the core modules the version
// still lacks), marked incomplete, downloaded, staged into the active version's directory, recorded
// in the state, added to the stored selection and registered with Windows. While a module is marked
// incomplete it is not ready and the version's games.json leaves it out.
//
// Uses the state file, the release manifest (the version's own copy first), the download plan and
// the download step (delivery/plan.h, delivery/download.h), safe extraction (archive/archive.h), the inventories
// and the package index (model/inventory.h, delivery/cache.h) and registration
// (content/registration.h). Runs on the thread of the command or of the agent's install request; the
// caller keeps other writers away (single-instance claim for "install-module", the install gate in a
// running launcher). Errors are base::Error values with the program's own texts; the sentinels below
// are recognised through any wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/env_fwd.h"
#include "model/manifest.h"
#include "model/run.h"
#include "model/state_downloads.h"
#include "model/state_fwd.h"
#include "register/catalog.h"

namespace content {

// No active version to install into.
inline constexpr base::Sentinel errNoInstall{"доустанавливать модуль некуда: активной установки нет"};
// No game of the catalog has the requested room type.
inline constexpr base::Sentinel errUnknownRoom{"тип комнаты не соответствует ни одной игре"};
// No computer player of the catalog has the requested id.
inline constexpr base::Sentinel errUnknownBot{"CPID не соответствует ни одному боту"};

// What "install-module" prints.
struct moduleInstallResult {
  int64_t room_type = 0;
  int64_t cp_id = 0;
  std::string module_id;
  std::string version;
  bool already_installed = false;
  int64_t planned_bytes = 0;
  std::vector<std::string> modules;  // one per planned package, sorted
  int64_t staged_files = 0;
  int64_t registered_entries = 0;
  std::string register_error;
  int64_t installed_games = 0;
  std::string inventory_error;
  std::string state_path;
  template <class V>
  void fields(V& v) {
    v("room_type", room_type);
    v("cp_id", cp_id, base::omitEmpty);
    v("module_id", module_id);
    v("version", version);
    v("already_installed", already_installed);
    v("planned_bytes", planned_bytes);
    v("modules", modules);
    v("staged_files", staged_files);
    v("registered_entries", registered_entries);
    v("register_error", register_error, base::omitEmpty);
    v("installed_games", installed_games);
    v("inventory_error", inventory_error, base::omitEmpty);
    v("state_path", state_path);
  }
};

// --- the request -------------------------------------------------------------------------------------

// The first bot (catalog order) with the id; none: "<errUnknownBot>: <id>".
base::Result<std::string> moduleForCPID(int64_t cpID, const reg::Catalog& catalog);
// The first game with the room type; none: "<errUnknownRoom>: <room type>".
base::Result<std::string> moduleForRoomType(int64_t roomType, const reg::Catalog& catalog);
// A computer-player id of 1 or more wins over the room type; neither of them: an error.
base::Result<std::string> moduleForInstallTarget(int64_t roomType, int64_t cpID, const reg::Catalog& catalog);

// --- readiness ---------------------------------------------------------------------------------------

bool moduleIncomplete(const model::launcherState& state, const std::string& moduleID);
// Appends the id unless it is listed.
void markModuleIncomplete(model::launcherState& state, const std::string& moduleID);
// Removes every occurrence.
void clearModuleIncomplete(model::launcherState& state, const std::string& moduleID);

// True when a game or bot row of the catalog with this module id has its file in the version
// directory.
bool moduleFilePresent(const std::string& versionDir, const std::string& moduleID, const reg::Catalog& catalog);
// Present and not incomplete.
bool moduleReady(const std::string& versionDir, const std::string& moduleID, const reg::Catalog& catalog,
                 const model::launcherState& state);

// --- the plan ----------------------------------------------------------------------------------------

// The release of an installed version: its own "manifest.json" when that verifies and lists the
// version, else the manifest as every command loads it; that failing too: "сведения о выпуске %s: %w".
base::Result<model::releaseManifest> manifestForInstalledVersion(const std::string& version,
                                                                    const model::launcherEnv& env);

struct moduleInstallPlan {
  std::vector<model::downloadItem> items;
  std::string version;  // the active version
};

// The queue that brings one module into the active version: the module closed over its
// dependencies, plus the wanted languages and core modules that the version still lacks. The module
// itself is always planned, whatever modules.installed says.
base::Result<moduleInstallPlan> planModuleInstall(const std::string& moduleID, const model::launcherEnv& env,
                                                  const model::launcherState& state,
                                                  const model::releaseManifest& manifest);

struct installPlanSize {
  int64_t bytes = 0;          // still to download
  int64_t installedSize = 0;  // 0 when a size is unknown
  std::vector<std::string> modules;  // one per planned package, sorted
};

base::Result<installPlanSize> installPlanBytes(const std::string& moduleID, const model::launcherEnv& env,
                                               const model::launcherState& state,
                                               const model::releaseManifest& manifest);

// The installed size of the modules: each counted once, with its first package of the version in
// manifest order; a size below 1, or a module without a package, makes the whole result 0.
int64_t modulesInstalledSize(const std::string& version, const std::vector<std::string>& moduleIDs,
                             const model::releaseManifest& manifest);
// The module with its dependencies; 0 when the version does not offer it.
int64_t moduleSetInstalledSize(const std::string& version, const std::string& moduleID,
                               const model::releaseManifest& manifest);

// --- staging -----------------------------------------------------------------------------------------

struct stagedModules {
  int64_t files = 0;
  std::vector<std::string> modules;  // one per staged package, queue order
  std::optional<base::Error> error;
};

// Extracts the queue's packages of the version whose module is in the set into their install roots,
// in queue order. Every one of them must be "verified" before anything is extracted. A failure stops
// at the failing package; the packages before it stay staged and, like every staged package, are
// merged into the version's files.json. The progress goes to the install's record.
stagedModules stageModulePackages(const std::string& version, const std::set<std::string>& moduleIDs,
                                  const model::launcherEnv& env, const model::launcherState& state,
                                  const model::updateRun& run);

// The install of one module with the packages planned for it (planModuleInstall), shared by the
// module and the language install: the items become the queue, the module is marked incomplete and
// the version noted as written, and the state is saved; the download step runs (and prints its
// result); the state is loaded again into `loaded` and the queued modules are staged into the
// version, each one laid out recorded as installed there. A staging failure saves the state with
// what was staged before it and is the error (with the save's own error when that fails too). On
// success the module is no longer marked incomplete in loaded.state, which the caller saves; the
// files written are returned. The download and the staging report to the install's record.
base::Result<int64_t> installPlannedModules(const std::string& moduleID, const std::string& version,
                                            const std::vector<model::downloadItem>& items, model::loadedState& loaded,
                                            const model::launcherEnv& env, model::updateRun& run);

// --- the selection -----------------------------------------------------------------------------------

// The stored selection after adding modules: with a manifest that lists the version, its current
// module selection plus the ids (a default selection becomes an explicit one); otherwise the stored
// selection (or, when that is empty, the installed modules) plus the ids. Canonical.
std::vector<std::string> selectionWithModules(const std::string& version, const std::vector<std::string>& moduleIDs,
                                              const model::launcherState& state,
                                              const model::releaseManifest* manifest);

// --- the command -------------------------------------------------------------------------------------

// "install-module" and the agent's install request: the module of env's room type or computer-player
// id into the active version; prints the download step's result (when it ran) and one
// moduleInstallResult. The install's progress goes to `run`'s sink (the agent's relay); the command
// word reports to none.
base::Status runInstallModule(const model::launcherEnv& env, model::updateRun& run);
base::Status runInstallModule(const model::launcherEnv& env);

}  // namespace content
