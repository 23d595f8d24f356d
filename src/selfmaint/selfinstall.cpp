#include "selfmaint/selfinstall.h"

#include <windows.h>

#include <cctype>

#include "base/console.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/winpath.h"
#include "archive/archive.h"
#include "model/env.h"
#include "selfmaint/autostart.h"
#include "selfmaint/localdumps.h"
#include "selfmaint/paths.h"
#include "selfmaint/release.h"
#include "win/handle.h"

namespace selfmaint {

namespace {

constexpr const char* kInstallSelf = "install-self";
constexpr const char* kRemoveSelf = "remove-self";
constexpr uint64_t kFailureFileLimit = 1 << 20;
constexpr size_t kCopyChunk = 1 << 20;

bool sameFile(const std::string& a, const std::string& b) {
  if (base::winpath::equalFold(a, b)) return true;
  auto ia = base::fs::identity(a);
  auto ib = base::fs::identity(b);
  return ia && ib && *ia == *ib;
}

// words[0] is the command, words[1] "--target", words[2] the directory (trimmed, not blank).
std::optional<std::string> targetWord(const std::vector<std::string>& words, const char* command) {
  if (words.size() < 3 || words[0] != command || words[1] != "--target" || base::isBlank(words[2])) return std::nullopt;
  return base::trimmed(words[2]);
}

base::Status requireAllowedDir(const char* command, const std::string& target) {
  if (!isAllowedLauncherDir(target)) return base::errorf("{}: {} — не каталог загрузчика", command, target);
  return {};
}

// An elevated child copies from and writes beside this path, so it must spell one plain file on a
// local drive: "X:\..." with no device, stream, UNC or ".." forms.
base::Result<std::string> checkedSourcePath(const std::string& path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     base::winpath::isSeparator(path[2]);
  if (!drive) return base::errorf("{}: источник {} — не путь на локальном диске", kInstallSelf, base::quote(path));
  auto joined = archive::safeJoin(path.substr(0, 3), path.substr(3));
  if (!joined) return base::errorf("{}: источник {}: {}", kInstallSelf, base::quote(path), joined.error());
  return *joined;
}

// The "--from" word, checked; none when the words name no source.
base::Result<std::optional<std::string>> fromWord(const std::vector<std::string>& words) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--from") return std::optional<std::string>(TRY(checkedSourcePath(base::trimmed(words[i + 1]))));
  }
  return std::optional<std::string>();
}

// Steps of "install-self" up to the installed path: target, source, the vouched bytes, copy.
base::Result<std::string> installFromWords(const std::vector<std::string>& words) {
  const std::string target = TRY(parseSelfInstallTarget(words));
  TRY(requireAllowedDir(kInstallSelf, target));
  const std::string source = TRY(parseSelfInstallSource(words));
  const vouchedLauncher vouched = TRY(parseVouchedLauncher(words));
  auto installed = runSelfInstall(source, target, vouched);
  if (!installed) return base::errorf("установить загрузчик в {}: {}", target, installed.error());
  return installed;
}

enum class keepPrevious { always, whenRunning };

// Copies the open file from its first byte into a temporary file beside dest and returns its path;
// the bytes copied must have the vouched size and SHA-256, else nothing is left behind.
base::Result<std::string> copyVouchedToTemporary(base::fs::File& in, const std::string& dest,
                                                 const vouchedLauncher& vouched) {
  const std::string tmp = base::fs::uniqueTempPath(dest);
  base::Status copied;
  vouchedLauncher seen;
  {
    auto out = TRY(base::fs::File::create(tmp));
    base::Sha256 hash;
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      auto n = in.readAt(seen.size, buf.data(), buf.size());
      if (!n) {
        copied = n.error();
        break;
      }
      if (*n == 0) break;
      hash.update(buf.data(), *n);
      seen.size += *n;
      if (auto w = out.write(std::string_view(buf.data(), *n)); !w) {
        copied = w.error();
        break;
      }
    }
    seen.sha256 = hash.hexDigest();
    if (copied) copied = out.flush();
    if (auto closed = out.close(); copied && !closed) copied = closed;
  }
  if (copied && seen != vouched) copied = base::errorf("источник изменился во время копирования: SHA-256 {}", seen.sha256);
  if (!copied) {
    (void)base::fs::removeFile(tmp);
    return copied.error();
  }
  return tmp;
}

