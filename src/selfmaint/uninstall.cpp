#include "selfmaint/uninstall.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include "base/console.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "delivery/cache.h"
#include "content/cleanup.h"
#include "model/args.h"
#include "model/desktop_services.h"
#include "engine/instance.h"
#include "engine/launch.h"
#include "model/policy.h"
#include "model/state_entry_points.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "engine/process.h"
#include "i18n/catalog.h"
#include "register/apply.h"
#include "register/catalog.h"
#include "register/registry.h"
#include "selfmaint/autostart.h"
#include "selfmaint/elevation.h"
#include "selfmaint/entry_points.h"
#include "selfmaint/paths.h"
#include "selfmaint/selfinstall.h"
#include "selfmaint/shelllink.h"
#include "selfmaint/uninstall_entry.h"
#include "selfmaint/versions_plan.h"
#include "win/handle.h"
#include "win/win.h"

namespace selfmaint {

namespace {

using namespace std::chrono_literals;

constexpr auto kResidentStopWait = 10s;
constexpr auto kResidentStopPoll = 200ms;

std::string versionsDirOf(const model::launcherEnv& env) { return base::winpath::join({env.rootDir, "versions"}); }

// The uninstall entry's key from the state, when it is one of the Add/Remove Programs entries at
// all; any other text (a damaged state file) falls back to the environment's own entry, so that a
// state file can never make the uninstall delete some other registry tree.
std::string uninstallEntryKey(const uninstallWork& work) {
  const std::string fromState = base::trimmed(work.state.entry_points->uninstall_key);
  const std::string own = UninstallKey(work.env.environment);
  if (fromState.empty()) return own;
  const std::string parent = winPathDir(own);
  if (samePath(winPathDir(fromState), parent) && !base::isBlank(winPathBase(fromState)) &&
      fromState.find("..") == std::string::npos) {
    return fromState;
  }
  return own;
}

void stopLauncherStep(uninstallWork& w) {
  w.report.stopped_resident = stopResidentLauncher(w.env);
  if (!engine::claimSingleInstanceQuietly(w.env)) {
    w.err = base::errorf("{}: закройте его и повторите удаление — пока он работает, файлы установки заняты",
                         errLauncherStillRunning);
  }
}

void entryPointsStep(uninstallWork& w) {
  removeOurRegistry(w.report, w);
  removeOurEntryPoints(w.launcherPath, w.report, w);
}

}  // namespace

// ---- the command ----------------------------------------------------------------------------

base::Status runUninstall(const model::launcherEnv& env) {
  auto [report, err] = performUninstall(env.args->purgeUserData, nullptr, env);
  if (err) return *err;
  uninstallResult result{report, uninstallSummary(report)};
  if (report.unfinished) {
    // The report still says what went and what stayed; the command fails with the summary.
    TRY(base::writeJSON(result));
    return base::Error(result.message);
  }
  (void)base::writeStderr(result.message + "\n");
  return base::writeJSON(result);
}

base::Status runUninstallCommand(const model::launcherEnv& env, const uninstallWindowRoad& withUI) {
  if (model::hasConsole() || env.args->assumeYes || !withUI) return runUninstall(env);
  return withUI(env);
}

std::vector<uninstallStep> uninstallSteps() {
  return {
      {i18n::T("uninstall.step.stop"), stopLauncherStep},
      {i18n::T("uninstall.step.entryPoints"), entryPointsStep},
      {i18n::T("uninstall.step.files"),
       [](uninstallWork& w) {
         markUninstallPending(w);
         removeVersionDirs(w.purge, w.report, w.env);
       }},
      {i18n::T("uninstall.step.cache"),
       [](uninstallWork& w) {
         const size_t before = w.report.failures.size();
         removeNeighbourSafePackages(w.report, w.env);
         w.sharedCacheNotes += w.report.failures.size() - before;
       }},
      {i18n::T("uninstall.step.state"), [](uninstallWork& w) { removeInstallState(w); }},
  };
}

std::pair<uninstallReport, std::optional<base::Error>> performUninstall(bool purge, const uninstallProgress& progress,
                                                                        const model::launcherEnv& env) {
  // Before the client test, which may create the state file in a missing root.
  const bool rootExists = base::fs::stat(env.rootDir).has_value();
  uninstallWork work;
  work.env = env;
  work.purge = purge;
  work.report.environment = env.environment;
  work.report.install_root = env.rootDir;
  work.report.nothing_to_remove = !rootExists;

  if (engine::clientRunning(env)) {
    return {work.report, base::errorf("{}: закройте игру и повторите удаление — пока она открыта, её файлы заняты и "
                                      "трогать установку нельзя",
                                      errClientRunning)};
  }
  if (auto st = model::readStandState(env.rootDir); st && st->has_value()) work.state = **st;
  if (auto p = currentLauncherPath(env)) work.launcherPath = *p;

  const auto steps = uninstallSteps();
  const int count = static_cast<int>(steps.size());
  for (int i = 0; i < count; ++i) {
    if (progress) progress(i, count, steps[i].Title);
    steps[i].Run(work);
    if (work.err) return {work.report, work.err};
  }
  return {work.report, std::nullopt};
}

// ---- step 1 ---------------------------------------------------------------------------------

bool stopResidentLauncher(const model::launcherEnv& env) {
  if (!engine::singleInstanceHeld(env)) return false;
  UINT message = win::RegisterWindowMessage(engine::instanceQuitMessageName(env));
  win::PostMessage(win::broadcastWindow(), message, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + kResidentStopWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!engine::singleInstanceHeld(env)) return true;
    std::this_thread::sleep_for(kResidentStopPoll);
  }
  return false;
}

