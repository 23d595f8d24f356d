// model: the settings of one run and the built-in environments.
//
// `launcherEnv` is built once by main from the command line and the environment table; operations
// read it through a const reference. What outlives the call (the window's worker, the agent channel,
// the panic guard) keeps a copy of its own, and an agent request that installs a module sets the
// module in its copy. Pure data and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/cli.h"

namespace model {

// One row of the built-in environment table.
struct environment {
  std::string manifestURL;
  std::string launcherInfoURL;
  std::string dirSuffix;
  std::string title;
  uint32_t accent = 0;  // COLORREF 0x00BBGGRR; 0 = the system's caption colour
  std::string protocolScheme;
  std::string clientProfile;
};

// The settings of one run: the command line's options and what main adds to them (the directories,
// the environment's row, the build's addresses).
struct launcherEnv : runOptions {
  std::string rootDir;
  std::string launcherDir;
  std::string launcherInfoURL;
  std::string environment;
  std::string clientProfile;
  std::string cacheDir;
  std::string protocolScheme;
  std::string windowTitle;
  uint32_t windowAccent = 0;
  std::string sentryMinidumpDSN;
  std::string sentryEventsDSN;

  // launcherDir when it is not blank, else rootDir.
  std::string launcherRoot() const;
};

// The launcher's own version ("0.0.0-dev" marks a development build).
const char* launcherBuildVersion();
bool isDevelopmentBuild();
// The host of the launcher release documents; blank when this build has no launcher release server
// (the table's document addresses are empty then, and the launcher never updates itself).
const char* launcherReleaseHost();
// The environment fixed when the executable was built (blank in a normal build).
std::string buildEnvironment();

// Exact, case-sensitive lookup in the built-in table ("prod", "beta").
std::optional<environment> environmentSettings(const std::string& name);
// Names of the table other than "prod", in table order.
std::vector<std::string> environmentNames();

// The environment named by an executable's file name ("...-beta.exe" gives "beta", else "prod").
std::string environmentFromPath(const std::string& exePath);
// "setup (12)" -> "setup": drops a browser's copy counter from a file name.
std::string trimBrowserCopySuffix(const std::string& name);

base::Result<std::string> defaultRootDir(const environment& row);
base::Result<std::string> defaultCacheDir();
// The launcher directory below the ProgramFiles variable's folder.
base::Result<std::string> defaultLauncherDir(const environment& row);
// The environment's launcher directory below the given Program Files folder (trimmed; an error when
// blank): "<folder>\Dunmere\zel-28" with the row's suffix.
base::Result<std::string> launcherDirIn(const std::string& programFiles, const environment& row);

// Windows starts a program, takes its working directory, and a program that is not long-path aware
// (the game client) opens a file, only by a path of at most this many characters.
inline constexpr size_t kMaxWindowsPathChars = 259;
// What lies below the data root in the longest path the client opens: "\versions\", a version name
// of up to 16 characters, "\" and a path of up to 32 characters inside the version; below the
// launcher directory: the launcher file with the names the self-update and the uninstall give it.
inline constexpr size_t kInstallPathReserveChars = 59;
inline constexpr size_t kMaxInstallDirChars = kMaxWindowsPathChars - kInstallPathReserveChars;
// The data root and the launcher directory fit those limits (counted in UTF-16 units, as Windows
// counts), and neither holds more than one "%": the shell reads the text between two of them in a
// shortcut's target as an environment variable, and no quoting keeps it from doing so. Else the error
// names the directory and the rule.
base::Status checkInstallDirs(const std::string& rootDir, const std::string& launcherDir);

// The title of a window in the current language: the catalog text of `key` ("window.title" for the
// update window, "uninstall.title" for the uninstall window) with the environment's tags
// ("[beta, development build]").
std::string windowTitle(const environment& row, std::string_view key = "window.title");
uint32_t windowAccent(const environment& row);

// The environment name used inside kernel-object, window-message and pipe names ("prod" when
// blank).
std::string environmentKey(const std::string& environmentName);
inline std::string environmentKey(const launcherEnv& env) { return environmentKey(env.environment); }

// The client's registry key (under HKCU) of an environment, and the process-wide value of it that
// main sets once the environment is known.
std::string clientRegistryKeyFor(const std::string& environmentName);
std::string clientRegistryKey();
void setClientRegistryKey(const std::string& key);

// The canonical form of a stored or printed module list: trimmed, blanks and repeats dropped,
// sorted by bytes.
std::vector<std::string> uniqueSortedModules(const std::vector<std::string>& modules);

}  // namespace model
