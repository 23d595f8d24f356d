// Host stand-in of base::fs and base::console over POSIX calls, for the native sanitizer and fuzzing
// build only. It offers what the platform-independent code and its tests use: whole-file reads and
// writes, positioned reads, directories and atomic replacement. Paths keep the Windows form the code
// builds ('\' separators); they are turned into POSIX paths here. errno values become the Windows
// codes that the callers classify (a missing file is still ERROR_FILE_NOT_FOUND).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/console.h"
#include "base/fs.h"
#include "base/winpath.h"
#include "base/json_tree.h"

namespace base {

Status writeStdout(std::string_view text) {
  if (::write(1, text.data(), text.size()) < 0) return Error("write stdout");
  return {};
}
Status writeStderr(std::string_view text) {
  if (::write(2, text.data(), text.size()) < 0) return Error("write stderr");
  return {};
}
// The line feed joins the text before the write, so document and terminator go out in one call.
Status writeJSON(const JSON& value) {
  std::string out = json::dump(value);
  out.push_back('\n');
  return writeStdout(out);
}

namespace fs {
namespace {

// Works on a copy, so callers keep the Windows form for their error texts. For example
// `cache\a.txt` becomes `cache/a.txt`.
std::string sysPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

// Codes 2 and 3 must stay reserved for missing paths, because isNotFound tests for them and
// removeAll then reports success. An errno not listed here, such as EIO, becomes 31 and is never
// taken for a missing file.
uint32_t winCodeOf(int e) {
  switch (e) {
    case ENOENT: return 2;    // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;   // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM: return 5;     // ERROR_ACCESS_DENIED
    case EEXIST: return 183;  // ERROR_ALREADY_EXISTS
    case ENOSPC: return 112;  // ERROR_DISK_FULL
    case ENOTEMPTY: return 145;  // ERROR_DIR_NOT_EMPTY
    default: return 31;       // ERROR_GEN_FAILURE
  }
}

// Reads errno, so call it straight after the failing system call, before anything else can change
// it.
Error lastError(std::string_view op, std::string_view path) { return pathError(op, path, winCodeOf(errno)); }

// Undoes handle(): descriptor 0 is stored as 1, which keeps it distinct from nullptr. A closed
// file yields -1, which system calls reject as a bad descriptor.
int fd(void* h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)) - 1; }
void* handle(int f) { return reinterpret_cast<void*>(static_cast<intptr_t>(f) + 1); }

// As CreateFile: a missing directory on the way is ERROR_PATH_NOT_FOUND, a missing file
// ERROR_FILE_NOT_FOUND.
int openFd(std::string_view path, int flags) {
  const std::string p = sysPath(path);
  // The mode 0644 matters only when O_CREAT makes a new file, and the umask narrows it.
  int f = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  // open reports ENOENT for a missing file and a missing directory alike, so the parent is probed.
  // For `a/b.txt` without `a`, errno becomes ENOTDIR and the caller sees code 3 instead of 2.
  if (f < 0 && errno == ENOENT) {
    const size_t slash = p.rfind('/');
    struct stat st{};
    if (slash != std::string::npos && slash > 0 && ::stat(p.substr(0, slash).c_str(), &st) != 0) errno = ENOTDIR;
  }
  return f;
}

}  // namespace

// An error that carries no Windows code does not count as not found.
bool isNotFound(const Error& err) {
  auto c = winCode(err);
  return c && (*c == 2 || *c == 3);
}

File& File::operator=(File&& o) noexcept {
  // Without this test a self-move would close the file and lose its handle.
  if (this != &o) {
    (void)close();
    h_ = o.h_;
    path_ = std::move(o.path_);
    // Ownership moves here; were the source handle kept, both destructors would close the same
    // descriptor.
    o.h_ = nullptr;
  }
  return *this;
}
// A close failure is lost here, so code that must know about it calls close() itself, as writeFile
// does.
File::~File() { (void)close(); }
// The handle slot holds the descriptor plus one, so that a closed file stays nullptr.
#define ZEL27_HOST_OPEN(flags)                              \
  int f = openFd(path, flags);                              \
  if (f < 0) return lastError("CreateFile", path);          \
  File file;                                                \
  file.h_ = handle(f);                                      \
  file.path_ = std::string(path);                           \
  return file;
