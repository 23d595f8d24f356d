/*
 * Exercises how the launcher starts with Windows: the command line it registers, values of the
 * current user's Run key, the shortcut in the Startup folder, and the one-time move away from Run
 * values. The tests work on a redirected user hive and temporary folders, with APPDATA pointed at
 * them where the Startup folder is looked up. Run values and shortcuts are matched by the
 * executable they start, so a foreign program under the launcher's name survives. The migration
 * records its result in the launcher state, and the time stamp there makes later calls do nothing.
 */
#include "selfmaint/autostart.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_tree.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "entry_fixtures.h"
#include "model/state.h"
#include "model/state_entry_points.h"
#include "selfmaint/paths.h"
#include "support/peer.h"
#include "support/run_env.h"
#include "win/bind.h"
#include "support/test_clock.h"
#include "support/testing.h"

namespace {

using entry_fixtures::putRunValue;
using entry_fixtures::runValue;
using entry_fixtures::ScopedEnvVar;
using entry_fixtures::shortcutTarget;
using testing_support::ScratchHKCU;
using testing_support::TempDir;

// What self-install says about launcher files, for these tests.
selfmaint::launcherFileNames testNames() {
  selfmaint::launcherFileNames n;
  // Looks at the file name alone, in lower case, so the folder does not matter: D:\Old
  // Place\zel2-launcher.exe counts as ours, while D:\Tools\other.exe does not.
  n.isOurs = [](const std::string& path) {
    std::string b = base::asciiLower(selfmaint::winPathBase(path));
    return b == "zel2-launcher.exe" || b == "zel27-launcher.exe";
  };
  return n;
}

// Covers the string helpers that the Run-key and shortcut code relies on; nothing here touches the
// registry or the disk.
TEST(AutoStartCommandLine, ArgumentsCommandAndExecutablePart) {
  struct row {
    const char* launcher;
    const char* env;
    const char* command;
  };
  // The environment is spelled out only when the file name does not already tell it. Both "prod"
  // and an empty name count as the default and add no -env.
  const row rows[] = {
      {R"(C:\P\zel27-launcher.exe)", "prod", R"("C:\P\zel27-launcher.exe" --autostart)"},
      {R"(C:\P\zel27-launcher.exe)", "", R"("C:\P\zel27-launcher.exe" --autostart)"},
      {R"(C:\P\zel27-launcher.exe)", "beta", R"("C:\P\zel27-launcher.exe" -env beta --autostart)"},
      // the file name implies beta
      {R"(C:\P\zel27-launcher-beta.exe)", "beta", R"("C:\P\zel27-launcher-beta.exe" --autostart)"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(selfmaint::autoStartCommand(r.launcher, r.env), r.command);
  }
  EXPECT_EQ(selfmaint::autoStartArgs(R"(C:\P\zel27-launcher.exe)", "beta"),
            (std::vector<std::string>{"-env", "beta", "--autostart"}));
  EXPECT_EQ(selfmaint::autoStartValueName("beta"), "Tavrin Online Games (beta)");

  // A quoted path runs to the closing quote, and without one to the end of the string, so "--x"
  // stays in the result. An unquoted path ends at the first space or tab.
  const std::pair<const char*, const char*> exes[] = {
      {R"(  "C:\Program Files\Tavrin\zel27-launcher.exe" --autostart)", R"(C:\Program Files\Tavrin\zel27-launcher.exe)"},
      {R"("C:\Program Files\unterminated.exe --x)", R"(C:\Program Files\unterminated.exe --x)"},
      {R"(C:\Old\zelshell.exe /min)", R"(C:\Old\zelshell.exe)"},
      {"C:\\Old\\zelshell.exe\t/min", R"(C:\Old\zelshell.exe)"},
      {"", ""},
  };
  for (auto [command, exe] : exes) EXPECT_EQ(selfmaint::AutoStartExePath(command), exe) << command;

  struct same {
    const char* command;
    const char* path;
    bool want;
  };
  // Both sides are compared as paths: case, slash direction and a trailing separator are ignored,
  // and so are the arguments of the command. The first argument is a command and may be quoted,
  // the second must be a bare path. Two empty paths do not count as equal.
  const same sames[] = {
      {R"("C:\P\zel27-launcher.exe" --autostart)", "c:/p/ZEL27-LAUNCHER.EXE\\", true},
      {R"(C:\P\zel27-launcher.exe)", R"(C:\P\zel27-launcher.exe)", true},
      {R"("C:\P\zel2-launcher.exe" --autostart)", R"(C:\P\zel27-launcher.exe)", false},
      {R"("" --autostart)", "", false},  // no executable part
      {R"(C:\P\zel27-launcher.exe)", R"("C:\P\zel27-launcher.exe")", false},  // quotes are not stripped
  };
  for (const auto& s : sames) EXPECT_EQ(selfmaint::SameAutoStartTarget(s.command, s.path), s.want) << s.command;
}

TEST(LauncherPath, InstalledNameInLauncherDirElseDataRoot) {
  // The copy number a browser adds to a repeated download is dropped, and so is the ".new" of the
  // next case, so that the launcher is installed under its plain name. The "-beta" part is kept,
  // since the environment is read from it.
  EXPECT_EQ(selfmaint::installedLauncherPath(R"(C:\P)", R"(C:\Users\u\Downloads\zel27-launcher (2).exe)"),
            R"(C:\P\zel27-launcher.exe)");
  EXPECT_EQ(selfmaint::installedLauncherPath(R"(C:\P)", R"(C:\P\zel27-launcher.new.exe)"), R"(C:\P\zel27-launcher.exe)");
  EXPECT_EQ(selfmaint::installedLauncherPath(R"(D:\)", R"(zel27-launcher-beta.exe)"), R"(D:\zel27-launcher-beta.exe)");

  // The path is built from the running program's own file name, which here is the test binary, so
  // the expected value is computed and not written out.
  auto self = base::executablePath();
  ASSERT_TRUE(self);
  model::launcherEnv env = testing_support::runEnv(R"(C:\Data)");
  env.launcherDir = R"(C:\Programs\Tavrin)";
  auto p = selfmaint::currentLauncherPath(env);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, R"(C:\Programs\Tavrin\)" + base::winpath::base(*self));
  // A launcher directory of blanks counts as not set, and the data root takes its place.
  env.launcherDir = "  ";
  p = selfmaint::currentLauncherPath(env);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, R"(C:\Data\)" + base::winpath::base(*self));
}

