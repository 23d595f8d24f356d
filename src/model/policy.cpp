/*
 * Turns a manifest, the stored state and an explicitly given version into one target version with
 * a requirement, and words the outcome for the user. The choice has two steps:
 * decideTargetIgnoringRollback picks a version, then refuseRollback may put the active one back.
 * Storing is separate: storeFetchedManifest copies the manifest's policy into the state and writes
 * the cache and the state to disk, while planFromState rebuilds a decision from stored fields. The
 * later checks hold the active version against that decision and the minimum. Decisions trim
 * version texts and compare them with sameVersion and compareVersions, not as plain strings.
 */
#include "model/policy.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "base/time.h"
#include "model/args.h"
#include "model/env.h"
#include "model/failures.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_update_policy.h"
#include "model/version.h"
#include "i18n/catalog.h"

namespace model {

namespace {

// A blank status counts as available, so an entry that states none is offered. The comparison is
// exact, case included; the caller trims first.
bool isAvailableStatus(std::string_view status) {
  return status.empty() || status == "allowed" || status == "available";
}

}  // namespace

// --- available versions ------------------------------------------------------------------------------

std::vector<std::string> availableVersions(const releaseManifest& manifest) {
  // Manifest order and duplicates are kept: firstPresentVersion and the choice of the lowest
  // allowed version both settle ties by taking the earlier entry.
  std::vector<std::string> out;
  for (const auto& v : manifest.available_versions) {
    std::string version = base::trimmed(v.version);
    if (version.empty() || !isAvailableStatus(base::trimSpace(v.status))) continue;
    out.push_back(std::move(version));
  }
  return out;
}

// Sorted as plain text, not by version rank: "1.10" comes before "1.9". Use newestAvailableVersion
// to find the highest.
std::vector<std::string> availableVersionsSorted(const releaseManifest& manifest) {
  std::vector<std::string> out = availableVersions(manifest);
  std::sort(out.begin(), out.end());
  return out;
}

// Of versions that rank equal the first in the manifest stays, since only a strictly higher one
// replaces it. Empty when nothing is available.
std::string newestAvailableVersion(const releaseManifest& manifest) {
  std::string best;
  bool have = false;
  for (const auto& v : availableVersions(manifest)) {
    // The flag lets the first version in without comparing it to the empty string.
    if (!have || compareVersions(v, best) > 0) {
      best = v;
      have = true;
    }
  }
  return best;
}

// The order of candidates is the priority: the first candidate found anywhere in the list wins,
// however early a later candidate stands in it. Blank candidates are skipped, so callers may pass
// unset values.
std::string firstPresentVersion(const std::vector<std::string>& list, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (base::isBlank(c)) continue;
    // The list's own spelling: the version as the manifest names it.
    for (const auto& v : list) {
      if (sameVersion(v, c)) return v;
    }
  }
  return "";
}

// --- the decision ------------------------------------------------------------------------------------