Result<File> File::create(std::string_view path, Busy) { ZEL27_HOST_OPEN(O_WRONLY | O_CREAT | O_TRUNC) }
Result<File> File::append(std::string_view path) { ZEL27_HOST_OPEN(O_WRONLY | O_CREAT | O_APPEND) }
Result<File> File::openRead(std::string_view path) { ZEL27_HOST_OPEN(O_RDONLY) }
// The host has no share modes: the exclusive forms open as the plain ones do.
Result<File> File::appendExclusive(std::string_view path, Busy) { ZEL27_HOST_OPEN(O_WRONLY | O_CREAT | O_APPEND) }
Result<File> File::holdRead(std::string_view path) { ZEL27_HOST_OPEN(O_RDONLY) }
#undef ZEL27_HOST_OPEN

Status File::write(std::string_view data) {
  // The system may accept only part of the data. If it takes 4 of 10 bytes, the next round sends
  // the remaining 6. Empty data succeeds without a system call.
  while (!data.empty()) {
    ssize_t n = ::write(fd(h_), data.data(), data.size());
    if (n < 0) return lastError("WriteFile", path_);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
// A result of 0 for a nonzero n means end of file; fewer than n bytes is no error.
Result<size_t> File::read(char* buf, size_t n) {
  ssize_t k = ::read(fd(h_), buf, n);
  if (k < 0) return lastError("ReadFile", path_);
  return static_cast<size_t>(k);
}
// Moves the file position, so a later read() continues after the bytes returned here.
Result<size_t> File::readAt(uint64_t offset, char* buf, size_t n) {
  if (::lseek(fd(h_), static_cast<off_t>(offset), SEEK_SET) < 0) return lastError("SetFilePointerEx", path_);
  return read(buf, n);
}
Status File::flush() {
  if (::fsync(fd(h_)) != 0) return lastError("FlushFileBuffers", path_);
  return {};
}
Status File::close() {
  if (h_ == nullptr) return {};
  int f = fd(h_);
  // Cleared before the system call, so a second close() does nothing even if the first failed.
  // Retrying could close a descriptor number that has since been given to another file.
  h_ = nullptr;
  if (::close(f) != 0) return lastError("CloseHandle", path_);
  return {};
}
Result<uint64_t> File::size() const {
  struct stat st{};
  if (::fstat(fd(h_), &st) != 0) return lastError("GetFileSizeEx", path_);
  return static_cast<uint64_t>(st.st_size);
}

Result<std::string> readFileCapped(std::string_view path, uint64_t limit) {
  File f = TRY(File::openRead(path));
  const uint64_t sz = TRY(f.size());
  // Refuses a large file before any of it is read. A file of exactly limit bytes passes.
  if (sz > limit) return errorf("read {}: file of {} bytes is {} of {} bytes", path, sz, errFileTooLarge, limit);
  std::string out;
  char buf[65536];
  while (true) {
    size_t n = TRY(f.read(buf, sizeof buf));
    if (n == 0) break;
    // Checked again while reading, because the file may grow after size() was taken.
    if (out.size() + n > limit) return errorf("read {}: file is {} of {} bytes", path, errFileTooLarge, limit);
    out.append(buf, n);
  }
  return out;
}
Result<std::string> readFile(std::string_view path) { return readFileCapped(path, UINT64_MAX); }

// create() empties the target first, so a failed write loses the old content; writeFileAtomic
// avoids that. The result of close() is returned because some write errors surface only there.
Status writeFile(std::string_view path, std::string_view data) {
  File f = TRY(File::create(path));
  TRY(f.write(data));
  return f.close();
}

Result<FileInfo> stat(std::string_view path, Follow follow) {
  struct stat st{};
  const std::string p = sysPath(path);
  // Only lstat describes a link itself, so isReparsePoint can be true only when links are not
  // followed.
  int rc = follow == Follow::links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return lastError("GetFileAttributesEx", path);
  FileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.isReparsePoint = S_ISLNK(st.st_mode);
  info.size = info.isDir ? 0 : static_cast<uint64_t>(st.st_size);
  info.modifiedUnix = st.st_mtime;
  return info;
}
// Any stat failure counts as absent, including denied access.
bool exists(std::string_view path) { return stat(path).has_value(); }

// The visitor ends the walk by returning false, and that still counts as success.
Status visitDir(std::string_view path, const std::function<bool(const DirEntry&)>& visit) {
  DIR* d = ::opendir(sysPath(path).c_str());
  if (d == nullptr) return lastError("FindFirstFile", path);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = name;
    // If this lookup fails, for instance because the entry has just vanished, the visitor still
    // gets the name, with the other fields at their defaults.
    if (auto st = stat(winpath::join({std::string(path), name}), Follow::noLinks)) {
      de.isDir = st->isDir;
      de.isReparsePoint = st->isReparsePoint;
      de.size = st->size;
    }
    if (!visit(de)) break;
  }
  ::closedir(d);
  return {};
}

Status mkdirAll(std::string_view path) {
  const std::string p = sysPath(path);
  // Creates each prefix in turn: `a\b\c` makes `a`, `a/b`, then `a/b/c`. Starting at 1 keeps a
  // leading slash from producing an empty prefix.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return lastError("CreateDirectory", path);
    }
  }
  return {};
}
// The host has no share modes: nothing is held by another program, and nothing is waited for.
bool heldByAnother(const Error&) { return false; }
std::chrono::milliseconds busyWaitLimit() { return kBusyWait; }
// Makes one attempt without sleeping. Success gives nullopt; failure gives the whole limit at
// once, as if the wait had run out.
std::optional<std::chrono::milliseconds> waitWhileHeld(const std::function<bool()>& attempt) {
  if (attempt()) return std::nullopt;
  return kBusyWait;
}
Error heldTooLong(std::string_view path, const Error& cause, std::chrono::milliseconds) {
  return errorf("файл {} занят другой программой: {}", path, cause);
}
Status rename(std::string_view from, std::string_view to, Replace replace, Busy) {
  // POSIX rename replaces an existing file, so Replace::no needs its own test. Code 183 is the one
  // EEXIST maps to.
  if (replace == Replace::no && exists(to)) return pathError("MoveFileEx", from, 183);
  if (::rename(sysPath(from).c_str(), sysPath(to).c_str()) != 0) return lastError("MoveFileEx", from);
  return {};
}
Status removeFile(std::string_view path, Busy) {
  if (::unlink(sysPath(path).c_str()) != 0) return lastError("DeleteFile", path);
  return {};
}
Status removeDir(std::string_view path) {
  if (::rmdir(sysPath(path).c_str()) != 0) return lastError("RemoveDirectory", path);
  return {};
}
Status removeAll(std::string_view path, Busy busy) {
  // Links are not followed, so a link to a directory is unlinked and its target's content stays.
  auto st = stat(path, Follow::noLinks);
  // A path that is already gone counts as removed.
  if (!st) return isNotFound(st.error()) ? Status{} : Status(st.error());
  if (!st->isDir) return removeFile(path);
  auto entries = TRY(listDir(path));
  // Children go first because rmdir accepts only an empty directory. The first failure stops the
  // removal and leaves the rest in place.
  for (const auto& e : entries) TRY(removeAll(winpath::join({std::string(path), e.name}), busy));
  return removeDir(path);
}

