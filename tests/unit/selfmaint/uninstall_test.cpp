/*
 * Runs performUninstall against a scratch installation and checks the report it returns together
 * with the files, registry keys and shortcuts left behind. The tests cover what is removed and
 * what belongs to the player or to another program, runs that cannot finish and are repeated,
 * refusals, the launcher's deletion of its own file, and the shared package cache. UninstallTest
 * redirects the environment variables and the user's hive, then gives each test the same starting
 * point. The single-instance claim belongs to the whole process, so it has to be released before a
 * further run in the same test. The last test checks the texts made from a report without running
 * anything.
 */
#include "selfmaint/uninstall.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/services.h"
#include "base/text.h"
#include "base/winpath.h"
#include "engine/instance.h"
#include "model/state.h"
#include "model/state_entry_points.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "entry_fixtures.h"
#include "i18n/catalog.h"
#include "register/registry.h"
#include "selfmaint/autostart.h"
#include "selfmaint/elevation.h"
#include "selfmaint/entry_points.h"
#include "selfmaint/shelllink.h"
#include "selfmaint/uninstall_entry.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "win/handle.h"

namespace {

using entry_fixtures::ScopedEnvVar;
using testing_support::TempDir;
using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Any failure to open the key counts as absent, whatever the cause.
bool keyExists(const std::string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, base::wide(key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// One installation of "prod" in a scratch folder: data root, Start menu and Startup below a fake
// APPDATA, the current user's hive redirected.
class UninstallTest : public ::testing::Test {
 protected:
  // tmp_ is declared before the hive and the environment variables, so its path is ready when they
  // are initialised, and it outlives them on destruction.
  UninstallTest()
      : appData_("APPDATA", tmp_ / "appdata"), programData_("ProgramData", std::nullopt), temp_("TEMP", tmp_ / "temp"),
        tmpVar_("TMP", tmp_ / "temp") {
    (void)base::fs::mkdirAll(tmp_ / "temp");
    env_ = testing_support::runEnv(tmp_ / "root");
    env_.protocolScheme = "zel27";
    // A claim left by an earlier test in this process would make performUninstall refuse, as
    // RefusesWhileAnotherLauncherHoldsTheMutex shows.
    engine::releaseSingleInstance();
    // Headlines and step titles are compared in English. The failure and kept-key texts expected
    // in these tests are Russian even so.
    i18n::SetLanguage("en");
  }
  ~UninstallTest() override { engine::releaseSingleInstance(); }

  std::string root() const { return env_.rootDir; }
  std::string root(const std::string& rel) const { return base::winpath::join({env_.rootDir, rel}); }
  // Makes the parent folders first, so tests can name deep paths at once. The ASSERT leaves this
  // helper only; the test itself goes on.
  void write(const std::string& path, const std::string& data = "x") {
    (void)base::fs::mkdirAll(base::winpath::dir(path));
    ASSERT_TRUE(base::fs::writeFile(path, data));
  }
  void saveState(const model::launcherState& st) { ASSERT_TRUE(model::saveState(root(), st)); }
  std::string startMenuShortcut() const {
    return base::winpath::join({tmp_.path(), "appdata", "Microsoft\\Windows\\Start Menu\\Programs", "Tavrin",
                                "Tavrin Online Games.lnk"});
  }
  // The launcher's installed path in this test process (the running test binary's name).
  std::string launcherPath() const { return selfmaint::currentLauncherPath(env_).value_or(""); }

  std::pair<selfmaint::uninstallReport, std::optional<base::Error>> run(bool purge = false) {
    return selfmaint::performUninstall(purge, nullptr, env_);
  }

  TempDir tmp_;
  testing_support::ScratchHKCU hkcu_;
  ScopedEnvVar appData_, programData_, temp_, tmpVar_;
  model::launcherEnv env_;
};

// ---- what goes and what stays ---------------------------------------------------------------

TEST_F(UninstallTest, RemovesTheInstallationAndKeepsTheVersionWithPlayerData) {
  // Version 2.0.0 holds client files alone and must go whole. Version 1.9.0 holds a profiles
  // folder, which keeps it on the disk.
  write(root("versions\\2.0.0\\zelshell.exe"), std::string(1000, 'a'));
  write(root("versions\\1.9.0\\profiles\\me\\p.dat"), "mine");
  write(root("install-id.json"), "{}");
  write(root("packages\\abc.zip"), "zip");
  write(launcherPath(), "launcher");
  const std::string elsewhere = tmp_ / "other\\game.exe";
  write(elsewhere);
  model::launcherState st;
  st.entry_points->shortcut_path = startMenuShortcut();
  saveState(st);
  ASSERT_TRUE(selfmaint::writeShortcut(startMenuShortcut(), launcherPath(), "d"));
  // Autostart entries of another program stay.
  const std::string startup = selfmaint::autoStartShortcutPath(selfmaint::autoStartDir(), "prod");
  ASSERT_TRUE(selfmaint::writeShortcut(startup, elsewhere, "d"));
  entry_fixtures::putRunValue("Tavrin Online Games", "\"" + elsewhere + "\" --autostart");
  // Registry: ours.
  const std::string uninstallKey = selfmaint::UninstallKey("prod");
  ASSERT_TRUE(reg::setValues(uninstallKey, {{"DisplayName", "x"}}));
  ASSERT_TRUE(reg::setValues(reg::LauncherKey("prod"), {{"InstallID", "id"}}));
  const std::string clientKey = model::clientRegistryKeyFor("prod");
  // The trailing backslash makes the value differ from the root as text. It is still the same
  // folder, so the key must be recognised as ours.
  ASSERT_TRUE(reg::setValues(clientKey, {{"InstallRoot", root() + "\\"}}));
  // The command starts a client below the data root, which makes the scheme ours to remove.
  ASSERT_TRUE(reg::setValues("Software\\Classes\\zel27\\shell\\open\\command",
                             {{"", "\"" + root("versions\\2.0.0\\zelshell.exe") + "\" \"%1\""}}));

  std::vector<std::string> titles;
  // The callback gets the number of steps already done, the total and the title of the step that
  // begins, so the first call reports 0 of 5.
  auto [r, err] = selfmaint::performUninstall(
      false, [&](int i, int n, const std::string& t) { titles.push_back(fmt::format("{}/{} {}", i, n, t)); }, env_);
  ASSERT_FALSE(err) << err->message();

  EXPECT_EQ(titles, (std::vector<std::string>{"0/5 Stopping the launcher", "1/5 Removing entry points",
                                              "2/5 Deleting client files", "3/5 Clearing the package cache",
                                              "4/5 Deleting the installation state"}));
  EXPECT_TRUE(r.failures.empty()) << base::join(r.failures, "\n");
  EXPECT_FALSE(r.nothing_to_remove);
  EXPECT_FALSE(r.stopped_resident);
  // Files.
  EXPECT_EQ(r.removed_versions, std::vector<std::string>{"2.0.0"});
  // Removed versions are reported by name, kept ones by full path, so that the user can find them.
  EXPECT_EQ(r.kept_versions, std::vector<std::string>{root("versions\\1.9.0")});
  EXPECT_EQ(r.kept_user_data, std::vector<std::string>{root("versions\\1.9.0\\profiles")});
  // The three terms are zelshell.exe, abc.zip and install-id.json. It is a lower bound because
  // other deleted files, such as the state, may count too.
  EXPECT_GE(r.freed_bytes, 1000 + 3 + 2);
  EXPECT_FALSE(base::fs::exists(root("versions\\2.0.0")));
  EXPECT_TRUE(base::fs::exists(root("versions\\1.9.0\\profiles\\me\\p.dat")));
  EXPECT_FALSE(base::fs::exists(root("state")));
  EXPECT_FALSE(base::fs::exists(root("install-id.json")));
  EXPECT_FALSE(base::fs::exists(root("packages")));
  // The kept profile lies inside the root, so the root cannot go, and that is not a failure.
  EXPECT_FALSE(r.root_removed);
  EXPECT_TRUE(base::fs::exists(root()));
  // The launcher file went to the temporary folder.
  EXPECT_EQ(r.pending_self_delete, selfmaint::selfDeleteTempPath(launcherPath()));
  EXPECT_FALSE(base::fs::exists(launcherPath()));
  // Registry and entry points.
  // The Add/Remove Programs entry goes last, once nothing else stays.
  EXPECT_EQ(r.removed_registry, (std::vector<std::string>{reg::LauncherKey("prod"), clientKey,
                                                          "Software\\Classes\\zel27", uninstallKey}));
  for (const auto& k : r.removed_registry) EXPECT_FALSE(keyExists(k)) << k;
  EXPECT_TRUE(r.kept_registry.empty()) << base::join(r.kept_registry, "\n");
  EXPECT_EQ(r.removed_shortcut, startMenuShortcut());
  EXPECT_FALSE(base::fs::exists(startMenuShortcut()));
  EXPECT_FALSE(base::fs::exists(base::winpath::dir(startMenuShortcut())));  // the empty folder went too
  // The flag is set although both autostart entries found belong to another program and stay in
  // place.
  EXPECT_TRUE(r.removed_autostart);
  EXPECT_TRUE(base::fs::exists(startup));
  EXPECT_TRUE(entry_fixtures::runValue("Tavrin Online Games").has_value());
}

TEST_F(UninstallTest, PurgeDeletesUserDataAndTheRoot) {
  // The same kind of player data that the test above keeps. With purge the version counts as
  // removed, and nothing holds the root any more.
  write(root("versions\\1.9.0\\profiles\\me\\p.dat"), "mine");
  write(root("versions\\1.9.0\\sub\\options.c"), "o");
  model::launcherState st;
  saveState(st);
  auto [r, err] = run(true);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(r.removed_versions, std::vector<std::string>{"1.9.0"});
  EXPECT_TRUE(r.kept_versions.empty());
  EXPECT_TRUE(r.root_removed);
  EXPECT_FALSE(base::fs::exists(root()));
}

TEST_F(UninstallTest, MissingRootIsNothingToRemoveButAbsentKeysCountAsRemoved) {
  // The root was not created, so this is also what a second uninstall meets. It must end as a
  // success, not as an error.
  auto [r, err] = run();
  ASSERT_FALSE(err) << err->message();
  EXPECT_TRUE(r.nothing_to_remove);
  EXPECT_TRUE(r.root_removed);
  EXPECT_TRUE(r.failures.empty()) << base::join(r.failures, "\n");
  // The launcher's key and the uninstall entry are listed even when absent. The client and scheme
  // keys are absent here too and do not appear.
  EXPECT_EQ(r.removed_registry, (std::vector<std::string>{reg::LauncherKey("prod"), selfmaint::UninstallKey("prod")}));
  EXPECT_EQ(selfmaint::uninstallOutcome(r).first, "The program is removed");
  // The run must not bring the root into being, for instance by saving a state there.
  EXPECT_FALSE(base::fs::exists(root()));

  // The JSON: keys in order, empty ones left out, root_removed always.
  selfmaint::uninstallReport empty;
  empty.environment = "prod";
  empty.install_root = "C:\\r";
  EXPECT_EQ(base::json::toText(empty, base::json::Style::compact),
            R"({"environment":"prod","install_root":"C:\\r","root_removed":false})");
}

TEST_F(UninstallTest, KeysAndShortcutsOfOtherProgramsStay) {
  // Any file below the root makes the installation exist, so the run does not stop at having
  // nothing to remove.
  write(root("state\\x"), "x");
  const std::string clientKey = model::clientRegistryKeyFor("prod");
  // The folder is not created: who owns a key or shortcut is decided by the path it names, even if
  // nothing is there.
  const std::string other = tmp_ / "other-root";
  ASSERT_TRUE(reg::setValues(clientKey, {{"InstallRoot", other}}));
  const std::string command = "\"" + other + "\\zelshell.exe\" \"%1\"";
  ASSERT_TRUE(reg::setValues("Software\\Classes\\zel27\\shell\\open\\command", {{"", command}}));
  ASSERT_TRUE(selfmaint::writeShortcut(startMenuShortcut(), other + "\\zelshell.exe", "d"));

  auto [r, err] = run();
  ASSERT_FALSE(err) << err->message();
  // Each line names the thing and the foreign path that saved it. The shortcut is listed here too,
  // although it is a file and not a registry key.
  EXPECT_EQ(r.kept_registry,
            (std::vector<std::string>{
                fmt::format("{} — принадлежит другой установке ({})", clientKey, other),
                fmt::format("Software\\Classes\\zel27 — ведёт на чужой клиент ({})", command),
                fmt::format("ярлык {} — ведёт на постороннюю программу ({}\\zelshell.exe)", startMenuShortcut(), other),
            }));
  EXPECT_TRUE(keyExists(clientKey));
  EXPECT_TRUE(keyExists("Software\\Classes\\zel27\\shell\\open\\command"));
  EXPECT_TRUE(base::fs::exists(startMenuShortcut()));
  EXPECT_TRUE(r.removed_shortcut.empty());
}

TEST_F(UninstallTest, AnUninstallKeyFromADamagedStateNeverNamesAnotherTree) {
  // Removing an entry deletes a whole key with what lies below it, so a name taken from the state
  // unchecked could wipe any tree of the user's hive.
  ASSERT_TRUE(reg::setValues("Software\\Precious", {{"v", "x"}}));
  model::launcherState st;
  st.entry_points->uninstall_key = "Software\\Precious";
  saveState(st);
  auto [r, err] = run();
  ASSERT_FALSE(err);
  EXPECT_TRUE(keyExists("Software\\Precious"));
  // The name from the state is passed over and the environment's standard key is removed in its
  // place.
  EXPECT_TRUE(contains(r.removed_registry, selfmaint::UninstallKey("prod")));

  // A key of the Add/Remove Programs list that the state names is the one removed.
  const std::string named = selfmaint::UninstallKey("prod") + "-old";
  ASSERT_TRUE(reg::setValues(named, {{"DisplayName", "x"}}));
  st.entry_points->uninstall_key = named;
  // The first run took the state with it, so the new name needs a saved state again.
  saveState(st);
  engine::releaseSingleInstance();
  auto [r2, err2] = run();
  ASSERT_FALSE(err2);
  EXPECT_FALSE(keyExists(named));
  EXPECT_EQ(r2.removed_registry.back(), named);
}

// A file of the client that another program holds open without sharing: the uninstall names it and
// does not end as done; the uninstall entry, the launcher it starts and the state (pending, naming
// no installed version) stay. Once the file is free, the next run finishes the job.
TEST_F(UninstallTest, AHeldFileLeavesTheUninstallUnfinishedAndTheNextRunFinishesIt) {
  // The check for a running client looks at this file, which stays free. The held file is a
  // different one, so the run gets past that check and fails only while deleting.
  env_.payloadRelpath = "zelshell.exe";
  const std::string held = root("versions\\1.0.0\\ZELChessDll.gm");
  write(root("versions\\1.0.0\\zelshell.exe"), "MZ");
  write(held, "chess");
  write(launcherPath(), "launcher");
  model::launcherState st = model::baselineState(base::now(), env_);
  // Version and modules are filled in so that their clearing by the unfinished run can be seen
  // below.
  st.install->active_version = st.install->last_successful_version = "1.0.0";
  st.modules->installed = {{"chess", "1.0.0"}, {"core-shell", "1.0.0"}};
  st.entry_points->shortcut_path = startMenuShortcut();
  saveState(st);
  const std::string uninstallKey = selfmaint::UninstallKey("prod");
  const std::string command = selfmaint::uninstallCommand(launcherPath(), env_, selfmaint::uninstallQuiet::no);
  ASSERT_TRUE(reg::setValues(uninstallKey, {{"UninstallString", command}}));
  const std::string clientKey = model::clientRegistryKeyFor("prod");
  ASSERT_TRUE(reg::setValues(clientKey, {{"InstallRoot", root("versions\\1.0.0")}}));
  ASSERT_TRUE(selfmaint::writeShortcut(startMenuShortcut(), launcherPath(), "d"));
  // A share mode of 0 bars any other open of the file, including the one a deletion needs.
  HANDLE h = CreateFileW(base::wide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Behind a pointer so that the test can let go of the file halfway through, and a failing ASSERT
  // still closes it.
  auto holder = std::make_unique<win::Handle>(h);

  auto [r, err] = run();
  ASSERT_FALSE(err) << err->message();
  EXPECT_TRUE(r.unfinished);
  // One held file gives one failure, which names the version folder first and then the file that
  // blocked it.
  ASSERT_EQ(r.failures.size(), 1u) << base::join(r.failures, "\n");
  EXPECT_TRUE(base::startsWith(r.failures[0], "каталог версии 1.0.0 не удалён: ")) << r.failures[0];
  EXPECT_NE(r.failures[0].find("ZELChessDll.gm"), std::string::npos) << r.failures[0];
  EXPECT_EQ(selfmaint::uninstallOutcome(r).first, "The removal is not finished");
  EXPECT_EQ(selfmaint::uninstallOutcome(r).second.back(),
            "The program stays in the list of installed programs: close whatever holds these files and uninstall it "
            "again to finish.");
  // Kept to finish with: the entry, the launcher it starts, the state marked pending.
  EXPECT_EQ(reg::ReadString(uninstallKey, "UninstallString").first, command);
  EXPECT_FALSE(contains(r.removed_registry, uninstallKey));
  EXPECT_TRUE(base::fs::exists(launcherPath()));
  EXPECT_TRUE(r.pending_self_delete.empty());
  // Two things are checked: that reading worked and that there was a state to read.
  auto kept = model::readStandState(root());
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_NE((*kept)->entry_points->uninstall_pending_since, "");
  EXPECT_EQ(std::vector<std::string>((*kept)->entry_points->uninstall_unfinished), r.failures);
  // The version has already lost files, so the state must not go on naming it, or its modules, as
  // installed.
  EXPECT_EQ((*kept)->install->active_version, "");
  EXPECT_TRUE((*kept)->modules->installed.empty());
  // The rest of what describes the client went before its files.
  EXPECT_FALSE(keyExists(clientKey));
  EXPECT_FALSE(base::fs::exists(startMenuShortcut()));
  // The deletion does not stop at the held file: its neighbour in the same folder is gone.
  EXPECT_FALSE(base::fs::exists(root("versions\\1.0.0\\zelshell.exe")));
  EXPECT_FALSE(r.root_removed);

  holder.reset();
  engine::releaseSingleInstance();
  auto [again, err2] = run();
  ASSERT_FALSE(err2) << err2->message();
  EXPECT_FALSE(again.unfinished);
  EXPECT_TRUE(again.failures.empty()) << base::join(again.failures, "\n");
  // The state names no version by now, so this one must have been found on the disk.
  EXPECT_EQ(again.removed_versions, std::vector<std::string>{"1.0.0"});
  // Compares the beginning alone, because a headline may go on with the space freed.
  EXPECT_EQ(selfmaint::uninstallOutcome(again).first.rfind("The program is removed", 0), 0u);
  EXPECT_FALSE(keyExists(uninstallKey));
  EXPECT_FALSE(base::fs::exists(launcherPath()));
  EXPECT_TRUE(again.root_removed);
  EXPECT_FALSE(base::fs::exists(root()));
}

// Another file of the data root held open: unfinished too, the state stays. The uninstall entry was
// gone already (a cleaning tool took it): the launcher kept to finish with gets one again.
TEST_F(UninstallTest, AnUnfinishedUninstallLeavesAnEntryThatStartsTheKeptLauncher) {
  write(root("state\\state.json"), "{}");
  write(launcherPath(), "launcher");
  const std::string other = root("logs\\busy.txt");
  write(other, "x");
  // Closed when the test body ends, which is before the fixture removes the scratch folder.
  HANDLE h = CreateFileW(base::wide(other).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  win::Handle holder(h);
  auto [r, err] = run();
  ASSERT_FALSE(err);
  EXPECT_TRUE(r.unfinished);
  // No entry existed when the run began, so this one was written by the run itself. Without it the
  // kept launcher would have no way to be started from the list.
  EXPECT_EQ(reg::ReadString(selfmaint::UninstallKey("prod"), "UninstallString").first,
            selfmaint::uninstallCommand(launcherPath(), env_, selfmaint::uninstallQuiet::no));
  EXPECT_TRUE(base::fs::exists(root("state\\state.json")));
  EXPECT_TRUE(base::fs::exists(launcherPath()));
}

// ---- refusals -------------------------------------------------------------------------------

TEST_F(UninstallTest, RefusesWhileTheClientRunsAndChangesNothing) {
  const std::string payload = root("versions\\2.0.0\\zelshell.exe");
  write(payload);
  env_.payloadRelpath = "zelshell.exe";
  model::launcherState st;
  // The active version and payloadRelpath together lead to the file held below, which is how the
  // client is found to be running.
  st.install->active_version = "2.0.0";
  saveState(st);
  ASSERT_TRUE(reg::setValues(reg::LauncherKey("prod"), {{"InstallID", "id"}}));
  // Held open without write sharing, as a running image is.
  HANDLE h = CreateFileW(base::wide(payload).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  win::Handle held(h);

  auto [r, err] = run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(*err, selfmaint::errClientRunning));
  EXPECT_TRUE(base::startsWith(err->message(), "клиент запущен: закройте игру"));
  // The check comes before the first deletion, so both the state and the registry are untouched.
  EXPECT_TRUE(base::fs::exists(root("state\\state.json")));
  EXPECT_TRUE(keyExists(reg::LauncherKey("prod")));
  // The refused run must give its claim back, or the launcher could not be started until this
  // process ends.
  EXPECT_FALSE(engine::singleInstanceHeld(env_));
}

TEST_F(UninstallTest, RefusesWhileAnotherLauncherHoldsTheMutex) {
  write(root("state\\state.json"), "{}");
  // This process holds it already: the quiet claim fails, as for another launcher that stays.
  ASSERT_TRUE(engine::claimSingleInstanceQuietly(env_));
  // A steady clock, so a change of the system time during the wait cannot upset the check below.
  // The wait makes this test take at least nine seconds.
  const auto started = std::chrono::steady_clock::now();
  auto [r, err] = run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(*err, selfmaint::errLauncherStillRunning));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);  // it waited for the resident launcher
  EXPECT_FALSE(r.stopped_resident);
  EXPECT_TRUE(base::fs::exists(root("state\\state.json")));
}

// ---- the launcher file and directory --------------------------------------------------------

TEST_F(UninstallTest, SelfDeleteNames) {
  // The process id in the name keeps the files of different launcher processes apart in the shared
  // temporary folder.
  const std::string pid = std::to_string(GetCurrentProcessId());
  const std::string tmp = base::fs::tempDir();
  // The new name is the old one without ".exe", then "-uninstall-", the process id and ".exe". A
  // name that is nothing but ".exe" leaves an empty stem, and "exe" has no ending to cut. In the
  // last case each of %, !, ^ and & turns into an underscore while spaces stay, so "100%!^&"
  // becomes "100____".
  struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"zel27-launcher.exe", "zel27-launcher-uninstall-" + pid + ".exe"},
      {"ZEL27-LAUNCHER.EXE", "ZEL27-LAUNCHER.EXE-uninstall-" + pid + ".exe"},  // the cut is case-sensitive
      {".exe", "-uninstall-" + pid + ".exe"},
      {"exe", "exe-uninstall-" + pid + ".exe"},
      // what the command interpreter would read as its own does not reach its line
      {"zel %OS% 100%!^&.exe", "zel _OS_ 100____-uninstall-" + pid + ".exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selfmaint::selfDeleteTempPath(std::string("C:\\x\\") + c.name), base::winpath::join({tmp, c.want})) << c.name;
  }
  // The interpreter works in the file's folder and the line names the file alone: it would expand
  // %NAME% in a folder's path even inside the quotes.
  EXPECT_EQ(selfmaint::purgeAfterExitCommandLine("C:\\Windows\\system32\\cmd.exe", "f g.exe"),
            "C:\\Windows\\system32\\cmd.exe /d /c \"\"C:\\Windows\\system32\\PING.EXE\" -n 4 127.0.0.1 >nul & "
            "del /f /q \"f g.exe\" & if exist \"f g.exe\" (\"C:\\Windows\\system32\\PING.EXE\" -n 11 127.0.0.1 >nul & "
            "del /f /q \"f g.exe\")\"");
}

// The processes running `exe` (any case) whose parent is `parent`.
std::set<DWORD> childrenRunning(DWORD parent, const wchar_t* exe) {
  std::set<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID == parent && _wcsicmp(e.szExeFile, exe) == 0) out.insert(e.th32ProcessID);
  }
  CloseHandle(snap);
  return out;
}