targetDecision decideTargetIgnoringRollback(std::string_view activeText, std::string_view storedDefault,
                                            std::string_view explicitText, const releaseManifest& manifest) {
  const std::string active = base::trimmed(activeText);
  const std::string explicitTarget = base::trimmed(explicitText);
  const bool hasActive = !active.empty();
  // Without an active version nothing is a downgrade. Two spellings that sameVersion treats as
  // equal are not one either, whatever their rank.
  auto downgrade = [&](const std::string& v) {
    return hasActive && !v.empty() && !sameVersion(v, active) && compareVersions(v, active) < 0;
  };
  targetDecision d;

  if (!explicitTarget.empty()) {
    // Taken whether or not the manifest lists it: an unlisted version fails in the plan.
    d.Version = explicitTarget;
    d.Explicit = true;
    if (!hasActive) {
      d.Requirement = kRequirementRequired;
    } else if (sameVersion(explicitTarget, active)) {
      d.Requirement = kRequirementNotNeeded;
    } else {
      d.Requirement = kRequirementOptional;
    }
    // An explicit downgrade is marked but still carried out: refuseRollback lets explicit targets
    // through.
    d.Downgrade = downgrade(explicitTarget);
    return d;
  }

  const std::vector<std::string> available = availableVersions(manifest);
  // The preferred candidate: a newer recommended version for an installation that has one active, else
  // the first available of the default choices and the active version. A new installation therefore
  // starts from the manifest's default choice, never from the recommended version.
  std::string preferred;
  const std::string recommended = base::trimmed(manifest.recommended_version);
  // A recommended version at or below the active one is ignored here, and so is one the manifest
  // does not offer. With 1.2 active, 1.3 recommended and offered, and 1.2 as default choice, the
  // result is 1.3.
  if (!recommended.empty() && hasActive && compareVersions(recommended, active) > 0 && containsVersion(available, recommended)) {
    preferred = recommended;
  }
  if (preferred.empty()) {
    // The active version stands last, so a default choice below it wins and gives a downgrade,
    // which refuseRollback then judges.
    preferred = firstPresentVersion(available, {manifest.default_version_choice, std::string(storedDefault), active});
  }

  const std::string minimum = base::trimmed(manifest.minimum_allowed_version);
  // A new installation counts as below any stated minimum, so its target too must reach the
  // minimum when an offered version does.
  const bool belowMinimum = !minimum.empty() && (!hasActive || compareVersions(active, minimum) < 0);
  // When no candidate is offered, the active version is kept even though the manifest no longer
  // lists it.
  const std::string fallback = preferred.empty() ? active : preferred;
  auto fallbackRequirement = [&](const std::string& v) -> std::string_view {
    if (v.empty()) return kRequirementNotNeeded;
    if (!hasActive) return kRequirementRequired;
    if (sameVersion(v, active)) return kRequirementNotNeeded;
    return kRequirementOptional;
  };

  // Example: 1.2 active, minimum 1.5, default choice 1.3, no recommended version, offered 2.0, 1.3
  // and 1.6. The preferred 1.3 is too low, 2.0 and 1.6 remain, and the lower, 1.6, becomes
  // required.
  if (belowMinimum) {
    std::vector<std::string> allowed;
    for (const auto& v : available) {
      if (compareVersions(v, minimum) >= 0) allowed.push_back(v);
    }
    if (!allowed.empty()) {
      if (!preferred.empty() && containsVersion(allowed, preferred)) {
        d.Version = preferred;
      } else {
        // The lowest that reaches the minimum; of equal-ranking ones the first in manifest order.
        d.Version = allowed.front();
        for (const auto& v : allowed) {
          if (compareVersions(v, d.Version) < 0) d.Version = v;
        }
      }
      d.Requirement = kRequirementRequired;
    } else {
      // No offered version reaches the minimum, so the target is chosen as if there were none. The
      // mark set below keeps launchBlockedByMinimum from stopping an installation that has nothing
      // to update to.
      d.Version = fallback.empty() ? newestAvailableVersion(manifest) : fallback;
      d.Requirement = fallbackRequirement(d.Version);
      d.MinimumUnreachable = true;
    }
    d.Downgrade = downgrade(d.Version);
    return d;
  }

  d.Version = fallback.empty() ? newestAvailableVersion(manifest) : fallback;
  d.Requirement = fallbackRequirement(d.Version);
  d.Downgrade = downgrade(d.Version);
  return d;
}

// Holds back a downgrade that the manifest alone asks for while the active version is still
// offered. With 1.4 active, 1.3 as default choice and both offered, 1.4 stays and 1.3 is noted as
// blocked; once 1.4 is withdrawn, 1.3 goes ahead.
targetDecision refuseRollback(const std::string& trimmedActive, targetDecision d, const releaseManifest& manifest) {
  if (!d.Downgrade || trimmedActive.empty() || d.Explicit) return d;
  // A downgrade whose active version is no longer offered goes ahead: the installation follows the
  // server back.
  if (!containsVersion(availableVersions(manifest), trimmedActive)) return d;
  d.RollbackBlocked = true;
  // Must be saved before Version is overwritten on the next line.
  d.RollbackBlockedVersion = d.Version;
  d.Version = trimmedActive;
  // No required update is lost here: with a version active, a manifest's target is required only
  // when it reaches a minimum the active one is below, which is no downgrade.
  d.Requirement = kRequirementNotNeeded;
  d.Downgrade = false;
  return d;
}

targetDecision decideTarget(std::string_view active, std::string_view storedDefault, std::string_view explicitTarget,
                            const releaseManifest& manifest) {
  return refuseRollback(base::trimmed(active),
                        decideTargetIgnoringRollback(active, storedDefault, explicitTarget, manifest), manifest);
}

