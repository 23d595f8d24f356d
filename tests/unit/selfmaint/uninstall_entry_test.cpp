/*
 * Checks the entry in the Windows list of installed programs: its key names, its uninstall
 * commands, its size figure and its upkeep in the registry. The plain tests compare pure functions
 * with tables of rows. The MaintainUninstallEntry tests call maintainUninstallEntry repeatedly on
 * one launcherState against a scratch registry and a settable clock. Between calls they change the
 * version, the files or the registry, then compare what the state records with what regText and
 * regDword read back. The time recorded in uninstall_registered_at serves as proof of whether a
 * call wrote anything.
 */
#include "selfmaint/uninstall_entry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "content/cleanup.h"
#include "model/state.h"
#include "model/state_entry_points.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "support/run_env.h"
#include "support/test_clock.h"
#include "support/testing.h"

namespace {

using testing_support::ScratchHKCU;
using testing_support::TempDir;

TEST(UninstallEntryNames, KeysAndDisplayNames) {
  struct row {
    const char* env;
    const char* keyName;
    const char* displayName;
  };
  // An empty environment name must lead to the same key and title as "prod".
  const row rows[] = {
      {"prod", "TavrinOnlineGames", "Tavrin Online Games"},
      {"", "TavrinOnlineGames", "Tavrin Online Games"},
      {"beta", "TavrinOnlineGames-beta", "Tavrin Online Games (beta)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.env);
    EXPECT_EQ(selfmaint::UninstallKeyName(r.env), r.keyName);
    EXPECT_EQ(selfmaint::UninstallKey(r.env),
              std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + r.keyName);
    EXPECT_EQ(selfmaint::uninstallDisplayName(r.env), r.displayName);
  }
}

// The commands of the entry: options before the command word (the command line reads none after it),
// and the data root and launcher directory whenever a start without them would pick others.
TEST(UninstallEntryNames, CommandsCarryTheirOptionsBeforeTheCommandWord) {
  using selfmaint::uninstallQuiet;
  // A marker of its own is needed because an empty dir is a real input: one row below passes ""
  // and expects no -launcher-dir.
  constexpr const char* kDefault = "<default>";
  struct cmd {
    const char* path;
    const char* env;
    const char* root;  // kDefault: the environment's default data root
    const char* dir;   // kDefault: the environment's default launcher directory
    uninstallQuiet quiet;
    const char* want;
  };
  // When several options are present their order is -env, -root, -launcher-dir, -yes. The program
  // path is quoted in each row, an option's value just when it holds a space.
  const cmd cmds[] = {
      // the environment
      {R"(C:\P\zel27-launcher.exe)", "prod", kDefault, kDefault, uninstallQuiet::no, R"("C:\P\zel27-launcher.exe" uninstall)"},
      {R"(C:\P\zel27-launcher.exe)", "", kDefault, kDefault, uninstallQuiet::no, R"("C:\P\zel27-launcher.exe" uninstall)"},
      {R"(C:\P\zel27-launcher.exe)", "beta", kDefault, kDefault, uninstallQuiet::no,
       R"("C:\P\zel27-launcher.exe" -env beta uninstall)"},
      {R"(C:\P\zel27-launcher.exe)", "beta", kDefault, kDefault, uninstallQuiet::yes,
       R"("C:\P\zel27-launcher.exe" -env beta -yes uninstall)"},
      // the file name implies beta already
      {R"(C:\P\zel27-launcher-beta.exe)", "beta", kDefault, kDefault, uninstallQuiet::yes,
       R"("C:\P\zel27-launcher-beta.exe" -yes uninstall)"},
      {R"(C:\P\zel27-launcher-beta.exe)", "prod", kDefault, kDefault, uninstallQuiet::no,
       R"("C:\P\zel27-launcher-beta.exe" -env prod uninstall)"},
      // a data root of its own; a launcher directory equal to it is what -root implies
      {R"(D:\Zel\zel27-launcher.exe)", "prod", R"(D:\Zel)", R"(D:\Zel)", uninstallQuiet::yes,
       R"("D:\Zel\zel27-launcher.exe" -root D:\Zel -yes uninstall)"},
      {R"(D:\Zel\zel27-launcher.exe)", "prod", R"(D:\Zel)", "", uninstallQuiet::no,
       R"("D:\Zel\zel27-launcher.exe" -root D:\Zel uninstall)"},
      {R"(D:\L z\zel27-launcher.exe)", "beta", R"(D:\My Games\Zel)", R"(D:\L z)", uninstallQuiet::yes,
       R"("D:\L z\zel27-launcher.exe" -env beta -root "D:\My Games\Zel" -launcher-dir "D:\L z" -yes uninstall)"},
      // a launcher directory of its own beside the default data root
      {R"(D:\L\zel27-launcher.exe)", "prod", kDefault, R"(D:\L)", uninstallQuiet::no,
       R"("D:\L\zel27-launcher.exe" -launcher-dir D:\L uninstall)"},
  };
  for (const auto& c : cmds) {
    SCOPED_TRACE(c.want);
    // The row supplies the default directories that kDefault stands for, and it must be found for
    // the empty name too. The environment itself is passed on below exactly as the case spells it.
    auto row = model::environmentSettings(model::environmentKey(c.env));
    ASSERT_TRUE(row);
    // Comparing through string_view looks at the characters; two const char pointers would be
    // compared by address.
    model::launcherEnv env = testing_support::runEnv(c.root == std::string_view(kDefault) ? *model::defaultRootDir(*row) : c.root);
    env.environment = c.env;
    env.launcherDir = c.dir == std::string_view(kDefault) ? *model::defaultLauncherDir(*row) : c.dir;
    EXPECT_EQ(selfmaint::uninstallCommand(c.path, env, c.quiet), c.want);
  }
  // The default directories in another spelling are still the defaults.
  auto prod = model::environmentSettings("prod");
  // The root differs from the default in case and by a trailing backslash, the launcher directory
  // in case alone. A plain string comparison would add -root and -launcher-dir to the command.
  model::launcherEnv env = testing_support::runEnv(base::asciiUpper(*model::defaultRootDir(*prod)) + "\\");
  env.launcherDir = base::asciiLower(*model::defaultLauncherDir(*prod));
  EXPECT_EQ(selfmaint::uninstallCommand(R"(C:\P\zel27-launcher.exe)", env, uninstallQuiet::yes),
            R"("C:\P\zel27-launcher.exe" -yes uninstall)");
}

TEST(UninstallEntrySize, KilobytesRoundedUpAndCapped) {
  // Any started kilobyte counts, so 1025 bytes give 2, and a negative size gives 0. The registry
  // value has 32 bits: 4 TiB less 1024 bytes is exactly 4294967295 KB, and one kilobyte more would
  // wrap to 0 without the cap. INT64_MAX catches a rounding that adds before it divides and
  // overflows.
  const std::pair<int64_t, uint32_t> rows[] = {
      {-5, 0}, {0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {10 * 1024 * 1024, 10240},
      {(int64_t(4) << 40) - 1024, 4294967295u}, {int64_t(4) << 40, 4294967295u}, {INT64_MAX, 4294967295u},
  };
  for (auto [bytes, kb] : rows) EXPECT_EQ(selfmaint::EstimatedSizeKB(bytes), kb) << bytes;
}

TEST(UninstallEntryValues, BlankTextsLeftOutNumbersAlwaysThere) {
  model::launcherEnv env = testing_support::runEnv("");
  env.launcherDir = "";
  selfmaint::UninstallEntry e =
      selfmaint::uninstallEntryFor(R"(C:\P\zel27-launcher.exe)", " ", 0, base::fromUnix(0), env);
  auto values = e.Values();
  EXPECT_EQ(values.count("InstallLocation"), 0u);  // neither launcher directory nor data root
  EXPECT_EQ(values.count("DisplayVersion"), 0u);   // blank after trimming
  EXPECT_EQ(values.at("Publisher"), "TAVRIN");
  EXPECT_EQ(values.at("InstallDate"), "19700101");
  // The eight texts that FirstRegistrationWritesEveryValue checks, less InstallLocation and
  // DisplayVersion.
  EXPECT_EQ(values.size(), 6u);
  // A size of 0 is still written, unlike a blank text.
  EXPECT_EQ(e.Numbers(), (std::map<std::string, uint32_t>{{"EstimatedSize", 0}, {"NoModify", 1}, {"NoRepair", 1}}));
}

// Reads a string value below the current user's hive. The marker "<absent>" keeps a missing value
// apart from an empty one; a value of another type, or one too long for the buffer, gives the
// marker as well.
std::string regText(const std::string& key, const char* name) {
  wchar_t buf[2048] = {};
  // RegGetValueW counts this in bytes, not characters.
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, base::wide(key).c_str(), base::wide(name).c_str(), RRF_RT_REG_SZ, nullptr, buf,
                   &size) != ERROR_SUCCESS) {
    return "<absent>";
  }
  return base::narrow(buf);
}

// Returns 64 bits so that -1 for a missing value cannot be mistaken for a stored DWORD, not even
// 4294967295.
int64_t regDword(const std::string& key, const char* name) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(HKEY_CURRENT_USER, base::wide(key).c_str(), base::wide(name).c_str(), RRF_RT_REG_DWORD, nullptr, &v,
                   &size) != ERROR_SUCCESS) {
    return -1;
  }
  return v;
}

