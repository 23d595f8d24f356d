// selfmaint: the launcher's start at log-on, and the installed launcher's path.
//
// The launcher starts at log-on through a shortcut in the user's Startup folder that runs the
// installed launcher with "--autostart" (and "-env" where the file name does not imply the
// environment); the window's check box switches it (setAutoStartShortcut, autoStartShortcutEnabled).
// Earlier builds kept a value in the current user's Run key instead: dropOwnRegistryAutoStart removes
// such values (and an old Startup shortcut of an earlier install) once, inside the entry-point upkeep.
// The launcher itself never writes a Run value. The Run-key operations below are also used to retire
// the previous client's autostart values (entry_points.h).
//
// The Startup folder comes from %APPDATA% as the process sees it, so a process (or a test) that
// points APPDATA elsewhere moves it. Registry access goes through reg's current-user primitives;
// shortcuts through shelllink.h. Any thread. The migration never fails its caller (its problems are
// notes in the state); the shortcut switch returns base::Error with Russian texts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"

namespace selfmaint {

// Which files are the launcher's own, a rule of self-install: it names every launcher file of this
// product (any generation, any copy). Left empty, no other file counts as the launcher's.
struct launcherFileNames {
  std::function<bool(const std::string& path)> isOurs;

  bool ours(const std::string& path) const;
};

// "Software\Microsoft\Windows\CurrentVersion\Run" below HKEY_CURRENT_USER.
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// "Tavrin Online Games", or "Tavrin Online Games (<environment>)" for an environment neither empty
// nor "prod": the Startup shortcut's name and description, and the name of the old Run value.
std::string autoStartValueName(const std::string& environment);
// %APPDATA%\Microsoft\Windows\Start Menu\Programs\Startup; "" when APPDATA is blank.
std::string autoStartDir();
// The folder joined with the display name + ".lnk".
std::string autoStartShortcutPath(const std::string& folder, const std::string& environment);

// The folder joined with the installed name of the executable's file name (release.h), so a running
// "zel27-launcher.new.exe" or "zel27-launcher (2).exe" maps to "zel27-launcher.exe".
std::string installedLauncherPath(const std::string& folder, const std::string& exePath);
// The installed launcher: in the launcher directory (else the data root), under the installed name
// of the running executable. Fails only when the running executable's path cannot be learnt.
base::Result<std::string> currentLauncherPath(const model::launcherEnv& env);

// ["-env", environment] when the launcher's file name does not imply the environment, then
// "--autostart".
std::vector<std::string> autoStartArgs(const std::string& launcherPath, const std::string& environment);
// "<launcher path>" and the arguments joined by blanks: what the old Run value held.
std::string autoStartCommand(const std::string& launcherPath, const std::string& environment);

enum class autoStart { off, on };
// On: writes the Startup shortcut (replacing whatever had that name). Off: deletes it only when it
// starts this launcher; a shortcut that starts another program stays and the result is success.
base::Status setAutoStartShortcut(const std::string& folder, const std::string& environment,
                                  const std::string& launcherPath, autoStart want);
// The Startup shortcut exists, reads, and starts this launcher.
bool autoStartShortcutEnabled(const std::string& folder, const std::string& environment,
                              const std::string& launcherPath);

// One value of the Run key.
struct AutoStartEntry {
  std::string Name;
  std::string Command;
  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("command", Command);
  }
};

// Every value of the Run key that reads as text, in enumeration order; an absent key gives none.
base::Result<std::vector<AutoStartEntry>> AutoStartEntries();
// Deletes the value only while it still holds the expected command (trimmed, exact); an absent
// value is success.
base::Status RemoveAutoStart(const std::string& name, const std::string& expectedCommand);
// Switches a Run value off: deletes it when it starts the same executable as the command (or is
// absent); a value that starts another program stays and the result is success.
base::Status SetAutoStart(const std::string& name, const std::string& command);
// The executable part of a command line: the quoted text, or the first word.
std::string AutoStartExePath(const std::string& command);
// The command starts the executable (paths cleaned, case ignored).
bool SameAutoStartTarget(const std::string& command, const std::string& exePath);

// One outcome of the migration: the Run value's name (the display name for the old Startup
// shortcut; empty when the Run key could not be listed) and a note (empty for a silent removal).
struct legacyAutoStartRemoved {
  std::string Name;
  std::string Note;
};

// The Run values of the display name that start a launcher of this product, removed.
std::vector<legacyAutoStartRemoved> removeOwnRegistryAutoStart(const std::string& launcherPath,
                                                               const model::launcherEnv& env,
                                                               const launcherFileNames& names);
// A Startup shortcut of the display name that starts an earlier install's launcher, removed.
std::optional<legacyAutoStartRemoved> dropLegacyAutoStartShortcut(const std::string& folder,
                                                                  const std::string& launcherPath,
                                                                  const model::launcherEnv& env,
                                                                  const launcherFileNames& names);
// The one-time migration away from the Run value; changes only "own_registry_autostart_removed_at"
// and "own_registry_autostart_notes" of the state's "entry_points" (the caller saves).
void dropOwnRegistryAutoStart(model::launcherState& state, const std::string& launcherPath,
                              const model::launcherEnv& env, const launcherFileNames& names);

}  // namespace selfmaint
