/*
 * Exercises the upkeep of the places a user starts the game from: Run values of the previous
 * client, the Start-menu shortcut and the uninstall entry. Folders of the previous client are
 * gathered from the data root, the saved state and registry keys read through an external tool,
 * which most of these tests replace with a fake. A program path is then classed as ours,
 * unrecognised or not a client, and that decides whether its Run value is removed or its shortcut
 * repointed. Outcomes are stored with time stamps in the launcher state, and the last tests run
 * the whole chain, including loading and saving that state.
 */
#include "selfmaint/entry_points.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/process.h"
#include "base/services.h"
#include "base/text.h"
#include "base/time.h"
#include "model/state.h"
#include "model/state_entry_points.h"
#include "model/state_legacy_import.h"
#include "entry_fixtures.h"
#include "selfmaint/paths.h"
#include "selfmaint/shelllink.h"
#include "support/run_env.h"
#include "support/test_clock.h"
#include "support/testing.h"

namespace {

using entry_fixtures::putRunValue;
using entry_fixtures::runValue;
using entry_fixtures::ScopedEnvVar;
using entry_fixtures::shortcutTarget;
using selfmaint::clientOrigin;
using testing_support::ScratchHKCU;
using testing_support::TempDir;

// Puts a fake registry tool in place for the life of the object; it answers "Path" of the keys
// it knows and ends with code 1 (value absent) for the others. Runs may come at once.
class FakeRegistryTool {
 public:
  // The handler captures this object, which is why copying is disabled below. It answers by the
  // second argument, the key path, and lays the answer out as the real tool does: a blank line,
  // the key, then an indented line of name, type and data.
  explicit FakeRegistryTool(std::initializer_list<std::pair<const std::string, std::string>> paths)
      : paths_(paths), installed_(base::services{.registryTool = [this](const std::vector<std::string>& args) {
          {
            // The lock guards just the call list, as queries may come from several threads. The
            // path table is not changed after construction and can be read without it.
            std::lock_guard lock(mu_);
            calls.push_back(args);
          }
          auto it = paths_.find(args.at(1));
          if (it == paths_.end()) return base::Result<selfmaint::registryToolRun>(selfmaint::registryToolRun{1, "ERROR"});
          std::string out = "\r\n" + args.at(1) + "\r\n    Path    REG_SZ    " + it->second + "\r\n\r\n";
          return base::Result<selfmaint::registryToolRun>(selfmaint::registryToolRun{0, out});
        }}) {}
  FakeRegistryTool(const FakeRegistryTool&) = delete;
  FakeRegistryTool& operator=(const FakeRegistryTool&) = delete;
  std::vector<std::vector<std::string>> calls;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> paths_;
  // Declared last, so it is built after the members the handler uses and destroyed before them;
  // the handler is withdrawn while they still exist.
  base::scopedServices installed_;
};

TEST(RegistryToolQuery, OutputLinesParsed) {
  struct row {
    const char* output;
    const char* name;
    bool found;
    const char* type;
    const char* data;
  };
  // Lines are split at runs of blanks and the data is joined again with single spaces, so the
  // three spaces in "Old   Client" come back as one. The value name is matched without regard to
  // case, and %ProgramFiles% is returned unexpanded.
  const row rows[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrin\\Zel27\\client\r\n    Path    REG_SZ    C:\\Games\\Old   Client\r\n\r\n",
       "Path", true, "REG_SZ", "C:\\Games\\Old Client"},
      {"    PATH\tREG_EXPAND_SZ\t%ProgramFiles%\\X\n", "path", true, "REG_EXPAND_SZ", "%ProgramFiles%\\X"},
      // an empty value has only two fields; the first line with more than two wins
      {"    Path    REG_SZ\r\n    Path    REG_SZ    second\r\n", "Path", true, "REG_SZ", "second"},
      {"    Other    REG_SZ    C:\\X\r\n", "Path", false, "", ""},
      {"", "Path", false, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.output);
    auto got = selfmaint::parseRegistryQueryOutput(r.output, r.name);
    ASSERT_EQ(got.has_value(), r.found);
    if (got) {
      EXPECT_EQ(got->first, r.type);
      EXPECT_EQ(got->second, r.data);
    }
  }
}

