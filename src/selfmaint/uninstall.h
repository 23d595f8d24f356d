// selfmaint: the uninstall of one environment's installation.
//
// Five steps in a fixed order: stop a resident launcher of the environment and claim its
// single-instance mutex; take away the launcher's Windows entries (registry keys, Start-menu
// shortcut, autostart); delete the client's version directories (keeping those with the player's own
// data unless purging, versions_plan.h); clear the shared package cache of what no other installation
// needs (the last installation using it takes the whole cache, its index included); delete the
// installation state, then the Add/Remove Programs entry, then the launcher and the data root. Only
// what the launcher owns is deleted: every path comes from the run settings and the installation's
// state, registry keys and shortcuts that point elsewhere stay, and trees are deleted without
// following links or junctions (base::fs::removeAll).
//
// An uninstall that cannot remove something it had to (a file another program holds open) does not
// end as done: the uninstall entry, the launcher it starts and the state stay, the state marked as
// pending ("entry_points"."uninstall_pending_since", with what stayed), and the next uninstall
// finishes the job. Killed at any point, the same holds: the entry is the last registration to go
// and goes before the launcher, so it never starts a file that is gone, and the registrations that
// describe the client go before its files, so none points into a half-deleted version. Before any
// version directory is touched the state stops naming an installed version, so a later update never
// takes a half-deleted directory for an installation.
//
// The launcher file in the data root cannot be deleted while it runs: it is renamed into the
// temporary folder and a hidden, detached command interpreter deletes it 3 s later. A launcher in
// its own per-machine directory is deleted directly or, failing that, by an elevated "remove-self".
//
// Two roads share this engine: headless (runUninstall, a JSON report on standard output; an
// unfinished uninstall also fails the command with its summary) and the uninstall window
// (desktop/uninstall_window.h), which runUninstallCommand reaches through the hook its caller fills,
// since this package sits below the window.
//
// Threads: the headless road runs on the command's thread, the window road on a task of its own; the
// work record and the report belong to that one thread. No lock of its own: the single-instance
// mutex taken in step 1 keeps other launchers of the environment out. Errors: only the client test
// and step 1 stop the uninstall (base::Error around errClientRunning / errLauncherStillRunning);
// every other problem is a Russian sentence in the report's "failures", which (but for the notes of the
// shared package cache) makes it unfinished.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/env.h"
#include "model/policy.h"
#include "model/state.h"

namespace selfmaint {

inline constexpr base::Sentinel errClientRunning{"клиент запущен"};
inline constexpr base::Sentinel errLauncherStillRunning{"загрузчик всё ещё работает"};

// The byte budget of spare archives that other installations keep in the shared cache (300 MiB).
inline constexpr int64_t kUninstallCacheBudget = 314572800;

// What the uninstall did: the "report" of the headless JSON and the input of the outcome texts.
struct uninstallReport {
  std::string environment;
  std::string install_root;
  bool nothing_to_remove = false;
  std::vector<std::string> removed_versions;
  std::vector<std::string> kept_versions;   // full paths
  std::vector<std::string> kept_user_data;  // full paths
  int64_t removed_packages = 0;
  int64_t freed_bytes = 0;
  std::vector<std::string> removed_registry;
  std::vector<std::string> kept_registry;  // one sentence per entry left alone
  std::string removed_shortcut;
  bool removed_autostart = false;
  bool stopped_resident = false;
  std::string pending_self_delete;
  bool root_removed = false;
  // Something that had to go stays (any failure but a note of the shared package cache, which the
  // other installations' cleanup finishes): the uninstall entry, the launcher and the state are kept
  // for the next run, which finishes the job.
  bool unfinished = false;
  std::vector<std::string> failures;

  template <class V>
  void fields(V& v) {
    v("environment", environment);
    v("install_root", install_root);
    v("nothing_to_remove", nothing_to_remove, base::omitEmpty);
    v("removed_versions", removed_versions, base::omitEmpty);
    v("kept_versions", kept_versions, base::omitEmpty);
    v("kept_user_data", kept_user_data, base::omitEmpty);
    v("removed_packages", removed_packages, base::omitEmpty);
    v("freed_bytes", freed_bytes, base::omitEmpty);
    v("removed_registry", removed_registry, base::omitEmpty);
    v("kept_registry", kept_registry, base::omitEmpty);
    v("removed_shortcut", removed_shortcut, base::omitEmpty);
    v("removed_autostart", removed_autostart, base::omitEmpty);
    v("stopped_resident", stopped_resident, base::omitEmpty);
    v("pending_self_delete", pending_self_delete, base::omitEmpty);
    v("root_removed", root_removed);
    v("unfinished", unfinished, base::omitEmpty);
    v("failures", failures, base::omitEmpty);
  }