// Puts the temporary copy tmp at dest without ever leaving dest half-written: it is renamed into
// place. A file already at dest is moved aside to its ".old" name first (always, or only when one
// replacing rename fails: a running program can be renamed but not overwritten), and it comes back
// when the new file does not take its place. The temporary file never survives the call.
base::Status placeLauncherCopy(const std::string& tmp, const std::string& dest, keepPrevious keep) {
  bool placed = false;
  base::onScopeExit dropTemporary{[&] {
    if (!placed) (void)base::fs::removeFile(tmp);
  }};
  // Only a file is ever moved aside: whatever else stands in the way stays, and the rename's error says why.
  auto st = base::fs::stat(dest, base::fs::Follow::noLinks);
  const bool present = st && !st->isDir;
  if (!present || keep == keepPrevious::whenRunning) {
    // Over a present file one attempt: a running launcher refuses to be replaced for as long as it
    // runs, and moving it aside below works then (and waits for a file another program holds).
    auto replaced = base::fs::rename(tmp, dest, base::fs::Replace::yes, present ? base::fs::Busy::fail : base::fs::Busy::wait);
    placed = replaced.has_value();
    if (placed || !present) return replaced;
  }
  const std::string backup = dest + ".old";
  (void)base::fs::removeFile(backup);
  if (auto s = base::fs::rename(dest, backup, base::fs::Replace::yes); !s) {
    return base::errorf("прежний загрузчик не отодвинулся: {}", s.error());
  }
  auto moved = base::fs::rename(tmp, dest, base::fs::Replace::no);
  if (!moved) {
    (void)base::fs::rename(backup, dest, base::fs::Replace::yes);
    return moved.error();
  }
  placed = true;
  return {};
}

}  // namespace

bool ourLauncherFileName(std::string_view path) {
  const std::string name = base::lowerUnicode(installedLauncherFileName(winPathBase(path)));
  for (const char* known : kKnownLauncherFileNames) {
    if (name == known) return true;
  }
  return false;
}

// --- launcher directories ------------------------------------------------------------------------

std::vector<std::string> allowedLauncherDirs() {
  std::vector<std::string> names = {"prod"};
  for (auto& n : model::environmentNames()) names.push_back(n);
  std::vector<std::string> dirs;
  for (const auto& n : names) {
    auto row = model::environmentSettings(n);
    if (!row) continue;
    if (auto dir = model::defaultLauncherDir(*row)) dirs.push_back(base::winpath::clean(*dir));
  }
  return dirs;
}

bool isAllowedLauncherDir(std::string_view dir) {
  if (base::isBlank(dir)) return false;
  const std::string cleaned = base::winpath::clean(base::trimmed(dir));
  for (const auto& allowed : allowedLauncherDirs()) {
    if (base::winpath::equalFold(cleaned, allowed)) return true;
  }
  return false;
}

bool needsElevatedLauncherCleanup(const model::launcherEnv& env) {
  const std::string root = env.launcherRoot();
  return !base::isBlank(root) && !samePath(root, env.rootDir);
}

// --- the bytes the elevated child may install ----------------------------------------------------

base::Result<vouchedLauncher> hashOpenFile(base::fs::File& file) {
  vouchedLauncher out;
  base::Sha256 hash;
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    size_t n = TRY(file.readAt(out.size, buf.data(), buf.size()));
    if (n == 0) break;
    hash.update(buf.data(), n);
    out.size += n;
  }
  out.sha256 = hash.hexDigest();
  return out;
}

