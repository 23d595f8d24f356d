// engine: the headless update run, the command "update".
//
// One run: the self-update pass, the entry points, a verification of the installed files, the due
// reports, then the four update steps (plan, download, staging, activation), a final verification and
// the bookkeeping of the outcome (the state's diagnostics and the usage counters). Each step prints its
// own JSON document when it has one; the run prints none of its own. A step that fails ends the run
// with its title before its error ("загрузка: <error>"), the error kept as the cause so that the
// failure codes still see through it.
//
// Uses every step's package, the verification (content/verify.h), the kept-data notice
// (content/cleanup.h), the failure record (model/failures.h), the plan outcome (model/policy.h) and the
// packages above the engine through updateRunHooks (engine/hooks.h). Runs on the main thread under the
// single-instance gate; the window's and the resident runs reuse the clean-up and the report below.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/env.h"
#include "engine/hooks.h"

namespace engine {

// One row of the run's step table.
struct updateStep {
  std::string title;      // prefixes the step's error
  std::string_view code;  // the failure stage
  std::function<base::Status(model::launcherEnv)> run;
};

// The four steps in order: plan, download, staging, activation.
std::vector<updateStep> updateStepTable();

// The command "update".
base::Status runUpdate(const model::launcherEnv& env, const updateRunHooks& hooks = {});
// The run with another step table (the update run is built around the table; tests give their own).
base::Status runUpdateSteps(const model::launcherEnv& env, const updateRunHooks& hooks, const std::vector<updateStep>& steps);

// Whether the launcher file was replaced in the pass that is still running.
enum class launcherFile { kept, replaced };

// Removes "<installed path>.old", the previous launcher left by an earlier self-update, under the
// self-update lock. Nothing when the file was replaced in this pass (this process still runs the old
// one), when the path is blank or when the lock is held elsewhere.
void cleanupPreviousLauncherAfterSuccess(const std::string& installedPath, launcherFile file, const model::launcherEnv& env,
                                         const updateRunHooks& hooks);

// Tells the server the version now installed: one GET of the manifest request URL, at most 10 s, the
// answer read and dropped. Nothing when no manifest URL is set; every failure is swallowed.
void reportInstalledVersion(const model::launcherEnv& env);

}  // namespace engine
