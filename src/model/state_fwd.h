// model: the state file's records declared ahead. A header that only names them (a function taking
// `model::launcherState&` or `model::installState&`, returning a `base::Result<model::loadedState>`)
// includes this, not model/state.h or a section's header, so that a new state field rebuilds the files
// that read the state and not every file that passes it on.
#pragma once

namespace model {

// The sections, each in model/state_<key>.h, <key> being the section's key in the state file.
struct launcherInfo;          // model/state_launcher.h
struct installState;          // model/state_install.h
struct updatePolicyState;     // model/state_update_policy.h
struct notificationState;     // model/state_notifications.h
struct downloadItem;          // model/state_downloads.h
struct downloadsState;        // model/state_downloads.h
struct modulesState;          // model/state_modules.h
struct preferencesState;      // model/state_preferences.h
struct legacyProfileInfo;     // model/state_legacy_import.h
struct legacyImportState;     // model/state_legacy_import.h
struct rollbackState;         // model/state_rollback.h
struct cleanupState;          // model/state_cleanup.h
struct diagnosticsState;      // model/state_diagnostics.h
struct disabledAutoStart;     // model/state_entry_points.h
struct measuredVersionSize;   // model/state_entry_points.h
struct entryPointsState;      // model/state_entry_points.h
struct verifyFileRecord;      // model/state_verify.h
struct verifyState;           // model/state_verify.h
struct crashesState;          // model/state_crashes.h
struct telemetryState;        // model/state_telemetry.h

// model/state.h
struct launcherState;
struct loadedState;
struct adoptedVersion;

}  // namespace model