TEST(RunKey, ListRemoveOnlyUnchangedAndSwitchOff) {
  ScratchHKCU hkcu;
  auto none = selfmaint::AutoStartEntries();
  ASSERT_TRUE(none) << none.error().message();  // no Run key at all
  EXPECT_TRUE(none->empty());

  putRunValue("A", R"("C:\P\zel27-launcher.exe" --autostart)");
  putRunValue("B", R"(C:\Other\tool.exe)");
  auto entries = selfmaint::AutoStartEntries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].Name, "B");
  EXPECT_EQ((*entries)[1].Command, R"(C:\Other\tool.exe)");

  // A value changed since it was listed stays.
  auto changed = selfmaint::RemoveAutoStart("B", R"(C:\Other\TOOL.exe)");
  // The listed command must match the stored one exactly, case included: TOOL.exe and tool.exe
  // name the same file, yet the removal is refused. This keeps a value that someone rewrote
  // between listing and removal.
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "запись автозапуска \"B\" изменилась после чтения — не трогаем");
  EXPECT_TRUE(runValue("B"));
  // Blanks around the command are the one difference that is tolerated.
  EXPECT_TRUE(selfmaint::RemoveAutoStart("B", "  C:\\Other\\tool.exe "));
  EXPECT_FALSE(runValue("B"));
  EXPECT_TRUE(selfmaint::RemoveAutoStart("B", "anything"));  // absent: nothing to do

  // Switching off removes only a value that starts the same executable.
  putRunValue("C", R"(C:\Other\tool.exe /x)");
  // A value that starts another program is left in place, and the call still succeeds, because the
  // launcher is not started by it either way.
  EXPECT_TRUE(selfmaint::SetAutoStart("C", R"("C:\P\zel27-launcher.exe" --autostart)"));
  EXPECT_TRUE(runValue("C"));
  // Unlike RemoveAutoStart, this compares just the executable part, so other slashes, other case
  // and the extra -env do not keep the value. The repeated call below finds nothing and succeeds
  // too.
  EXPECT_TRUE(selfmaint::SetAutoStart("A", R"("c:/p/zel27-launcher.exe" -env beta --autostart)"));
  EXPECT_FALSE(runValue("A"));
  EXPECT_TRUE(selfmaint::SetAutoStart("A", R"("C:\P\zel27-launcher.exe" --autostart)"));
}

class StartupShortcut : public ::testing::Test {
 protected:
  // Has to stay the first member: the paths below are built from it in order of declaration. The
  // Startup folder is merely named here, so writing the first shortcut must also create it.
  TempDir dir;
  std::string startup = dir / "Startup";
  std::string launcherPath = dir.write("P\\zel27-launcher.exe", "MZ");
  std::string other = dir.write("Other\\tool.exe", "MZ");
};

