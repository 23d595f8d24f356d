// model: the update policy and the target decision.
//
// The manifest's policy (available versions, recommended, default choice, minimum), the active
// version, the stored default choice and an explicit target become one decision: the version to
// install, how strongly it is wanted ("required", "optional", "not_needed") and the flags the later
// steps read. Also here: the copy of the policy into the state, the run's plan outcome, the checks
// after a run (an unfinished required update, a version whose packages did not all arrive), the
// notices about an unreachable minimum, and byte counts for the user.
//
// Versions are ordered only by compareVersions and told apart only by sameVersion (both
// model/version.h).
//
// Threads: the decision and its helpers are pure. The plan outcome belongs to the run that planned
// (model/run.h, planOf). Errors are base::Error values; the decision
// itself never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/env_fwd.h"
#include "model/manifest.h"
#include "model/state_fwd.h"

namespace model {

// updateRequirement values.
inline constexpr std::string_view kRequirementRequired = "required";
inline constexpr std::string_view kRequirementOptional = "optional";
inline constexpr std::string_view kRequirementNotNeeded = "not_needed";

struct targetDecision {
  std::string Version;  // trimmed; empty only when nothing is active and nothing is available
  std::string Requirement;
  bool MinimumUnreachable = false;
  bool Explicit = false;   // from -target-version
  bool Downgrade = false;  // a version is active and the target ranks below it
  bool RollbackBlocked = false;
  std::string RollbackBlockedVersion;
};

struct planOutcome {
  targetDecision Decision;
  std::string Minimum;      // the manifest's minimum_allowed_version, trimmed
  bool FromServer = false;  // the plan's manifest was fetched from the server
  // The channel cannot build the required target (the version or its packages are not in the
  // manifest); judged by the plan alone. A package that did not download leaves it false.
  bool Unbuildable = false;
  std::string UnbuildableReason;
  // The server could not be asked (or would not answer) and the cached list served: why, and when
  // that list was fetched (unix seconds, 0 unknown).
  std::optional<base::Error> CheckFailure;
  int64_t CachedListAtUnix = 0;
  std::string CheckURL;  // the manifest address asked
};

// --- available versions ------------------------------------------------------------------------------

// The trimmed versions whose trimmed status is "", "allowed" or "available", in manifest order.
std::vector<std::string> availableVersions(const releaseManifest& manifest);
// The same sorted in byte order of the texts (1.10 before 1.9).
std::vector<std::string> availableVersionsSorted(const releaseManifest& manifest);
// The highest-ranking available version (the first of equal-ranking ones); "" when none.
std::string newestAvailableVersion(const releaseManifest& manifest);
// The list's entry that is the same version (sameVersion) as the first non-blank candidate that has
// one; "" when none.
std::string firstPresentVersion(const std::vector<std::string>& list, const std::vector<std::string>& candidates);

// --- the decision ------------------------------------------------------------------------------------

targetDecision decideTargetIgnoringRollback(std::string_view active, std::string_view storedDefault,
                                            std::string_view explicitTarget, const releaseManifest& manifest);
// Keeps the active version when a non-explicit decision would go back to an older one while the
// active version is still available.
targetDecision refuseRollback(const std::string& trimmedActive, targetDecision decision, const releaseManifest& manifest);
targetDecision decideTarget(std::string_view active, std::string_view storedDefault, std::string_view explicitTarget,
                            const releaseManifest& manifest);

struct targetResolution {
  targetDecision decision;
  std::optional<base::Error> error;  // an empty target version
};
// decideTarget with the state's active version and stored default choice and the run's
// -target-version.
targetResolution resolveTargetVersion(const launcherEnv& env, const launcherState& state, const releaseManifest& manifest);

// Copies the policy fields into the state (in memory; the caller saves). A manifest with a decision
// raises highest_decision_sequence and sets decision_required, which then never goes back.
void applyManifestPolicy(launcherState& state, const releaseManifest& manifest);
// The stored policy after a fetched manifest: the refresh time ("last_manifest_refresh_at", at `now`)
// and applyManifestPolicy. The refresh time says when the policy last came from the server, so a local
// manifest file (manifestFromLocalFile) changes neither; true when the policy was refreshed.
bool refreshStoredPolicy(launcherState& state, const releaseManifest& manifest, const launcherEnv& env,
                         base::TimePoint now);
// Keeps a manifest just loaded (loadManifestFrom), the one way every command and run that fetches
// one does: the stored policy is refreshed (refreshStoredPolicy at `now`), `record` adds what the
// caller keeps beside it (told whether the policy was refreshed), the manifest cache is written when
// the manifest came from the server, and the state is saved. The cache goes first: a cache that
// cannot be written is the error, and the state is then not saved.
base::Status storeFetchedManifest(launcherState& state, const manifestLoad& load, const launcherEnv& env,
                                  base::TimePoint now, const std::function<void(bool refreshed)>& record = {});

// --- the plan outcome --------------------------------------------------------------------------------

// The outcome rebuilt from the state's update_policy (FromServer false, rollback fields empty).
planOutcome planFromState(const launcherState& state);

// --- after the run -----------------------------------------------------------------------------------

// The failure text when a required decision did not end with its target active (and above the
// minimum); none otherwise.
std::optional<std::string> requiredUpdateUnfinished(std::string_view active, const targetDecision& decision,
                                                    std::string_view minimum);
// Why the version cannot be laid out from the download queue: items of it are not "verified" (a
// version is installed only whole). When none of them is, "ни один пакет версии %s не удалось
// загрузить"; else the missing package ids are named; the first error text of a missing item follows
// after ": ". "" when the queue holds no item of it, or all of them arrived.
std::string incompleteVersionReason(std::string_view version, const launcherState& state);
// The plan's manifest came from the server and demands a minimum the active version is below.
bool launchBlockedByMinimum(const planOutcome& plan, const launcherEnv& env);
// The notice about an unreachable minimum; "" when the minimum was reachable.
std::string minimumUnreachableNotice(const planOutcome& plan);

// Where a number is read: the console and JSON always write "1.5"; the window writes it with the
// interface language's decimal separator (catalog key "bytes.decimal": "1,5" in German).
enum class numberStyle { console, window };

// A size for the user: "bytes.zero" below 1, then B, KB (no decimals), MB (one decimal), rounded to
// the nearest printed value with exact halves to the even digit.
std::string formatBytes(int64_t n, numberStyle style = numberStyle::console);

// The notice of a plan that had to use the cached release list because the server could not be
// reached or would not answer ("update.checkFailed" with the reason as the user reads it and the
// list's local time); "" when the plan's list came from the server.
std::string checkFailedNotice(const planOutcome& plan);

}  // namespace model
