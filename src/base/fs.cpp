/*
 * Wraps Win32 file calls so that a failure comes back as an Error carrying the Windows code, and
 * rides out short holds on files by other programs. A path usually goes through sysPath into the
 * system call, and a failed call's code through lastError, pathError or winError into the result.
 * Creating, exclusive appending, renaming and deleting make one attempt first; when the code says
 * the file is held, retryWhileHeld repeats the attempt with waitWhileHeld's growing pauses. Tree
 * removal, atomic writing and the cleanup of stale temporaries are built from these pieces. The
 * state shared between threads is a few process-wide atomic counters.
 */
#include "base/fs.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/process.h"
#include "base/test_settings.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"

namespace base::fs {

namespace {

// Long or odd paths go through the \\?\ form so that the whole path reaches the file system
// unchanged (no trailing-dot trimming, no MAX_PATH limit).
std::wstring sysPath(std::string_view path) {
  std::wstring w = wide(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.size() >= 240 && winpath::isAbs(path) && w.rfind(L"\\\\?\\", 0) != 0) {
    // The prefix also turns off Windows' own resolving of "." and "..", so that has to be done
    // before it is added.
    std::wstring cleaned = wide(winpath::clean(path));
    // A network path has its two leading backslashes replaced: \\server\share\x becomes
    // \\?\UNC\server\share\x.
    if (cleaned.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + cleaned.substr(2);
    return L"\\\\?\\" + cleaned;
  }
  return w;
}

// Must run directly after the failed call, before another Windows call can replace the thread's
// code. Where a handle has to be closed first, the callers save the code and use pathError
// instead.
Error lastError(std::string_view op, std::string_view path) { return pathError(op, path, GetLastError()); }

// FILETIME counts 100 ns ticks from 1601, so dividing by 10000000 gives whole seconds, and
// 11644473600 is the number of seconds from 1601 to 1970. For example 116444736010000000 ticks
// give 11644473601 seconds, which is Unix time 1. Fractions of a second are dropped.
int64_t fileTimeToUnix(const FILETIME& ft) {
  uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(t / 10000000ULL) - 11644473600LL;
}

// The test setting ZEL27_TEST_KILL_AT (base/test_settings.h) stops a run at an exact moment for the
// crash tests: right before the n-th file-system change of its kind whose path holds its text, the
// process ends at once, as a kill would. Unset, it costs one check per change. A process that refused
// the test settings never stops at one.
std::atomic<int64_t> gKillPointSeen{0};

// Callers run this once per change and outside the retried operation, so repeated attempts on a
// held file do not advance the count.
void killPointReached(std::string_view op, std::string_view path, std::string_view other = {}) {
  const auto settings = testSettings();
  const killPoint& kp = settings->killAt;
  if (kp.n == 0 || op != kp.op) return;
  // Only the path's slashes are turned round, so the setting's text matches a directory separator
  // when it is written with a backslash.
  auto holds = [&](std::string_view p) { return replaceAll(p, "/", "\\").find(kp.text) != std::string::npos; };
  if (!holds(path) && !holds(other)) return;
  // fetch_add returns the count before this match, so adding 1 gives this match's number: with n =
  // 3, two matches pass and the third ends the process. TerminateProcess runs no destructors, so
  // temporary files stay behind as they would after a real kill.
  if (gKillPointSeen.fetch_add(1) + 1 == kp.n) TerminateProcess(GetCurrentProcess(), 9);
}

int64_t unixNow() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return fileTimeToUnix(ft);
}

}  // namespace

// An error that carries no Windows code counts as some other failure, not as a missing file.
bool isNotFound(const Error& err) {
  auto c = winCode(err);
  return c && (*c == ERROR_FILE_NOT_FOUND || *c == ERROR_PATH_NOT_FOUND);
}

// Access denied is ambiguous: a held file gives it, but so does a read-only file or a directory.
// Callers that would wait on it ask deniedForGood as well.
bool heldByAnother(const Error& err) {
  auto c = winCode(err);
  // ERROR_USER_MAPPED_FILE: another program has the file mapped into memory, as a scanner may.
  return c && (*c == ERROR_SHARING_VIOLATION || *c == ERROR_LOCK_VIOLATION || *c == ERROR_ACCESS_DENIED ||
               *c == ERROR_USER_MAPPED_FILE);
}

// The header's constant and the test setting's standard value are written in two places; this
// stops the build when they drift apart.
static_assert(kBusyWait == kTestBusyWait.standard);
std::chrono::milliseconds busyWaitLimit() { return testSettings()->busyWait; }

namespace {
std::atomic<uint64_t> gBusyWaitsBegun{0};
std::atomic<uint64_t> gBusyWaitsRanOut{0};
}  // namespace

// The pauses run 10, 20, 40, 80, then 100 ms each. The steady clock keeps a change of the system
// time from stretching or cutting the wait.
std::optional<std::chrono::milliseconds> waitWhileHeld(const std::function<bool()>& attempt) {
  using clock = std::chrono::steady_clock;
  // An attempt that is done at once is not counted as a wait and never reads the limit.
  if (attempt()) return std::nullopt;
  const auto bound = busyWaitLimit();
  const auto until = clock::now() + bound;
  ++gBusyWaitsBegun;
  // Short pauses first: most holders let go within a fraction of a second.
  for (auto pause = std::chrono::milliseconds(10);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    const auto now = clock::now();
    // Checked before sleeping, so a last attempt still follows the shortened final pause. With a
    // bound of 50 ms and quick attempts the pauses are 10, 20 and 20 ms, and the bound is returned
    // only after the attempt at the end of the third.
    if (now >= until) {
      ++gBusyWaitsRanOut;
      return bound;
    }
    std::this_thread::sleep_for(std::min<clock::duration>(pause, until - now));
    if (attempt()) return std::nullopt;
  }
}

busyWaitCount busyWaitsSoFar() { return {gBusyWaitsBegun.load(), gBusyWaitsRanOut.load()}; }

Error heldTooLong(std::string_view path, const Error& cause, std::chrono::milliseconds waited) {
  return errorf("файл {} занят другой программой (антивирус, резервное копирование или синхронизация?) и за {} не "
                "освободился: {}",
                path, formatDuration(waited), cause);
}

File& File::operator=(File&& o) noexcept {
  // Without this check a self-assignment would close the handle and then lose it.
  if (this != &o) {
    if (h_) CloseHandle(h_);
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = nullptr;
  }
  return *this;
}

// A failure to close goes unreported here; a writer that needs to know calls close() first, which
// leaves nothing for the destructor to do.
File::~File() {
  if (h_) CloseHandle(h_);
}

Result<File> File::open(std::string_view path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags) {
  HANDLE h = CreateFileW(sysPath(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so that value never gets into
  // h_, and a null h_ can mean "not open".
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  File f;
  f.h_ = h;
  f.path_ = path;
  return f;
}

namespace {

// Access denied to a read-only file or a directory is no other program's doing: nothing is waited for.
bool deniedForGood(std::string_view path, const Error& err) {
  // Any other code, such as a sharing violation, is left to the waiting.
  if (winCode(err) != uint32_t(ERROR_ACCESS_DENIED)) return false;
  const DWORD attrs = GetFileAttributesW(sysPath(path).c_str());
  // When the attributes cannot be read the answer is false, so the caller goes on to wait rather
  // than give up.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
}

// One attempt of op, and when the file is held by another program, retryWhileHeld.
template <class Op>
auto onceOrWhileHeld(std::string_view path, Busy busy, Op&& op) -> decltype(op()) {
  auto r = op();
  // The order matters: r.error() exists only after a failure, and deniedForGood asks the file
  // system, so it comes last.
  if (r || busy == Busy::fail || !heldByAnother(r.error()) || deniedForGood(path, r.error())) return r;
  // waitWhileHeld tries once before its first pause, so a held file gets two attempts back to
  // back, and a wait is counted only if the second one fails too.
  return retryWhileHeld(path, op);
}

}  // namespace

Result<File> File::create(std::string_view path, Busy busy) {
  killPointReached("create", path);
  return onceOrWhileHeld(path, busy,
                         [&] { return open(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL); });
}

// Asking for FILE_APPEND_DATA without general write access makes the system put each write at the
// current end of the file, so no seek is needed.
Result<File> File::appendExclusive(std::string_view path, Busy busy) {
  killPointReached("create", path);
  return onceOrWhileHeld(path, busy,
                         [&] { return open(path, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL); });
}

// Makes a single attempt: while a handle from create or appendExclusive is open, this fails at
// once with a sharing violation, because those do not share writing.
Result<File> File::append(std::string_view path) {
  killPointReached("create", path);
  return open(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

// Shares everything, so a reader does not stand in the way of a writer, rename or delete. The
// price is that the file can change while it is read, which readFileCapped allows for.
Result<File> File::openRead(std::string_view path) {
  return open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
              FILE_FLAG_SEQUENTIAL_SCAN);
}

// Fails with a sharing violation if someone already has the file open for writing; nothing is
// waited for.
Result<File> File::holdRead(std::string_view path) {
  return open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

Result<File> File::holdReadItself(std::string_view path) {
  return open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

// Empty data succeeds without a system call, though it still counts as a change for the kill
// point.
Status File::write(std::string_view data) {
  killPointReached("write", path_);
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!WriteFile(h_, data.data(), chunk, &done, nullptr)) return lastError("write", path_);
    // A write that takes nothing would make this loop spin for ever. A disk file takes nothing only
    // when its volume has no room left (Wine reports a full volume so, after the write that filled it).
    if (done == 0) {
      return winError(ERROR_DISK_FULL, fmt::format("write {}: short write ({} bytes left): {}", path_, data.size(),
                                                   systemMessage(ERROR_DISK_FULL)));
    }
    // Advances by what was really written, which may be less than the chunk asked for.
    data.remove_prefix(done);
  }
  return {};
}

// One call may return less than n, so a caller that needs all the bytes must loop until 0. A
// broken pipe counts as the end, because it means that the writing side has closed.
Result<size_t> File::read(char* buf, size_t n) {
  DWORD done = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(h_, buf, want, &done, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t(0);
    return pathError("read", path_, code);
  }
  return static_cast<size_t>(done);
}

Result<size_t> File::readAt(uint64_t offset, char* buf, size_t n) {
  OVERLAPPED ov{};
  // The 64-bit offset is split into halves: 0x100000010 becomes OffsetHigh 1 and Offset 0x10.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(h_, buf, want, &done, &ov)) {
    DWORD code = GetLastError();
    // With an explicit offset, ReadFile reports the end of the file as an error instead of a
    // successful read of 0 bytes, so it is translated back.
    if (code == ERROR_HANDLE_EOF) return size_t(0);
    return pathError("read", path_, code);
  }
  return static_cast<size_t>(done);
}

Status File::flush() {
  if (!FlushFileBuffers(h_)) return lastError("sync", path_);
  return {};
}

Status File::close() {
  if (!h_) return {};
  HANDLE h = h_;
  // Cleared before the call, so that the destructor does not close the same handle value again
  // even when CloseHandle fails. A second close() finds null and succeeds.
  h_ = nullptr;
  if (!CloseHandle(h)) return lastError("close", path_);
  return {};
}

Result<uint64_t> File::size() const {
  LARGE_INTEGER li;
  if (!GetFileSizeEx(h_, &li)) return lastError("stat", path_);
  return static_cast<uint64_t>(li.QuadPart);
}

Result<OpenFileInfo> File::info() const {
  BY_HANDLE_FILE_INFORMATION d{};
  if (!GetFileInformationByHandle(h_, &d)) return lastError("GetFileInformationByHandle", path_);
  OpenFileInfo out;
  out.size = (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  out.isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.isReparsePoint = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  out.links = d.nNumberOfLinks;
  return out;
}

Result<std::string> readFileCapped(std::string_view path, uint64_t limit) {
  auto f = TRY(File::openRead(path));
  uint64_t sz = TRY(f.size());
  // Refused before the buffer is allocated, so an oversized file costs no memory.
  if (sz > limit) return errorf("read {}: file of {} bytes is {} of {} bytes", path, sz, errFileTooLarge, limit);
  std::string out;
  out.resize(static_cast<size_t>(sz));
  size_t got = 0;
  while (got < out.size()) {
    size_t n = TRY(f.read(out.data() + got, out.size() - got));
    // The file has become shorter since its size was read; the result is cut to what arrived.
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  // the file may have grown since the size was read
  char extra[4096];
  while (true) {
    size_t n = TRY(f.read(extra, sizeof extra));
    if (n == 0) break;
    // The limit holds for growth as well: with a limit of 100, a file measured at 90 bytes that
    // then yields 15 more fails, since 90 + 15 > 100. A file of exactly the limit passes.
    if (out.size() + n > limit) return errorf("read {}: file is {} of {} bytes", path, errFileTooLarge, limit);
    out.append(extra, n);
  }
  return out;
}

// The cap is 1 TiB.
Result<std::string> readFile(std::string_view path) { return readFileCapped(path, uint64_t(1) << 40); }

// Flushing comes before closing because it needs the handle, and the result of close is passed on.
// On an early return the File's destructor closes the handle, so writeFileAtomic can delete the
// partial file afterwards.
Status writeFile(std::string_view path, std::string_view data) {
  auto f = TRY(File::create(path));
  TRY(f.write(data));
  TRY(f.flush());
  return f.close();
}

Result<FileInfo> stat(std::string_view path, Follow follow) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  std::wstring p = sysPath(path);
  // For a link this describes the link itself, which is all that Follow::noLinks wants.
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) return lastError("GetFileAttributesEx", path);
  FileInfo info;
  info.attributes = d.dwFileAttributes;
  info.isDir = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  info.isReparsePoint = d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  info.size = (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  info.modifiedUnix = fileTimeToUnix(d.ftLastWriteTime);
  if (follow == Follow::links && info.isReparsePoint) {
    // Opening without the reparse flag leads to the link's target. Access 0 asks only for
    // metadata, so no read right is needed, and FILE_FLAG_BACKUP_SEMANTICS is required to open a
    // directory. A link whose target is gone therefore fails here.
    HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("CreateFile", path);
    BY_HANDLE_FILE_INFORMATION bh;
    BOOL ok = GetFileInformationByHandle(h, &bh);
    // Saved before CloseHandle, which may overwrite it.
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok) return pathError("GetFileInformationByHandle", path, code);
    info.attributes = bh.dwFileAttributes;
    info.isDir = bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    // The result now describes the target, so callers following links do not see it as a link.
    info.isReparsePoint = false;
    info.size = (uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    info.modifiedUnix = fileTimeToUnix(bh.ftLastWriteTime);
  }
  return info;
}

// Looks at a link itself, so a link with a missing target exists here although stat fails on it by
// default. Any failure to read the attributes counts as absent.
bool exists(std::string_view path) { return GetFileAttributesW(sysPath(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Status visitDir(std::string_view path, const std::function<bool(const DirEntry&)>& visit) {
  std::wstring pattern = sysPath(path);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};  // an empty directory (rare: "." exists)
    return pathError("open", path, code);
  }
  // One entry is reused for the whole listing, so a visitor that keeps it must copy it, as listDir
  // does.
  DirEntry e;
  do {
    std::wstring_view n = fd.cFileName;
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still moves on.
    if (n == L"." || n == L"..") continue;
    e.name = narrow(n);
    e.isDir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    e.isReparsePoint = fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    e.size = (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    if (!visit(e)) {
      FindClose(h);
      return {};
    }
  } while (FindNextFileW(h, &fd));
  // Read before FindClose can change it. ERROR_NO_MORE_FILES is the normal end; any other code
  // means that the listing broke off, and is reported.
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return pathError("readdir", path, code);
  return {};
}

Status mkdirAll(std::string_view path) {
  std::string p = winpath::clean(path);
  auto st = stat(p);
  if (st) {
    if (st->isDir) return {};
    return winError(ERROR_ALREADY_EXISTS, fmt::format("mkdir {}: not a directory", p));
  }
  std::string parent = winpath::dir(p);
  // These three cases have no parent left to create and end the recursion.
  if (parent != p && parent != "." && !parent.empty()) {
    auto pst = stat(parent);
    if (!pst) TRY(mkdirAll(parent));
  }
  if (!CreateDirectoryW(sysPath(p).c_str(), nullptr)) {
    DWORD code = GetLastError();
    // Another thread or process may have created the directory since the check above; that is
    // success as long as it is a directory.
    if (code == ERROR_ALREADY_EXISTS) {
      auto again = stat(p);
      if (again && again->isDir) return {};
    }
    return pathError("mkdir", p, code);
  }
  return {};
}

namespace {

// MOVEFILE_COPY_ALLOWED is not given, so a file rename to another volume fails instead of turning
// into a copy.
Status renameOnce(std::string_view from, std::string_view to, Replace replace) {
  DWORD flags = replace == Replace::yes ? MOVEFILE_REPLACE_EXISTING : 0;
  if (!MoveFileExW(sysPath(from).c_str(), sysPath(to).c_str(), flags)) {
    DWORD code = GetLastError();
    return winError(code, fmt::format("rename {} {}: {}", from, to, systemMessage(code)));
  }
  return {};
}

Status removeFileOnce(const std::wstring& p, std::string_view path) {
  if (!DeleteFileW(p.c_str())) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
      // a read-only file: clear the attribute and try again
      DWORD attrs = GetFileAttributesW(p.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
          SetFileAttributesW(p.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
        // If this fails too, its own code replaces the first one, so a file that was both
        // read-only and held is now recognised as held and waited for.
        if (DeleteFileW(p.c_str())) return {};
        code = GetLastError();
      }
    }
    return pathError("remove", path, code);
  }
  return {};
}

}  // namespace

Status rename(std::string_view from, std::string_view to, Replace replace, Busy busy) {
  killPointReached("rename", from, to);
  auto once = [&] { return renameOnce(from, to, replace); };
  auto r = once();
  if (r || busy == Busy::fail || !heldByAnother(r.error())) return r;
  // A held source gives a sharing violation; a target that cannot be replaced now, access denied.
  const bool targetHeld = winCode(r.error()) == uint32_t(ERROR_ACCESS_DENIED) && replace == Replace::yes && exists(to);
  // A read-only target or a directory in its place will not change by waiting.
  if (targetHeld && deniedForGood(to, r.error())) return r;
  // The path chosen here is the one the error names as held after a wait in vain.
  return retryWhileHeld(targetHeld ? to : from, once);
}

Status removeFile(std::string_view path, Busy busy) {
  killPointReached("remove", path);
  const std::wstring p = sysPath(path);
  return onceOrWhileHeld(path, busy, [&] { return removeFileOnce(p, path); });
}

Status removeDir(std::string_view path) {
  killPointReached("remove", path);
  if (!RemoveDirectoryW(sysPath(path).c_str())) return lastError("remove", path);
  return {};
}

namespace {

// Removes the tree; patience is the wait still allowed for held files: the first file that stays
// held past it uses it up, and the files after it get one attempt each.
Status removeTree(std::string_view path, Busy& patience) {
  // Links must not be followed here, or a link to a directory would be taken for a tree and its
  // target emptied.
  auto st = stat(path, Follow::noLinks);
  if (!st) {
    if (isNotFound(st.error())) return {};
    return st.error();
  }
  auto removeOne = [&](std::string_view file) {
    Status s = removeFile(file, patience);
    // patience is shared by reference through the whole recursion, so one exhausted wait ends the
    // waiting for the files after it, in other directories too.
    if (!s && heldByAnother(s.error())) patience = Busy::fail;
    return s;
  };
  if (!st->isDir) return removeOne(path);
  if (st->isReparsePoint) return removeDir(path);  // a junction or directory link: remove the link only
  // The listing is complete before the first deletion, so removing entries does not disturb the
  // enumeration.
  auto entries = listDir(path);
  if (!entries) return entries.error();
  Status firstErr;
  for (const auto& e : *entries) {
    std::string child = winpath::join({path, e.name});
    Status s;
    if (e.isDir) {
      s = e.isReparsePoint ? removeDir(child) : removeTree(child, patience);
    } else {
      s = removeOne(child);
    }
    // A Status tests true on success, so firstErr is set only while it holds no error yet. The
    // loop goes on and removes whatever else it can.
    if (!s && firstErr) firstErr = s;
  }
  // Something is still inside, so removing the directory would fail too and hide the real cause.
  if (!firstErr) return firstErr;
  return removeDir(path);
}

}  // namespace

// busy is this call's own copy, so using it up does not affect the caller or a later removeAll.
Status removeAll(std::string_view path, Busy busy) { return removeTree(path, busy); }

// Follows links, so a link and its target give the same identity. It tells files apart while they
// exist; the file system may give a deleted file's index to a new one.
Result<FileIdentity> identity(std::string_view path) {
  HANDLE h = CreateFileW(sysPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("CreateFile", path);
  BY_HANDLE_FILE_INFORMATION bh;
  BOOL ok = GetFileInformationByHandle(h, &bh);
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return pathError("GetFileInformationByHandle", path, code);
  return FileIdentity{bh.dwVolumeSerialNumber, (uint64_t(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow};
}

bool existsFold(std::string_view root, std::string_view relative) {
  std::string rel = replaceAll(relative, "/", "\\");
  rel = winpath::clean(rel);
  std::string cur(root);
  // Follows the names as they are on disk: under C:\r, "DIR/File.txt" may lead to C:\r\dir and
  // then C:\r\dir\file.txt. A ".." component finds no match, because visitDir leaves that entry
  // out, and a file in the middle of the path cannot be listed, so both give false.
  for (const std::string& comp : winpath::components(rel)) {
    if (comp == ".") continue;
    auto entries = listDir(cur);
    if (!entries) return false;
    std::string want = lowerUnicode(comp);
    const DirEntry* hit = nullptr;
    for (const auto& e : *entries) {
      if (lowerUnicode(e.name) == want) {
        hit = &e;
        break;
      }
    }
    if (hit == nullptr) return false;
    cur = winpath::join({cur, hit->name});
  }
  return exists(cur);
}

Result<uint64_t> freeSpace(std::string_view path) {
  std::wstring w = TRY(wideZ(path));
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(w.c_str(), &available, nullptr, nullptr)) return lastError("free space", path);
  return static_cast<uint64_t>(available.QuadPart);
}

// A directory that cannot be listed counts as 0, so the sum may be too low and never tells of an
// error. Skipping directory links also avoids endless loops.
uint64_t treeSize(std::string_view path) {
  auto entries = listDir(path);
  if (!entries) return 0;
  uint64_t total = 0;
  for (const auto& e : *entries) {
    if (e.isDir) {
      if (!e.isReparsePoint) total += treeSize(winpath::join({path, e.name}));
    } else {
      total += e.size;
    }
  }
  return total;
}

// The process id separates processes, the thread id threads, and the counter successive names in
// one process: a.txt may give a.txt.1234-5678-1.tmp. tempWriterPid parses this form, so the two
// must change together.
std::string uniqueTempPath(std::string_view path) {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}.{}-{}-{}.tmp", path, GetCurrentProcessId(), GetCurrentThreadId(), counter.fetch_add(1) + 1);
}

std::optional<uint32_t> tempWriterPid(std::string_view name) {
  if (!endsWith(name, ".tmp")) return std::nullopt;
  name.remove_suffix(4);
  // For a.txt.1234-5678-1.tmp the last dot, once the suffix is gone, leaves 1234-5678-1, whose
  // first part is the process id. A dot at position 0 would mean an empty target name.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::vector<std::string> parts = split(name.substr(dot + 1), "-");
  if (parts.size() != 3) return std::nullopt;
  for (const auto& p : parts) {
    // Ten digits are enough for a 32-bit number, whose largest value is 4294967295.
    if (p.empty() || p.size() > 10 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  auto pid = parseDecimal(parts[0]);
  // Ten digits can still exceed 32 bits, as 9999999999 does.
  if (!pid || *pid > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<uint32_t>(*pid);
}

int removeStaleTemporaries(std::string_view dir, const std::vector<std::string>& targetNames, int64_t maxAgeSeconds) {
  auto entries = listDir(dir);
  if (!entries) return 0;
  const int64_t now = unixNow();
  int removed = 0;
  for (const auto& e : *entries) {
    if (e.isDir || e.isReparsePoint) continue;
    auto pid = tempWriterPid(e.name);
    if (!pid) continue;
    // The dot after the target's name is required: for a.txt, a.txt.12-3-1.tmp is taken but
    // a.txt2.12-3-1.tmp is not.
    if (!targetNames.empty() && std::none_of(targetNames.begin(), targetNames.end(), [&](const std::string& t) {
          return e.name.size() > t.size() && e.name.compare(0, t.size(), t) == 0 && e.name[t.size()] == '.';
        })) {
      continue;
    }
    const std::string path = winpath::join({dir, e.name});
    // With the writer gone, age does not matter. With its pid in use, the file goes only at
    // maxAgeSeconds or older, and stays if its time cannot be read.
    if (base::processRunning(*pid)) {
      auto st = stat(path, Follow::noLinks);
      if (!st || now - st->modifiedUnix < maxAgeSeconds) continue;
    }
    if (removeFile(path)) ++removed;
  }
  return removed;
}

Status writeFileAtomic(std::string_view path, std::string_view bytes) {
  TRY(mkdirAll(winpath::dir(path)));
  // The temporary file lies in the target's own directory, so that the rename stays within one
  // volume.
  std::string tmp = uniqueTempPath(path);
  Status w = writeFile(tmp, bytes);
  if (!w) {
    (void)removeFile(tmp);
    // The write's error is returned, whatever the cleanup gave.
    return w;
  }
  // writeFile has flushed and closed the temporary file by now; an open handle without
  // FILE_SHARE_DELETE would block this rename.
  Status r = rename(tmp, path, Replace::yes);
  if (!r) {
    (void)removeFile(tmp);
    return r;
  }
  return {};
}





Result<std::string> absolutePath(std::string_view path) {
  std::wstring w = TRY(wideZ(path));
  if (w.empty()) w = L".";
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return pathError("GetFullPathName", path, GetLastError());
    // On success n leaves out the closing null; when the buffer is too small it is the size
    // needed, null included. A 300-character result first returns 301 for the 260 buffer, then 300
    // for one of 302. It loops because the current directory may change between calls.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n + 1, L'\0');
  }
  return winpath::clean(narrow(buf));
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // n excludes the closing null, so the view ends with the path itself.
  std::string p = narrow(std::wstring_view(buf, n));
  return winpath::clean(p);
}

}  // namespace base::fs