TEST_F(StartupShortcut, OnWritesOffRemovesOnlyOurs) {
  std::string link = selfmaint::autoStartShortcutPath(startup, "beta");
  EXPECT_EQ(link, startup + "\\Tavrin Online Games (beta).lnk");
  // With no shortcut on disk the answer is simply "off", not an error.
  EXPECT_FALSE(selfmaint::autoStartShortcutEnabled(startup, "beta", launcherPath));

  // An existing shortcut of that name is replaced whatever it started.
  ASSERT_TRUE(selfmaint::writeShortcut(link, other, "x"));
  ASSERT_TRUE(selfmaint::setAutoStartShortcut(startup, "beta", launcherPath, selfmaint::autoStart::on));
  EXPECT_TRUE(selfmaint::samePath(shortcutTarget(link), launcherPath));
  EXPECT_TRUE(selfmaint::autoStartShortcutEnabled(startup, "beta", launcherPath));
  EXPECT_FALSE(selfmaint::autoStartShortcutEnabled(startup, "prod", launcherPath));  // another name

  // Off deletes the file because its target is this launcher. Repeating it with the file gone is a
  // success, so callers need not check first.
  ASSERT_TRUE(selfmaint::setAutoStartShortcut(startup, "beta", launcherPath, selfmaint::autoStart::off));
  EXPECT_FALSE(base::fs::exists(link));
  EXPECT_TRUE(selfmaint::setAutoStartShortcut(startup, "beta", launcherPath, selfmaint::autoStart::off));

  // A shortcut of that name that starts another program is left, and reads as off.
  ASSERT_TRUE(selfmaint::writeShortcut(link, other, "x"));
  EXPECT_FALSE(selfmaint::autoStartShortcutEnabled(startup, "beta", launcherPath));
  EXPECT_TRUE(selfmaint::setAutoStartShortcut(startup, "beta", launcherPath, selfmaint::autoStart::off));
  EXPECT_TRUE(selfmaint::samePath(shortcutTarget(link), other));

  // An unreadable shortcut: switching off reports it.
  std::string broken = dir.write("Broken\\Tavrin Online Games.lnk", "not a link");
  // Off has to read the target before it may delete anything. When the read fails, ownership is
  // unknown, so the call fails and the file stays. The "prod" name carries no suffix, which is why
  // it finds this file.
  EXPECT_FALSE(selfmaint::setAutoStartShortcut(dir / "Broken", "prod", launcherPath, selfmaint::autoStart::off));
  EXPECT_TRUE(base::fs::exists(broken));
}

// A launcher in a folder with characters the shell and the command interpreter read as their own (one
// "%": two could frame a variable, and the launcher refuses such folders): the Startup shortcut keeps the
// path as it is, and started through the shell it runs that launcher, in its folder, with --autostart
// (the fake payload stands in for the launcher and writes down how it started).
TEST_F(StartupShortcut, ShellStartsTheLauncherOfAPercentFolder) {
  const std::string exe = dir / "x 100% &^!\\zel27-launcher.exe";
  ASSERT_TRUE(base::fs::mkdirAll(base::winpath::dir(exe)));
  // The fake payload is copied under the launcher's name, so the shortcut has a real program to
  // start at that very path.
  ASSERT_TRUE(CopyFileW((testing_support::binaryDir() + L"\\fake_payload.exe").c_str(), base::wide(exe).c_str(), FALSE));
  ASSERT_TRUE(selfmaint::setAutoStartShortcut(startup, "prod", exe, selfmaint::autoStart::on));
  const std::string link = selfmaint::autoStartShortcutPath(startup, "prod");
  // Compared as exact text and not with samePath, so a percent sign that was expanded or escaped
  // on the way would show.
  EXPECT_EQ(shortcutTarget(link), exe);

  const std::string out = dir / "starts.jsonl";
  // Must be set before the launch, since the started process inherits the environment and learns
  // from it where to write its record.
  ScopedEnvVar record("ZEL27_FAKE_PAYLOAD_OUT", out);
  const win::Proc<decltype(::ShellExecuteExW)> shellExecuteEx{L"shell32.dll", "ShellExecuteExW"};
  std::wstring file = base::wide(link);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // The process handle is asked for so that the test can wait on it, error boxes are suppressed
  // because nobody would close them, and NOASYNC makes the call finish the launch before it
  // returns, as this thread runs no message loop.
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  sei.lpFile = file.c_str();
  sei.nShow = SW_HIDE;
  ASSERT_TRUE(shellExecuteEx(&sei)) << GetLastError();
  // The shell may report success without giving a process handle. Waiting on the handle is
  // therefore optional, and the loop below, which looks for the output file, covers both cases.
  if (sei.hProcess != nullptr) {
    WaitForSingleObject(sei.hProcess, 30000);
    CloseHandle(sei.hProcess);
  }
  for (int i = 0; i < 600 && !base::fs::exists(out); ++i) Sleep(100);  // up to a minute on a busy machine
  auto text = base::fs::readFile(out);
  ASSERT_TRUE(text) << text.error().message();
  auto start = base::json::parse(*text);
  ASSERT_TRUE(start) << *text;
  EXPECT_EQ((*start)["args"].get<std::vector<std::string>>(), std::vector<std::string>{"--autostart"}) << *text;
  EXPECT_TRUE(selfmaint::samePath((*start)["cwd"].get<std::string>(), base::winpath::dir(exe))) << *text;
}

