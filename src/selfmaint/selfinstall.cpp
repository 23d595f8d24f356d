#include "selfmaint/selfinstall.h"

#include <windows.h>

#include "base/console.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/winpath.h"
#include "model/env.h"
#include "model/version.h"
#include "selfmaint/autostart.h"
#include "selfmaint/localdumps.h"
#include "selfmaint/paths.h"
#include "selfmaint/release.h"
#include "selfmaint/shelllink.h"
#include "win/handle.h"
#include "win/identity.h"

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

// The allowed directory the target names, spelled as the list spells it; else the refusal.
base::Result<std::string> requireAllowedDir(const char* command, const std::string& target) {
  auto allowed = allowedLauncherDir(target);
  if (!allowed) return base::errorf("{}: {} — не каталог загрузчика", command, target);
  return *allowed;
}

// The value of the only occurrence of the word; none when it is missing, repeated or last.
std::optional<std::string> onlyValueOf(const std::vector<std::string>& words, std::string_view word) {
  std::optional<std::string> value;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != word) continue;
    if (value || i + 1 >= words.size()) return std::nullopt;
    value = base::trimmed(words[i + 1]);
  }
  return value;
}

// The source beside which a failure file may be written: the one "--from", a plain local path with a
// launcher's file name. Any other path the caller names gets nothing written beside it.
std::optional<std::string> failureFileSource(const std::vector<std::string>& words) {
  auto from = onlyValueOf(words, "--from");
  if (!from) return std::nullopt;
  auto plain = plainLocalPath(*from);
  if (!plain || !ourLauncherFileName(*plain)) return std::nullopt;
  return *plain;
}

// A file the caller named, opened as itself (a link is refused, not followed) and held against change.
base::Result<base::fs::File> openItself(const std::string& path, std::string_view what) {
  auto notAFile = [&] { return base::errorf("{} {} — ссылка или каталог, а не файл", what, base::quote(path)); };
  // The name itself first: not every file system opens a link as itself when asked to.
  if (auto st = base::fs::stat(path, base::fs::Follow::noLinks); st && (st->isReparsePoint || st->isDir)) return notAFile();
  auto file = base::fs::File::holdReadItself(path);
  if (!file) return base::errorf("{} {} не открывается: {}", what, base::quote(path), file.error());
  auto info = file->info();
  if (!info) return base::errorf("{} {} — не обычный файл: {}", what, base::quote(path), info.error());
  if (info->isReparsePoint || info->isDir) return notAFile();
  return std::move(*file);
}