TEST(RegistryToolQuery, ArgumentsExitCodesAndToolFailure) {
  // The blanks around the data check that the string form of the query returns trimmed text.
  FakeRegistryTool tool({{"HKLM\\SOFTWARE\\K", "  C:\\Games\\Old  "}});
  auto v = selfmaint::queryWindowsRegistryValueString("HKLM\\SOFTWARE\\K", "Path");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->found);
  EXPECT_EQ(v->text, "C:\\Games\\Old");
  EXPECT_EQ(v->path, "HKLM\\SOFTWARE\\K\\Path");
  ASSERT_EQ(tool.calls.size(), 1u);
  EXPECT_EQ(tool.calls[0], (std::vector<std::string>{"query", "HKLM\\SOFTWARE\\K", "/v", "Path"}));

  auto absent = selfmaint::queryWindowsRegistryValueString("HKCU\\SOFTWARE\\None", "Path");
  ASSERT_TRUE(absent);  // the tool's non-zero exit is "not found", no error
  EXPECT_FALSE(absent->found);

  // The failing tool replaces the outer fake for this single query and is withdrawn when the
  // lambda returns. A tool that could not run is an error naming the key and value, unlike exit
  // code 1 above, which means the value is absent.
  auto failed = [] {
    base::scopedServices failing(base::services{
        .registryTool = [](const std::vector<std::string>&) -> base::Result<selfmaint::registryToolRun> {
          return base::Error("нет файла");
        }});
    return selfmaint::queryWindowsRegistryValue("HKLM\\SOFTWARE\\K", "Path");
  }();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "query registry HKLM\\SOFTWARE\\K\\Path: нет файла");
}

// The real tool, on a key of this prefix's user hive whose name holds blanks and shell characters:
// each reaches the tool as part of one argument, and the data comes back whole.
TEST(RegistryToolQuery, RealToolReadsValueUnderKeyWithShellCharacters) {
  // The key lies in the real user hive, because redirecting HKEY_CURRENT_USER works within one
  // process and the tool runs as another. The process id keeps simultaneous test runs apart.
  const std::string sub = fmt::format("Software\\zel27-tests\\regtool {} & echo x | more", GetCurrentProcessId());
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base::wide(sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const std::wstring data = L"C:\\Games\\Old & \"Client\"";
  // The size is in bytes and includes the terminating null, as REG_SZ data requires.
  RegSetValueExW(k, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);

  auto v = selfmaint::queryWindowsRegistryValueString("HKCU\\" + sub, "Path");
  auto missing = selfmaint::queryWindowsRegistryValueString("HKCU\\" + sub, "Absent");
  // Cleanup comes before the assertions: a failing ASSERT leaves the test at once and would
  // otherwise leave the key behind.
  RegDeleteTreeW(HKEY_CURRENT_USER, base::wide(sub).c_str());

  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->found);
  EXPECT_EQ(v->text, "C:\\Games\\Old & \"Client\"");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->found);
}