// ---- step 2 ---------------------------------------------------------------------------------

uninstallRegistryPlan uninstallRegistryTargets(const model::launcherEnv& env) {
  uninstallRegistryPlan plan;
  plan.remove.push_back(reg::LauncherKey(env.environment));

  const std::string clientKey = model::clientRegistryKeyFor(env.environment);
  if (auto [root, found] = reg::ReadString(clientKey, "InstallRoot"); found) {
    if (pathUnderRoot(root, env.rootDir)) {
      plan.remove.push_back(clientKey);
    } else {
      plan.kept.push_back(fmt::format("{} — принадлежит другой установке ({})", clientKey, root));
    }
  }

  const std::string scheme = base::trimmed(env.protocolScheme);
  if (!scheme.empty()) {
    const std::string classKey = "Software\\Classes\\" + scheme;
    if (auto [command, found] = reg::ReadString(classKey + "\\shell\\open\\command", ""); found) {
      if (pathUnderRoot(reg::shellCommandProgram(command), env.rootDir)) {
        plan.remove.push_back(classKey);
      } else {
        plan.kept.push_back(fmt::format("{} — ведёт на чужой клиент ({})", classKey, command));
      }
    }
  }
  return plan;
}

void removeOurRegistry(uninstallReport& report, const uninstallWork& work) {
  // The Add/Remove Programs entry is not among these: it is what finishes an uninstall that stops part
  // way, so it goes last (removeInstallState).
  uninstallRegistryPlan plan = uninstallRegistryTargets(work.env);
  report.kept_registry.insert(report.kept_registry.end(), plan.kept.begin(), plan.kept.end());

  auto catalog = reg::LoadCatalog();
  const std::string clientKey = model::clientRegistryKeyFor(work.env.environment);
  for (const auto& key : plan.remove) {
    if (key == clientKey) {
      if (!catalog) {
        report.fail("ветка клиента {} не снята: справочник регистрации не прочитан: {}", key, catalog.error().message());
      } else if (auto s = reg::Remove(key, *catalog); !s) {
        report.fail("ветка клиента {} не снята: {}", key, s.error().message());
      } else {
        report.removed_registry.push_back(key);
      }
      continue;
    }
    if (auto s = reg::RemoveKey(key); !s) {
      report.fail("ветка {} не снята: {}", key, s.error().message());
    } else {
      report.removed_registry.push_back(key);
    }
  }
}

