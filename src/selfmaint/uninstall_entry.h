// selfmaint: the per-user Add/Remove Programs entry of the client.
//
// The entry lives under HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall and
// starts the launcher's own "uninstall". maintainUninstallEntry keeps it current during the
// entry-point upkeep: it rewrites the entry only when its key, version or launcher path changed, or
// when the installation's size drifted by more than 1,024 KB, and remembers what it wrote in the
// state's "entry_points" section (the caller saves), with each version directory's share of the size
// so that the next upkeep walks only the directories that changed. It never fails its caller: a failed write
// becomes "uninstall_note" and is retried by the next upkeep. Registry writes go through the
// current-user primitives of reg (registry.h). Any thread; the caller's gates keep writers apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"

namespace selfmaint {

struct UninstallEntry {
  std::string DisplayName;
  std::string DisplayVersion;
  std::string Publisher;
  std::string DisplayIcon;
  std::string InstallLocation;
  std::string UninstallString;
  std::string QuietUninstallString;
  std::string InstallDate;  // YYYYMMDD (UTC)
  uint32_t EstimatedSize = 0;  // KB

  // The texts by value name, without those that are blank after trimming (the others unchanged).
  std::map<std::string, std::string> Values() const;
  // NoModify, NoRepair and EstimatedSize, always all three.
  std::map<std::string, uint32_t> Numbers() const;
};

inline constexpr const char* kUninstallPublisher = "TAVRIN";

std::string UninstallKeyName(const std::string& environment);
// Below HKEY_CURRENT_USER.
std::string UninstallKey(const std::string& environment);
// Bytes to KB rounded up, 0 for nothing, capped at the largest 32-bit number.
uint32_t EstimatedSizeKB(int64_t bytes);
// The texts first, then the numbers; the first error as it comes.
base::Status WriteUninstallEntry(const std::string& key, const UninstallEntry& entry);
// An absent key is success.
base::Status RemoveUninstallEntry(const std::string& key);

// "Tavrin Online Games", or "Tavrin Online Games (<environment>)" for an environment that is
// neither empty nor "prod". It also names the Start-menu and Startup shortcuts.
std::string uninstallDisplayName(const std::string& environment);

enum class uninstallQuiet { no, yes };
// "<launcher path>" [-env <environment>] [-root <data root>] [-launcher-dir <directory>] [-yes] uninstall:
// -env only when the launcher's file name does not already imply the environment, -root and
// -launcher-dir only when they are not what a start without them would take.
std::string uninstallCommand(const std::string& launcherPath, const model::launcherEnv& env, uninstallQuiet quiet);

// The data root that an uninstall command removes, read as the launcher would read the command: its
// -root, else the default data root of the environment it runs (-env, else the file name); none
// for a text that is no uninstall command, and for a relative -root.
std::optional<std::string> uninstallCommandRoot(const std::string& command);
// The data root of another installation that the entry under the key removes, while that
// installation is there (its state file exists); none when the entry is this installation's, is
// missing, or names no existing installation.
std::optional<std::string> uninstallEntryOfAnotherInstallation(const std::string& key, const model::launcherEnv& env);

UninstallEntry uninstallEntryFor(const std::string& launcherPath, const std::string& version, int64_t sizeBytes,
                                 base::TimePoint date, const model::launcherEnv& env);
// The data root's size as content::dirSizeBytes measures it, except that a version directory that
// looks as it did when last measured (versionSizes, by directory name) counts its remembered share
// instead of being walked again; versionSizes becomes the shares of this measurement.
int64_t installationSizeBytes(const std::string& root, base::Map<model::measuredVersionSize>& versionSizes);
// The trimmed active version, else the trimmed launcher version of the state.
std::string uninstallEntryVersion(const model::launcherState& state);

// The upkeep: writes the entry when it is missing, changed or its size drifted, and leaves alone an
// entry of another installation that is still there; changes only the state's "entry_points"
// uninstall fields. The size is measured with installationSizeBytes, so an upkeep after which
// nothing was installed or removed walks none of the version directories.
void maintainUninstallEntry(model::launcherState& state, const std::string& launcherPath,
                            const model::launcherEnv& env);

}  // namespace selfmaint