  // Formats one sentence and appends it to "failures".
  template <class... A>
  void fail(fmt::format_string<const A&...> f, const A&... args) {
    failures.push_back(fmt::format(f, args...));
  }
};

// The headless command's JSON.
struct uninstallResult {
  uninstallReport report;
  std::string message;
  template <class V>
  void fields(V& v) {
    v("report", report);
    v("message", message);
  }
};

// The working record of one uninstall, shared by the steps.
struct uninstallWork {
  model::launcherEnv env;
  bool purge = false;
  model::launcherState state;  // empty when missing or unreadable
  std::string launcherPath;       // blank when it cannot be worked out
  uninstallReport report;
  size_t sharedCacheNotes = 0;     // the failures that are notes of the shared package cache
  std::optional<base::Error> err;  // set by a step to stop the sequence
};

struct uninstallStep {
  std::string Title;
  std::function<void(uninstallWork&)> Run;
};

// Called before each step with (index from 0, number of steps, the step's title).
using uninstallProgress = std::function<void(int index, int count, const std::string& title)>;

// The headless road: the report as JSON on standard output, its summary on standard error.
base::Status runUninstall(const model::launcherEnv& env);

// The window road as the command table supplies it (desktop::runUninstallWithUI).
using uninstallWindowRoad = std::function<base::Status(const model::launcherEnv&)>;
// The command "uninstall": headless with a console or -yes (or without a window road), else the
// window road.
base::Status runUninstallCommand(const model::launcherEnv& env, const uninstallWindowRoad& withUI);

std::pair<uninstallReport, std::optional<base::Error>> performUninstall(bool purge, const uninstallProgress& progress,
                                                                        const model::launcherEnv& env);
// The five steps, titles in the current language.
std::vector<uninstallStep> uninstallSteps();

// Step 1.
bool stopResidentLauncher(const model::launcherEnv& env);

// Step 2.
void removeOurRegistry(uninstallReport& report, const uninstallWork& work);
struct uninstallRegistryPlan {
  std::vector<std::string> remove;  // keys below HKEY_CURRENT_USER, in order
  std::vector<std::string> kept;    // one sentence per key left alone
};
uninstallRegistryPlan uninstallRegistryTargets(const model::launcherEnv& env);
void removeOurEntryPoints(const std::string& launcherPath, uninstallReport& report, const uninstallWork& work);

// Step 3. First the state stops describing an installation (its versions are about to go) and records
// that an uninstall is pending; then the version directories go.
void markUninstallPending(uninstallWork& work);
void removeVersionDirs(bool purge, uninstallReport& report, const model::launcherEnv& env);
// Step 4.
void removeNeighbourSafePackages(uninstallReport& report, const model::launcherEnv& env);
// Step 5: what else lies in the data root; when nothing that had to go stayed, the state, then the
// uninstall entry, then the launcher and the root. Otherwise the entry (put back to start the kept
// launcher when needed), the launcher and the state stay, and the report is unfinished.
void removeInstallState(uninstallWork& work);
// Renames the file into the temporary folder (else beside itself + ".uninstalled"; both names with
// the characters the command interpreter reads as its own replaced by "_") and has it
// deleted after the process ends; the new path.
base::Result<std::string> scheduleSelfDelete(const std::string& path);
// The renaming of scheduleSelfDelete alone: the caller starts purgeAfterExit once it is done with
// the file's folder.
base::Result<std::string> setAsideForDelete(const std::string& path);
// The temporary-folder name scheduleSelfDelete gives the file in this process.
std::string selfDeleteTempPath(const std::string& path);
// Starts the hidden, detached command interpreter that deletes the file 3 s later (working in the
// file's folder).
void purgeAfterExit(const std::string& path);
// The command line purgeAfterExit starts (absolute cmd.exe, cmd's own quoting), naming the file
// by its name alone and ping by its full path beside cmd.exe.
std::string purgeAfterExitCommandLine(const std::string& cmdExe, const std::string& fileName);
void finishInstallRoot(const std::string& root, uninstallReport& report);
void removeLauncherDir(uninstallReport& report, const model::launcherEnv& env);

// The headline and the detail lines of the outcome, the freed size written for the console or the
// window.
std::pair<std::string, std::vector<std::string>> uninstallOutcome(
    const uninstallReport& report, model::numberStyle style = model::numberStyle::console);
// The headline, then ". " and the detail lines joined by one blank when there are any.
std::string uninstallSummary(const uninstallReport& report);

}  // namespace selfmaint
