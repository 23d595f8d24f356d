// model: the install id, an anonymous identifier of one installation, kept in three
// places (the install id file, the registry and the state) that reconcileInstallID makes agree once
// per run. Never fails a run: problems become one line on standard error. Main thread at start-up.
#pragma once

#include <string>

#include "base/error.h"
#include "model/env_fwd.h"

namespace model {

// <root>\install-id.json
std::string installIDFile(const std::string& root);
base::Result<std::string> readInstallIDFile(const std::string& root);
base::Status writeInstallIDFile(const std::string& root, const std::string& id);

struct installIDChoice {
  std::string id;
  bool writeFile = false;
  bool writeRegistry = false;
  bool writeState = false;
};
installIDChoice chooseInstallID(const std::string& fileID, const std::string& registryID, const std::string& stateID,
                                const std::string& freshID);

void reconcileInstallID(const launcherEnv& env);
// For reports: the file's id, else the state's, read without creating anything.
std::string anonymousInstallID(const launcherEnv& env);
// For the manifest request: the state's id as it lies on disk, or "".
std::string installIDForRequest(const launcherEnv& env);

}  // namespace model
