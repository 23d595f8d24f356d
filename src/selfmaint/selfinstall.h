// selfmaint: the launcher's installed copy, the elevated "install-self" and "remove-self" commands,
// launcher file names and deletion at the next restart of Windows.
//
// The launcher runs from one copy in its launcher root (the per-machine directory under Program Files
// by default). A launcher started from anywhere else copies itself there (ensureInstalledCopy,
// without any prompt) or, when that needs administrator rights, through an elevated copy of itself
// that runs "install-self" (installSelfElevated, elevation.h). "remove-self" deletes a launcher
// directory at uninstall. Both commands accept only the launcher directories of the built-in
// environments below the Program Files folder the system knows (not the ProgramFiles variable); the
// elevated child reports failure by its exit code and, for "install-self" with "--from", by a text
// file beside that file (<source>.err).
//
// Any program of the user can start the installed, signed launcher elevated with words of its
// choice, so the elevated child decides by itself what it installs, and nothing its caller writes can
// make it install bytes the maker did not sign:
//   - with "--from" (the self-update) it installs the file only when the launcher release document
//     named by "--release" carries the maker's signature, checked with the key built into this
//     executable, lists the file under its installed name with the very size and SHA-256 read through
//     the handle it copies from, and is newer than the launcher it replaces;
//   - without "--from" (a first install, the child being the downloaded file itself) it installs only
//     the file it runs from, proven by identity: the opened file mapped as an image is the process's
//     own image (win/identity.h), not merely a file at its path.
// "--size" and "--sha256" stay a hint that must equal what was checked. The child opens its source
// once, as itself (a link is refused), sharing only reading, checks it on that handle and copies from
// that same handle; everything else is refused in one line with the target left as it was and nothing
// written there. It never follows a link when it writes its failure file, writes that file only beside
// a source with a launcher's file name, and quotes nothing of a document that failed its checks.
//
// Uses: elevation.h, localdumps.h, paths.h (copy, path texts), release.h (file names, the document),
// win/identity.h. Any thread; the commands run on the start-up task of a short-lived process. Errors
// are base::Error values with the program's own texts and the Windows codes kept.
#pragma once

#include <optional>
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

// The launcher directory of every environment below the machine's Program Files folder as the system
// knows it (win::ProgramFilesFolder), cleaned; none when the system does not say.
std::vector<std::string> allowedLauncherDirs();
// The allowed directory that the trimmed, cleaned directory equals without regard to case, as it is
// spelled in the list; none for any other directory.
std::optional<std::string> allowedLauncherDir(std::string_view dir);
bool isAllowedLauncherDir(std::string_view dir);
// The launcher root is not blank and is not the data root: the uninstall needs "remove-self".
bool needsElevatedLauncherCleanup(const model::launcherEnv& env);

// --- the bytes the elevated child checks -------------------------------------------------------

// The size and the SHA-256 (64 lower-case hexadecimal digits) of a launcher file.
struct launcherDigest {
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const launcherDigest&) const = default;
};
// Size and SHA-256 of the file's whole content, read through the handle from its first byte.
base::Result<launcherDigest> hashOpenFile(base::fs::File& file);

// The running executable opened as itself, sharing only reading, and proven to be the image this
// process runs from: while the handle is open the file can be neither written, renamed nor deleted,
// and a file put at the executable's path in the place of the running one is refused.
base::Result<base::fs::File> holdOwnImage();

// --- the elevated commands' words ----------------------------------------------------------------

// "install-self", "--target", dir, "--size", n, "--sha256", hex (the hint of the running file).
std::vector<std::string> selfInstallCommand(const std::string& dir, const launcherDigest& hint);
// The same followed by "--from", file, "--release", document (the signed launcher release document,
// as fetched).
std::vector<std::string> selfInstallCommandFrom(const std::string& dir, const std::string& file,
                                                const std::string& document, const launcherDigest& hint);
// "remove-self", "--target", dir.
std::vector<std::string> removeSelfCommand(const std::string& dir);
// Where the parent of a self-update leaves the release document for the child: the source path
// followed by ".json".
std::string releaseDocumentPath(const std::string& source);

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
// as the proven running image (holdOwnImage) from its hashing until the child has ended: it can be
// neither written, renamed nor deleted while the child starts from it and copies it.
base::Result<std::string> installSelfElevated(const model::launcherEnv& env);

// --- "install-self" ------------------------------------------------------------------------------

// The words of "install-self", each named at most once.
struct selfInstallWords {
  std::string target;                  // words[2], trimmed
  std::optional<std::string> from;     // the source: a plain local path with a launcher's file name
  std::optional<std::string> release;  // the signed release document: a plain local path
  std::optional<launcherDigest> hint;  // "--size" and "--sha256"
};
// words[1] == "--target" and a non-blank words[2] (trimmed); else "install-self: не назван каталог
// назначения".
base::Result<std::string> parseSelfInstallTarget(const std::vector<std::string>& words);
// The target and the named words after it: "--from", "--release", "--size" and "--sha256" at most once
// each and with a value ("--target" only at its place); "--from" and "--release" together or not at
// all; "--size" with "--sha256", a number of bytes and 64 hexadecimal digits. "--local-dumps" and
// "--dump-folder" are parseWERLocalDumps' (localdumps.h); other words are passed over.
base::Result<selfInstallWords> parseSelfInstallWords(const std::vector<std::string>& words);
// The self-update's install: the source (a launcher's file name, opened as itself) is installed into
// the target under its installed name when the document is a launcher release document signed with
// the built-in release key (at most kLauncherReleaseLimit bytes), its entry for that name has the
// source's size and SHA-256 as read through the handle, the hint (when given) is the same, and the
// release is newer than the launcher it replaces (the version resource of the file at the destination,
// else this executable's own version). Returns the installed path.
base::Result<std::string> runSelfInstallFrom(const std::string& source, const std::string& document,
                                             const std::string& target, const std::optional<launcherDigest>& hint);
// The first install: the running executable, proven to be this process's image, is installed into
// the target under its installed name, unless a newer launcher lies there already. Returns the
// installed path.
base::Result<std::string> runSelfInstallOwnImage(const std::string& target, const std::optional<launcherDigest>& hint);
// The command: on failure the error text also goes to the failure file of a "--from" source (named
// once, a plain local path with a launcher's file name). words: "install-self" and the words after it.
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