// A "beta" installation with one client file and a launcher version but no active version. The
// scratch hive and folder are members, so they are in place before SetUp runs and no test here
// writes to the real user hive. Each test starts with nothing registered.
class MaintainUninstallEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    setNow(2026, 12, 14);
    env = testing_support::runEnv(dir / "root");
    env.launcherDir = dir / "Programs\\Tavrin";
    // The launcher's file name does not imply beta, so the commands expected below carry -env
    // beta.
    env.environment = "beta";
    launcherPath = env.launcherDir + "\\zel27-launcher.exe";
    // These 5000 bytes are the whole data root; rounded up they make the 5 KB that the first
    // registration expects.
    dir.write("root\\versions\\1.0.0\\zelshell.exe", std::string(5000, 'x'));
    state.launcher->version = "0.2.55";
  }
  void TearDown() override { clock.reset(); }
  void setNow(int y, int m, int d) {
    auto t = base::parseRFC3339(fmt::format("{:04}-{:02}-{:02}T10:00:00Z", y, m, d));
    ASSERT_TRUE(t);
    // emplace destroys the clock already set before it makes the new one, so two test clocks are
    // not alive together.
    clock.emplace(*t);
  }
  std::optional<testing_support::TestClock> clock;
  std::string key() const { return selfmaint::UninstallKey("beta"); }

  ScratchHKCU hkcu;
  TempDir dir;
  model::launcherEnv env;
  model::launcherState state;
  std::string launcherPath;
};