targetResolution resolveTargetVersion(const launcherEnv& env, const launcherState& state, const releaseManifest& manifest) {
  targetResolution r;
  r.decision = decideTarget(state.install->active_version, state.update_policy->default_version_choice,
                            env.args->targetVersion, manifest);
  // Reached when there is no explicit target, no active version and nothing offered. The decision
  // is returned beside the error.
  if (r.decision.Version.empty()) {
    r.error = base::Error("целевая версия не задана и не выводится ни из состояния, ни из манифеста");
  }
  return r;
}

// Blank and zero values overwrite the stored ones too, so a limit the manifest drops is dropped
// here; local dumps and the decision fields are the exceptions.
void applyManifestPolicy(launcherState& state, const releaseManifest& m) {
  updatePolicyState& p = *state.update_policy;
  p.current_version_status = m.client_version_status;
  p.minimum_allowed_version = m.minimum_allowed_version;
  p.recommended_version = m.recommended_version;
  p.default_version_choice = m.default_version_choice;
  p.notify_interval_hours = m.notify_interval_hours;
  p.notify_interval_minutes = m.notify_interval_minutes;
  p.telemetry_period_minutes = m.telemetry_period_minutes;
  // Absent means not stated, so the earlier setting stays.
  if (m.local_dumps) p.local_dumps = m.local_dumps;
  if (m.decision) {
    // The number only rises, because checkDecisionFreshness refuses anything lower: after 7, a
    // manifest numbered 6 is refused and another 7 is accepted.
    if (m.decision->sequence > p.highest_decision_sequence) p.highest_decision_sequence = m.decision->sequence;
    // Not cleared when a manifest has no decision; from here on checkDecisionFreshness refuses
    // such a manifest.
    p.decision_required = true;
  }
  // Intervals of 1 to 4 minutes are used as 5; the stored value says what the server asked for.
  p.notify_interval_raised_from =
      m.notify_interval_minutes >= 1 && m.notify_interval_minutes <= 4 ? m.notify_interval_minutes : 0;
}

bool refreshStoredPolicy(launcherState& state, const releaseManifest& manifest, const launcherEnv& env,
                         base::TimePoint now) {
  // A local file skips the freshness check in loadManifestFrom, so its policy and sequence number
  // must not enter the state.
  if (manifestFromLocalFile(env)) return false;
  state.update_policy->last_manifest_refresh_at = base::formatRFC3339(now);
  applyManifestPolicy(state, manifest);
  return true;
}

base::Status storeFetchedManifest(launcherState& state, const manifestLoad& load, const launcherEnv& env,
                                  base::TimePoint now, const std::function<void(bool refreshed)>& record) {
  const bool refreshed = refreshStoredPolicy(state, load.manifest, env, now);
  // Runs after the policy is copied and before the save, so what the callback changes in the state
  // goes to disk in the same write. It may be empty.
  if (record) record(refreshed);
  // A manifest from the cache is not written back: that would renew the file's time, which tells
  // the user how old the list is. The cache goes before the state: if the raised sequence were
  // saved and the cache write then failed, the old cached manifest could be refused as outdated. A
  // failed cache write returns with the state unsaved.
  if (load.fromServer) TRY(saveManifestCache(env.rootDir, load.manifest));
  return saveState(env.rootDir, state);
}

// --- the plan outcome --------------------------------------------------------------------------------

planOutcome planFromState(const launcherState& state) {
  // Fields not restored here, FromServer and the rollback pair among them, keep their defaults.
  const updatePolicyState& p = *state.update_policy;
  planOutcome o;
  o.Decision.Version = p.target_version;
  o.Decision.Requirement = p.target_requirement;
  o.Decision.MinimumUnreachable = p.minimum_unreachable;
  o.Decision.Explicit = p.target_explicit;
  o.Decision.Downgrade = p.target_downgrade;
  o.Minimum = p.minimum_allowed_version;
  o.Unbuildable = p.target_unbuildable;
  o.UnbuildableReason = p.target_unbuildable_reason;
  return o;
}

// --- after the run -----------------------------------------------------------------------------------

