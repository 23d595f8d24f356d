// selfmaint: starting a program with administrator rights through the shell's "runas" verb.
//
// Every machine-wide step of the launcher (installing itself into the per-machine launcher directory,
// removing that directory, the error-reporting setting) runs in a short-lived elevated copy of the
// launcher. runElevated starts it through ShellExecuteExW (bound late, shell32), hidden, waits for it
// without a time limit and succeeds only when it ends with exit code 0. The user declining the prompt
// and security software refusing the start are sentinels that callers tell apart.
//
// Every start goes through the process's elevation runner so tests can put a fake in place of the
// shell (base/services.h). Any thread; the calling thread blocks until the child ends. Errors are base::Error values with the Windows code kept.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace selfmaint {

// The user refused the elevation prompt.
inline constexpr base::Sentinel errElevationDenied{"в правах администратора отказано"};
// The shell refused to start the program with "access denied" (security software, usually).
inline constexpr base::Sentinel errLaunchBlocked{"запуск отклонён защитным ПО"};
// Copying the launcher into its directory failed for lack of rights.
inline constexpr base::Sentinel errAdminRequired{"для установки нужны права администратора"};

// The error is, or wraps, a permission error of the file system (access denied, privilege not held).
bool needsElevation(const base::Error& err);

// Starts the executable (an absolute path) elevated with the arguments quoted by the Windows rules,
// waits for its end and succeeds only for exit code 0. Goes through the process's elevation runner
// (the real one unless a test replaced it).
base::Status runElevated(const std::string& exe, const std::vector<std::string>& args);
// The real runner: ShellExecuteExW with "runas", SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC, hidden.
base::Status shellExecuteElevated(const std::string& exe, const std::vector<std::string>& args);

// Pause after a start blocked by security software.
inline constexpr std::chrono::milliseconds kElevationRetryPause{3000};
// At most three attempts of runElevated: success and any error other than errLaunchBlocked return at
// once; a blocked attempt is tried again after the pause; the third blocked attempt's error is returned.
base::Status runElevatedWithRetry(const std::string& exe, const std::vector<std::string>& args,
                                  std::chrono::milliseconds pause = kElevationRetryPause);

}  // namespace selfmaint