void removeOurEntryPoints(const std::string& launcherPath, uninstallReport& report, const uninstallWork& work) {
  const model::launcherEnv& env = work.env;
  std::string shortcut = base::trimmed(work.state.entry_points->shortcut_path);
  if (shortcut.empty()) {
    auto dirs = startMenuProgramDirs();
    if (!dirs.empty()) {
      shortcut = base::winpath::join({dirs.front(), "Tavrin", productShortcutName(env.environment) + ".lnk"});
    }
  }
  if (!shortcut.empty() && pathExists(shortcut)) {
    auto target = readShortcutTarget(shortcut);
    if (!target) {
      report.fail("ярлык {} не удалён: прочитать его не удалось: {}", shortcut, target.error().message());
    } else if (!samePath(*target, launcherPath) && !pathUnderRoot(*target, env.rootDir)) {
      report.kept_registry.push_back(fmt::format("ярлык {} — ведёт на постороннюю программу ({})", shortcut, *target));
    } else if (auto s = base::fs::removeFile(shortcut); !s) {
      report.fail("ярлык {} не удалён: {}", shortcut, s.error().message());
    } else {
      report.removed_shortcut = shortcut;
      (void)base::fs::removeDir(winPathDir(shortcut));  // only when empty
    }
  }

  const std::string name = autoStartValueName(env.environment);
  if (auto s = setAutoStartShortcut(autoStartDir(), env.environment, launcherPath, autoStart::off); !s) {
    report.fail("ярлык автозапуска {} не снят: {}", base::quote(name), s.error().message());
  } else {
    report.removed_autostart = true;
  }
  if (auto s = SetAutoStart(name, autoStartCommand(launcherPath, env.environment)); !s) {
    report.fail("прежняя запись автозапуска {} не снята: {}", base::quote(name), s.error().message());
  }
}

// ---- step 3 ---------------------------------------------------------------------------------

namespace {

// Stamps the uninstall as pending in the state it keeps; false when there is no state file of this
// launcher's own schema to keep (a missing or foreign one is never written).
bool notePending(uninstallWork& work) {
  model::launcherState& st = work.state;
  if (st.schema_version != 1 || !base::fs::exists(model::statePath(work.env.rootDir))) return false;
  if (base::isBlank(st.entry_points->uninstall_pending_since)) {
    st.entry_points->uninstall_pending_since = base::formatRFC3339(base::now());
  }
  return true;
}

}  // namespace

void markUninstallPending(uninstallWork& work) {
  if (!notePending(work)) return;
  model::launcherState& st = work.state;
  st.install->active_version.clear();
  st.install->last_successful_version.clear();
  st.install->pending_activation_version.clear();
  st.install->staging_version.clear();
  st.modules->installed.reset();
  st.modules->installed.markSet();
  st.modules->incomplete.reset();
  // Not written (a full disk): the uninstall entry and the launcher still finish the job, and a new
  // state adopts only a whole version directory.
  (void)model::saveState(work.env.rootDir, st);
}

void removeVersionDirs(bool purge, uninstallReport& report, const model::launcherEnv& env) {
  const std::string versions = versionsDirOf(env);
  uninstallVersionsPlan plan = planVersionsRemoval(versions, purge ? purgeUserData::yes : purgeUserData::no);
  report.failures.insert(report.failures.end(), plan.failures.begin(), plan.failures.end());
  for (const auto& name : plan.remove) {
    const std::string dir = base::winpath::join({versions, name});
    const int64_t size = content::dirSizeBytes(dir);
    // Links and junctions inside go themselves; what they point to stays.
    if (auto s = base::fs::removeAll(dir); !s) {
      report.fail("каталог версии {} не удалён: {}", name, s.error().message());
      continue;
    }
    report.removed_versions.push_back(name);
    report.freed_bytes += size;
  }
  for (const auto& kept : plan.kept) {
    report.kept_versions.push_back(base::winpath::join({versions, kept.Name}));
    for (const auto& item : kept.Items) report.kept_user_data.push_back(item.path);
  }
  (void)base::fs::removeDir(versions);  // only when empty
}

// ---- step 4 ---------------------------------------------------------------------------------

void removeNeighbourSafePackages(uninstallReport& report, const model::launcherEnv& env) {
  // Without a shared cache the packages lie in the data root and go with it.
  if (base::isBlank(env.cacheDir)) return;
  auto stands = delivery::discoverPackagesStands(env);
  if (!stands) {
    report.fail("кеш пакетов не убран: {}", stands.error().message());
    return;
  }
  std::vector<delivery::packagesStand> others;
  for (const auto& s : *stands) {
    if (!samePath(s.rootDir, env.rootDir)) others.push_back({s.rootDir, {}});
  }
  auto r = delivery::cleanupPackagesCacheOnUninstall(model::packagesCacheDir(env), others, kUninstallCacheBudget,
                                                     base::now());
  report.removed_packages += r.removed;
  report.freed_bytes += r.freed;
  report.failures.insert(report.failures.end(), r.notes.begin(), r.notes.end());
}