// Checks both records of one registration: the entry points in the launcher's state and the values
// in the registry. They have to agree, since later calls compare against the state to decide
// whether to write.
TEST_F(MaintainUninstallEntry, FirstRegistrationWritesEveryValue) {
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  const auto& ep = *state.entry_points;
  EXPECT_EQ(ep.uninstall_note, "");
  EXPECT_EQ(ep.uninstall_key, key());
  EXPECT_EQ(ep.uninstall_version, "0.2.55");  // no active version yet: the launcher's own
  EXPECT_EQ(ep.uninstall_date, "20261214");
  EXPECT_EQ(ep.uninstall_registered_at, "2026-12-14T10:00:00Z");
  EXPECT_EQ(ep.uninstall_size_kb, 5u);

  EXPECT_EQ(regText(key(), "DisplayName"), "Tavrin Online Games (beta)");
  EXPECT_EQ(regText(key(), "DisplayVersion"), "0.2.55");
  EXPECT_EQ(regText(key(), "Publisher"), "TAVRIN");
  EXPECT_EQ(regText(key(), "DisplayIcon"), launcherPath);
  EXPECT_EQ(regText(key(), "InstallLocation"), env.launcherDir);
  // The paths are joined without quotes, which matches the command as long as the scratch folder's
  // path has no space.
  const std::string options = " -env beta -root " + env.rootDir + " -launcher-dir " + env.launcherDir;
  EXPECT_EQ(regText(key(), "UninstallString"), "\"" + launcherPath + "\"" + options + " uninstall");
  EXPECT_EQ(regText(key(), "QuietUninstallString"), "\"" + launcherPath + "\"" + options + " -yes uninstall");
  EXPECT_EQ(regText(key(), "InstallDate"), "20261214");
  EXPECT_EQ(regDword(key(), "EstimatedSize"), 5);
  EXPECT_EQ(regDword(key(), "NoModify"), 1);
  EXPECT_EQ(regDword(key(), "NoRepair"), 1);
}