std::optional<std::string> requiredUpdateUnfinished(std::string_view activeText, const targetDecision& decision,
                                                    std::string_view minimumText) {
  // No value means there is nothing to report; optional updates that did not happen are not
  // reported here.
  if (decision.Requirement != kRequirementRequired) return std::nullopt;
  const std::string target = base::trimmed(decision.Version);
  const std::string active = base::trimmed(activeText);
  if (active.empty()) return fmt::format("не удалось поставить требуемую версию {}: установка не появилась", target);
  if (!target.empty() && !sameVersion(target, active)) {
    return fmt::format("не удалось поставить требуемую версию {}: установленной осталась {}", target, active);
  }
  const std::string minimum = base::trimmed(minimumText);
  // Reached when the target is blank or already active: the active version can still be below the
  // minimum. Skipped when no offered version could have met it.
  if (!minimum.empty() && !decision.MinimumUnreachable && compareVersions(active, minimum) < 0) {
    return fmt::format("не удалось поставить требуемую версию {}: установленной осталась {}, а сервер не принимает версии ниже {}",
                       target, active, minimum);
  }
  return std::nullopt;
}

std::string incompleteVersionReason(std::string_view version, const launcherState& state) {
  const std::string target = base::trimmed(version);
  if (target.empty()) return "";
  int items = 0, verified = 0;
  std::vector<std::string> missing;
  std::string message;
  for (const auto& item : state.downloads->items) {
    if (!sameVersion(item.target_version, target)) continue;
    ++items;
    // Any state other than verified counts as missing, including downloads still waiting or under
    // way.
    if (item.state == kItemVerified) {
      ++verified;
      continue;
    }
    missing.push_back(item.package_id);
    if (message.empty()) message = base::trimmed(item.error_message);
  }
  if (items == 0 || missing.empty()) return "";
  // With nothing verified the package list is left out, as it would name every package. The first
  // error text found stands for all of them.
  std::string reason = verified == 0 ? fmt::format("ни один пакет версии {} не удалось загрузить", target)
                                     : fmt::format("не загрузились пакеты версии {}: {}", target, base::join(missing, ", "));
  if (!message.empty()) reason += ": " + message;
  return reason;
}

bool launchBlockedByMinimum(const planOutcome& plan, const launcherEnv& env) {
  // A launch is blocked only when an update could have helped: not when the minimum is out of
  // reach or the target cannot be built.
  if (!plan.FromServer || plan.Decision.MinimumUnreachable || plan.Unbuildable) return false;
  auto st = ensureState(env);
  // An unreadable state does not block the launch.
  if (!st) return false;
  const std::string minimum = base::trimmed(plan.Minimum);
  // Taken from the state at the time of the call, not from the plan, so an update finished since
  // then counts.
  const std::string active = base::trimmed(st->state.install->active_version);
  return !minimum.empty() && !active.empty() && compareVersions(active, minimum) < 0;
}

std::string minimumUnreachableNotice(const planOutcome& plan) {
  if (!plan.Decision.MinimumUnreachable) return "";
  const std::string minimum = base::trimmed(plan.Minimum);
  if (minimum.empty()) return i18n::T("notice.minimumUnknown");
  return i18n::T("notice.minimumBelow", {{"minimum", minimum}});
}

namespace {

// n / unit printed with the given number of decimals; exact halves go to the even digit (the
// conversion rounds the binary value correctly, and a tie is resolved to even).
std::string fixedQuotient(int64_t n, double unit, int decimals) {
  char buf[64];
  double v = static_cast<double>(n) / unit;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace

std::string formatBytes(int64_t n, numberStyle style) {
  if (n < 1) return i18n::T("bytes.zero");
  if (n < 1024) return i18n::T("bytes.b", {{"size", std::to_string(n)}});
  // The unit is chosen before rounding, so 1048575 bytes print as 1024 in this unit, not as 1.0 in
  // the next.
  if (n < 1048576) return i18n::T("bytes.kb", {{"size", fixedQuotient(n, 1024.0, 0)}});
  std::string size = fixedQuotient(n, 1048576.0, 1);
  // std::to_chars writes a point whatever the locale, so the window style puts in the catalog's
  // decimal mark itself.
  if (style == numberStyle::window) {
    if (auto dot = size.find('.'); dot != std::string::npos) size.replace(dot, 1, i18n::T("bytes.decimal"));
  }
  return i18n::T("bytes.mb", {{"size", size}});
}

std::string checkFailedNotice(const planOutcome& plan) {
  if (!plan.CheckFailure) return "";
  // Stays when the cache file's time is unknown, which is stored as 0.
  std::string when = "?";
  if (plan.CachedListAtUnix > 0) {
    const base::LocalTime t = base::toLocal(base::fromUnix(plan.CachedListAtUnix));
    when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
  }
  return i18n::T("status.checkFailed.detail", {{"reason", requestFailureForUser(*plan.CheckFailure, plan.CheckURL)}, {"when", when}});
}

}  // namespace model