// ---- step 5 ---------------------------------------------------------------------------------

namespace {

// Puts back the uninstall entry when it no longer starts the launcher that is kept to finish the
// uninstall (it was taken away before the launcher could go, or names another file).
void keepUninstallEntry(uninstallWork& w) {
  if (w.launcherPath.empty() || !pathExists(w.launcherPath)) return;
  auto [command, found] = reg::ReadString(uninstallEntryKey(w), "UninstallString");
  if (found && command == uninstallCommand(w.launcherPath, w.env, uninstallQuiet::no)) return;
  model::entryPointsState& ep = *w.state.entry_points;
  ep.uninstall_key.clear();  // written whatever the state remembers
  maintainUninstallEntry(w.state, w.launcherPath, w.env);
  if (!ep.uninstall_note.empty()) w.report.failures.push_back(ep.uninstall_note);
}

// Whether something the uninstall had to remove stays. What the shared package cache keeps is not
// this installation's alone: the cleanup of the other installations that share it finishes that.
bool somethingStayed(const uninstallWork& w) { return w.report.failures.size() > w.sharedCacheNotes; }

// Something that had to go stays: the uninstall entry, the launcher and the state (marked pending,
// with what stayed) are kept, so that the next uninstall finishes the job.
void leaveUnfinished(uninstallWork& w) {
  w.report.unfinished = true;
  keepUninstallEntry(w);
  if (!notePending(w)) return;
  w.state.entry_points->uninstall_unfinished = w.report.failures;
  (void)model::saveState(w.env.rootDir, w.state);
}

}  // namespace

void removeInstallState(uninstallWork& work) {
  uninstallReport& report = work.report;
  const model::launcherEnv& env = work.env;
  const std::string& launcherPath = work.launcherPath;
  auto entries = base::fs::listDir(env.rootDir);
  if (!entries && !base::fs::isNotFound(entries.error())) {
    report.fail("каталог установки {} не читается: {}", env.rootDir, entries.error().message());
    return leaveUnfinished(work);
  }
  // The state goes only once nothing else stays; it marks the uninstall as pending until then.
  std::optional<std::string> stateDir;
  if (entries) {
    for (const auto& e : *entries) {
      if (e.name == "versions") continue;
      const std::string path = base::winpath::join({env.rootDir, e.name});
      if (!launcherPath.empty() && samePath(path, launcherPath)) continue;
      if (samePath(path, model::stateDir(env.rootDir))) {
        stateDir = path;
        continue;
      }
      const int64_t size = content::dirSizeBytes(path);
      if (auto s = base::fs::removeAll(path); !s) {
        report.fail("{} не удалён: {}", path, s.error().message());
      } else {
        report.freed_bytes += size;
      }
    }
  }
  if (somethingStayed(work)) return leaveUnfinished(work);
  if (stateDir) {
    const int64_t size = content::dirSizeBytes(*stateDir);
    if (auto s = base::fs::removeAll(*stateDir); !s) {
      report.fail("{} не удалён: {}", *stateDir, s.error().message());
      return leaveUnfinished(work);
    }
    report.freed_bytes += size;
  }

  // Then the entry, and only then the launcher it starts: an entry never outlives its launcher.
  const std::string entryKey = uninstallEntryKey(work);
  if (auto other = uninstallEntryOfAnotherInstallation(entryKey, env)) {
    report.kept_registry.push_back(fmt::format("{} — принадлежит другой установке ({})", entryKey, *other));
  } else if (auto s = RemoveUninstallEntry(entryKey); !s) {
    report.fail("запись в списке программ {} не снята: {}", entryKey, s.error().message());
    return leaveUnfinished(work);
  } else {
    report.removed_registry.push_back(entryKey);
  }

  if (entries && !launcherPath.empty() && pathExists(launcherPath) && !needsElevatedLauncherCleanup(env)) {
    auto moved = setAsideForDelete(launcherPath);
    if (!moved) {
      report.fail("файл загрузчика {} не удалён: {}", launcherPath, moved.error().message());
      return leaveUnfinished(work);
    }
    report.pending_self_delete = *moved;
  }
  if (!entries) {
    // The root is gone already (it was never there, or an earlier run removed it).
    report.root_removed = true;
  } else if (report.kept_versions.empty()) {
    finishInstallRoot(env.rootDir, report);
  }
  // The interpreter that deletes the file starts only now: it works in the file's folder, and a
  // process started while that folder is being removed (a removal that fails, the file being in it)
  // may be given another working directory, where it finds nothing to delete.
  const std::string setAside = report.pending_self_delete;
  removeLauncherDir(report, env);
  if (!setAside.empty()) purgeAfterExit(setAside);
  if (somethingStayed(work)) leaveUnfinished(work);
}