base::Result<vouchedLauncher> parseVouchedLauncher(const std::vector<std::string>& words) {
  std::optional<std::string> size, sha;
  for (size_t i = 1; i < words.size(); ++i) {
    std::optional<std::string>* slot = words[i] == "--size" ? &size : words[i] == "--sha256" ? &sha : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value() || i + 1 >= words.size()) {
      return base::errorf("{}: размер и SHA-256 источника заданы неоднозначно", kInstallSelf);
    }
    *slot = base::trimmed(words[++i]);
  }
  if (!size || !sha) return base::errorf("{}: не заданы размер и SHA-256 источника", kInstallSelf);
  auto n = base::parseDecimal(*size);
  if (!n || *n <= 0) return base::errorf("{}: размер источника {} — не число байт", kInstallSelf, base::quote(*size));
  const std::string hex = base::asciiLower(*sha);
  const bool hexDigits = hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hexDigits) return base::errorf("{}: SHA-256 источника {} — не 64 шестнадцатеричные цифры", kInstallSelf, base::quote(*sha));
  return vouchedLauncher{static_cast<uint64_t>(*n), hex};
}

// --- the elevated commands' words ----------------------------------------------------------------

std::vector<std::string> selfInstallCommand(const std::string& dir, const vouchedLauncher& vouched) {
  return {kInstallSelf, "--target", dir, "--size", std::to_string(vouched.size), "--sha256", vouched.sha256};
}

std::vector<std::string> selfInstallCommandFrom(const std::string& dir, const std::string& file,
                                                const vouchedLauncher& vouched) {
  auto words = selfInstallCommand(dir, vouched);
  words.push_back("--from");
  words.push_back(file);
  return words;
}

std::vector<std::string> removeSelfCommand(const std::string& dir) { return {kRemoveSelf, "--target", dir}; }

// --- the failure file ----------------------------------------------------------------------------

std::string elevatedFailurePath(const std::string& source) { return base::trimmed(source) + ".err"; }

