// desktop: the texts that the update window, the tray and the resident loop share.
//
// Step titles and headlines of an update run, the progress line under a step, the cleaning of detail
// lines, the installed-version summary, whether an update is pending (for the tray badge and the
// final buttons), and opening an address in the browser. Every user text comes from the message
// catalog (i18n::T) in the current interface language, looked up at each call. The Windows display
// language and the cleaning of an account profile name live below this package
// (model::systemLanguageCode, model::sanitizeAuthProfile).
//
// Threads: any thread. The text helpers are pure over their arguments and the catalog;
// installedSummary and updatePendingByState load the state (and the manifest) afresh at every call.
// Nothing here reports an error: failures give an empty text or an answer marked unknown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/env_fwd.h"
#include "model/progress.h"

namespace model {
class updateRun;
}

namespace desktop {

// The four steps of an update run, in the order the window shows them.
enum class updateStep { check, download, staging, activate };

// The step's title in the current language ("step.check", "step.download", "step.staging",
// "step.activate").
std::string stepTitle(updateStep step);

// The title of a progress stage: "install" -> "step.staging", "download" -> "step.download", any other
// stage (compared exactly) -> "".
std::string stageStepTitle(const model::progressStage& stage);

// "{step}: version {version}" from the trimmed title and version; the trimmed title alone when either
// is empty.
std::string stepHeadline(std::string_view title, std::string_view version);

// The line under a step for one progress report of the stage "download" or "install" (else ""): the
// bytes done of the total (downloads with a total only), the package number (from 2 packages on) and
// the module name, joined with " · ".
std::string progressLine(const model::progressStage& stage, int64_t done, int64_t total, std::string_view module,
                         int item, int items);

// Each line trimmed; empty lines dropped; order kept.
std::vector<std::string> detailLines(const std::vector<std::string>& lines);

// "Version {version}, modules: {modules}" for the state's active version and its installed modules;
// "" when the state cannot be loaded or no version is active.
std::string installedSummary(const model::launcherEnv& env);

struct pendingAnswer {
  bool pending = false;
  bool known = false;  // false: the state or the manifest could not be loaded
};
// Whether an update of the installed client is pending, from the state and the manifest (the manifest
// file, else the server's, else the cached one), loaded afresh; a manifest from the server gives the
// run its launcher notice.
pendingAnswer updatePendingByState(const model::launcherEnv& env, model::updateRun& run);

// The run's window title in the current language (key "window.title", or another title key), with
// the environment's tags; the run's own title when the environment has no row.
std::string environmentWindowTitle(const model::launcherEnv& env, std::string_view key = "window.title");

// Asks the shell to open the address with the user's default handler; failures are ignored.
void openInBrowser(std::string_view address);

}  // namespace desktop
