// model: the command's arguments: the options of the command line that one command or a few read (the version
// to plan, the modules to select, the legacy source, the uninstall's answers, ...), held by the run's
// settings as `args` (model/cli.h): `env.args->autoStart`. Only the files that read or set one include this
// header, so a new argument rebuilds them and not every file that reads the run's settings. The parser
// (model/cli.cpp) fills them as it fills the other options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace model {

struct commandArgs {
  bool execPayload = false;
  std::string targetVersion;
  std::vector<std::string> selectedModules;
  std::vector<std::string> languages;
  bool languagesGiven = false;
  std::string packageBaseURL;
  int64_t throttleKBPS = 0;
  int64_t remindHours = 24;
  std::string ignoreVersion;
  std::string legacyRoot;
  std::string legacyVersion;
  bool legacyActivate = true;
  bool legacyForce = false;
  std::string legacyDataRoot;
  int64_t installRoomType = 0;
  int64_t installCPID = 0;
  bool verifyRepair = true;
  bool autoStart = false;
  bool purgeUserData = false;
  bool assumeYes = false;
};

}  // namespace model
