// model: the command line. Options come before the command word, with one or two dashes,
// a value joined by "=" or as the next word (flags only joined), "--" ends them; integers are
// decimal or carry a 0x / 0o / 0b prefix. Pure functions; main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace model {

struct commandLine {
  std::string root;
  std::string launcherDir;
  std::string product = "zel-27";
  std::string channel = "stable";
  std::string launcherVersion;  // default: the build's version
  std::string installMode = "per-user";
  std::string manifestFile;
  std::string manifestURL;
  std::string env = "prod";
  std::string payloadRelpath = "zelshell.exe";
  bool exec = false;
  std::string targetVersion;
  std::string selectedModules;
  std::string languages;
  std::string packageBaseURL;
  int64_t throttleKBPS = 0;
  int64_t remindHours = 24;
  std::string ignoreVersionValue;
  std::string legacyRoot;
  std::string legacyVersion;
  bool legacyActivate = true;
  bool legacyForce = false;
  std::string legacyDataRoot;
  int64_t roomType = 0;
  int64_t cpID = 0;
  bool verifyRepair = true;
  bool autostart = false;
  bool purgeUserData = false;
  bool yes = false;

  bool envGiven = false;
  bool languagesGiven = false;
  // The command word and the words after it.
  std::vector<std::string> words;
};

enum class parseOutcome { ok, help, bad };

struct parseResult {
  parseOutcome outcome = parseOutcome::ok;
  commandLine cl;
  std::string message;  // the parser's message for a bad option
};

parseResult parseCommandLine(const std::vector<std::string>& args);
// Every option with its type, usage text and non-empty default.
std::string usageListing(const std::string& program);

}  // namespace model