TEST_F(MaintainUninstallEntry, VersionChangeRewritesButKeepsInstallDate) {
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  // Moving the clock makes a second write visible: the registration time must follow it while the
  // install date must not.
  setNow(2027, 5, 2);
  // The active version now wins over the launcher's own, and the blanks around it must be gone
  // from both the state and the registry.
  state.install->active_version = " 1.0.0 ";
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  EXPECT_EQ(state.entry_points->uninstall_version, "1.0.0");
  EXPECT_EQ(state.entry_points->uninstall_registered_at, "2027-05-02T10:00:00Z");
  EXPECT_EQ(regText(key(), "DisplayVersion"), "1.0.0");
  EXPECT_EQ(regText(key(), "InstallDate"), "20261214");
}

TEST_F(MaintainUninstallEntry, SamePathInOtherSpellingWritesNothing) {
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  setNow(2027, 1, 1);
  // Upper case and a trailing backslash still name the same launcher. If this counted as a change,
  // the entry would be rewritten and the date of 2027 would show up in the state.
  std::string other = base::asciiUpper(launcherPath) + "\\";
  selfmaint::maintainUninstallEntry(state, other, env);
  EXPECT_EQ(state.entry_points->uninstall_registered_at, "2026-12-14T10:00:00Z");
  EXPECT_EQ(regText(key(), "DisplayIcon"), launcherPath);
}

// The entry of this installation comes back once it is gone (a cleaner, or the uninstall of another
// installation that had taken the key); the entry of another installation of the environment stays
// while that installation is there, and is taken over once it is gone.
TEST_F(MaintainUninstallEntry, LostEntryComesBackButAnotherInstallationsEntryStays) {
  const std::string ours = "\"" + launcherPath + "\" -env beta -root " + env.rootDir + " -launcher-dir " +
                           env.launcherDir + " uninstall";
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  // Only the registry loses the entry; the state still says it is registered. A comparison with
  // the state alone would therefore see nothing to do.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, base::wide(key()).c_str()), ERROR_SUCCESS);
  setNow(2027, 1, 1);
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  EXPECT_EQ(regText(key(), "UninstallString"), ours);
  // The key was deleted, so the original date can come back only from the state.
  EXPECT_EQ(regText(key(), "InstallDate"), "20261214");
  EXPECT_EQ(state.entry_points->uninstall_registered_at, "2027-01-01T10:00:00Z");

  const std::string otherRoot = dir / "other root";
  // This root holds a space, so its option value is quoted, and the note below must give the path
  // back without the quotes.
  const std::string theirs = "\"" + otherRoot + "\\zel27-launcher.exe\" -env beta -root \"" + otherRoot + "\" uninstall";
  selfmaint::UninstallEntry e;
  e.DisplayName = "Tavrin Online Games (beta)";
  e.UninstallString = theirs;
  ASSERT_TRUE(selfmaint::WriteUninstallEntry(key(), e));
  // With this file the other root counts as an installation that is still there. Deleting the
  // folder further down is what frees the key.
  dir.write("other root\\state\\state.json", "{}");
  setNow(2027, 2, 1);
  state.install->active_version = "1.0.0";  // a change that would rewrite an entry of ours
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  EXPECT_EQ(regText(key(), "UninstallString"), theirs);
  EXPECT_EQ(state.entry_points->uninstall_note, "запись в списке программ " + key() +
                                                   " принадлежит другой установке (" + otherRoot +
                                                   ") — оставлена как есть");

  (void)base::fs::removeAll(otherRoot);
  // Nothing but the other folder has changed since the last call. The entry must now be taken over
  // with the version that was held back, and the note must be cleared.
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  EXPECT_EQ(regText(key(), "UninstallString"), ours);
  EXPECT_EQ(regText(key(), "DisplayVersion"), "1.0.0");
  EXPECT_EQ(state.entry_points->uninstall_note, "");
}