TEST_F(StartupShortcut, FolderFromAppDataAndMissingAppData) {
  {
    // Blanks around the variable's value are trimmed. The inner scope restores APPDATA before the
    // next override begins.
    ScopedEnvVar appData("APPDATA", " " + dir.path() + " ");
    EXPECT_EQ(selfmaint::autoStartDir(), dir / "Microsoft\\Windows\\Start Menu\\Programs\\Startup");
  }
  ScopedEnvVar appData("APPDATA", std::nullopt);
  EXPECT_EQ(selfmaint::autoStartDir(), "");
  // An empty folder must end in an error when switching on; otherwise the link would be made from
  // a path with no folder. Asking whether it is enabled just answers no.
  auto on = selfmaint::setAutoStartShortcut(selfmaint::autoStartDir(), "prod", launcherPath, selfmaint::autoStart::on);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "не удалось определить папку автозагрузки");
  EXPECT_FALSE(selfmaint::autoStartShortcutEnabled(selfmaint::autoStartDir(), "prod", launcherPath));
}

class OwnRunValueMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed instant, because the tests compare the stamp in the state with this exact text.
    auto t = base::parseRFC3339("2026-12-14T10:00:00Z");
    ASSERT_TRUE(t);
    clock.emplace(*t);
    env.environment = "prod";
  }
  void TearDown() override { clock.reset(); }
  std::optional<testing_support::TestClock> clock;
  // Must name the same folder that autoStartDir derives from APPDATA, which the fixture points at
  // the root of the temporary directory.
  std::string startupDir() const { return dir / "Microsoft\\Windows\\Start Menu\\Programs\\Startup"; }

  TempDir dir;
  ScratchHKCU hkcu;
  ScopedEnvVar appData{"APPDATA", dir.path()};
  model::launcherEnv env = testing_support::runEnv(dir / "root");
  std::string launcherPath = dir.write("P\\zel27-launcher.exe", "MZ");
  model::launcherState state;
};

TEST_F(OwnRunValueMigration, RemovesOurValuesKeepsForeignOnesAndStampsOnce) {
  putRunValue("Tavrin Online Games", "\"" + launcherPath + "\" --autostart");
  putRunValue("Other", "\"" + launcherPath + "\" --autostart");  // another name: not ours to touch
  // A value goes when both its name and its executable are the launcher's. "Other" starts the very
  // same file but has a different name, so it stays.
  selfmaint::dropOwnRegistryAutoStart(state, launcherPath, env, testNames());
  EXPECT_FALSE(runValue("Tavrin Online Games"));
  EXPECT_TRUE(runValue("Other"));
  EXPECT_EQ(state.entry_points->own_registry_autostart_removed_at, "2026-12-14T10:00:00Z");
  // The notes are set yet empty, which tells a finished run with nothing to report from one that
  // has not taken place.
  EXPECT_TRUE(state.entry_points->own_registry_autostart_notes.isSet());
  EXPECT_TRUE(state.entry_points->own_registry_autostart_notes.empty());

  // Stamped: a value that appears later is left alone.
  putRunValue("Tavrin Online Games", "\"" + launcherPath + "\" --autostart");
  selfmaint::dropOwnRegistryAutoStart(state, launcherPath, env, testNames());
  EXPECT_TRUE(runValue("Tavrin Online Games"));
}

