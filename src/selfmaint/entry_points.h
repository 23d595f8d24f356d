// selfmaint: the Windows entry points of the installed launcher.
//
// Once the launcher is installed, the user should reach the client only through it: the Start-menu
// shortcut starts the launcher, the previous client generation no longer starts itself at log-on,
// and the uninstall entry describes the current installation. adoptEntryPoints keeps these current
// at the start of every update run; it is idempotent and saves the state only when its
// "entry_points" section changed. classifyClientPath tells this product's client executables from
// programs that only share the name.
//
// Uses: the Run-key operations and the migration of autostart.h, the uninstall entry, shortcuts
// (shelllink.h), the state file, and the Windows registry tool (%SystemRoot%\System32\reg.exe,
// started without a shell) for the previous client's keys in the machine hive. The Start-menu
// folders come from %APPDATA% and %ProgramData% as the process sees them. No lock of its own: the
// callers' gates keep writers apart; any thread. The upkeep reads the previous client's keys on
// three threads of its own (clientRoots), which it joins before it returns. Nothing here fails its
// caller: problems become notes or list entries in the state section.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/services.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"
#include "selfmaint/autostart.h"

namespace selfmaint {

// The key named in every record of a Run value.
inline constexpr const char* kRunKeyFull = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The previous client's keys whose "Path" names a client root, in the order they are read.
inline constexpr const char* kPreviousClientKeys[] = {
    "HKLM\\SOFTWARE\\Tavrin\\Zel27\\client",
    "HKLM\\SOFTWARE\\WOW6432Node\\Tavrin\\Zel27\\client",
    "HKCU\\SOFTWARE\\Tavrin\\Zel27\\client",
};
// Files that lie beside this product's client executable.
inline constexpr const char* kClientMarkerFiles[] = {"zelcmn.dll", "zelcmn2.dll", "ZelTools.dll", "dx.dll"};

// What the registry tool did (base/services.h, where the runner's signature lives).
using base::registryToolRun;
// The real one: %SystemRoot%\System32\reg.exe with the arguments quoted by the Windows rules, hidden,
// without a console window; waits for its end.
base::Result<registryToolRun> runRegistryTool(const std::vector<std::string>& args);
// Runs the registry tool through the process's registry tool runner (the real one unless a test
// replaced it).
base::Result<registryToolRun> callRegistryTool(const std::vector<std::string>& args);

struct registryValue {
  std::string type;
  std::string data;
  std::string path;  // key\name, for messages
  bool found = false;
};
// The type and data of the first output line whose first field is the value name (case ignored)
// and that has more than two fields; fields are split at runs of white space and the data fields
// joined by one blank.
std::optional<std::pair<std::string, std::string>> parseRegistryQueryOutput(const std::string& output,
                                                                          const std::string& valueName);
// "reg query <key> /v <name>": a key with its hive ("HKLM\...", "HKCU\..."). A tool that ends with a
// non-zero code means "not found"; only a tool that cannot be run is an error.
base::Result<registryValue> queryWindowsRegistryValue(const std::string& key, const std::string& valueName);
struct registryText {
  std::string text;  // trimmed
  bool found = false;
  std::string path;
};
base::Result<registryText> queryWindowsRegistryValueString(const std::string& key, const std::string& valueName);

// Normalised, blanks dropped, of paths equal without regard to case the first kept.
std::vector<std::string> dedupeRoots(const std::vector<std::string>& roots);

// The client roots as the upkeep's steps take them: a list known at once, or the list of
// ourClientRoots while the previous client's keys are still being read, each by a registry-tool
// start of its own on a thread of its own, all at the same time. A step that needs the roots waits
// for the reads (get); the others go on meanwhile. The reads end with the object at the latest. One
// thread uses an object.
class clientRoots {
 public:
  clientRoots(std::vector<std::string> roots);  // NOLINT(google-explicit-constructor): a list is a set of roots
  clientRoots(clientRoots&&) noexcept;
  clientRoots& operator=(clientRoots&&) noexcept;
  ~clientRoots();
  // Starts the reads of ourClientRoots and returns at once.
  static clientRoots read(const model::launcherEnv& env, const model::launcherState& state);
  // The roots, once every read has ended.
  const std::vector<std::string>& get() const;

 private:
  struct reads;
  clientRoots() = default;
  mutable std::vector<std::string> roots_;
  mutable std::unique_ptr<reads> reads_;
};

// The data root, the imported legacy root, and the previous client's "Path" values, deduplicated.
std::vector<std::string> ourClientRoots(const model::launcherEnv& env, const model::launcherState& state);

// The file name of the payload path (trimmed), else "zelshell.exe".
std::string clientExeName(const model::launcherEnv& env);
// Either text, in upper case, contains "TAVRIN".
bool isTavrinProduct(const std::string& company, const std::string& product);

enum class clientOrigin {
  notClient = 0,     // another file name
  ours = 1,          // this product's client
  unrecognised = 2,  // named like the client, origin not recognised
};
clientOrigin classifyClientPath(const std::string& path, const std::string& clientExe,
                                const std::vector<std::string>& roots);

// %APPDATA% and then %ProgramData% (each when not blank) joined with
// Microsoft\Windows\Start Menu\Programs.
std::vector<std::string> startMenuProgramDirs();
// The display name of the Start-menu shortcut (as autoStartValueName).
std::string productShortcutName(const std::string& environment);

// The one-time takeover of the previous client's Run values.
void disableLegacyClientAutoStart(model::launcherState& state, const std::string& launcherPath,
                                  const clientRoots& roots, const model::launcherEnv& env);
// Points the Start-menu shortcut at the launcher, repointing the previous client's or creating one.
// Needs the roots only for a shortcut that does not start the launcher already.
void maintainStartMenuShortcut(model::launcherState& state, const std::string& launcherPath,
                               const clientRoots& roots, const model::launcherEnv& env,
                               const launcherFileNames& names);

// The four upkeep steps on the state in memory; true when the "entry_points" section changed.
bool applyEntryPoints(model::launcherState& state, const std::string& launcherPath,
                      const clientRoots& roots, const model::launcherEnv& env, const launcherFileNames& names);
// Loads the state, works out the launcher path, starts reading the client roots, applies the upkeep
// (whose steps that do not need the roots run while they are read) and saves the state when the
// section changed. A state that cannot be loaded or a launcher path that cannot
// be worked out skips the upkeep silently.
void adoptEntryPoints(const model::launcherEnv& env, const launcherFileNames& names);

}  // namespace selfmaint
