#include "selfmaint/uninstall_entry.h"

#include <windows.h>
#include <shellapi.h>

#include <limits>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "content/cleanup.h"
#include "engine/process.h"
#include "model/cli.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_entry_points.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "register/registry.h"
#include "selfmaint/paths.h"
#include "win/bind.h"

namespace selfmaint {

namespace {

constexpr int64_t kSizeDriftKB = 1024;

std::string installDate(base::TimePoint t) {
  base::CivilTime c = base::toCivilUTC(t);
  return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

std::string valueOrEmpty(const base::Result<std::string>& r) { return r ? *r : std::string(); }

const win::Proc<decltype(::CommandLineToArgvW)> pCommandLineToArgvW{L"shell32.dll", "CommandLineToArgvW"};

// The words of a command line as the started program reads them.
std::vector<std::string> commandWords(const std::string& command) {
  std::vector<std::string> out;
  auto line = base::wideZ(command);
  if (!line || line->empty()) return out;
  int n = 0;
  wchar_t** argv = pCommandLineToArgvW(line->c_str(), &n);
  if (argv == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(base::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// A data root that another installation lives in: it holds that installation's state file.
bool installationAt(const std::string& root) {
  return base::fs::exists(base::winpath::join({root, "state", "state.json"}));
}

// The last write (100 ns units) and size of a file or directory; "-" for one that cannot be read.
std::string lastWrite(const std::string& path) {
  auto wpath = base::wideZ(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!wpath || !GetFileAttributesExW(wpath->c_str(), GetFileExInfoStandard, &data)) return "-";
  const uint64_t at = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return fmt::format("{}+{}", at, size);
}

// What a version directory looks like for its remembered size. Whatever the launcher adds to or
// takes from a version rewrites its inventory (staging, a module or language install, a rebuilt
// inventory) or the directory's own entries (a new or removed directory, its "environment" file),
// and so changes the directory's or the inventory's last write.
std::string versionSizeBasis(const std::string& dir) {
  return lastWrite(dir) + " " + lastWrite(base::winpath::join({dir, "files.json"}));
}

}  // namespace

std::map<std::string, std::string> UninstallEntry::Values() const {
  std::map<std::string, std::string> out;
  auto put = [&](const char* name, const std::string& value) {
    if (!base::isBlank(value)) out.emplace(name, value);
  };
  put("DisplayName", DisplayName);
  put("DisplayVersion", DisplayVersion);
  put("Publisher", Publisher);
  put("DisplayIcon", DisplayIcon);
  put("InstallLocation", InstallLocation);
  put("UninstallString", UninstallString);
  put("QuietUninstallString", QuietUninstallString);
  put("InstallDate", InstallDate);
  return out;
}

std::map<std::string, uint32_t> UninstallEntry::Numbers() const {
  return {{"NoModify", 1}, {"NoRepair", 1}, {"EstimatedSize", EstimatedSize}};
}

std::string UninstallKeyName(const std::string& environment) {
  std::string env = base::trimmed(environment);
  if (env.empty() || env == "prod") return "TavrinOnlineGames";
  return "TavrinOnlineGames-" + env;
}

std::string UninstallKey(const std::string& environment) {
  return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + UninstallKeyName(environment);
}

uint32_t EstimatedSizeKB(int64_t bytes) {
  if (bytes <= 0) return 0;
  const int64_t kb = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(kb > kMax ? kMax : kb);
}

base::Status WriteUninstallEntry(const std::string& key, const UninstallEntry& entry) {
  // The list of programs shows an entry by its display name: that value goes last, so an entry cut
  // short by a kill is never listed without its uninstall command (the next run writes it whole).
  std::map<std::string, std::string> values = entry.Values();
  auto name = values.extract("DisplayName");
  TRY(reg::setValues(key, values));
  TRY(reg::setNumbers(key, entry.Numbers()));
  if (name.empty()) return {};
  return reg::setValues(key, {{name.key(), name.mapped()}});
}

base::Status RemoveUninstallEntry(const std::string& key) { return reg::deleteTree(key); }

std::string uninstallDisplayName(const std::string& environment) {
  if (environment.empty() || environment == "prod") return "Tavrin Online Games";
  return "Tavrin Online Games (" + environment + ")";
}

std::string uninstallCommand(const std::string& launcherPath, const model::launcherEnv& env, uninstallQuiet quiet) {
  // Options go before the command word: the command line reads no options after it. The data root
  // and the launcher directory are carried when a plain start would not find them by itself.
  std::string cmd = "\"" + launcherPath + "\"";
  auto option = [&](const char* name, const std::string& value) {
    cmd += fmt::format(" -{} {}", name, engine::quoteWindowsArg(value));
  };
  if (!env.environment.empty() && env.environment != model::environmentFromPath(launcherPath)) {
    option("env", env.environment);
  }
  const auto row = model::environmentSettings(model::environmentKey(env));
  const std::string defaultRoot = row ? valueOrEmpty(model::defaultRootDir(*row)) : "";
  const bool rootGiven = defaultRoot.empty() || !samePath(env.rootDir, defaultRoot);
  if (rootGiven) option("root", env.rootDir);
  // Without -launcher-dir a start takes the data root when -root is given, else the default directory.
  const std::string impliedDir = rootGiven ? env.rootDir : row ? valueOrEmpty(model::defaultLauncherDir(*row)) : "";
  if (impliedDir.empty() || !samePath(env.launcherRoot(), impliedDir)) option("launcher-dir", env.launcherRoot());
  if (quiet == uninstallQuiet::yes) cmd += " -yes";
  cmd += " uninstall";
  return cmd;
}

std::optional<std::string> uninstallCommandRoot(const std::string& command) {
  std::vector<std::string> words = commandWords(command);
  if (words.empty()) return std::nullopt;
  const std::vector<std::string> options(words.begin() + 1, words.end());
  model::parseResult parsed = model::parseCommandLine(options);
  if (parsed.outcome != model::parseOutcome::ok || parsed.cl.words.empty() || parsed.cl.words[0] != "uninstall") {
    return std::nullopt;
  }
  if (!base::isBlank(parsed.cl.root)) {
    // A relative root (written by an older build) depends on a current directory nobody knows.
    std::string root = base::winpath::clean(base::trimmed(parsed.cl.root));
    if (!base::winpath::isAbs(root)) return std::nullopt;
    return root;
  }
  const std::string environment =
      parsed.cl.envGiven ? base::trimmed(parsed.cl.env) : model::environmentFromPath(words[0]);
  const auto row = model::environmentSettings(environment);
  if (!row) return std::nullopt;
  auto root = model::defaultRootDir(*row);
  if (!root) return std::nullopt;
  return *root;
}

std::optional<std::string> uninstallEntryOfAnotherInstallation(const std::string& key, const model::launcherEnv& env) {
  auto [command, found] = reg::readString(key, "UninstallString");
  if (!found) return std::nullopt;
  auto root = uninstallCommandRoot(command);
  if (!root || samePath(*root, env.rootDir) || !installationAt(*root)) return std::nullopt;
  return root;
}

UninstallEntry uninstallEntryFor(const std::string& launcherPath, const std::string& version, int64_t sizeBytes,
                                 base::TimePoint date, const model::launcherEnv& env) {
  UninstallEntry e;
  e.DisplayName = uninstallDisplayName(env.environment);
  e.DisplayVersion = version;
  e.Publisher = kUninstallPublisher;
  e.DisplayIcon = launcherPath;
  e.InstallLocation = base::isBlank(env.launcherDir) ? env.rootDir : env.launcherDir;
  e.UninstallString = uninstallCommand(launcherPath, env, uninstallQuiet::no);
  e.QuietUninstallString = uninstallCommand(launcherPath, env, uninstallQuiet::yes);
  e.InstallDate = installDate(date);
  e.EstimatedSize = EstimatedSizeKB(sizeBytes);
  return e;
}

int64_t installationSizeBytes(const std::string& root, base::Map<model::measuredVersionSize>& versions) {
  const std::string versionsDir = base::winpath::join({root, "versions"});
  base::Map<model::measuredVersionSize> measured;
  int64_t total = 0;
  // Counted as dirSizeBytes counts: files by their size, directories by what lies below them, links
  // not followed.
  auto versionBytes = [&](const base::fs::DirEntry& e) -> int64_t {
    const std::string dir = base::winpath::join({versionsDir, e.name});
    if (!e.isDir) return static_cast<int64_t>(e.size);
    if (e.isReparsePoint) return 0;
    // Taken before the walk: a change made while it runs shows at the next measurement.
    std::string basis = versionSizeBasis(dir);
    auto known = versions.find(e.name);
    const int64_t bytes =
        known != versions.end() && known->second.basis == basis ? known->second.bytes : content::dirSizeBytes(dir);
    measured[e.name] = model::measuredVersionSize{bytes, std::move(basis)};
    return bytes;
  };
  (void)base::fs::visitDir(root, [&](const base::fs::DirEntry& e) {
    if (!e.isDir) {
      total += static_cast<int64_t>(e.size);
    } else if (e.isReparsePoint) {
    } else if (!base::equalFoldASCII(e.name, "versions")) {
      total += content::dirSizeBytes(base::winpath::join({root, e.name}));
    } else {
      (void)base::fs::visitDir(versionsDir, [&](const base::fs::DirEntry& v) {
        total += versionBytes(v);
        return true;
      });
    }
    return true;
  });
  versions = std::move(measured);
  return total;
}

std::string uninstallEntryVersion(const model::launcherState& state) {
  std::string v = base::trimmed(state.install->active_version);
  if (!v.empty()) return v;
  return base::trimmed(state.launcher->version);
}

void maintainUninstallEntry(model::launcherState& state, const std::string& launcherPath,
                            const model::launcherEnv& env) {
  if (base::isBlank(launcherPath)) return;
  auto& ep = *state.entry_points;
  const std::string key = UninstallKey(env.environment);
  // Both installations of one environment (another -root) have the same key: the entry of the other
  // one stays as long as that installation is there; once it is gone, this one takes the key.
  if (auto other = uninstallEntryOfAnotherInstallation(key, env)) {
    ep.uninstall_note = fmt::format("запись в списке программ {} принадлежит другой установке ({}) — оставлена как есть",
                                    key, *other);
    return;
  }
  const std::string version = uninstallEntryVersion(state);
  // An entry that is gone (a cleaner, or the uninstall of another installation that had taken the
  // key) is written again.
  const bool present = reg::readString(key, "UninstallString").second;
  const bool changed = !present || key != ep.uninstall_key || version != ep.uninstall_version ||
                       !samePath(launcherPath, ep.uninstall_launcher_path);
  if (!changed && ep.uninstall_registered_at.empty()) return;
  const uint32_t sizeKB = EstimatedSizeKB(installationSizeBytes(env.rootDir, ep.uninstall_version_sizes));
  if (!changed) {
    const int64_t drift = static_cast<int64_t>(sizeKB) - static_cast<int64_t>(ep.uninstall_size_kb);
    if (drift <= kSizeDriftKB && drift >= -kSizeDriftKB) return;
  }
  const base::TimePoint now = base::now();
  UninstallEntry entry = uninstallEntryFor(launcherPath, version, 0, now, env);
  entry.EstimatedSize = sizeKB;
  if (!base::isBlank(ep.uninstall_date)) entry.InstallDate = base::trimmed(ep.uninstall_date);
  auto written = WriteUninstallEntry(key, entry);
  if (!written) {
    ep.uninstall_note = fmt::format("запись в списке программ не заведена ({}): {}", key, written.error().message());
    return;
  }
  ep.uninstall_key = key;
  ep.uninstall_version = version;
  ep.uninstall_launcher_path = launcherPath;
  ep.uninstall_size_kb = sizeKB;
  ep.uninstall_date = entry.InstallDate;
  ep.uninstall_registered_at = base::formatRFC3339(now);
  ep.uninstall_note.clear();
}

}  // namespace selfmaint
