// base: Win32 file operations that keep the Windows error code (GetLastError) in every error, since
// the classification of update failures depends on it. Errors read "op path: <system text>".
// Any thread. The only state is the count of waits for held files that busyWaitsSoFar reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::fs {

enum class Follow { links, noLinks };
enum class Replace { yes, no };

struct FileInfo {
  uint64_t size = 0;
  bool isDir = false;
  bool isReparsePoint = false;  // a symbolic link or junction
  uint32_t attributes = 0;
  int64_t modifiedUnix = 0;  // seconds
};

// What an open handle is (File::info).
struct OpenFileInfo {
  uint64_t size = 0;
  bool isDir = false;
  bool isReparsePoint = false;  // a link or junction opened itself
  uint32_t links = 0;           // the file's names (hard links)
};

struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isReparsePoint = false;
  uint64_t size = 0;
};

struct FileIdentity {
  uint32_t volumeSerial = 0;
  uint64_t fileIndex = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Windows codes of "does not exist" (file or path not found).
bool isNotFound(const Error& err);

Result<std::string> readFile(std::string_view path);
// The error of readFileCapped for a file above its limit (found from the file's size, before reading).
inline constexpr Sentinel errFileTooLarge{"larger than the limit"};
// Reads at most limit bytes; a larger file is an error around errFileTooLarge.
Result<std::string> readFileCapped(std::string_view path, uint64_t limit);
// Creates or truncates the file and writes the bytes, flushed to disk.
Status writeFile(std::string_view path, std::string_view data);
Result<FileInfo> stat(std::string_view path, Follow follow = Follow::links);
bool exists(std::string_view path);
// Hands the directory's entries ("." and ".." left out) to visit, in the file system's order, until it
// returns false: one FindFirstFileExW with a large fetch and no short names, then FindNextFileW.
Status visitDir(std::string_view path, const std::function<bool(const DirEntry&)>& visit);
// The directory's entries in visitDir's order.
inline Result<std::vector<DirEntry>> listDir(std::string_view path) {
  std::vector<DirEntry> out;
  TRY(visitDir(path, [&](const DirEntry& e) {
    out.push_back(e);
    return true;
  }));
  return out;
}
// mkdir -p; an existing directory is success.
Status mkdirAll(std::string_view path);

// --- files another program holds for a moment ---
// An on-access scanner, a backup or a sync tool opens each new or changed file for a moment, often
// without FILE_SHARE_DELETE and sometimes without FILE_SHARE_WRITE: meanwhile a rename, a delete or an
// open for writing of that file fails with a sharing violation, a lock violation or access denied.
// Every such change below therefore tries again, with growing pauses, for up to busyWaitLimit(), and
// fails only when the file stays held past it, with an error that names the file and says that
// another program holds it (the Windows code stays in its chain). Busy::fail makes one attempt only:
// for the callers to whom a held file is an answer (a live run's claim on a package) rather than an
// obstacle.
enum class Busy { wait, fail };
// The error (or what it wraps) is one that a file held by another program gives.
bool heldByAnother(const Error& err);
// How long a held file is waited for: 5 s. The test setting ZEL27_TEST_BUSY_WAIT_MS can only shorten
// it (base/test_settings.h).
std::chrono::milliseconds busyWaitLimit();
inline constexpr std::chrono::milliseconds kBusyWait{5000};
// The error after waiting `waited` for path in vain: "файл <path> занят другой программой …: <cause>".
Error heldTooLong(std::string_view path, const Error& cause, std::chrono::milliseconds waited);

// Calls attempt until it returns true (done: the change went through, or failed otherwise than by a
// held file) or busyWaitLimit() has passed, with pauses that grow from 10 to 100 ms. Returns the
// bound when it passed, nothing when attempt was done.
std::optional<std::chrono::milliseconds> waitWhileHeld(const std::function<bool()>& attempt);
// The waits of this process so far: those that began (a first attempt found the file held) and those
// of them that ran out. Counts for a test to tell whether a change waited, and how often.
struct busyWaitCount {
  uint64_t begun = 0;
  uint64_t ranOut = 0;
};
busyWaitCount busyWaitsSoFar();

// Calls op until it succeeds, fails otherwise than heldByAnother, or the bound has passed (then the
// error of heldTooLong). The one retry of every file change.
template <class Op>
auto retryWhileHeld(std::string_view path, Op&& op) -> decltype(op()) {
  std::optional<decltype(op())> r;
  const auto timedOut = waitWhileHeld([&] {
    r.emplace(op());
    return r->has_value() || !heldByAnother(r->error());
  });
  if (!timedOut) return std::move(*r);
  return heldTooLong(path, r->error(), *timedOut);
}

// Renames (moves within a volume); a held source or target is waited for (see Busy).
Status rename(std::string_view from, std::string_view to, Replace replace, Busy busy = Busy::wait);
// Deletes a file; a read-only one loses the attribute first. A held file is waited for (see Busy).
Status removeFile(std::string_view path, Busy busy = Busy::wait);
// Removes an empty directory (or a directory link itself).
Status removeDir(std::string_view path);
// Removes a file or a whole tree. Links and junctions inside are removed themselves, never
// followed. A missing path is success. Held files are waited for (see Busy), all of them together
// for at most one busyWaitLimit(): once one has stayed held past it, the rest get one attempt each.
Status removeAll(std::string_view path, Busy busy = Busy::wait);
Result<FileIdentity> identity(std::string_view path);
// The path exists under root, each component matched without regard to case by listing.
bool existsFold(std::string_view root, std::string_view relative);
// Sum of file sizes under a directory tree (links not followed).
uint64_t treeSize(std::string_view path);

// The bytes this user may still write on the volume that holds path (GetDiskFreeSpaceExW); path must
// exist.
Result<uint64_t> freeSpace(std::string_view path);

// A file handle opened for sequential writing or appending.
class File {
 public:
  File() = default;
  File(File&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = nullptr; }
  File& operator=(File&& o) noexcept;
  ~File();
  // Both writers share only reading: while one holds the file, no other handle may write, rename or
  // delete it (ERROR_SHARING_VIOLATION). A file another program holds is waited for (see Busy).
  static Result<File> create(std::string_view path, Busy busy = Busy::wait);           // create or truncate
  static Result<File> appendExclusive(std::string_view path, Busy busy = Busy::wait);  // create or open at the end
  // Create or open at the end, sharing writes with other appenders (a journal several processes add to).
  static Result<File> append(std::string_view path);
  static Result<File> openRead(std::string_view path);
  // Opened for reading, sharing only reading: while the handle is open the file can be read by anyone
  // but neither written, renamed nor deleted, and it goes when the handle does (also when the process
  // is killed).
  static Result<File> holdRead(std::string_view path);
  // As holdRead, but a link or junction at the path is opened itself, never followed (info() then
  // tells it): the handle is of the file the path names, not of what a link points at.
  static Result<File> holdReadItself(std::string_view path);
  Status write(std::string_view data);
  // Reads up to n bytes; 0 at the end.
  Result<size_t> read(char* buf, size_t n);
  // Reads up to n bytes at an absolute offset (the file position moves past them); 0 at or beyond the
  // end.
  Result<size_t> readAt(uint64_t offset, char* buf, size_t n);
  Status flush();
  Status close();
  Result<uint64_t> size() const;
  Result<OpenFileInfo> info() const;
  // The handle, for a Windows call that takes one; it stays the File's to close.
  void* native() const { return h_; }
  bool isOpen() const { return h_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  // CreateFileW with these arguments (no security attributes, no template).
  static Result<File> open(std::string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                           uint32_t flags);
  void* h_ = nullptr;
  std::string path_;
};

// Writes the bytes to a temporary file beside the target (a name unique to this writer), flushes it,
// then renames it over the target (waiting for a target another program holds). On any failure the
// target is as it was and the temporary file is gone.
Status writeFileAtomic(std::string_view path, std::string_view data);


// The temporary name a writer uses beside path: <path>.<pid>-<tid>-<n>.tmp.
std::string uniqueTempPath(std::string_view path);

// The writer's process id in a name of the uniqueTempPath form; none for any other name.
std::optional<uint32_t> tempWriterPid(std::string_view name);

// Removes, directly inside dir, the temporary files of the uniqueTempPath form that an interrupted
// writer left: those whose writer process is gone, and those older than maxAgeSeconds whoever wrote
// them (a writer lives for milliseconds; a pid may have been reused). Only names beginning with one of
// the given file names (all names when the list is empty) are looked at. Errors are ignored: what
// cannot be removed now is tried again next time. Returns the number of files removed.
int removeStaleTemporaries(std::string_view dir, const std::vector<std::string>& targetNames = {},
                           int64_t maxAgeSeconds = 600);

// The absolute, cleaned form of a path: a relative one (also "C:x" and "\\x") is taken from the
// process's current directory, as Windows would when the path is opened now.
Result<std::string> absolutePath(std::string_view path);
std::string tempDir();

}  // namespace base::fs