// Which installation an uninstall command removes, read as the launcher reads its command line.
TEST(UninstallEntryNames, TheDataRootACommandRemoves) {
  const std::string prodRoot = *model::defaultRootDir(*model::environmentSettings("prod"));
  const std::string betaRoot = *model::defaultRootDir(*model::environmentSettings("beta"));
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {R"("C:\P\zel27-launcher.exe" -root "D:\My Games\Zel" -yes uninstall)", R"(D:\My Games\Zel)"},
      {R"("C:\P\zel27-launcher.exe" --root=D:\x\ uninstall)", R"(D:\x)"},
      {R"("C:\games\x %OS% 100%\zel27-launcher.exe" -root "C:\games\x %OS% 100%" uninstall)", R"(C:\games\x %OS% 100%)"},
      {R"("C:\P\zel27-launcher.exe" uninstall)", prodRoot},
      {R"("C:\P\zel27-launcher-beta.exe" -yes uninstall)", betaRoot},
      {R"(C:\P\zel27-launcher.exe -env beta uninstall)", betaRoot},
      {R"("C:\P\zel27-launcher.exe" status)", std::nullopt},
      {R"("relroot2\zel27-launcher.exe" -root relroot2 uninstall)", std::nullopt},  // where it is, nobody knows
      {R"("C:\P\zel27-launcher.exe" uninstall -root D:\x)", prodRoot},  // no options after the word
      {R"("C:\P\zel27-launcher.exe" -env staging uninstall)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [command, root] : rows) EXPECT_EQ(selfmaint::uninstallCommandRoot(command), root) << command;
}

TEST_F(MaintainUninstallEntry, SizeDriftAboveThresholdOnly) {
  // The first call registers the entry, so the calls below can differ from it in size alone.
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  const uint32_t measured = selfmaint::EstimatedSizeKB(content::dirSizeBytes(env.rootDir));
  struct row {
    uint32_t stored;
    bool rewrite;
  };
  // stored sizes as distance from what the walk measures
  const row rows[] = {{measured + 1024, false}, {measured + 1025, true}, {measured + 2000000, true}};
  for (const auto& r : rows) {
    state.entry_points->uninstall_size_kb = r.stored;
    // No real registration time looks like this, so a call that leaves the "x" in place wrote
    // nothing.
    state.entry_points->uninstall_registered_at = "x";
    selfmaint::maintainUninstallEntry(state, launcherPath, env);
    EXPECT_EQ(state.entry_points->uninstall_registered_at != "x", r.rewrite) << r.stored;
    EXPECT_EQ(state.entry_points->uninstall_size_kb, r.rewrite ? measured : r.stored);
  }
  // and below: 10,000 KB more on the disk than stored
  dir.write("root\\big.bin", std::string(1025 * 1024, 'b'));
  // The added file also keeps the unsigned subtractions below from wrapping. 5000 + 1049600 bytes
  // make 1030 KB, so the stored values become 6 and 5.
  const uint32_t grown = selfmaint::EstimatedSizeKB(content::dirSizeBytes(env.rootDir));
  state.entry_points->uninstall_size_kb = grown - 1024;
  state.entry_points->uninstall_registered_at = "x";
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  EXPECT_EQ(state.entry_points->uninstall_registered_at, "x");
  state.entry_points->uninstall_size_kb = grown - 1025;
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  EXPECT_EQ(state.entry_points->uninstall_size_kb, grown);
  EXPECT_EQ(regDword(key(), "EstimatedSize"), grown);
}

// The size is true after each install and removal, also while the active version stays: a version
// added, one that a module install grew (deep inside, its inventory rewritten) and one removed.
TEST_F(MaintainUninstallEntry, SizeFollowsVersionsAddedGrownAndRemoved) {
  // Set before the first call, so that a change of version cannot be the reason for any rewrite
  // below.
  state.install->active_version = "1.0.0";
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  // 1500 KB puts every step past the 1024 KB of drift that is tolerated, whether the tree grows or
  // shrinks.
  const std::string big(1500 * 1024, 'm');
  // The steps build on each other and must run in this order: the third removes what the first
  // added, the fourth what the second added. An ASSERT inside a lambda leaves just that lambda, so
  // the loop goes on.
  const std::function<void()> changes[] = {
      [&] { dir.write("root\\versions\\1.1.0\\zelshell.exe", big); },
      [&] {
        dir.write("root\\versions\\1.0.0\\Games\\Chess\\chess.gm", big);
        dir.write("root\\versions\\1.0.0\\files.json", "{\"files\": [\"chess.gm\"]}");
      },
      [&] { ASSERT_TRUE(base::fs::removeAll(dir / "root\\versions\\1.1.0")); },
      [&] { ASSERT_TRUE(base::fs::removeAll(dir / "root\\versions\\1.0.0\\Games")); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    changes[i]();
    selfmaint::maintainUninstallEntry(state, launcherPath, env);
    // Walks the tree afresh, so the expected figure does not depend on how the code under test
    // learned of the change.
    const uint32_t walked = selfmaint::EstimatedSizeKB(content::dirSizeBytes(env.rootDir));
    EXPECT_EQ(state.entry_points->uninstall_size_kb, walked);
    EXPECT_EQ(regDword(key(), "EstimatedSize"), walked);
  }
}

TEST_F(MaintainUninstallEntry, BlankLauncherPathDoesNothing) {
  // A path of blanks counts as no launcher. Neither the state nor the registry may change, or the
  // list would offer a command without a program.
  selfmaint::maintainUninstallEntry(state, "  ", env);
  EXPECT_EQ(state.entry_points->uninstall_key, "");
  EXPECT_EQ(regText(key(), "DisplayName"), "<absent>");
}

TEST_F(MaintainUninstallEntry, FailedWriteIsNotedAndRetried) {
  // A key name longer than the registry allows cannot be created.
  env.environment = std::string(300, 'e');
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  // A reference into the state, so the checks after the second call see the new values.
  const auto& ep = *state.entry_points;
  // Key and time stay empty after a failure. The entry therefore still counts as unregistered, and
  // the next call tries again.
  EXPECT_EQ(ep.uninstall_key, "");
  EXPECT_EQ(ep.uninstall_registered_at, "");
  EXPECT_TRUE(base::startsWith(ep.uninstall_note, "запись в списке программ не заведена (" +
                                                      selfmaint::UninstallKey(env.environment) + "): "))
      << ep.uninstall_note;
  env.environment = "beta";
  selfmaint::maintainUninstallEntry(state, launcherPath, env);
  EXPECT_EQ(ep.uninstall_note, "");
  EXPECT_EQ(ep.uninstall_key, key());
}

TEST(UninstallEntryRemove, RemovesWholeKeyAndAbsentIsSuccess) {
  // This test has no fixture, so it needs its own scratch hive before the first write.
  ScratchHKCU hkcu;
  selfmaint::UninstallEntry e;
  e.DisplayName = "x";
  const std::string key = selfmaint::UninstallKey("prod");
  ASSERT_TRUE(selfmaint::WriteUninstallEntry(key, e));
  EXPECT_EQ(regText(key, "DisplayName"), "x");
  EXPECT_TRUE(selfmaint::RemoveUninstallEntry(key));
  // Writing an entry stores NoModify too, so its absence shows that more than the display name
  // went.
  EXPECT_EQ(regDword(key, "NoModify"), -1);
  // The key is gone by now; a repeated removal must still succeed so that an uninstall can be run
  // again.
  EXPECT_TRUE(selfmaint::RemoveUninstallEntry(key));
}

}  // namespace