TEST(ClientRoots, DataRootLegacyRootAndPreviousClientKeysDeduplicated) {
  // Quotes, blanks and a trailing separator are removed and slashes turned, then duplicates are
  // found without regard to case. The first spelling wins, so C:\Games\Old stays and c:\games\OLD
  // is dropped.
  EXPECT_EQ(selfmaint::dedupeRoots({" \"C:/Games/Old/\" ", "", "c:\\games\\OLD", "D:\\X\\", "  "}),
            (std::vector<std::string>{"C:\\Games\\Old", "D:\\X"}));

  // Two of the three keys name the same folder in different spellings, and the WOW6432Node key is
  // unknown to the fake, so the registry adds one root. The order is data root, legacy root, then
  // registry.
  FakeRegistryTool tool({{"HKLM\\SOFTWARE\\Tavrin\\Zel27\\client", "C:\\Games\\Old"},
                         {"HKCU\\SOFTWARE\\Tavrin\\Zel27\\client", "c:\\games\\old\\"}});
  model::launcherEnv env = testing_support::runEnv("C:\\Data\\");
  model::launcherState state;
  state.legacy_import->legacy_root = "D:\\Legacy";
  EXPECT_EQ(selfmaint::ourClientRoots(env, state),
            (std::vector<std::string>{"C:\\Data", "D:\\Legacy", "C:\\Games\\Old"}));
  // Collected into a set because the reads run at the same time and may be recorded in any order.
  // The count of calls shows in addition that no key was asked for twice.
  std::set<std::string> queried;
  for (const auto& call : tool.calls) queried.insert(call.at(1));
  EXPECT_EQ(queried, (std::set<std::string>{"HKLM\\SOFTWARE\\Tavrin\\Zel27\\client",
                                            "HKLM\\SOFTWARE\\WOW6432Node\\Tavrin\\Zel27\\client",
                                            "HKCU\\SOFTWARE\\Tavrin\\Zel27\\client"}));
  EXPECT_EQ(tool.calls.size(), 3u);
}

// A process start costs much of a second under Wine: the three reads go at once, and the caller
// goes on while they run. Each fake run is held until all three are in and the test lets them end;
// reads made one after another, or a caller kept waiting, run into the hold's time limit instead.
TEST(ClientRoots, PreviousClientKeysReadAtOnceWhileTheCallerGoesOn) {
  std::mutex mu;
  std::condition_variable changed;
  int inside = 0;
  bool open = false, allAtOnce = true;
  std::optional<base::scopedServices> tool(std::in_place, base::services{.registryTool = [&](const std::vector<std::string>& args) {
    // Waiting releases this lock, which lets the other runs enter and the test set the flag;
    // holding it throughout would keep the count at one.
    std::unique_lock lock(mu);
    ++inside;
    changed.notify_all();
    // The wait stands to the left of the && so that it takes place even after another run has
    // timed out. One timeout is enough to leave the flag false for good.
    allAtOnce = changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside == 3 && open; }) && allAtOnce;
    // The first four letters of the key become the folder, so the three reads give D:\HKLM twice
    // and D:\HKCU once, and removing duplicates leaves two.
    const std::string out = "    Path    REG_SZ    D:\\" + args.at(1).substr(0, 4) + "\r\n";
    return base::Result<selfmaint::registryToolRun>(selfmaint::registryToolRun{0, out});
  }});
  model::launcherState state;
  // Has to return while the three runs are still held, since they are released a few lines further
  // down. Were it to wait for them, they would sit out their 60 seconds and clear the flag.
  auto roots = selfmaint::clientRoots::read(testing_support::runEnv("C:\\Data"), state);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  changed.notify_all();
  EXPECT_EQ(roots.get(), (std::vector<std::string>{"C:\\Data", "D:\\HKLM", "D:\\HKCU"}));
  // The results are in, so the fake can be withdrawn before the flag is read; its handler refers
  // to local variables of this test.
  tool.reset();
  EXPECT_TRUE(allAtOnce);
}