// The launcher release document at the path, read once (at most kLauncherReleaseLimit bytes) and
// accepted only with the maker's signature. This process may read what its caller cannot, so a file
// that is no signed document is refused without a word of what it holds.
base::Result<launcherRelease> readSignedRelease(const std::string& path) {
  const std::string_view what = "сведения о выпуске";
  base::fs::File in = TRY(openItself(path, what));
  std::string body;
  char buf[16384];
  while (body.size() <= kLauncherReleaseLimit) {
    auto n = in.readAt(body.size(), buf, sizeof buf);
    if (!n) return base::errorf("{} {} не прочитаны: {}", what, base::quote(path), n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (body.size() > kLauncherReleaseLimit) {
    return base::errorf("{} {} длиннее {} байт", what, base::quote(path), kLauncherReleaseLimit);
  }
  auto release = parseLauncherRelease(body);
  if (!release) return base::errorf("{} {} не подписаны ключом выпуска или повреждены", what, base::quote(path));
  return release;
}

// The version of the launcher file at the path as its version resource says; blank when there is no
// file or no version in it.
std::string launcherVersionAt(const std::string& path) {
  if (!base::fs::exists(path)) return {};
  auto info = readFileProductInfo(path);
  return info ? base::trimmed(info->version) : std::string();
}

// The words' hint must be what the file turned out to be.
base::Status checkHint(const std::optional<launcherDigest>& hint, const launcherDigest& seen) {
  if (!hint || *hint == seen) return {};
  return base::errorf("--size и --sha256 ({} байт, SHA-256 {}) — не то, что проверено: {} байт, SHA-256 {}", hint->size,
                      hint->sha256, seen.size, seen.sha256);
}

enum class keepPrevious { always, whenRunning };

// Copies the open file from its first byte into a temporary file beside dest and returns its path;
// the bytes copied must have the checked size and SHA-256, else nothing is left behind.
base::Result<std::string> copyCheckedToTemporary(base::fs::File& in, const std::string& dest,
                                                 const launcherDigest& checked) {
  const std::string tmp = base::fs::uniqueTempPath(dest);
  base::Status copied;
  launcherDigest seen;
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
  if (copied && seen != checked) copied = base::errorf("источник изменился во время копирования: SHA-256 {}", seen.sha256);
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

// Copies the checked, held source to dest in the target (created as needed) and returns dest.
base::Result<std::string> placeChecked(base::fs::File& in, const launcherDigest& checked, const std::string& target,
                                       const std::string& dest) {
  TRY(base::fs::mkdirAll(target));
  // The installed launcher installing itself again: nothing to copy.
  if (base::fs::exists(dest) && sameFile(in.path(), dest)) return dest;
  const std::string tmp = TRY(copyCheckedToTemporary(in, dest, checked));
  TRY(placeLauncherCopy(tmp, dest, keepPrevious::always));
  return dest;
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
  // Not the ProgramFiles variable: a user variable of that name overrides it for the user's programs.
  auto programFiles = win::ProgramFilesFolder();
  if (!programFiles) return {};
  std::vector<std::string> names = {"prod"};
  for (auto& n : model::environmentNames()) names.push_back(n);
  std::vector<std::string> dirs;
  for (const auto& n : names) {
    auto row = model::environmentSettings(n);
    if (!row) continue;
    if (auto dir = model::launcherDirIn(*programFiles, *row)) dirs.push_back(base::winpath::clean(*dir));
  }
  return dirs;
}

std::optional<std::string> allowedLauncherDir(std::string_view dir) {
  if (base::isBlank(dir)) return std::nullopt;
  const std::string cleaned = base::winpath::clean(base::trimmed(dir));
  for (const auto& allowed : allowedLauncherDirs()) {
    if (base::winpath::equalFold(cleaned, allowed)) return allowed;
  }
  return std::nullopt;
}

bool isAllowedLauncherDir(std::string_view dir) { return allowedLauncherDir(dir).has_value(); }

bool needsElevatedLauncherCleanup(const model::launcherEnv& env) {
  const std::string root = env.launcherRoot();
  return !base::isBlank(root) && !samePath(root, env.rootDir);
}

// --- the bytes the elevated child checks -------------------------------------------------------

base::Result<launcherDigest> hashOpenFile(base::fs::File& file) {
  launcherDigest out;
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

base::Result<base::fs::File> holdOwnImage() {
  const std::string exe = TRY(base::executablePath());
  base::fs::File held = TRY(openItself(exe, "файл запущенного загрузчика"));
  // The path alone proves nothing: the running file can be renamed away and another put in its place.
  auto same = win::IsRunningImage(held.native());
  if (!same) return base::errorf("не удалось проверить, что {} — файл запущенного загрузчика: {}", exe, same.error());
  if (!*same) return base::errorf("{} — уже не тот файл, из которого запущен загрузчик: его подменили", exe);
  return held;
}

// --- the elevated commands' words ----------------------------------------------------------------

std::vector<std::string> selfInstallCommand(const std::string& dir, const launcherDigest& hint) {
  return {kInstallSelf, "--target", dir, "--size", std::to_string(hint.size), "--sha256", hint.sha256};
}

std::vector<std::string> selfInstallCommandFrom(const std::string& dir, const std::string& file,
                                                const std::string& document, const launcherDigest& hint) {
  auto words = selfInstallCommand(dir, hint);
  for (const std::string& w : {std::string("--from"), file, std::string("--release"), document}) words.push_back(w);
  return words;
}

std::vector<std::string> removeSelfCommand(const std::string& dir) { return {kRemoveSelf, "--target", dir}; }

std::string releaseDocumentPath(const std::string& source) { return base::trimmed(source) + ".json"; }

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
  const std::string root = env.launcherRoot();
  // Held, sharing only reading, until the child has ended: the file hashed here is the running one,
  // the one the child starts from and copies, and no other process can write, rename or delete it in
  // between. The child proves for itself that it copies its own image.
  base::fs::File held = TRY(holdOwnImage());
  const std::string exe = held.path();
  const launcherDigest hint = TRY(hashOpenFile(held));
  auto ran = runElevated(exe, withWERLocalDumps(selfInstallCommand(root, hint), env));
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

base::Result<selfInstallWords> parseSelfInstallWords(const std::vector<std::string>& words) {
  selfInstallWords out;
  out.target = TRY(parseSelfInstallTarget(words));
  std::optional<std::string> from, release, size, sha;
  for (size_t i = 3; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--local-dumps" || w == "--dump-folder") {
      ++i;  // parseWERLocalDumps reads these: a later one wins
      continue;
    }
    if (w == "--target") return base::errorf("{}: {} назван дважды", kInstallSelf, w);
    std::optional<std::string>* slot = w == "--from"      ? &from
                                       : w == "--release" ? &release
                                       : w == "--size"    ? &size
                                       : w == "--sha256"  ? &sha
                                                          : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value()) return base::errorf("{}: {} назван дважды", kInstallSelf, w);
    if (i + 1 >= words.size()) return base::errorf("{}: после {} ничего не названо", kInstallSelf, w);
    *slot = base::trimmed(words[++i]);
  }
  if (from) {
    auto plain = plainLocalPath(*from);
    if (!plain) return base::errorf("{}: источник {}: {}", kInstallSelf, base::quote(*from), plain.error());
    out.from = *plain;
  }
  if (release) {
    auto plain = plainLocalPath(*release);
    if (!plain) return base::errorf("{}: сведения о выпуске {}: {}", kInstallSelf, base::quote(*release), plain.error());
    out.release = *plain;
  }
  if (out.from && !out.release) {
    return base::errorf("{}: к источнику {} не приложены подписанные сведения о выпуске (--release)", kInstallSelf,
                        base::quote(*out.from));
  }
  if (out.release && !out.from) return base::errorf("{}: сведения о выпуске без источника (--from)", kInstallSelf);
  if (size || sha) {
    if (!size || !sha) return base::errorf("{}: размер и SHA-256 источника названы не оба", kInstallSelf);
    auto n = base::parseDecimal(*size);
    if (!n || *n <= 0) return base::errorf("{}: размер источника {} — не число байт", kInstallSelf, base::quote(*size));
    const std::string hex = base::asciiLower(*sha);
    const bool hexDigits = hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hexDigits) {
      return base::errorf("{}: SHA-256 источника {} — не 64 шестнадцатеричные цифры", kInstallSelf, base::quote(*sha));
    }
    out.hint = launcherDigest{static_cast<uint64_t>(*n), hex};
  }
  return out;
}

base::Result<std::string> runSelfInstallFrom(const std::string& source, const std::string& document,
                                             const std::string& target, const std::optional<launcherDigest>& hint) {
  if (!ourLauncherFileName(source)) return base::errorf("источник {} — не файл загрузчика", base::quote(source));
  // Opened once: what is checked here is what is copied, and nobody writes, renames or deletes the
  // file while this handle is open.
  base::fs::File in = TRY(openItself(source, "источник"));
  const launcherRelease release = TRY(readSignedRelease(document));
  const std::string name = installedLauncherFileName(base::winpath::base(source));
  auto entry = fileForName(name, release);
  if (!entry) return base::errorf("в выпуске {} нет файла {}", release.version, name);
  auto mismatch = [&] {
    return base::errorf("источник {} — не файл {} выпуска {}: размер или SHA-256 не те, что подписаны",
                        base::quote(source), entry->name, release.version);
  };
  // A file of another size is not read through at all.
  const uint64_t size = TRY(in.info()).size;
  if (entry->size > 0 && static_cast<uint64_t>(entry->size) != size) return mismatch();
  const launcherDigest seen = TRY(hashOpenFile(in));
  const bool sizeOK = entry->size <= 0 || static_cast<uint64_t>(entry->size) == seen.size;
  if (!sizeOK || base::asciiLower(entry->sha256) != seen.sha256) return mismatch();
  TRY(checkHint(hint, seen));
  const std::string dest = base::winpath::join({target, name});
  // No way back to an older launcher, signed as it may be.
  std::string replaced = launcherVersionAt(dest);
  if (replaced.empty()) replaced = model::launcherBuildVersion();
  if (model::compareVersions(release.version, replaced) <= 0) {
    return base::errorf("выпуск {} не новее загрузчика {}, который он заменил бы", release.version, replaced);
  }
  return placeChecked(in, seen, target, dest);
}

base::Result<std::string> runSelfInstallOwnImage(const std::string& target, const std::optional<launcherDigest>& hint) {
  base::fs::File in = TRY(holdOwnImage());
  const std::string source = in.path();
  if (!ourLauncherFileName(source)) return base::errorf("источник {} — не файл загрузчика", base::quote(source));
  const launcherDigest seen = TRY(hashOpenFile(in));
  TRY(checkHint(hint, seen));
  const std::string dest = base::winpath::join({target, installedLauncherFileName(base::winpath::base(source))});
  const std::string own = model::launcherBuildVersion();
  if (const std::string installed = launcherVersionAt(dest);
      !installed.empty() && model::compareVersions(installed, own) > 0) {
    return base::errorf("там уже загрузчик {}, новее этого ({})", installed, own);
  }
  return placeChecked(in, seen, target, dest);
}

base::Status runSelfInstallCommand(const std::vector<std::string>& words) {
  auto installed = [&]() -> base::Result<std::string> {
    // The directory first: a word aimed anywhere but the launcher's own place is answered as such.
    const std::string target = TRY(requireAllowedDir(kInstallSelf, TRY(parseSelfInstallTarget(words))));
    const selfInstallWords parsed = TRY(parseSelfInstallWords(words));
    auto placed = parsed.from ? runSelfInstallFrom(*parsed.from, *parsed.release, target, parsed.hint)
                              : runSelfInstallOwnImage(target, parsed.hint);
    if (!placed) return base::errorf("установить загрузчик в {}: {}", target, placed.error());
    return placed;
  }();
  if (!installed) {
    if (auto source = failureFileSource(words)) reportElevatedFailure(*source, installed.error());
    return installed.error();
  }
  auto [mode, folder] = parseWERLocalDumps(words);
  if (auto applied = applyWERLocalDumps(mode, folder); !applied) {
    // Beside the source (the running executable's when there was no "--from").
    auto source = failureFileSource(words);
    if (!source) source = base::executablePath().value_or(std::string());
    if (!source->empty()) reportElevatedFailure(*source, base::errorf("сбор дампов не настроен: {}", applied.error()));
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
  const std::string target = TRY(requireAllowedDir(kRemoveSelf, TRY(parseRemoveSelfTarget(words))));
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
