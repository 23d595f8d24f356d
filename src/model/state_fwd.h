// model: the state file's records declared ahead. A header that only names them (a function taking
// `model::launcherState&`, returning a `base::Result<model::loadedState>`) includes this, not
// model/state.h, so that a new state field rebuilds the files that read the state and not every file
// that passes it on.
#pragma once

namespace model {

// model/state.h
struct launcherInfo;
struct installState;
struct updatePolicyState;
struct notificationState;
struct downloadItem;
struct downloadsState;
struct modulesState;
struct preferencesState;
struct legacyProfileInfo;
struct legacyImportState;
struct rollbackState;
struct cleanupState;
struct diagnosticsState;
struct disabledAutoStart;
struct measuredVersionSize;
struct entryPointsState;
struct verifyFileRecord;
struct verifyState;
struct crashesState;
struct telemetryState;
struct launcherState;
struct loadedState;
struct adoptedVersion;

}  // namespace model