TEST(ClientPath, ClassifiedByNameRootsAndMarkerFiles) {
  TempDir dir;
  std::string rooted = dir.write("Old\\zelshell.exe", "MZ");
  std::string oneMarker = dir.write("One\\zelshell.exe", "MZ");
  // Marker files are left empty, as their presence is what counts.
  dir.write("One\\dx.dll", "");
  std::string twoMarkers = dir.write("Two\\ZELSHELL.EXE", "MZ");
  dir.write("Two\\zelcmn.dll", "");
  dir.write("Two\\dx.dll", "");
  const std::vector<std::string> roots = {dir / "Old"};
  struct row {
    std::string path;
    clientOrigin want;
  };
  // The file name is checked first, so notepad.exe is no client even under a known root. After
  // that a known root is enough, and outside the roots both marker files must lie beside the
  // program: dx.dll alone leaves it unrecognised.
  const row rows[] = {
      {"", clientOrigin::notClient},
      {dir / "Old\\notepad.exe", clientOrigin::notClient},
      {"\"" + base::replaceAll(rooted, "\\", "/") + "\"", clientOrigin::ours},  // under a root, any spelling
      {oneMarker, clientOrigin::unrecognised},
      {twoMarkers, clientOrigin::ours},
      {"zelshell.exe", clientOrigin::unrecognised},  // no folder part
      {dir / "Absent\\zelshell.exe", clientOrigin::unrecognised},
  };
  for (const auto& r : rows) EXPECT_EQ(selfmaint::classifyClientPath(r.path, "zelshell.exe", roots), r.want) << r.path;

  // Either field may carry the name, in any case; with both empty the answer is no.
  const std::tuple<const char*, const char*, bool> products[] = {
      {"Tavrin Interactive", "", true}, {"", "zel tavrin client", true}, {"Other", "Games", false}, {"", "", false}};
  for (auto [company, product, want] : products) EXPECT_EQ(selfmaint::isTavrinProduct(company, product), want);

  model::launcherEnv env = testing_support::runEnv("C:\\Data");
  EXPECT_EQ(selfmaint::clientExeName(env), "zelshell.exe");
  // The client's file name follows the configured payload path: blanks are trimmed and the folder
  // is cut off at a forward slash too.
  env.payloadRelpath = " bin/Client.exe ";
  EXPECT_EQ(selfmaint::clientExeName(env), "Client.exe");
}

// A scratch installation: its own data root, Start-menu folders and current-user hive, and a clock.
class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set first, so that stamps made during a test are known in advance.
    setNow("2026-12-14T10:00:00Z");
    env = testing_support::runEnv(dir / "root");
    env.launcherDir = dir / "Programs\\Tavrin";
    launcherPath = dir.write("Programs\\Tavrin\\zel27-launcher.exe", "MZ");
    oldClient = dir.write("OldClient\\zelshell.exe", "MZ");
    // The old client has no marker files beside it, so this root is what makes it count as ours.
    roots = {env.rootDir, dir / "OldClient"};
  }
  void TearDown() override { clock.reset(); }
  // Replaces the current test clock, so a test can move time on. A failed ASSERT here leaves just
  // this method, not the test that called it.
  void setNow(const char* at) {
    auto t = base::parseRFC3339(at);
    ASSERT_TRUE(t);
    clock.emplace(*t);
  }
  std::optional<testing_support::TestClock> clock;
  std::string userLink() const { return dir / "AppData\\Microsoft\\Windows\\Start Menu\\Programs\\Tavrin\\Tavrin Online Games.lnk"; }
  std::string allUsersLink() const {
    return dir / "ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Tavrin\\Tavrin Online Games.lnk";
  }
  // Passes empty launcher names, so the launcher is known by its own path here. The result tells
  // whether the state changed and needs saving.
  bool apply() { return selfmaint::applyEntryPoints(state, launcherPath, roots, env, {}); }

  TempDir dir;
  ScratchHKCU hkcu;
  // Must come after the temporary directory, whose path it uses. Together with ProgramData it
  // keeps the shortcuts out of the real Start menu.
  ScopedEnvVar appData{"APPDATA", dir / "AppData"};
  ScopedEnvVar programData{"ProgramData", dir / "ProgramData"};
  model::launcherEnv env;
  std::string launcherPath, oldClient;
  std::vector<std::string> roots;
  model::launcherState state;
};

TEST_F(EntryPoints, StartMenuFoldersPerUserFirst) {
  EXPECT_EQ(selfmaint::startMenuProgramDirs(),
            (std::vector<std::string>{dir / "AppData\\Microsoft\\Windows\\Start Menu\\Programs",
                                      dir / "ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"}));
  // A variable of blanks counts as missing and its folder is left out, which leaves the all-users
  // one.
  ScopedEnvVar noAppData("APPDATA", "  ");
  EXPECT_EQ(selfmaint::startMenuProgramDirs().size(), 1u);
}

