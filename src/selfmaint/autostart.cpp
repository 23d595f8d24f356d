/*
 * Switches the launcher's start at log-on through a Startup shortcut and clears the Run-key values
 * and older shortcuts that did the same job. The value name and the link path are derived from the
 * environment, so the switch, the enabled check and the cleanup reach the same shortcut. Before a
 * shortcut or Run value is deleted, its target or command is read and compared, and what starts
 * another program stays. dropOwnRegistryAutoStart drives the cleanup: it collects outcomes from
 * the Run key and the Startup folder, turns them into notes and stamps the state so that the work
 * is not repeated.
 */
#include "selfmaint/autostart.h"

#include "base/environment.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_entry_points.h"
#include "register/registry.h"
#include "selfmaint/paths.h"
#include "selfmaint/release.h"
#include "selfmaint/shelllink.h"
#include "selfmaint/uninstall_entry.h"

namespace selfmaint {

namespace {

// Trimmed, '/' as '\', trailing backslashes dropped; quotes stay.
std::string cleanCommandPath(std::string_view path) {
  // Brings two spellings of one path to a common form for comparing: "C:/Games/a.exe" and
  // "C:\Games\a.exe" come out equal. Case is left to the caller.
  std::string p = base::replaceAll(base::trimSpace(path), "/", "\\");
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return p;
}

}  // namespace

// An empty std::function throws when called, so an unset rule answers false here instead.
bool launcherFileNames::ours(const std::string& path) const { return isOurs ? isOurs(path) : false; }

std::string autoStartValueName(const std::string& environment) { return uninstallDisplayName(environment); }

std::string autoStartDir() {
  auto appData = base::getEnv("APPDATA");
  if (!appData || base::isBlank(*appData)) return "";
  return base::winpath::join({base::trimmed(*appData), "Microsoft", "Windows", "Start Menu", "Programs", "Startup"});
}

std::string autoStartShortcutPath(const std::string& folder, const std::string& environment) {
  return base::winpath::join({folder, autoStartValueName(environment) + ".lnk"});
}

std::string installedLauncherPath(const std::string& folder, const std::string& exePath) {
  return base::winpath::join({folder, installedLauncherFileName(winPathBase(exePath))});
}

base::Result<std::string> currentLauncherPath(const model::launcherEnv& env) {
  std::string exe = TRY(base::executablePath());
  return installedLauncherPath(env.launcherRoot(), exe);
}

// If the launcher's path implies "prod", the environment "test" gives -env test --autostart, while
// "prod" or an empty environment gives --autostart alone.
std::vector<std::string> autoStartArgs(const std::string& launcherPath, const std::string& environment) {
  std::vector<std::string> args;
  if (!environment.empty() && environment != model::environmentFromPath(launcherPath)) {
    args = {"-env", environment};
  }
  args.push_back("--autostart");
  return args;
}

std::string autoStartCommand(const std::string& launcherPath, const std::string& environment) {
  return "\"" + launcherPath + "\" " + base::join(autoStartArgs(launcherPath, environment), " ");
}

base::Status setAutoStartShortcut(const std::string& folder, const std::string& environment,
                                  const std::string& launcherPath, autoStart want) {
  if (base::isBlank(folder)) return base::Error("не удалось определить папку автозагрузки");
  const std::string link = autoStartShortcutPath(folder, environment);
  if (want == autoStart::on) {
    return writeShortcutWithArgs(link, launcherPath, autoStartArgs(launcherPath, environment),
                                 autoStartValueName(environment));
  }
  if (!pathExists(link)) return {};
  // Switching off reads the link first: one that cannot be read returns its error and stays on
  // disk.
  std::string target = TRY(readShortcutTarget(link));
  if (!samePath(target, launcherPath)) return {};
  auto removed = base::fs::removeFile(link);
  // The link may vanish between the check above and the deletion; the wanted state is reached
  // then, so "not found" counts as success.
  if (!removed && !base::fs::isNotFound(removed.error())) return removed.error();
  return {};
}

// False covers a missing or unreadable link as well as one that starts something else, so it does
// not mean that the name is free.
bool autoStartShortcutEnabled(const std::string& folder, const std::string& environment,
                              const std::string& launcherPath) {
  if (base::isBlank(folder)) return false;
  auto target = readShortcutTarget(autoStartShortcutPath(folder, environment));
  return target && samePath(*target, launcherPath);
}

base::Result<std::vector<AutoStartEntry>> AutoStartEntries() {
  std::vector<std::string> names = TRY(reg::valueNames(kRunKey));
  std::vector<AutoStartEntry> out;
  for (const auto& name : names) {
    auto [command, found] = reg::readString(kRunKey, name);
    // A value can disappear between the listing and this read; it is skipped and the others are
    // kept.
    if (found) out.push_back({name, command});
  }
  return out;
}

// The stored command is read again right before the deletion, so a value rewritten since the
// caller listed it yields an error and stays. Blanks around either command are ignored, but case
// and inner text must match.
base::Status RemoveAutoStart(const std::string& name, const std::string& expectedCommand) {
  auto [current, found] = reg::readString(kRunKey, name);
  if (!found) return {};
  if (base::trimSpace(current) != base::trimSpace(expectedCommand)) {
    return base::Error(fmt::format("запись автозапуска {} изменилась после чтения — не трогаем", base::quote(name)));
  }
  return reg::deleteValue(kRunKey, name);
}

base::Status SetAutoStart(const std::string& name, const std::string& command) {
  auto [current, found] = reg::readString(kRunKey, name);
  // Just the executables are compared, so differing arguments do not keep the value: with
  // "C:\a\x.exe" -env test stored and "C:\a\x.exe" --autostart given, it is deleted.
  if (found && !SameAutoStartTarget(current, AutoStartExePath(command))) return {};
  return reg::deleteValue(kRunKey, name);
}

// A quoted path may contain blanks and runs to the closing quote, or to the end when that quote is
// missing. Without a leading quote the first blank or tab ends it: C:\a\x.exe --autostart gives
// C:\a\x.exe.
std::string AutoStartExePath(const std::string& command) {
  std::string_view c = base::trimSpace(command);
  if (c.empty() || c.front() != '"') return std::string(c.substr(0, c.find_first_of(" \t")));
  c.remove_prefix(1);
  return std::string(c.substr(0, c.find('"')));
}

bool SameAutoStartTarget(const std::string& command, const std::string& exePath) {
  std::string a = cleanCommandPath(AutoStartExePath(command));
  // Without this, an empty command would match an empty executable path.
  if (a.empty()) return false;
  return base::lowerUnicode(a) == base::lowerUnicode(cleanCommandPath(exePath));
}

std::vector<legacyAutoStartRemoved> removeOwnRegistryAutoStart(const std::string& launcherPath,
                                                               const model::launcherEnv& env,
                                                               const launcherFileNames& names) {
  std::vector<legacyAutoStartRemoved> out;
  if (base::isBlank(launcherPath)) return out;
  auto entries = AutoStartEntries();
  if (!entries) {
    // The empty name is the signal that the listing failed; dropOwnRegistryAutoStart looks for it
    // and leaves the migration open for another try.
    out.push_back({"", fmt::format("автозагрузка не прочитана: {}", entries.error().message())});
    return out;
  }
  const std::string displayName = autoStartValueName(env.environment);
  for (const auto& e : *entries) {
    if (e.Name != displayName) continue;
    const std::string exe = AutoStartExePath(e.Command);
    // The value's name alone proves nothing: its program must be the given launcher or a file that
    // the names rule recognises.
    if (!SameAutoStartTarget(e.Command, launcherPath) && !names.ours(exe)) {
      out.push_back({e.Name, fmt::format("запись {} ведёт на постороннее ({}) — оставлена как есть",
                                         base::quote(e.Name), exe)});
      continue;
    }
    // Passing the command from the listing makes the removal refuse a value that changed in the
    // meantime.
    auto removed = RemoveAutoStart(e.Name, e.Command);
    if (removed) {
      out.push_back({e.Name, ""});
    } else {
      out.push_back({e.Name, fmt::format("снять запись {} не удалось: {}", base::quote(e.Name), removed.error().message())});
    }
  }
  return out;
}

std::optional<legacyAutoStartRemoved> dropLegacyAutoStartShortcut(const std::string& folder,
                                                                  const std::string& launcherPath,
                                                                  const model::launcherEnv& env,
                                                                  const launcherFileNames& names) {
  if (base::isBlank(folder)) return std::nullopt;
  const std::string link = autoStartShortcutPath(folder, env.environment);
  if (!pathExists(link)) return std::nullopt;
  auto target = readShortcutTarget(link);
  // A link to the current launcher is the one setAutoStartShortcut writes and must stay. An
  // unreadable link yields no outcome, so it leaves no note either.
  if (!target || samePath(*target, launcherPath)) return std::nullopt;
  std::string note;
  if (names.ours(*target)) {
    auto removed = base::fs::removeFile(link);
    if (removed || base::fs::isNotFound(removed.error())) {
      note = fmt::format("снят ярлык автозагрузки прежней установки ({})", *target);
    } else {
      note = fmt::format("ярлык автозагрузки прежней установки ({}) не снят: {}", *target, removed.error().message());
    }
  } else {
    note = fmt::format("ярлык автозагрузки ведёт на постороннее ({}) — оставлен как есть", *target);
  }
  return legacyAutoStartRemoved{autoStartValueName(env.environment), note};
}

void dropOwnRegistryAutoStart(model::launcherState& state, const std::string& launcherPath,
                              const model::launcherEnv& env, const launcherFileNames& names) {
  auto& ep = *state.entry_points;
  if (!base::isBlank(ep.own_registry_autostart_removed_at)) return;
  std::vector<legacyAutoStartRemoved> outcomes = removeOwnRegistryAutoStart(launcherPath, env, names);
  if (auto shortcut = dropLegacyAutoStartShortcut(autoStartDir(), launcherPath, env, names)) {
    outcomes.push_back(*shortcut);
  }
  std::vector<std::string> notes;
  bool listingFailed = false;
  for (const auto& o : outcomes) {
    if (!o.Note.empty()) notes.push_back(o.Note);
    if (o.Name.empty() && !o.Note.empty()) listingFailed = true;
  }
  ep.own_registry_autostart_notes = notes;
  // The notes are stored even when the listing failed, but the stamp is withheld so that the next
  // call tries again. A single value that could not be removed does not hold the stamp back; its
  // note is what remains.
  if (listingFailed) return;
  ep.own_registry_autostart_removed_at = base::formatRFC3339(base::now());
}

}  // namespace selfmaint
