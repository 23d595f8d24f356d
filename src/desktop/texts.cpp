/*
 * Turns run stages, byte counts and stored state into the short texts shown around an update, and
 * tells whether one is pending. The text helpers trim titles, versions, module names and detail
 * lines and leave out what ends up empty, so callers may pass blanks. The two functions that read
 * the state load it on each call and keep nothing between calls.
 */
#include "desktop/texts.h"

#include <windows.h>
#include <shellapi.h>

#include "base/text.h"
#include "model/env.h"
#include "model/manifest.h"
#include "model/policy.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_update_policy.h"
#include "i18n/catalog.h"
#include "win/bind.h"

namespace desktop {

namespace {
constexpr std::string_view kPartSeparator = " \u00B7 ";
}  // namespace

std::string stepTitle(updateStep step) {
  switch (step) {
    case updateStep::check:
      return i18n::T("step.check");
    case updateStep::download:
      return i18n::T("step.download");
    case updateStep::staging:
      return i18n::T("step.staging");
    case updateStep::activate:
      return i18n::T("step.activate");
  }
  // Reached only with a value outside the four enumerators, which all return above.
  return "";
}

std::string stageStepTitle(const model::progressStage& stage) {
  // The install stage appears under the staging step; a stage without a step gives an empty title,
  // which stepHeadline turns into an empty headline.
  if (stage == model::progressStage::install()) return stepTitle(updateStep::staging);
  if (stage == model::progressStage::download()) return stepTitle(updateStep::download);
  return "";
}

std::string stepHeadline(std::string_view title, std::string_view version) {
  std::string t = base::trimmed(title);
  std::string v = base::trimmed(version);
  // Without a title the version is dropped too: "" with "1.4" gives "", while "Download" with " "
  // gives "Download".
  if (t.empty() || v.empty()) return t;
  return i18n::T("step.headline", {{"step", t}, {"version", v}});
}

std::string progressLine(const model::progressStage& stage, int64_t done, int64_t total, std::string_view module,
                         int item, int items) {
  const bool download = stage == model::progressStage::download();
  if (!download && stage != model::progressStage::install()) return "";
  std::vector<std::string> parts;
  // With a total of zero or less there is nothing to measure against, so the byte part is left out
  // and the other parts still show.
  if (download && total > 0) {
    parts.push_back(
        i18n::T("progress.ofTotal", {{"done", model::formatBytes(done, model::numberStyle::window)},
                                     {"total", model::formatBytes(total, model::numberStyle::window)}}));
  }
  // Items count from 1: item 2 of 3 is shown, item 0 of 3 and item 1 of 1 are not.
  if (items >= 2 && item >= 1) {
    parts.push_back(i18n::T("progress.package", {{"item", i18n::arg(item)}, {"items", i18n::arg(items)}}));
  }
  if (std::string m = base::trimmed(module); !m.empty()) parts.push_back(std::move(m));
  std::string line;
  for (const auto& p : parts) {
    // The separator goes only between parts, so a line with one part carries none.
    if (!line.empty()) line += kPartSeparator;
    line += p;
  }
  return line;
}

std::vector<std::string> detailLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (std::string t = base::trimmed(l); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string installedSummary(const model::launcherEnv& env) {
  auto st = model::ensureState(env);
  if (!st) return "";
  std::string version = base::trimmed(st->state.install->active_version);
  if (version.empty()) return "";
  return i18n::T("summary.installed",
                 {{"version", version}, {"modules", i18n::arg(st->state.modules->installed.size())}});
}

pendingAnswer updatePendingByState(const model::launcherEnv& env, model::updateRun& run) {
  // The state comes first, so a failure here ends the call before a manifest is fetched.
  auto st = model::ensureState(env);
  if (!st) return {};
  auto load = model::loadManifestFrom(env, run);
  if (!load) return {};
  model::targetDecision d = model::decideTarget(st->state.install->active_version,
                                                      st->state.update_policy->default_version_choice, "",
                                                      load->manifest);
  // A definite no sets known, unlike the early returns above; callers can so tell "no update" from
  // "could not find out".
  if (d.Version.empty() || d.Requirement == model::kRequirementNotNeeded) return {.pending = false, .known = true};
  return {.pending = true, .known = true};
}

std::string environmentWindowTitle(const model::launcherEnv& env, std::string_view key) {
  auto row = model::environmentSettings(env.environment);
  // The fallback ignores the key, so a window asking for another title then shows the run's
  // ordinary one.
  if (!row) return env.windowTitle;
  return model::windowTitle(*row, key);
}

void openInBrowser(std::string_view address) {
  static const win::Proc<decltype(::ShellExecuteW)> pShellExecuteW{L"shell32.dll", "ShellExecuteW"};
  // Both converted strings are kept in locals because the call below uses pointers into them.
  auto verb = base::wideZ("open");
  auto target = base::wideZ(address);
  if (!verb || !target) return;
  pShellExecuteW(nullptr, verb->c_str(), target->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace desktop