namespace {

// The file name with the characters the command interpreter reads as its own (% ! ^ & ") and control
// characters replaced by "_": the names the self-delete gives the launcher file are of the launcher's
// choosing, so the interpreter's line can name them as they are.
std::string interpreterSafeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("%!^&\"").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

}  // namespace

std::string selfDeleteTempPath(const std::string& path) {
  std::string base = winPathBase(path);
  if (base.size() >= 4 && base.ends_with(".exe")) base.resize(base.size() - 4);
  return base::winpath::join(
      {base::fs::tempDir(), fmt::format("{}-uninstall-{}.exe", interpreterSafeName(base), GetCurrentProcessId())});
}

base::Result<std::string> scheduleSelfDelete(const std::string& path) {
  auto moved = setAsideForDelete(path);
  if (moved) purgeAfterExit(*moved);
  return moved;
}

base::Result<std::string> setAsideForDelete(const std::string& path) {
  std::string moved = selfDeleteTempPath(path);
  if (auto first = base::fs::rename(path, moved, base::fs::Replace::yes); !first) {
    moved = base::winpath::join({base::winpath::dir(path), interpreterSafeName(winPathBase(path)) + ".uninstalled"});
    (void)base::fs::removeFile(moved);
    if (auto second = base::fs::rename(path, moved, base::fs::Replace::no); !second) {
      return base::errorf("{} (и на месте тоже: {})", first.error(), second.error());
    }
  }
  return moved;
}

std::string purgeAfterExitCommandLine(const std::string& cmdExe, const std::string& fileName) {
  // cmd.exe reads the text after /c by its own rule, not by CommandLineToArgvW's: it drops the first
  // and the last double quote and runs the rest as written. It also replaces %NAME% by the variable
  // even inside quotes, with no escape for "%" there (Wine's cmd even in the value it put in), so the
  // line names only the file, by a name free of such characters; its folder is the interpreter's
  // working directory, which it never reads as text. /d keeps the user's AutoRun commands, which could
  // change that directory, from running first. The wait is four echoes of the loopback ping, a second
  // apart: "timeout" needs a console, which the detached interpreter lacks (it ends at once), and Wine
  // has none; without the wait the file of a launcher still ending cannot be deleted. A launcher that
  // takes longer to end (a busy machine) still holds it then: one more try ten seconds later.
  // ping is named by its full path beside cmd.exe in the system directory: by its bare name the
  // interpreter would look for it in the working directory (a folder the user writes) first.
  const std::string quoted = "\"" + fileName + "\"";
  const std::string ping = "\"" + base::winpath::join({base::winpath::dir(cmdExe), "PING.EXE"}) + "\"";
  const std::string text = ping + " -n 4 127.0.0.1 >nul & del /f /q " + quoted + " & if exist " + quoted + " (" +
                           ping + " -n 11 127.0.0.1 >nul & del /f /q " + quoted + ")";
  return engine::quoteWindowsArg(cmdExe) + " /d /c \"" + text + "\"";
}

void purgeAfterExit(const std::string& path) {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::string cmdExe = base::winpath::join({base::narrow(sys), "cmd.exe"});
  // The line names programs of the system directory: a path the interpreter would expand or end
  // early is not written into it.
  if (cmdExe.find_first_of("%\"") != std::string::npos) return;
  auto app = base::wideZ(cmdExe);
  auto line = base::wideZ(purgeAfterExitCommandLine(cmdExe, base::winpath::base(path)));
  auto dir = base::wideZ(base::winpath::dir(path));
  if (!app || !line || !dir) return;
  std::wstring cmd = *line;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(app->c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                     dir->c_str(), &si, &pi)) {
    win::Handle process(pi.hProcess);
    win::Handle thread(pi.hThread);
  }
}

