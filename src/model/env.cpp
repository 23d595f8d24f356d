/*
 * Works out which environment a run belongs to and what follows from it: directories, window title
 * and accent, object names and the client's registry key. An executable's path gives a name
 * through environmentFromPath, environmentSettings turns a name into a row of the built-in table,
 * and the directory and window functions take that row. The shared state is the table, built on
 * first use and then only read, and the registry key, guarded by a mutex.
 */
#include "model/env.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/environment.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "build_settings.h"
#include "i18n/catalog.h"

namespace model {

namespace {

// A launcher release document's address; none without a launcher release host.
std::string releaseDocumentURL(std::string_view path) {
  const std::string host = base::trimmed(launcherReleaseHost());
  return host.empty() ? std::string() : fmt::format("https://{}{}", host, path);
}

// Built on the first call and kept for the process, so the launcher release host is read once. The
// map orders rows by name, which fixes the order environmentNames returns.
const std::map<std::string, environment>& table() {
  static const std::map<std::string, environment> t = {
      {"prod",
       {fmt::format("https://{}/api/client/zel27/versions", build::kProdAPIHost),
        releaseDocumentURL("/launcher/latest/launcher.json"), "", "", 0, "zel3x", "zel3x"}},
      {"beta",
       {fmt::format("https://{}/api/client/zel27/versions", build::kBetaAPIHost),
        releaseDocumentURL("/launcher/latest-beta/launcher.json"), "-beta", "beta", 0x0C7AD6, "zel3x-beta",
        "zel3x-beta"}},
  };
  return t;
}

std::mutex gRegistryKeyMu;
// Starts as the key clientRegistryKeyFor gives for "prod", so a read before setClientRegistryKey
// gets the live client's key.
std::string gClientRegistryKey = "SOFTWARE\\Dunmere\\Zel2.live\\client";

}  // namespace

std::string launcherEnv::launcherRoot() const { return base::isBlank(launcherDir) ? rootDir : launcherDir; }

std::string buildEnvironment() { return build::kBuildEnvironment; }

std::optional<environment> environmentSettings(const std::string& name) {
  auto it = table().find(name);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> environmentNames() {
  std::vector<std::string> names;
  for (const auto& [key, row] : table()) {
    if (key != "prod") names.push_back(key);
  }
  return names;
}

std::string trimBrowserCopySuffix(const std::string& name) {
  // Trailing blanks are ignored for the test only: when no counter is found, the name is returned
  // with them. For "zel-beta (1)", 12 characters long, the parenthesis is at 9, the digits are the
  // one character at 10, and the first 8 characters remain.
  std::string_view t = base::trimRight(name, " ");
  if (t.empty() || t.back() != ')') return name;
  size_t open = t.rfind('(');
  if (open == std::string_view::npos || open == 0) return name;
  if (t[open - 1] != ' ') return name;
  std::string_view digits = t.substr(open + 1, t.size() - open - 2);
  if (digits.empty()) return name;
  for (char c : digits) {
    if (c < '0' || c > '9') return name;
  }
  return std::string(base::trimRight(t.substr(0, open - 1), " "));
}

std::string environmentFromPath(const std::string& exePath) {
  std::string name = base::lowerUnicode(base::winpath::base(exePath));
  // The extension goes before the copy counter, which is recognised only at the very end:
  // "Zel-Beta (1).exe" becomes "zel-beta (1)", then "zel-beta", and matches "-beta".
  if (name.size() >= 4 && base::endsWith(name, ".exe")) name.resize(name.size() - 4);
  name = trimBrowserCopySuffix(name);
  for (const std::string& env : environmentNames()) {
    if (base::endsWith(name, "-" + env)) return env;
  }
  return "prod";
}

base::Result<std::string> defaultRootDir(const environment& row) {
  auto local = base::getEnv("LocalAppData");
  if (!local) return base::Error("LocalAppData is not defined");
  return base::winpath::join({*local, "Dunmere", "zel-28" + row.dirSuffix});
}

base::Result<std::string> defaultCacheDir() {
  auto local = base::getEnv("LocalAppData");
  if (!local) return base::Error("LocalAppData is not defined");
  // Takes no environment suffix, unlike the data root, so the environments share one package
  // cache.
  return base::winpath::join({*local, "Dunmere", "packages"});
}

base::Result<std::string> defaultLauncherDir(const environment& row) {
  auto pf = base::getEnv("ProgramFiles");
  // A missing variable is passed on as an empty string, so launcherDirIn reports missing and blank
  // alike.
  return launcherDirIn(pf ? *pf : std::string(), row);
}

base::Result<std::string> launcherDirIn(const std::string& programFiles, const environment& row) {
  std::string dir = base::trimmed(programFiles);
  if (dir.empty()) return base::Error("не удалось определить каталог Program Files");
  return base::winpath::join({dir, "Dunmere", "zel-28" + row.dirSuffix});
}

base::Status checkInstallDirs(const std::string& rootDir, const std::string& launcherDir) {
  struct dir {
    const std::string& path;
    const char* what;
    const char* program;
    const char* below;
  };
  for (const dir& d : {dir{rootDir, "каталог данных", "игру", "versions\\<версия>\\ и файлы игры"},
                       dir{launcherDir, "каталог загрузчика", "загрузчик", "файл загрузчика и его копии при обновлении"}}) {
    // Measured after conversion to UTF-16, since the byte length would overcount non-ASCII names.
    // The limit is 259 - 59 = 200: a path of 200 units passes, 201 fails. The data root is checked
    // first, so its error wins when both directories break a rule.
    const size_t n = base::wide(d.path).size();
    if (n > kMaxInstallDirChars) {
      return base::errorf(
          "{} {} длиннее {} знаков ({}): Windows не запустит из него {} — путь к файлу не длиннее {} знаков, а {} "
          "из них нужны под {}; выберите каталог покороче",
          d.what, d.path, kMaxInstallDirChars, n, d.program, kMaxWindowsPathChars, kInstallPathReserveChars, d.below);
    }
    if (std::count(d.path.begin(), d.path.end(), '%') > 1) {
      return base::errorf(
          "{} {} содержит больше одного знака %: текст между ними Windows в ярлыках читает как переменную окружения "
          "(%OS% — как Windows_NT), и {} из ярлыка не запустится; выберите каталог, где % не больше одного",
          d.what, d.path, d.program);
    }
  }
  return {};
}

std::string windowTitle(const environment& row, std::string_view key) {
  std::string text = i18n::T(key);
  std::vector<std::string> tags;
  if (!base::isBlank(row.title)) tags.push_back(row.title);
  if (isDevelopmentBuild()) tags.push_back(i18n::T("window.title.dev"));
  if (tags.empty()) return text;
  return text + " [" + base::join(tags, ", ") + "]";
}

uint32_t windowAccent(const environment& row) {
  // The environment's own colour wins over the development one; the title, by contrast, shows both
  // tags.
  if (row.accent != 0) return row.accent;
  if (isDevelopmentBuild()) return 0x4A8A2E;
  return 0;
}

std::string environmentKey(const std::string& environmentName) {
  std::string k = base::trimmed(environmentName);
  return k.empty() ? "prod" : k;
}

std::string clientRegistryKeyFor(const std::string& environmentName) {
  // Any name other than "beta", blank or unknown included, gets the live key.
  if (base::trimSpace(environmentName) == "beta") return "SOFTWARE\\Dunmere\\Zel2.beta\\client";
  return "SOFTWARE\\Dunmere\\Zel2.live\\client";
}

std::string clientRegistryKey() {
  // The string is copied out under the lock, so a concurrent set cannot change it mid-read.
  std::lock_guard lock(gRegistryKeyMu);
  return gClientRegistryKey;
}

void setClientRegistryKey(const std::string& key) {
  std::lock_guard lock(gRegistryKeyMu);
  gClientRegistryKey = key;
}

std::vector<std::string> uniqueSortedModules(const std::vector<std::string>& modules) {
  // The set both sorts and removes repeats, after trimming: " b", "a", "b", "" gives "a", "b".
  // Case is kept, so "A" and "a" stay separate.
  std::set<std::string> s;
  for (const auto& m : modules) {
    std::string t = base::trimmed(m);
    if (!t.empty()) s.insert(t);
  }
  return {s.begin(), s.end()};
}

}  // namespace model
