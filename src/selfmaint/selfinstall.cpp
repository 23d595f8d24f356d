#include "selfmaint/selfinstall.h"

#include <windows.h>

#include <cctype>

#include "base/console.h"
#include "base/fs.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/winpath.h"
#include "archive/archive.h"
#include "selfmaint/autostart.h"
#include "selfmaint/localdumps.h"
#include "selfmaint/paths.h"
#include "selfmaint/release.h"

namespace selfmaint {

namespace {

constexpr const char* kInstallSelf = "install-self";
constexpr const char* kRemoveSelf = "remove-self";
constexpr uint64_t kFailureFileLimit = 1 << 20;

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

// Steps of "install-self" up to the installed path: target, source, copy.
base::Result<std::string> installFromWords(const std::vector<std::string>& words) {
  const std::string target = TRY(parseSelfInstallTarget(words));
  TRY(requireAllowedDir(kInstallSelf, target));
  const std::string source = TRY(parseSelfInstallSource(words));
  auto installed = runSelfInstall(source, target);
  if (!installed) return base::errorf("установить загрузчик в {}: {}", target, installed.error());
  return installed;
}

enum class keepPrevious { always, whenRunning };

// Puts a copy of source at dest without ever leaving dest half-written: the copy is made in a
// temporary file beside it and then renamed into place. A file already at dest is moved aside to its
// ".old" name first (always, or only when one replacing rename fails: a running program can be
// renamed but not overwritten), and it comes back when the new file does not take its place.
base::Status placeLauncherCopy(const std::string& source, const std::string& dest, keepPrevious keep) {
  const std::string tmp = TRY(copyToTemporary(source, dest, 0755));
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

// --- the elevated commands' words ----------------------------------------------------------------

std::vector<std::string> selfInstallCommand(const std::string& dir) { return {kInstallSelf, "--target", dir}; }

std::vector<std::string> selfInstallCommandFrom(const std::string& dir, const std::string& file) {
  auto words = selfInstallCommand(dir);
  words.push_back("--from");
  words.push_back(file);
  return words;
}

std::vector<std::string> removeSelfCommand(const std::string& dir) { return {kRemoveSelf, "--target", dir}; }

// --- the failure file ----------------------------------------------------------------------------

std::string elevatedFailurePath(const std::string& source) { return base::trimmed(source) + ".err"; }

void reportElevatedFailure(const std::string& source, const std::string& text) {
  (void)base::fs::writeFile(elevatedFailurePath(source), text);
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
  TRY(placeLauncherCopy(exe, dest, keepPrevious::whenRunning));
  return dest;
}

base::Result<std::string> ensureInstalledCopy(const model::launcherEnv& env) {
  const std::string exe = TRY(base::fs::executablePath());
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
  const std::string exe = TRY(base::fs::executablePath());
  const std::string root = env.launcherRoot();
  auto ran = runElevated(exe, withWERLocalDumps(selfInstallCommand(root), env));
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
  return base::fs::executablePath();
}

base::Result<std::string> runSelfInstall(const std::string& source, const std::string& target) {
  TRY(base::fs::stat(source));
  TRY(base::fs::mkdirAll(target));
  const std::string dest = base::winpath::join({target, installedLauncherFileName(base::winpath::base(source))});
  // The installed launcher installing itself again: nothing to copy.
  if (base::fs::exists(dest) && sameFile(source, dest)) return dest;
  TRY(placeLauncherCopy(source, dest, keepPrevious::always));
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