TEST_F(OwnRunValueMigration, OlderLauncherRemovedForeignProgramNoted) {
  env.environment = "beta";
  // Neither this folder nor the file exists; the value is recognised by the file name through
  // testNames, which covers older launchers installed elsewhere.
  putRunValue("Tavrin Online Games (beta)", R"("D:\Old Place\zel2-launcher.exe" --autostart)");
  selfmaint::dropOwnRegistryAutoStart(state, launcherPath, env, testNames());
  EXPECT_FALSE(runValue("Tavrin Online Games (beta)"));
  EXPECT_TRUE(state.entry_points->own_registry_autostart_notes.empty());

  // Clears the stamp of the first run. With it still set, the next call would return early and the
  // foreign value would not be looked at.
  state = {};
  putRunValue("Tavrin Online Games (beta)", R"("D:\Tools\other.exe" --autostart)");
  selfmaint::dropOwnRegistryAutoStart(state, launcherPath, env, testNames());
  EXPECT_TRUE(runValue("Tavrin Online Games (beta)"));
  EXPECT_EQ(state.entry_points->own_registry_autostart_notes,
            (std::vector<std::string>{
                R"x(запись "Tavrin Online Games (beta)" ведёт на постороннее (D:\Tools\other.exe) — оставлена как есть)x"}));
  // A foreign value is noted but does not hold the stamp back, so the same note is not produced at
  // every start.
  EXPECT_FALSE(state.entry_points->own_registry_autostart_removed_at.empty());
}

TEST_F(OwnRunValueMigration, OldStartupShortcutOfAnEarlierInstall) {
  std::string link = startupDir() + "\\Tavrin Online Games.lnk";
  std::string oldLauncher = dir.write("OldInstall\\zel27-launcher.exe", "MZ");
  ASSERT_TRUE(selfmaint::writeShortcut(link, oldLauncher, "old"));
  // The shortcut's target is another copy of the launcher, recognised by its name but at a
  // different path, so the link is deleted and a note says so.
  selfmaint::dropOwnRegistryAutoStart(state, launcherPath, env, testNames());
  EXPECT_FALSE(base::fs::exists(link));
  ASSERT_EQ(state.entry_points->own_registry_autostart_notes.size(), 1u);
  EXPECT_TRUE(base::startsWith(state.entry_points->own_registry_autostart_notes[0], "снят ярлык автозагрузки прежней установки ("))
      << state.entry_points->own_registry_autostart_notes[0];

  // A shortcut that starts another program stays; one that starts this launcher gives no note.
  state = {};
  std::string other = dir.write("Other\\tool.exe", "MZ");
  ASSERT_TRUE(selfmaint::writeShortcut(link, other, "x"));
  selfmaint::dropOwnRegistryAutoStart(state, launcherPath, env, testNames());
  EXPECT_TRUE(base::fs::exists(link));
  ASSERT_EQ(state.entry_points->own_registry_autostart_notes.size(), 1u);
  EXPECT_EQ(state.entry_points->own_registry_autostart_notes[0],
            "ярлык автозагрузки ведёт на постороннее (" + shortcutTarget(link) + ") — оставлен как есть");

  state = {};
  // The link now starts the current launcher, so it is the wanted form of autostart: it stays and
  // there is nothing to note.
  ASSERT_TRUE(selfmaint::setAutoStartShortcut(startupDir(), "prod", launcherPath, selfmaint::autoStart::on));
  selfmaint::dropOwnRegistryAutoStart(state, launcherPath, env, testNames());
  EXPECT_TRUE(base::fs::exists(link));
  EXPECT_TRUE(state.entry_points->own_registry_autostart_notes.empty());
}

TEST(OwnRunValueMigrationUnreadable, NotStampedWhenTheRunKeyCannotBeListed) {
  TempDir dir;
  ScopedEnvVar appData("APPDATA", dir.path());
  model::launcherEnv env = testing_support::runEnv(dir / "root");
  model::launcherState state;
  {
    // Lives just for the call, so the user hive is back in place before the results are checked.
    entry_fixtures::DeletedHKCU broken;
    selfmaint::dropOwnRegistryAutoStart(state, dir / "zel27-launcher.exe", env, testNames());
  }
  // An empty stamp leaves the migration open, so a later start tries again once the key can be
  // read. The reason is kept in the notes.
  EXPECT_EQ(state.entry_points->own_registry_autostart_removed_at, "");
  ASSERT_EQ(state.entry_points->own_registry_autostart_notes.size(), 1u);
  EXPECT_TRUE(base::startsWith(state.entry_points->own_registry_autostart_notes[0], "автозагрузка не прочитана: "))
      << state.entry_points->own_registry_autostart_notes[0];
}

}  // namespace