TEST_F(EntryPoints, PreviousClientRunValuesTakenOverOnce) {
  // One marker file and no known root make this client unrecognised: its Run value is listed as
  // unknown and stays in the registry, while the recognised one is removed.
  dir.write("Loose\\zelshell.exe", "MZ");
  dir.write("Loose\\dx.dll", "");
  putRunValue("Client", oldClient + " /min");
  putRunValue("Loose", "\"" + (dir / "Loose\\zelshell.exe") + "\"");
  putRunValue("Notepad", "C:\\windows\\notepad.exe");
  putRunValue("Launcher", R"("D:\Else\zel27-launcher.exe" --autostart)");  // the launcher's own file name

  selfmaint::disableLegacyClientAutoStart(state, launcherPath, roots, env);
  const auto& ep = *state.entry_points;
  EXPECT_EQ(ep.autostart_adopted_at, "2026-12-14T10:00:00Z");
  EXPECT_FALSE(runValue("Client"));
  ASSERT_EQ(ep.disabled_autostart.size(), 1u);
  EXPECT_EQ(ep.disabled_autostart[0].name, "Client");
  // The whole command, arguments included, is recorded with its key and time, so the state holds
  // enough to tell what was removed.
  EXPECT_EQ(ep.disabled_autostart[0].command, oldClient + " /min");
  EXPECT_EQ(ep.disabled_autostart[0].key, "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(ep.disabled_autostart[0].at, "2026-12-14T10:00:00Z");
  ASSERT_EQ(ep.unknown_autostart.size(), 1u);
  EXPECT_EQ(ep.unknown_autostart[0].name, "Loose");
  EXPECT_TRUE(runValue("Loose"));
  EXPECT_TRUE(runValue("Notepad"));
  EXPECT_TRUE(runValue("Launcher"));

  // Stamped: nothing is examined again.
  putRunValue("Client", oldClient);
  selfmaint::disableLegacyClientAutoStart(state, launcherPath, roots, env);
  EXPECT_TRUE(runValue("Client"));
  EXPECT_EQ(state.entry_points->disabled_autostart.size(), 1u);
}

TEST_F(EntryPoints, RunValueTakeoverNotStampedWhenTheKeyCannotBeListed) {
  {
    entry_fixtures::DeletedHKCU broken;
    selfmaint::disableLegacyClientAutoStart(state, launcherPath, roots, env);
  }
  // With no stamp and no list set, a later run examines the key again; stamping here would skip
  // the takeover for good.
  EXPECT_EQ(state.entry_points->autostart_adopted_at, "");
  EXPECT_FALSE(state.entry_points->disabled_autostart.isSet());
}

TEST_F(EntryPoints, PreviousClientShortcutRepointed) {
  ASSERT_TRUE(selfmaint::writeShortcut(userLink(), oldClient, "old"));
  // The link starts a client under a known root, so it is rewritten in place to start the
  // launcher, and the old target is kept in the state. No second link is made for all users.
  selfmaint::maintainStartMenuShortcut(state, launcherPath, roots, env, {});
  const auto& ep = *state.entry_points;
  EXPECT_EQ(ep.shortcut_path, userLink());
  EXPECT_TRUE(selfmaint::samePath(ep.shortcut_replaced_target, oldClient)) << ep.shortcut_replaced_target;
  EXPECT_EQ(ep.shortcut_updated_at, "2026-12-14T10:00:00Z");
  EXPECT_EQ(ep.shortcut_note, "");
  EXPECT_TRUE(selfmaint::samePath(shortcutTarget(userLink()), launcherPath));
  EXPECT_FALSE(base::fs::exists(allUsersLink()));
}

TEST_F(EntryPoints, LauncherFileOfAnotherInstallRepointedWhenRecognised) {
  std::string other = dir.write("Elsewhere\\zel27-launcher.exe", "MZ");
  ASSERT_TRUE(selfmaint::writeShortcut(userLink(), other, "old"));
  selfmaint::launcherFileNames names;
  // The other copy lies outside the roots and is no client, so this check on the file name is what
  // allows the repointing.
  names.isOurs = [](const std::string& p) { return base::asciiLower(selfmaint::winPathBase(p)) == "zel27-launcher.exe"; };
  selfmaint::maintainStartMenuShortcut(state, launcherPath, roots, env, names);
  EXPECT_TRUE(selfmaint::samePath(shortcutTarget(userLink()), launcherPath));
  EXPECT_EQ(state.entry_points->shortcut_path, userLink());
}

TEST_F(EntryPoints, ForeignShortcutLeftAndNoSecondOneMade) {
  std::string foreign = dir.write("Foreign\\game.exe", "MZ");
  ASSERT_TRUE(selfmaint::writeShortcut(userLink(), foreign, "x"));
  // A foreign program under the launcher's shortcut name blocks the upkeep: the link is kept, the
  // note names its target, and no path is stored because the launcher owns no shortcut.
  selfmaint::maintainStartMenuShortcut(state, launcherPath, roots, env, {});
  const auto& ep = *state.entry_points;
  EXPECT_EQ(ep.shortcut_note, "ярлык " + userLink() + " ведёт на постороннюю программу (" + shortcutTarget(userLink()) +
                                  ") — оставлен как есть");
  EXPECT_EQ(ep.shortcut_path, "");
  EXPECT_TRUE(selfmaint::samePath(shortcutTarget(userLink()), foreign));
  EXPECT_FALSE(base::fs::exists(allUsersLink()));
}

TEST_F(EntryPoints, AllUsersShortcutNotRepointableGivesPerUserOne) {
  ASSERT_TRUE(selfmaint::writeShortcut(allUsersLink(), oldClient, "old"));
  // The all-users shortcut can be read but not rewritten (as without administrator rights).
  HANDLE held = CreateFileW(base::wide(allUsersLink()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  // Sharing for reading alone makes any attempt to open the file for writing or deleting fail,
  // whatever rights the test runs with.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // A note from an earlier run must disappear once the upkeep succeeds, which the check for an
  // empty note below relies on.
  state.entry_points->shortcut_note = "stale";
  selfmaint::maintainStartMenuShortcut(state, launcherPath, roots, env, {});
  CloseHandle(held);
  const auto& ep = *state.entry_points;
  EXPECT_TRUE(selfmaint::samePath(shortcutTarget(allUsersLink()), oldClient));
  EXPECT_EQ(ep.shortcut_path, userLink());
  EXPECT_EQ(ep.shortcut_note, "");
  // Stays empty because the per-user link is new; the old client's link is still there and nothing
  // was replaced.
  EXPECT_EQ(ep.shortcut_replaced_target, "");
  EXPECT_TRUE(selfmaint::samePath(shortcutTarget(userLink()), launcherPath));
}

TEST_F(EntryPoints, UnreadableShortcutNotedAndLeft) {
  dir.write("AppData\\Microsoft\\Windows\\Start Menu\\Programs\\Tavrin\\Tavrin Online Games.lnk", "garbage");
  // Content that is neither a link nor blank might belong to someone, so it is reported and left
  // byte for byte, in contrast to the blank files of the next test.
  selfmaint::maintainStartMenuShortcut(state, launcherPath, roots, env, {});
  EXPECT_TRUE(base::startsWith(state.entry_points->shortcut_note, "не удалось прочитать ярлык " + userLink() + ": "))
      << state.entry_points->shortcut_note;
  EXPECT_EQ(*base::fs::readFile(userLink()), "garbage");
}

TEST_F(EntryPoints, BlankShortcutOfOurNameRewritten) {
  // What a power cut leaves of a shortcut whose data never reached the disk: nothing, or zeros.
  const std::string blanks[] = {"", std::string(1536, '\0')};
  for (const std::string& blank : blanks) {
    dir.write("AppData\\Microsoft\\Windows\\Start Menu\\Programs\\Tavrin\\Tavrin Online Games.lnk", blank);
    *state.entry_points = {};
    // A blank file holds nothing worth keeping, so it is rewritten without a note. The state is
    // cleared before each round, so the values checked come from that round.
    selfmaint::maintainStartMenuShortcut(state, launcherPath, roots, env, {});
    const auto& ep = *state.entry_points;
    EXPECT_EQ(ep.shortcut_note, "") << blank.size();
    EXPECT_EQ(ep.shortcut_path, userLink());
    EXPECT_EQ(ep.shortcut_updated_at, "2026-12-14T10:00:00Z");
    EXPECT_TRUE(selfmaint::samePath(shortcutTarget(userLink()), launcherPath)) << blank.size();
    EXPECT_FALSE(base::fs::exists(allUsersLink()));
  }
}

TEST_F(EntryPoints, FullUpkeepThenNothingChanges) {
  putRunValue("Client", oldClient + " /min");
  putRunValue("Tavrin Online Games", "\"" + launcherPath + "\" --autostart");
  // One call does the whole upkeep: the old client's Run value goes, the launcher's own Run value
  // goes, the shortcut is made and the uninstall entry is registered.
  EXPECT_TRUE(apply());
  const auto& ep = *state.entry_points;
  EXPECT_EQ(ep.disabled_autostart.size(), 1u);
  EXPECT_EQ(ep.own_registry_autostart_removed_at, "2026-12-14T10:00:00Z");
  EXPECT_FALSE(runValue("Tavrin Online Games"));
  EXPECT_EQ(ep.shortcut_path, userLink());
  EXPECT_EQ(ep.uninstall_key, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TavrinOnlineGames");

  // A day later, so a shortcut that was needlessly rewritten would show as a newer stamp. With
  // nothing to do the call reports no change.
  setNow("2026-12-15T10:00:00Z");
  EXPECT_FALSE(apply());
  EXPECT_EQ(state.entry_points->shortcut_updated_at, "2026-12-14T10:00:00Z");

  // A changed note is a change.
  ASSERT_TRUE(base::fs::removeFile(userLink()));
  ASSERT_TRUE(selfmaint::writeShortcut(userLink(), dir.write("Foreign\\game.exe", "MZ"), "x"));
  // The launcher's link was swapped for one that starts a foreign program. That file is left as it
  // is, but the new note alters the state, and this alone makes the call report a change.
  EXPECT_TRUE(apply());
}

TEST_F(EntryPoints, AdoptLoadsAppliesAndSaves) {
  // The fixture's list of roots is not passed to the call below, so the old client's folder can be
  // learned just from this key.
  FakeRegistryTool tool({{"HKLM\\SOFTWARE\\Tavrin\\Zel27\\client", dir / "OldClient"}});
  putRunValue("Client", oldClient);
  selfmaint::adoptEntryPoints(env, {});
  // Read back from the data root, which shows that the result was saved and not merely held in
  // memory.
  auto loaded = model::readStandState(env.rootDir);
  ASSERT_TRUE(loaded && loaded->has_value());
  const auto& ep = *(*loaded)->entry_points;
  ASSERT_EQ(ep.disabled_autostart.size(), 1u);  // recognised through the previous client's key
  EXPECT_FALSE(runValue("Client"));
  EXPECT_EQ(ep.shortcut_path, userLink());
  auto self = base::executablePath();
  ASSERT_TRUE(self);
  // The shortcut starts the installed launcher: the launcher directory and the running file's name.
  EXPECT_TRUE(selfmaint::samePath(shortcutTarget(userLink()), env.launcherDir + "\\" + selfmaint::winPathBase(*self)));
  // One query for each of the three keys: the roots are read once and shared by the steps.
  EXPECT_EQ(tool.calls.size(), 3u);
}

}  // namespace