TEST_F(UninstallTest, SelfDeleteMovesTheFileAwayAndTheInterpreterDeletesIt) {
  const std::string file = tmp_ / "dir with space %OS% 100%\\zel27-launcher.exe";
  write(file, "me");
  auto moved = selfmaint::scheduleSelfDelete(file);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, selfmaint::selfDeleteTempPath(file));
  EXPECT_FALSE(base::fs::exists(file));
  // The interpreter waits 3 s and then deletes it (or tries again 10 s later).
  auto deletedSoon = [](const std::string& path) {
    // Polls for up to a minute, which leaves room for a slow interpreter beyond its two waits of
    // about 13 s.
    for (int i = 0; i < 600; ++i) {
      if (!base::fs::exists(path)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(deletedSoon(*moved)) << *moved;

  // When the temporary name is taken by a folder, the file is renamed in place, in a folder whose
  // name the interpreter would expand, and deleted there all the same.
  write(file, "me");
  // The folder is not empty, so it cannot be replaced by a rename or removed by a plain directory
  // deletion.
  ASSERT_TRUE(base::fs::mkdirAll(selfmaint::selfDeleteTempPath(file) + "\\busy"));
  auto inPlace = selfmaint::scheduleSelfDelete(file);
  ASSERT_TRUE(inPlace) << inPlace.error().message();
  EXPECT_EQ(*inPlace, file + ".uninstalled");
  EXPECT_TRUE(deletedSoon(*inPlace)) << *inPlace;

  // A launcher that takes longer to end still holds its file at the first try: the second one
  // deletes it. The file is held until the interpreter has tried once and begun its second wait
  // (its second ping), however long its start takes.
  write(file, "me");
  // An interpreter from the cases above may still be ending. Noting those now lets the loop below
  // pick out the new one.
  const std::set<DWORD> earlier = childrenRunning(GetCurrentProcessId(), L"cmd.exe");
  // The busy folder still takes the temporary name, so this file is renamed in place as well.
  auto held = selfmaint::scheduleSelfDelete(file);
  ASSERT_TRUE(held) << held.error().message();
  {
    auto holder = base::fs::File::holdRead(*held);
    ASSERT_TRUE(holder) << holder.error().message();
    DWORD interpreter = 0;
    std::set<DWORD> waits;
    // Looks every 50 ms for up to a minute, while the first ping lives for about 3 s, so it is not
    // easily missed. The set keeps ids of processes that have ended, so two ids mean that the
    // second wait has begun.
    for (int i = 0; i < 1200 && waits.size() < 2; ++i, std::this_thread::sleep_for(50ms)) {
      for (DWORD pid : childrenRunning(GetCurrentProcessId(), L"cmd.exe")) {
        if (interpreter == 0 && !earlier.contains(pid)) interpreter = pid;
      }
      if (interpreter != 0) waits.merge(childrenRunning(interpreter, L"ping.exe"));
    }
    // The interpreter starts the second ping only when the file still exists after the first
    // deletion, so reaching it proves that this try failed.
    ASSERT_EQ(waits.size(), 2u) << "the interpreter never began its second wait";
    EXPECT_TRUE(base::fs::exists(*held));
  }
  EXPECT_TRUE(deletedSoon(*held)) << *held;
  (void)base::fs::removeAll(selfmaint::selfDeleteTempPath(file));
}

TEST_F(UninstallTest, TheRenamedLauncherLeavesTheRootInPlaceWhenTheTemporaryNameIsTaken) {
  write(launcherPath(), "launcher");
  write(root("state\\state.json"), "{}");
  // Forces the rename in place. The renamed file then stays beside the launcher's old path until
  // the process has ended, and so the root has to stay too.
  ASSERT_TRUE(base::fs::mkdirAll(selfmaint::selfDeleteTempPath(launcherPath()) + "\\busy"));
  auto [r, err] = run();
  ASSERT_FALSE(err);
  EXPECT_EQ(r.pending_self_delete, launcherPath() + ".uninstalled");
  EXPECT_FALSE(r.root_removed);
  EXPECT_TRUE(base::fs::exists(root()));
  (void)base::fs::removeAll(selfmaint::selfDeleteTempPath(launcherPath()));
}

// The launcher in its own per-machine directory that cannot simply be deleted: the elevated
// "remove-self" runs, started from the running launcher held against change until it has ended; the
// user's answer decides the report.
TEST_F(UninstallTest, LauncherDirectoryGoesThroughTheElevatedRemoveSelf) {
  // Makes a scratch folder the Program Files directory, so that the launcher directory below
  // counts as a per-machine one.
  base::scopedServices programFiles(base::services{.programFiles = [this] { return base::Result<std::string>(tmp_ / "pf"); }});
  const std::string dir = tmp_ / "pf\\Dunmere\\zel-28";
  // A refusal and an error each become a failure with its own text. Success while the folder is
  // still there means that it goes at the next restart, so it is reported as pending and not as a
  // failure.
  struct {
    const char* name;
    base::Status answer;
    std::string failure;
    std::string pending;
  } cases[] = {
      {"declined", base::Status(selfmaint::errElevationDenied),
       fmt::format("каталог загрузчика {} остался: в правах администратора отказано", dir), ""},
      {"marked for restart", base::Status(), "", dir},
      {"failed", base::Status(base::Error("установка вернула код 1")),
       fmt::format("каталог загрузчика {} не удалён: установка вернула код 1", dir), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::releaseSingleInstance();
    // Set before launcherPath() is used, since that path follows from the environment's launcher
    // directory.
    env_.launcherDir = dir;
    write(launcherPath(), "l");
    write(root("state\\state.json"), "{}");
    // Held open without delete sharing, the launcher's file cannot go, as the running launcher's cannot.
    HANDLE h = CreateFileW(base::wide(launcherPath()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    win::Handle held(h);
    std::vector<std::string> seen;
    std::string started;
    // Starts as success, so the check below fails if the elevated call never happens.
    DWORD deleteOpen = ERROR_SUCCESS;
    // The lambda limits the replaced elevation service to this one run.
    auto [r, err] = [&] {
      base::scopedServices elevation(base::services{.elevated = [&](const std::string& exe, const std::vector<std::string>& args) {
        seen = args;
        started = exe;
        // Asks for delete access and offers all sharing, so only another holder can turn it down.
        // Windows lets a running program's file be renamed, so a sharing violation here shows that
        // the run holds it on purpose.
        HANDLE d = CreateFileW(base::wide(exe).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        deleteOpen = d == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (d != INVALID_HANDLE_VALUE) CloseHandle(d);
        return c.answer;
      }});
      return run();
    }();
    ASSERT_FALSE(err);
    EXPECT_EQ(seen, (std::vector<std::string>{"remove-self", "--target", dir}));
    // The elevated process is started from the running program, not from the file in the directory
    // about to be removed.
    EXPECT_EQ(started, base::executablePath().value());
    EXPECT_EQ(deleteOpen, static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "the elevated file could be renamed or deleted";
    EXPECT_EQ(r.failures, c.failure.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failure});
    EXPECT_EQ(r.pending_self_delete, c.pending);
    // The launcher directory lies outside the data root, so the root goes whatever the answer was.
    EXPECT_TRUE(r.root_removed);
    // The launcher stays when its directory does: so does the entry that starts it, to finish later.
    EXPECT_EQ(r.unfinished, !c.failure.empty());
    EXPECT_EQ(reg::ReadString(selfmaint::UninstallKey("prod"), "UninstallString").first,
              c.failure.empty() ? "" : selfmaint::uninstallCommand(launcherPath(), env_, selfmaint::uninstallQuiet::no));
    (void)selfmaint::RemoveUninstallEntry(selfmaint::UninstallKey("prod"));
  }
}

TEST_F(UninstallTest, ALauncherDirectoryNamedOnTheCommandLineLosesOnlyTheLauncherFile) {
  // The directory belongs to the user and lies neither in Program Files nor in the data root.
  // Deleting it whole would take the letter along.
  const std::string dir = tmp_ / "my documents";
  env_.launcherDir = dir;
  write(dir + "\\letter.txt", "keep me");
  write(launcherPath(), "l");
  bool asked = false;
  auto [r, err] = [&] {
    base::scopedServices elevation(base::services{.elevated = [&](const std::string&, const std::vector<std::string>&) {
      asked = true;
      return base::Status();
    }});
    return run();
  }();
  ASSERT_FALSE(err);
  // With only one file to move away there is nothing to elevate for, so the user must not be
  // asked.
  EXPECT_FALSE(asked);
  EXPECT_TRUE(base::fs::exists(dir + "\\letter.txt"));
  EXPECT_FALSE(base::fs::exists(launcherPath()));
  EXPECT_EQ(r.pending_self_delete, selfmaint::selfDeleteTempPath(launcherPath()));
}

// ---- the shared package cache ---------------------------------------------------------------

TEST_F(UninstallTest, SharedCacheLosesWhatNoOtherInstallationNeeds) {
  // Root and cache become neighbours below one folder, beside the root of another installation.
  // The cache is outside the root, so it is not deleted with it.
  env_.rootDir = tmp_ / "shared\\root-prod";
  env_.launcherDir = env_.rootDir;
  env_.cacheDir = tmp_ / "shared\\packages";
  write(base::winpath::join({env_.cacheDir, "a.zip"}), "aaaa");
  write(base::winpath::join({env_.cacheDir, "b.zip"}), "bb");
  write(tmp_ / "shared\\root-beta\\state\\state.json", "{}");
  write(root("state\\state.json"), "{}");
  auto [r, err] = run();
  ASSERT_FALSE(err);
  // The other installation's state is empty and names no packages, so both archives are free to
  // go.
  EXPECT_EQ(r.removed_packages, 2);
  // The archives hold 4 and 2 bytes; the files of the root may add to that.
  EXPECT_GE(r.freed_bytes, 6);
  EXPECT_FALSE(base::fs::exists(base::winpath::join({env_.cacheDir, "a.zip"})));
  EXPECT_TRUE(base::fs::exists(env_.cacheDir));
  EXPECT_TRUE(base::fs::exists(tmp_ / "shared\\root-beta\\state\\state.json"));
}

// An archive of the shared cache that stays leaves the uninstall of this installation done: the
// cleanup of the installations that share the cache takes it later.
TEST_F(UninstallTest, AnArchiveTheSharedCacheKeepsDoesNotLeaveTheUninstallUnfinished) {
  // Outside the data root, so the held archive does not stand in the way of removing the root.
  env_.cacheDir = tmp_ / "packages";
  const std::string archive = base::winpath::join({env_.cacheDir, "a.zip"});
  write(archive, "aaaa");
  write(root("state\\state.json"), "{}");
  HANDLE h = CreateFileW(base::wide(archive).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  win::Handle held(h);
  auto [r, err] = run();
  ASSERT_FALSE(err);
  // A held archive is one another launcher's run holds: it stays, and that is no failure.
  EXPECT_TRUE(base::fs::exists(archive));
  // The same kind of lock on a file in the data root leaves the uninstall unfinished, as the tests
  // above show.
  EXPECT_TRUE(r.failures.empty()) << base::join(r.failures, "\n");
  EXPECT_FALSE(r.unfinished);
  EXPECT_TRUE(r.root_removed);
  EXPECT_TRUE(contains(r.removed_registry, selfmaint::UninstallKey("prod")));
}

// ---- texts ----------------------------------------------------------------------------------

TEST(UninstallOutcome, HeadlinesAndLines) {
  // There is no fixture here to choose the language.
  i18n::SetLanguage("en");
  selfmaint::uninstallReport nothing;
  nothing.nothing_to_remove = true;
  EXPECT_EQ(selfmaint::uninstallSummary(nothing), "Nothing to remove: this installation is not on the disk.");

  selfmaint::uninstallReport r;
  r.install_root = "C:\\root";
  // With no bytes freed the headline mentions no size.
  EXPECT_EQ(selfmaint::uninstallSummary(r), "The program is removed. Installation folder: C:\\root");

  // A megabyte is 1048576 bytes here, so this prints as 3.0 MB.
  r.freed_bytes = 3 * 1048576;
  r.kept_user_data = {"C:\\root\\versions\\1\\profiles", "C:\\root\\versions\\1\\options.c"};
  r.removed_packages = 2;
  r.kept_registry = {"a", "b"};
  r.pending_self_delete = "C:\\t\\l.exe";
  r.failures = {"f1", "f2"};
  // The headline still says removed despite two failures, because unfinished is not set; the
  // failures appear in the last line alone.
  auto [headline, lines] = selfmaint::uninstallOutcome(r);
  EXPECT_EQ(headline, "The program is removed, 3.0 MB freed");
  // The order of the lines is part of the check. Kept data is joined with commas, while registry
  // remarks and failures are joined with semicolons.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Installation folder: C:\\root",
                       "Your data is kept: C:\\root\\versions\\1\\profiles, C:\\root\\versions\\1\\options.c",
                       "You can delete it yourself — the program does not need it any more.",
                       "Packages removed from the cache: 2.",
                       "Left alone, not ours: a; b.",
                       "The launcher file is deleted last: C:\\t\\l.exe",
                       "Could not: f1; f2.",
                   }));
}

}  // namespace
