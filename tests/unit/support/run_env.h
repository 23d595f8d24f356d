// The run settings of a test installation at a data root: the command line's defaults (the launcher
// version is the build's), environment "prod". Header only.
#pragma once

#include <string>

#include "model/env.h"

namespace testing_support {

inline model::launcherEnv runEnv(const std::string& root) {
  model::launcherEnv e;
  e.rootDir = root;
  e.launcherDir = root;
  e.product = "zel-27";
  e.channel = "stable";
  e.launcherVersion = model::launcherBuildVersion();
  e.installMode = "per-user";
  e.environment = "prod";
  return e;
}

}  // namespace testing_support