void finishInstallRoot(const std::string& root, uninstallReport& report) {
  auto s = base::fs::removeDir(root);
  if (s || base::fs::isNotFound(s.error())) report.root_removed = true;
}

void removeLauncherDir(uninstallReport& report, const model::launcherEnv& env) {
  if (!needsElevatedLauncherCleanup(env)) return;
  const std::string dir = base::isBlank(env.launcherDir) ? env.rootDir : base::trimmed(env.launcherDir);
  if (!pathExists(dir)) return;
  if (!isAllowedLauncherDir(dir)) {
    // A directory named on the command line may hold anything: only the launcher file goes, and
    // the directory when nothing else is left in it.
    if (auto launcherPath = currentLauncherPath(env); launcherPath && pathExists(*launcherPath)) {
      auto moved = setAsideForDelete(*launcherPath);
      if (!moved) {
        report.fail("файл загрузчика {} не удалён: {}", *launcherPath, moved.error().message());
        return;
      }
      report.pending_self_delete = *moved;
      (void)base::fs::removeDir(dir);
      purgeAfterExit(*moved);  // after the removal of its folder, as above
      return;
    }
    (void)base::fs::removeDir(dir);
    return;
  }
  if (base::fs::removeAll(dir)) return;
  // What runs elevated is the running launcher itself, held from the proof of that until the child
  // has ended: no other program can put a file of its own at the path in between.
  auto held = holdOwnImage();
  if (!held) {
    report.fail("каталог загрузчика {} не удалён: {}", dir, held.error().message());
    return;
  }
  auto removed = runElevated(held->path(), removeSelfCommand(dir));
  (void)held->close();
  if (auto s = removed; !s) {
    if (base::is(s.error(), errElevationDenied)) {
      report.fail("каталог загрузчика {} остался: в правах администратора отказано", dir);
    } else {
      report.fail("каталог загрузчика {} не удалён: {}", dir, s.error().message());
    }
    return;
  }
  if (pathExists(dir)) report.pending_self_delete = dir;
}

// ---- the outcome ----------------------------------------------------------------------------

std::pair<std::string, std::vector<std::string>> uninstallOutcome(const uninstallReport& report,
                                                                 model::numberStyle style) {
  if (report.nothing_to_remove && report.removed_registry.empty() && report.removed_shortcut.empty()) {
    return {i18n::T("uninstall.outcome.nothing"), {}};
  }
  std::string headline = report.unfinished         ? i18n::T("uninstall.outcome.unfinished")
                         : report.freed_bytes < 1 ? i18n::T("uninstall.outcome.done")
                                                  : i18n::T("uninstall.outcome.freed",
                                                            {{"size", model::formatBytes(report.freed_bytes, style)}});
  std::vector<std::string> lines;
  lines.push_back(i18n::T("uninstall.outcome.root", {{"path", report.install_root}}));
  if (!report.kept_user_data.empty()) {
    lines.push_back(i18n::T("uninstall.outcome.kept", {{"paths", base::join(report.kept_user_data, ", ")}}));
    lines.push_back(i18n::T("uninstall.outcome.keptHint"));
  }
  if (report.removed_packages >= 1) {
    lines.push_back(i18n::T("uninstall.outcome.packages", {{"count", std::to_string(report.removed_packages)}}));
  }
  if (!report.kept_registry.empty()) {
    lines.push_back(i18n::T("uninstall.outcome.foreign", {{"items", base::join(report.kept_registry, "; ")}}));
  }
  if (!report.pending_self_delete.empty()) {
    lines.push_back(i18n::T("uninstall.outcome.selfDelete", {{"path", report.pending_self_delete}}));
  }
  if (!report.failures.empty()) {
    lines.push_back(i18n::T("uninstall.outcome.failures", {{"items", base::join(report.failures, "; ")}}));
  }
  if (report.unfinished) lines.push_back(i18n::T("uninstall.outcome.unfinishedHint"));
  return {headline, lines};
}

std::string uninstallSummary(const uninstallReport& report) {
  auto [headline, lines] = uninstallOutcome(report);
  if (lines.empty()) return headline;
  return headline + ". " + base::join(lines, " ");
}

}  // namespace selfmaint