// Process id, thread hash and counter keep names apart, as in `a.json.4211-52345-1.tmp`. The name
// extends the target's own path, so both share a directory and rename need not cross file systems.
std::string uniqueTempPath(std::string_view path) {
  static std::atomic<uint64_t> n{0};
  return fmt::format("{}.{}-{}-{}.tmp", path, ::getpid(), std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000,
                     ++n);
}
Status writeFileAtomic(std::string_view path, std::string_view data) {
  const std::string tmp = uniqueTempPath(path);
  // The lambda gives TRY a place to return to, so a failed step still reaches the cleanup below.
  // Flushing before the rename keeps the target from naming data that has not been written out.
  auto written = [&]() -> Status {
    File f = TRY(File::create(tmp));
    TRY(f.write(data));
    TRY(f.flush());
    return f.close();
  }();
  if (written) written = rename(tmp, path, Replace::yes);
  // The result is ignored so that the caller gets the first error.
  if (!written) (void)removeFile(tmp);
  return written;
}
int removeStaleTemporaries(std::string_view dir, const std::vector<std::string>& targetNames, int64_t maxAgeSeconds) {
  return 0;
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

Result<uint64_t> freeSpace(std::string_view path) {
  struct statvfs v{};
  if (::statvfs(std::string(path).c_str(), &v) != 0) return lastError("free space", path);
  // Widened before multiplying, so the product is computed in 64 bits: 1000 blocks of 4096 bytes
  // give 4096000.
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

}  // namespace fs
}  // namespace base
