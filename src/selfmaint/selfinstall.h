// selfmaint: the launcher's installed copy, the elevated "install-self" and "remove-self" commands,
// launcher file names and deletion at the next restart of Windows.
//
// The launcher runs from one copy in its launcher root (the per-machine directory under Program Files
// by default). A launcher started from anywhere else copies itself there (ensureInstalledCopy,
// without any prompt) or, when that needs administrator rights, through an elevated copy of itself
// that runs "install-self" (installSelfElevated, elevation.h). "remove-self" deletes a launcher
// directory at uninstall. Both commands accept only the launcher directories of the built-in
// environments; the elevated child reports failure by its exit code and, for "install-self" with
// "--from", by a text file beside that file (<source>.err).
//
// The elevated child installs only bytes its non-elevated parent vouched for: "--size" and "--sha256"
// name them (from the signed release document for a self-update, from the running executable read
// through a handle that keeps it from change for a first install). The child opens its source once,
// sharing only reading, checks the name, size and hash on that handle and copies from that same
// handle; it never follows a link when it writes its failure file, and writes nothing else outside
// the launcher directory.
//
// Uses: elevation.h, localdumps.h, paths.h (copy, path texts), release.h (file names). Any thread;
// the commands run on the start-up task of a short-lived process. Errors are base::Error values with
// the program's own texts and the Windows codes kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "model/env_fwd.h"
#include "selfmaint/elevation.h"

namespace selfmaint {

// The launcher file names this product knows (lower case).
inline constexpr const char* kKnownLauncherFileNames[] = {
    "zel2-launcher.exe",
    "zel2-launcher-beta.exe",
    "zel27-launcher.exe",
    "zel27-launcher-beta.exe",
};

// True when the installed name (release.h) of the path's last component, lower-cased, is a known
// launcher file name: "...\ZEL27-LAUNCHER (3).EXE" is ours.
bool ourLauncherFileName(std::string_view path);

// --- launcher directories ------------------------------------------------------------------------

// The default launcher directory of every environment whose directory can be worked out.
std::vector<std::string> allowedLauncherDirs();
// The directory, cleaned, equals one of them without regard to case.
bool isAllowedLauncherDir(std::string_view dir);
// The launcher root is not blank and is not the data root: the uninstall needs "remove-self".
bool needsElevatedLauncherCleanup(const model::launcherEnv& env);

// --- the bytes the elevated child may install ----------------------------------------------------

// The size and the SHA-256 (64 lower-case hexadecimal digits) of the launcher file to install.
struct vouchedLauncher {
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const vouchedLauncher&) const = default;
};
// Size and SHA-256 of the file's whole content, read through the handle from its first byte.
base::Result<vouchedLauncher> hashOpenFile(base::fs::File& file);
// The "--size" and "--sha256" words; an error when either is missing, repeated or malformed.
base::Result<vouchedLauncher> parseVouchedLauncher(const std::vector<std::string>& words);

// --- the elevated commands' words ----------------------------------------------------------------

// "install-self", "--target", dir, "--size", n, "--sha256", hex.
std::vector<std::string> selfInstallCommand(const std::string& dir, const vouchedLauncher& vouched);
// The same followed by "--from", file.
std::vector<std::string> selfInstallCommandFrom(const std::string& dir, const std::string& file,
                                                const vouchedLauncher& vouched);
// "remove-self", "--target", dir.
std::vector<std::string> removeSelfCommand(const std::string& dir);

// --- the failure file ----------------------------------------------------------------------------

// The trimmed source path followed by ".err".
std::string elevatedFailurePath(const std::string& source);
// Writes the error's text to the failure file (a failed write is ignored). The file is written only
// when neither it nor any folder on its path is a link, junction or other reparse point, it has no
// second name (hard link), and the opened file is the one the path names; else nothing is written
// and the exit code alone reports the failure.
void reportElevatedFailure(const std::string& source, const base::Error& err);
void reportElevatedFailure(const std::string& source, const std::string& text);
// The checked write the failure file goes through.
base::Status writeFailureFileNoLinks(const std::string& path, const std::string& text);
// Reads the failure file, deletes it whatever happened and returns its trimmed text ("" when it
// could not be read).
std::string readElevatedFailure(const std::string& source);

// --- the installed copy --------------------------------------------------------------------------

// The running executable lies outside the launcher root (another drive, or a relative path that
// leaves it) and is not the root's own file; false when either is empty.
bool needsSelfInstall(const std::string& exe, const std::string& launcherRoot);
// Copies the executable into the directory (created with its parents) under its installed name and
// returns that path. A copy that is already the same file is left alone. The copy is written beside
// the installed file and renamed over it; an installed file that is running (and so cannot be
// replaced) is first renamed to ".old". A kill or a full disk leaves the installed file intact.
base::Result<std::string> installSelfDirectly(const std::string& exe, const std::string& dir);
// The launcher file to treat as installed: the running executable when it lies in the launcher
// root, else a copy made there. errAdminRequired when the copy needs administrator rights; never
// shows an elevation prompt.
base::Result<std::string> ensureInstalledCopy(const model::launcherEnv& env);
// Installs the running launcher into the launcher root through an elevated "install-self" (one
// attempt, with the error-reporting arguments) and returns the installed path. The executable is held
// open, sharing only reading, from its hashing until the child has ended: it can be neither written,
// renamed nor deleted while the child starts from it and copies it.
base::Result<std::string> installSelfElevated(const model::launcherEnv& env);

// --- "install-self" ------------------------------------------------------------------------------

// words[1] == "--target" and a non-blank words[2] (trimmed); else "install-self: не назван каталог
// назначения".
base::Result<std::string> parseSelfInstallTarget(const std::vector<std::string>& words);
// The trimmed word after the first "--from" that has one, else the running executable. A "--from"
// path must be a plain absolute local path (drive letter, no device, stream or ".." forms).
base::Result<std::string> parseSelfInstallSource(const std::vector<std::string>& words);
// Copies the source into the target under its installed name: the source must carry a launcher file
// name and is opened once, sharing only reading; its size and SHA-256 must be the vouched ones on
// that handle, and the copy is made from the same handle (and checked again). The copy is written
// beside the file first, then an existing file is moved to ".old" and the copy renamed into its place
// (the ".old" file comes back when that fails). Returns the installed path.
base::Result<std::string> runSelfInstall(const std::string& source, const std::string& target,
                                         const vouchedLauncher& vouched);
// The command: on failure the error text also goes to the failure file of the "--from" source.
// words: "install-self" and the words after it.
base::Status runSelfInstallCommand(const std::vector<std::string>& words);

// --- "remove-self" -------------------------------------------------------------------------------

// words[1] == "--target" and a non-blank words[2]; else "remove-self: не назван каталог уборки".
base::Result<std::string> parseRemoveSelfTarget(const std::vector<std::string>& words);
// Deletes the directory; what cannot go now is marked for deletion at the next restart.
base::Status runRemoveSelf(const std::string& target);
base::Status runRemoveSelfCommand(const std::vector<std::string>& words);

// --- deletion at the next restart of Windows -----------------------------------------------------

// MoveFileExW(path, NULL, MOVEFILE_DELAY_UNTIL_REBOOT).
base::Status scheduleDeleteOnReboot(const std::string& path);
// The directory's contents depth first, then the directory itself; every failure's text collected.
// A directory that is itself a link or junction is marked alone: what it points at is never listed.
base::Status scheduleDirDeleteOnReboot(const std::string& dir);

}  // namespace selfmaint