base::Status writeFailureFileNoLinks(const std::string& path, const std::string& text) {
  auto refused = [&](std::string_view why) { return base::errorf("файл {} не записан: {}", base::quote(path), why); };
  // Every folder on the way, from the drive's root down: none may lead elsewhere.
  const std::string dir = base::winpath::dir(path);
  for (size_t at = dir.find('\\', 3);; at = dir.find('\\', at + 1)) {
    const std::string prefix = at == std::string::npos ? dir : dir.substr(0, at);
    if (prefix.size() > 3) {
      DWORD attrs = GetFileAttributesW(TRY(base::wideZ(prefix)).c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES) return base::pathError("GetFileAttributes", prefix, GetLastError());
      if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return refused("на пути ссылка " + prefix);
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return refused(prefix + " — не каталог");
    }
    if (at == std::string::npos) break;
  }
  const std::wstring wpath = TRY(base::wideZ(path));
  if (DWORD attrs = GetFileAttributesW(wpath.c_str());
      attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return refused("это ссылка");
  }
  // A new file, or else the one there opened as itself: a link is opened, never followed.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  bool created = true;
  HANDLE raw = CreateFileW(wpath.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, flags, nullptr);
  if (raw == INVALID_HANDLE_VALUE && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
    created = false;
    raw = CreateFileW(wpath.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  if (raw == INVALID_HANDLE_VALUE) return base::pathError("CreateFile", path, GetLastError());
  win::Handle h(raw);
  auto dropCreated = [&] {
    if (!created) return;
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
  };
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return base::pathError("GetFileInformationByHandle", path, GetLastError());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) return refused("это ссылка");
  if (info.nNumberOfLinks != 1) return refused("у файла есть другие имена");
  // A folder swapped for a link after the check above: the file opened is not the one named.
  wchar_t final[MAX_PATH * 4];
  DWORD n = GetFinalPathNameByHandleW(h.get(), final, MAX_PATH * 4, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n > 0 && n < MAX_PATH * 4) {
    std::string opened = base::narrow(std::wstring_view(final, n));
    if (opened.starts_with("\\\\?\\")) opened = opened.substr(4);
    if (!base::winpath::equalFold(base::winpath::clean(opened), base::winpath::clean(path))) {
      dropCreated();
      return refused("открылся другой файл: " + opened);
    }
  }
  if (SetFilePointer(h.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h.get())) {
    return base::pathError("SetEndOfFile", path, GetLastError());
  }
  DWORD written = 0;
  if (!text.empty() && (!WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
                        written != text.size())) {
    return base::pathError("WriteFile", path, GetLastError());
  }
  return {};
}

void reportElevatedFailure(const std::string& source, const std::string& text) {
  (void)writeFailureFileNoLinks(elevatedFailurePath(source), text);
}

void reportElevatedFailure(const std::string& source, const base::Error& err) {
  reportElevatedFailure(source, err.message());
}

std::string readElevatedFailure(const std::string& source) {
  const std::string path = elevatedFailurePath(source);
  auto text = base::fs::readFileCapped(path, kFailureFileLimit);
  (void)base::fs::removeFile(path);
  return text ? base::trimmed(*text) : std::string();
}

// --- the installed copy --------------------------------------------------------------------------

bool needsSelfInstall(const std::string& exe, const std::string& launcherRoot) {
  if (base::isBlank(exe) || base::isBlank(launcherRoot)) return false;
  const std::string own = base::winpath::join({launcherRoot, base::winpath::base(exe)});
  if (base::fs::exists(exe) && base::fs::exists(own) && sameFile(exe, own)) return false;
  auto rel = base::winpath::relative(launcherRoot, exe);
  if (!rel) return true;
  // A file whose name merely begins with two dots ("..x.exe") still lies inside the root.
  return *rel == ".." || rel->starts_with("..\\");
}

base::Result<std::string> installSelfDirectly(const std::string& exe, const std::string& dir) {
  TRY(base::fs::mkdirAll(dir));
  const std::string dest = base::winpath::join({dir, installedLauncherFileName(base::winpath::base(exe))});
  // A file is never copied onto itself.
  if (base::fs::exists(dest) && sameFile(exe, dest)) return dest;
  const std::string tmp = TRY(copyToTemporary(exe, dest, 0755));
  TRY(placeLauncherCopy(tmp, dest, keepPrevious::whenRunning));
  return dest;
}

base::Result<std::string> ensureInstalledCopy(const model::launcherEnv& env) {
  const std::string exe = TRY(base::executablePath());
  const std::string root = env.launcherRoot();
  if (!needsSelfInstall(exe, root)) return exe;
  auto installed = installSelfDirectly(exe, root);
  if (installed) return installed;
  if (needsElevation(installed.error())) {
    return base::Error::withCauses(std::string(errAdminRequired.text), {base::Error(errAdminRequired), installed.error()});
  }
  return installed.error();
}

base::Result<std::string> installSelfElevated(const model::launcherEnv& env) {
  const std::string exe = TRY(base::executablePath());
  const std::string root = env.launcherRoot();
  // Held, sharing only reading, until the child has ended: the file hashed here is the one the child
  // starts from and copies, and no other process can write, rename or delete it in between.
  auto held = TRY(base::fs::File::holdRead(exe));
  const vouchedLauncher vouched = TRY(hashOpenFile(held));
  auto ran = runElevated(exe, withWERLocalDumps(selfInstallCommand(root, vouched), env));
  (void)held.close();
  // Without "--from" the child leaves its notices beside the running executable; nobody reads them.
  (void)readElevatedFailure(exe);
  if (!ran) return ran.error();
  const std::string installed = installedLauncherPath(root, exe);
  if (auto st = base::fs::stat(installed); !st) return base::errorf("после установки файла {} нет: {}", installed, st.error());
  return installed;
}

// --- "install-self" ------------------------------------------------------------------------------

base::Result<std::string> parseSelfInstallTarget(const std::vector<std::string>& words) {
  auto target = targetWord(words, kInstallSelf);
  if (!target) return base::errorf("{}: не назван каталог назначения", kInstallSelf);
  return *target;
}

base::Result<std::string> parseSelfInstallSource(const std::vector<std::string>& words) {
  auto from = TRY(fromWord(words));
  if (from) return *from;
  return base::executablePath();
}

base::Result<std::string> runSelfInstall(const std::string& source, const std::string& target,
                                         const vouchedLauncher& vouched) {
  if (!ourLauncherFileName(source)) return base::errorf("источник {} — не файл загрузчика", base::quote(source));
  // Opened once: what is checked here is what is copied, and nobody writes, renames or deletes the
  // file while this handle is open.
  auto in = TRY(base::fs::File::holdRead(source));
  const vouchedLauncher seen = TRY(hashOpenFile(in));
  if (seen != vouched) {
    return base::errorf("источник {} не тот, что проверен: {} байт, SHA-256 {}; ожидались {} байт, SHA-256 {}",
                        base::quote(source), seen.size, seen.sha256, vouched.size, vouched.sha256);
  }
  TRY(base::fs::mkdirAll(target));
  const std::string dest = base::winpath::join({target, installedLauncherFileName(base::winpath::base(source))});
  // The installed launcher installing itself again: nothing to copy.
  if (base::fs::exists(dest) && sameFile(source, dest)) return dest;
  const std::string tmp = TRY(copyVouchedToTemporary(in, dest, vouched));
  TRY(placeLauncherCopy(tmp, dest, keepPrevious::always));
  return dest;
}

base::Status runSelfInstallCommand(const std::vector<std::string>& words) {
  auto installed = installFromWords(words);
  if (!installed) {
    // Only a source that passed the checks gets a failure file beside it.
    if (auto from = fromWord(words); from && *from) reportElevatedFailure(**from, installed.error());
    return installed.error();
  }
  auto [mode, folder] = parseWERLocalDumps(words);
  if (auto applied = applyWERLocalDumps(mode, folder); !applied) {
    std::string source = TRY(parseSelfInstallSource(words));
    reportElevatedFailure(source, base::errorf("сбор дампов не настроен: {}", applied.error()));
  }
  (void)base::writeStdout(*installed + "\n");
  return {};
}

// --- "remove-self" -------------------------------------------------------------------------------

base::Result<std::string> parseRemoveSelfTarget(const std::vector<std::string>& words) {
  auto target = targetWord(words, kRemoveSelf);
  if (!target) return base::errorf("{}: не назван каталог уборки", kRemoveSelf);
  return *target;
}

base::Status runRemoveSelf(const std::string& target) {
  auto removed = base::fs::removeAll(target);
  if (removed || base::fs::isNotFound(removed.error())) return {};
  return scheduleDirDeleteOnReboot(target);
}

base::Status runRemoveSelfCommand(const std::vector<std::string>& words) {
  const std::string target = TRY(parseRemoveSelfTarget(words));
  TRY(requireAllowedDir(kRemoveSelf, target));
  return runRemoveSelf(target);
}

// --- deletion at the next restart of Windows -----------------------------------------------------

base::Status scheduleDeleteOnReboot(const std::string& path) {
  std::wstring w = TRY(base::wideZ(path));
  if (!MoveFileExW(w.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    DWORD code = GetLastError();
    return base::errorf("пометить {} на удаление при перезагрузке: {}", path,
                        base::winError(code, base::systemMessage(code)));
  }
  return {};
}

base::Status scheduleDirDeleteOnReboot(const std::string& dir) {
  // A link or junction in the place of the directory is marked itself, never listed through.
  if (auto st = base::fs::stat(dir, base::fs::Follow::noLinks); st && st->isReparsePoint) {
    return scheduleDeleteOnReboot(dir);
  }
  auto entries = TRY(base::fs::listDir(dir));
  std::vector<std::string> failures;
  for (const auto& e : entries) {
    const std::string child = base::winpath::join({dir, e.name});
    // A link is marked itself, never followed.
    auto s = e.isDir && !e.isReparsePoint ? scheduleDirDeleteOnReboot(child) : scheduleDeleteOnReboot(child);
    if (!s) failures.push_back(s.error().message());
  }
  if (auto s = scheduleDeleteOnReboot(dir); !s) failures.push_back(s.error().message());
  if (!failures.empty()) return base::Error(base::join(failures, "; "));
  return {};
}

}  // namespace selfmaint
