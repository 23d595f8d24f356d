// selfmaint: Windows Error Reporting's local dumps for the game client's payload ("zelshell.exe").
//
// When on, Windows writes the client's crash dumps into the folder from which the minidump sender
// uploads them. The setting lives in the machine hive and needs administrator rights, so the decision
// is taken by the launcher running as the user (werDecisionFor) and handed to the elevated
// "install-self" as extra arguments ("--local-dumps" on/off, "--dump-folder" folder); the elevated
// child parses and applies them through the Windows registry tool (%SystemRoot%\System32\reg.exe,
// hidden; entry_points.h's runner, so tests can fake it).
//
// Any thread. Errors are base::Error values with the program's own texts; a failure here never fails
// an installation (the caller turns it into a notice).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model/env_fwd.h"
#include "model/manifest.h"

namespace selfmaint {

// The machine-hive key of the client's payload executable.
inline constexpr const char* kWERLocalDumpsKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\zelshell.exe";

struct werDecision {
  bool on = false;
  std::string folder;  // trimmed; empty: leave the setting as it is
};

// The decision of this environment: the folder of the client's minidumps, and the state's
// update_policy.local_dumps when the state file holds it (read without creating the state), else on
// for the beta environment only.
werDecision werDecisionFor(const model::launcherEnv& env);
// On = the manifest's local_dumps when stated, else the trimmed environment name is "beta" (case
// ignored). The folder comes back trimmed.
werDecision decideWERLocalDumps(const std::string& environment, const std::string& folder,
                                const model::releaseManifest& manifest);
// The extra arguments: none for an empty folder; "--local-dumps", "on", "--dump-folder", <cleaned
// folder>; or "--local-dumps", "off".
std::vector<std::string> werLocalDumpsArgs(bool on, const std::string& folder);
// The arguments followed by those of this environment's decision.
std::vector<std::string> withWERLocalDumps(std::vector<std::string> args, const model::launcherEnv& env);

// The mode word and the folder from a command's words (each flag's following word, trimmed; a later
// occurrence wins; a flag as the last word is ignored).
std::pair<std::string, std::string> parseWERLocalDumps(const std::vector<std::string>& words);
// "on": enable with the folder; "off": disable; any other mode (none included): nothing.
base::Status applyWERLocalDumps(const std::string& mode, const std::string& folder);
// Writes DumpFolder, DumpType 1 and DumpCount 10; the first failing write stops. A folder that is not
// a plain local path (plainLocalPath, paths.h: a UNC, device or relative path) is refused before
// anything is written, so the setting stays as it was.
base::Status enableWERLocalDumps(const std::string& folder);
// Deletes the key; a key that is not there counts as success.
base::Status disableWERLocalDumps();

}  // namespace selfmaint
