// content: removal of old version directories after a successful activation.
//
// Every version is staged in its own directory under <root>\versions. After an activation the
// directories that nothing protects any more (active, last successful, pending, staging, rollback
// candidate and previous, the versions of installed modules, the run's target) are moved to a
// ".trash-" name and deleted; then the package cache is cleaned, the state forgets what disappeared,
// and the user is told once about directories kept for their data. A directory that holds player data
// anywhere inside it (the rule of isUserDataPath) is never removed. Links and junctions are never
// taken for versions, never looked into and never followed by a deletion: only the link itself goes.
//
// Also supplies the version-directory test and the protected names that the package cache and the
// uninstaller use, and the size of a directory tree.
//
// The outcome and the kept-data notice travel in the record of the run that activated
// (model::updateRun, model/run.h), where the faces read them; the console line and the first kept-data
// notice go to the run's notice sink (the console's standard error).
//
// Threads: runs on the thread of the activation step; the record hands its values to the faces'
// threads as whole copies. Nothing here fails its caller: every problem becomes a Russian note in the
// result, and a note leaves the diagnostic "versions_cleanup_failed" in the state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "model/env_fwd.h"
#include "model/policy.h"
#include "model/state_fwd.h"
#include "model/versions_cleanup.h"

namespace model {
class updateRun;  // model/run.h
}

namespace content {

inline constexpr const char* kVersionsCleanupFailed = "versions_cleanup_failed";

// The whole step after an activation: the state is the caller's record with the new active version;
// it is changed (pruned queue and module map, announced names, diagnostic) and saved here. The result
// and the kept-data notice become the run's (replacing an earlier run's that the record carried over);
// the console line and a first kept-data notice go to the run's notice sink.
model::versionsCleanupResult cleanupOldVersionsAfterSuccess(const model::launcherEnv& env, model::launcherState& state,
                                                            model::updateRun& run);

// Removal of version directories only.
model::versionsCleanupResult cleanupOldVersions(const std::string& root, const std::vector<std::string>& extra,
                                                const model::launcherState& state);

// The protected version names, trimmed, blanks skipped, repeats kept (compare ignoring case).
std::vector<std::string> protectedVersionNames(const std::vector<std::string>& extra, const model::launcherState& state);
// The listed names, trimmed, that are not blank, not trash and not protected; sorted by bytes.
std::vector<std::string> versionsToRemove(const std::vector<std::string>& names, const std::vector<std::string>& extra,
                                          const model::launcherState& state);

// A directory entry that is a directory and not a link or junction.
bool isVersionDir(const base::fs::DirEntry& entry);

// The first user-data entry inside the directory, searched level by level (the directory's own
// entries first, then those one level down, and so on) in listing order, without entering links; ""
// when there is none. An error when the directory or any directory inside cannot be listed.
base::Result<std::string> userDataMarker(const std::string& dir);
// The user-data entry directly in the directory (relative to the top as prefix); "" when none.
base::Result<std::string> userDataMarkerAt(const std::string& dir, const std::string& prefix = "");

// Finishes the removals that an earlier run was stopped in: the ".trash-" entries of the versions
// directory and of the package cache go (links removed themselves, never followed). Returns a note
// per entry that could not be deleted now.
std::vector<std::string> purgeLeftoverTrash(const model::launcherEnv& env);

// Deletes every version directory whose name begins with ".trash-", adding a note per failure.
void purgeVersionsTrash(const std::string& versionsDir, const std::vector<base::fs::DirEntry>& entries,
                        std::vector<std::string>& failures);
// Renames <dir>\<name> to the first free ".trash-" name and returns its path.
base::Result<std::string> moveToTrash(const std::string& dir, const std::string& name);
// The identities of the named directories that exist under the versions directory (links followed).
base::Result<std::vector<base::fs::FileIdentity>> statVersionDirs(const std::string& versionsDir,
                                                                   const std::vector<std::string>& names);
base::Result<bool> isSameAsAny(const std::string& path, const std::vector<base::fs::FileIdentity>& identities);

// Sum of the sizes of all entries that are not directories; links are not followed; errors ignored.
int64_t dirSizeBytes(const std::string& path);

// Drops the queue items of removed versions; true when something changed.
bool forgetRemovedVersions(model::launcherState& state, const std::vector<std::string>& removed);
// Drops modules.installed entries whose version directory no longer exists; true when something changed.
bool forgetVanishedInstalledModules(const std::string& root, model::launcherState& state);

// Makes the notice of the not yet announced kept directories the run's pending one and tells it
// through the run's notice sink.
void announceKeptUserData(const model::launcherState& state, const std::vector<model::keptUserData>& kept,
                          model::updateRun& run);
std::vector<model::keptUserData> unannouncedUserData(const std::vector<std::string>& announced,
                                                     const std::vector<model::keptUserData>& kept);
std::string keptUserDataNotice(const std::vector<model::keptUserData>& kept,
                               model::numberStyle style = model::numberStyle::console);
// Records the run's pending names as announced in the state (called once the notice was shown); the
// names stay pending when the state cannot be loaded.
void confirmKeptUserDataAnnounced(const model::launcherEnv& env, model::updateRun& run);

// The run's pending kept-data notice (empty before its removal of old versions).
model::keptUserDataPending pendingKeptUserDataNotice(const model::updateRun& run);

std::string versionsCleanupNotice(const model::versionsCleanupResult& result);
std::string versionsCleanupShortNotice(const model::versionsCleanupResult& result,
                                       model::numberStyle style = model::numberStyle::console);
// The short text of the run's last removal of old versions; "" when there was none or it was empty.
std::string lastVersionsCleanupShortNotice(const model::updateRun& run,
                                           model::numberStyle style = model::numberStyle::console);

}  // namespace content
