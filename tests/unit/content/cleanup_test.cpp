// Removal of old versions: what is protected, what counts as player data (at any depth), the trash
// and its purge, the state pruning, the notices, and that a deletion never follows a link.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "content/cleanup.h"
#include "model/env.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_cleanup.h"
#include "model/state_diagnostics.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_rollback.h"
#include "i18n/catalog.h"
#include "support/peer.h"
#include "support/junction.h"
#include "support/testing.h"

using testing_support::makeJunction;
using testing_support::TempDir;

namespace {

// A tree from "path" (a file) and "path/" (a directory) lines.
void layOut(const TempDir& dir, const std::string& base, const std::vector<std::string>& paths) {
  // A trailing slash marks a directory, which is how the tables below tell an empty profiles
  // directory from a file of that name. A failing ASSERT leaves this helper, not the test that
  // called it.
  for (const auto& p : paths) {
    if (base::endsWith(p, "/")) {
      ASSERT_TRUE(base::fs::mkdirAll(dir / (base + "/" + p)));
    } else {
      dir.write(base + "/" + p, "x");
    }
  }
}

std::vector<std::string> names(const std::vector<model::keptUserData>& kept) {
  std::vector<std::string> out;
  for (const auto& k : kept) out.push_back(k.name + ":" + k.marker);
  return out;
}

// A run record whose notices the test reads, one per line, as a console face prints them.
struct noticedRun {
  noticedRun() {
    // The sink holds a pointer to this object and appends to lines on later calls, so the record
    // has to stay where it was built. The tests keep it as a local for as long as its run is used.
    run.setNoticeSink([this](const std::string& line) { lines += line + "\n"; });
  }
  model::updateRun run;
  std::string lines;
};

TEST(ProtectedVersions, NamesInTheirOrder) {
  model::launcherState s;
  s.install->active_version = " 2.0 ";
  s.install->last_successful_version = "1.9";
  s.install->pending_activation_version = "";
  s.install->staging_version = "2.1";
  s.rollback->rollback_candidate = "1.9";
  s.rollback->previous_version = "  ";
  s.modules->installed = {{"chess", "1.8"}};
  EXPECT_EQ(content::protectedVersionNames({"3.0", " "}, s),
            (std::vector<std::string>{"2.0", "1.9", "2.1", "1.9", "1.8", "3.0"}));

  // Candidates: protected names compared without regard to case, trash never, sorted by bytes.
  s.install->active_version = "RC-1";
  // Of the eight names two are left. rc-1 matches the active RC-1, 1.9 and 2.1 are held by the
  // state and 3.0 by the argument, while the trash name and the blank do not count as versions.
  EXPECT_EQ(content::versionsToRemove({"rc-1", "1.9", "0.5", ".trash-0.4", " ", "1.10", "2.1", "3.0"}, {"3.0"}, s),
            (std::vector<std::string>{"0.5", "1.10"}));
}

// A marker is a name together with its kind: profiles counts as a directory, options.c and
// nickname.c as files, and the rows with the kinds swapped find nothing. The path comes back
// relative to the version, with forward slashes and the spelling on disk. Where several match,
// depth decides: z/nickname.c lies two levels down and beats a/b/player.cdb at three.
TEST(UserDataMarker, PlayerDataAtAnyDepth) {
  struct {
    const char* name;
    std::vector<std::string> tree;
    std::string marker;
  } cases[] = {
      {"nothing", {"zelshell.exe", "data/board.dat"}, ""},
      {"a profiles directory", {"zelshell.exe", "profiles/"}, "profiles"},
      {"the database one level down", {"data/player.cdb"}, "data/player.cdb"},
      {"options deep inside", {"a/b/c/Options.C"}, "a/b/c/Options.C"},
      {"a profiles directory deep inside", {"a/b/Profiles/anna/settings.dat"}, "a/b/Profiles"},
      {"a file named profiles is no marker", {"profiles", "data/profiles"}, ""},
      {"a directory named like a file marker is no marker", {"options.c/", "x/nickname.c/readme.txt"}, ""},
      {"the marker nearest the top wins", {"a/b/player.cdb", "z/nickname.c"}, "z/nickname.c"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    layOut(dir, "v", c.tree);
    auto m = content::userDataMarker(dir / "v");
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(*m, c.marker) << c.name;
  }
  TempDir dir;
  // A missing directory gives a failure instead of the empty marker, so a caller can tell a search
  // that could not run from a version without player data.
  EXPECT_FALSE(content::userDataMarker(dir / "missing"));
}

class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The notices compared below depend on the language, so it is set before each test and does
    // not hang on the machine or on a test that ran earlier.
    i18n::SetLanguage("en");
    env.rootDir = dir.path();
  }
  // Built with backslashes because TrashNames compares the path returned by moveToTrash with it as
  // text.
  std::string versions(const std::string& rel = "") const {
    return rel.empty() ? dir / "versions" : dir / ("versions\\" + rel);
  }
  // The installation's state with 2.0 active and last successful, no rollback and these modules: what
  // the removal after the activation of 2.0 runs on (the test stores it once it is complete).
  model::launcherState activeAt20(base::Map<std::string> modules) {
    auto loaded = model::ensureState(env);
    // An EXPECT, since gtest's ASSERT returns without a value and would not compile in a function
    // that returns one. After a failure the default state lets the test go on without reading a
    // result that is not there.
    EXPECT_TRUE(loaded);
    model::launcherState s = loaded ? loaded->state : model::launcherState{};
    s.install->active_version = "2.0";
    s.install->last_successful_version = "2.0";
    *s.rollback = {};
    s.modules->installed = std::move(modules);
    return s;
  }
  TempDir dir;
  model::launcherEnv env;
};

// One tree holds the different outcomes side by side: 2.0 is active, RC-1 is the rollback target
// under another spelling, 0.9 is free to go, 0.8 holds player data, and there is old trash and a
// stray file. The 3.0 passed in has no directory, and that is no failure.
TEST_F(Cleanup, RemovesWhatNothingProtectsAndKeepsPlayerData) {
  dir.write("versions/2.0/zelshell.exe", "active");
  dir.write("versions/RC-1/zelshell.exe", "rollback target, named in another case");
  dir.write("versions/0.9/zelshell.exe", "0123456789");
  dir.write("versions/0.9/data/board.dat", "0123456789");
  dir.write("versions/0.8/zelshell.exe", "old");
  dir.write("versions/0.8/saves/2024/Profiles/anna/settings.dat", "player data");
  dir.write("versions/.trash-0.7/left.dat", "from an earlier run");
  dir.write("versions/stray.txt", "not a directory");
  model::launcherState s;
  s.install->active_version = "2.0";
  s.rollback->rollback_candidate = "rc-1";

  model::versionsCleanupResult r = content::cleanupOldVersions(dir.path(), {"3.0"}, s);
  EXPECT_EQ(r.removed_versions, (std::vector<std::string>{"0.9"}));
  // Two files of ten bytes in 0.9. The purged .trash-0.7 adds nothing to the sum, which counts the
  // removed version alone.
  EXPECT_EQ(r.freed_bytes, 20);
  EXPECT_TRUE(r.cleanup_failures.empty()) << base::join(r.cleanup_failures, "; ");
  EXPECT_EQ(names(r.kept_user_data), (std::vector<std::string>{"0.8:saves/2024/Profiles"}));
  // The size covers the whole kept folder, not just the data that saved it: 3 bytes of
  // zelshell.exe and 11 of settings.dat.
  EXPECT_EQ(r.kept_user_data[0].bytes, 3 + 11);
  EXPECT_FALSE(r.empty());

  EXPECT_FALSE(base::fs::exists(versions("0.9")));
  EXPECT_FALSE(base::fs::exists(versions(".trash-0.7")));
  // The trash name of 0.9 has to be gone as well as its own name, since a rename alone would free
  // no space.
  EXPECT_FALSE(base::fs::exists(versions(".trash-0.9")));
  EXPECT_TRUE(base::fs::exists(versions("0.8\\saves\\2024\\Profiles\\anna\\settings.dat")));
  EXPECT_TRUE(base::fs::exists(versions("2.0\\zelshell.exe")));
  EXPECT_TRUE(base::fs::exists(versions("RC-1\\zelshell.exe")));
  EXPECT_TRUE(base::fs::exists(versions("stray.txt")));
}

TEST_F(Cleanup, NoVersionsDirectoryIsAnEmptyResult) {
  model::launcherState s;
  model::versionsCleanupResult r = content::cleanupOldVersions(dir.path(), {}, s);
  EXPECT_TRUE(r.empty());
  // Checked apart because empty() takes no account of kept folders, as
  // KeptDataAloneLeavesNoShortNotice shows.
  EXPECT_TRUE(r.kept_user_data.empty());
  EXPECT_EQ(content::versionsCleanupNotice(r), "");
}

TEST_F(Cleanup, TrashThatCannotBeDeletedOnlyAddsANote) {
  std::string held = dir.write("versions/.trash-0.7/held.dat", "held");
  dir.write("versions/0.9/zelshell.exe", "x");
  // Open without delete sharing: the file cannot go while the handle lives.
  HANDLE h = CreateFileW(base::wide(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  model::launcherState s;
  model::versionsCleanupResult r = content::cleanupOldVersions(dir.path(), {}, s);
  // Closed before the assertions: an ASSERT that fails leaves the test at once, and a handle still
  // open would then keep the file in the temporary directory from being deleted.
  CloseHandle(h);
  ASSERT_EQ(r.cleanup_failures.size(), 1u);
  EXPECT_TRUE(base::startsWith(r.cleanup_failures[0], "остатки .trash-0.7 удалить не удалось, уберём в следующий раз: "))
      << r.cleanup_failures[0];
  // The stuck trash costs a note and nothing else: 0.9 still goes in the same call.
  EXPECT_EQ(r.removed_versions, (std::vector<std::string>{"0.9"}));
}

// The purge takes just the environment, with no versions to protect, because it goes by the
// .trash- prefix: directories under versions and files under packages. 1.1 and cd.zip lack the
// prefix and stay, although no state names them here.
TEST_F(Cleanup, LeftoverTrashOfVersionsAndPackagesGoesWithoutAnActivation) {
  dir.write("versions/.trash-1.0/sub/a.dat", "a");
  dir.write("versions/1.1/zelshell.exe", "x");
  dir.write("packages/.trash-ab.zip", "zip");
  dir.write("packages/cd.zip", "zip");
  std::string held = dir.write("versions/.trash-0.9/held.dat", "held");
  HANDLE h = CreateFileW(base::wide(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto notes = content::purgeLeftoverTrash(env);
  CloseHandle(h);
  EXPECT_FALSE(base::fs::exists(versions(".trash-1.0")));
  EXPECT_FALSE(base::fs::exists(dir / "packages\\.trash-ab.zip"));
  EXPECT_TRUE(base::fs::exists(versions("1.1\\zelshell.exe")));
  EXPECT_TRUE(base::fs::exists(dir / "packages\\cd.zip"));
  ASSERT_EQ(notes.size(), 1u);  // what is held now goes next time
  EXPECT_TRUE(base::startsWith(notes[0], "остатки .trash-0.9 удалить не удалось")) << notes[0];
  // With the handle closed the same call deletes the rest and has nothing to report.
  EXPECT_TRUE(content::purgeLeftoverTrash(env).empty());
  EXPECT_FALSE(base::fs::exists(versions(".trash-0.9")));
}

TEST_F(Cleanup, TrashNames) {
  ASSERT_TRUE(base::fs::mkdirAll(versions("1.0")));
  ASSERT_TRUE(base::fs::mkdirAll(versions(".trash-1.0")));
  ASSERT_TRUE(base::fs::mkdirAll(versions(".trash-1.0-1")));
  // .trash-1.0 and .trash-1.0-1 are taken, so the suffix counts up to the first free number, 2.
  auto t = content::moveToTrash(versions(), "1.0");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, versions(".trash-1.0-2"));

  ASSERT_TRUE(base::fs::mkdirAll(versions("2.0")));
  ASSERT_TRUE(base::fs::mkdirAll(versions(".trash-2.0")));
  // Together with the plain name this takes sixteen names. The search then gives up with an error,
  // and the version keeps its own name, so a failed move leaves it usable in place.
  for (int i = 1; i <= 15; ++i) ASSERT_TRUE(base::fs::mkdirAll(versions(fmt::format(".trash-2.0-{}", i))));
  auto full = content::moveToTrash(versions(), "2.0");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "свободного имени для .trash-2.0 не нашлось");
  EXPECT_TRUE(base::fs::exists(versions("2.0")));
}

TEST_F(Cleanup, DeletionNeverFollowsAJunction) {
  dir.write("outside/keep.dat", "must survive");
  dir.write("versions/0.9/zelshell.exe", "x");
  std::string why = makeJunction(versions("0.9\\linked"), dir / "outside");
  if (!why.empty()) GTEST_SKIP() << "no junction can be made here (" << why << "); the end-to-end test covers links";
  // A second junction, in old trash, so that both deletions are tried: a version removed by this
  // call and trash left from before. The first junction could be made, so a failure here is an
  // error and no reason to skip.
  ASSERT_TRUE(base::fs::mkdirAll(versions(".trash-0.8")));
  ASSERT_EQ(makeJunction(versions(".trash-0.8\\linked"), dir / "outside"), "");
  model::launcherState s;
  model::versionsCleanupResult r = content::cleanupOldVersions(dir.path(), {}, s);
  EXPECT_EQ(r.removed_versions, (std::vector<std::string>{"0.9"}));
  // A missing file reads as an empty string and fails the comparison, so this catches a deletion
  // that went through either link.
  EXPECT_EQ(base::fs::readFile(dir / "outside\\keep.dat").value_or(""), "must survive");
}

TEST_F(Cleanup, PrunesTheStateOfWhatDisappeared) {
  dir.write("versions/2.0/zelshell.exe", "x");
  model::launcherState s;
  auto item = [](const std::string& v) {
    model::downloadItem i;
    i.target_version = v;
    return i;
  };
  s.downloads->items = std::vector<model::downloadItem>{item("2.0"), item(" RC-1 "), item("1.0"), item("")};
  // Names are compared trimmed and without regard to case, so rc-1 takes " RC-1 " out. The item
  // with a blank version matches nothing and stays beside 2.0, hence two. The return value says
  // whether the state changed, and the later call with the unknown 0.1 returns false.
  EXPECT_TRUE(content::forgetRemovedVersions(s, {"rc-1", "1.0"}));
  ASSERT_EQ(s.downloads->items.size(), 2u);
  EXPECT_EQ(s.downloads->items[0].target_version, "2.0");
  EXPECT_FALSE(content::forgetRemovedVersions(s, {"0.1"}));

  s.modules->installed = {{"core-shell", "2.0"}, {"chess", "1.0"}, {"hearts", " "}};
  // The directory under versions decides: core-shell has its 2.0 on disk, while chess has no 1.0
  // and is dropped. The repeated call below finds nothing more to do and returns false.
  EXPECT_TRUE(content::forgetVanishedInstalledModules(dir.path(), s));
  EXPECT_EQ(s.modules->installed.size(), 2u);
  EXPECT_EQ(s.modules->installed.count("chess"), 0u);
  EXPECT_EQ(s.modules->installed.count("hearts"), 1u);  // a blank version stays
  EXPECT_FALSE(content::forgetVanishedInstalledModules(dir.path(), s));
}

// Runs the whole step with three things in its way: a version that a module still needs, an empty
// profiles directory and trash held open. The outcome is checked in the result, the printed lines,
// the state on disk and the short notice.
TEST_F(Cleanup, TheStepAfterAnActivation) {
  dir.write("versions/2.0/zelshell.exe", "x");
  dir.write("versions/1.0/zelshell.exe", "0123456789");
  ASSERT_TRUE(base::fs::mkdirAll(versions("0.5\\profiles")));
  std::string held = dir.write("versions/.trash-0.1/held.dat", "held");
  HANDLE h = CreateFileW(base::wide(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  model::launcherState s = activeAt20({{"core-shell", "2.0"}, {"chess", "1.0"}});
  model::downloadItem old;
  old.target_version = "1.0";
  s.downloads->items = std::vector<model::downloadItem>{old};
  // Stored first because the test judges the step by the state it leaves on disk, read back
  // further down.
  ASSERT_TRUE(model::saveState(env.rootDir, s));

  noticedRun noticed;
  model::versionsCleanupResult r = content::cleanupOldVersionsAfterSuccess(env, s, noticed.run);
  const std::string printed = noticed.lines;
  CloseHandle(h);

  // 1.0 stays: chess still lives there.
  EXPECT_TRUE(r.removed_versions.empty());
  ASSERT_EQ(r.cleanup_failures.size(), 1u);
  EXPECT_EQ(names(r.kept_user_data), (std::vector<std::string>{"0.5:profiles"}));
  // The kept folder comes first and the failure after it, on a line of its own. The profiles
  // directory holds no files, and its zero bytes are shown as 0 MB.
  EXPECT_EQ(printed, "The versions\\0.5 folder is kept: your data is in it (profiles), 0 MB — you can delete it yourself\n" +
                         r.cleanup_failures[0] + "\n");

  auto after = model::readStandState(env.rootDir);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ((*after)->diagnostics->last_error_code, "versions_cleanup_failed");
  // The stage stays empty: the failure is recorded by its code and by the same text that was
  // printed.
  EXPECT_EQ((*after)->diagnostics->last_error_stage, "");
  EXPECT_EQ((*after)->diagnostics->last_error_message, r.cleanup_failures[0]);
  // The short notice counts the failure and leaves out the kept 0.5, which has a notice of its
  // own.
  EXPECT_EQ(content::lastVersionsCleanupShortNotice(noticed.run), "not removed: 1");
}

TEST_F(Cleanup, RemovedVersionsLeaveTheQueueAndTheModuleMap) {
  dir.write("versions/2.0/zelshell.exe", "x");
  dir.write("versions/1.0/zelshell.exe", "0123456789");
  // chess is mapped to 0.3, which is not on disk, so nothing holds 1.0 and it can go. The step
  // then drops the chess entry too, and core-shell is the one module left in the map.
  model::launcherState s = activeAt20({{"core-shell", "2.0"}, {"chess", "0.3"}});
  model::downloadItem old;
  old.target_version = "1.0";
  s.downloads->items = std::vector<model::downloadItem>{old};
  ASSERT_TRUE(model::saveState(env.rootDir, s));

  noticedRun noticed;
  model::versionsCleanupResult r = content::cleanupOldVersionsAfterSuccess(env, s, noticed.run);
  EXPECT_EQ(noticed.lines, "Убраны старые версии: 1.0 — освобождено 10 B\n");
  EXPECT_EQ(r.removed_versions, (std::vector<std::string>{"1.0"}));
  auto after = model::readStandState(env.rootDir);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_TRUE((*after)->downloads->items.empty());
  EXPECT_EQ((*after)->modules->installed.size(), 1u);  // chess pointed at a directory that is gone
  EXPECT_EQ((*after)->diagnostics->last_error_code, "");
  EXPECT_EQ(content::lastVersionsCleanupShortNotice(noticed.run), "freed 10 B, versions: 1");
}

TEST_F(Cleanup, KeptDataAloneLeavesNoShortNotice) {
  dir.write("versions/2.0/zelshell.exe", "x");
  dir.write("versions/1.0/player.cdb", "x");
  auto loaded = model::ensureState(env);
  ASSERT_TRUE(loaded);
  loaded->state.install->active_version = "2.0";
  loaded->state.install->last_successful_version = "2.0";
  *loaded->state.rollback = {};
  loaded->state.modules->installed = {{"core-shell", "2.0"}};
  model::updateRun run;
  model::versionsCleanupResult r = content::cleanupOldVersionsAfterSuccess(env, loaded->state, run);
  // Keeping a folder does not count as something done, so the result is empty and the short notice
  // blank. The kept-data notice is then the one place that tells of 1.0.
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(content::lastVersionsCleanupShortNotice(run), "");
  EXPECT_EQ(content::pendingKeptUserDataNotice(run).text,
            "The versions\\1.0 folder is kept: your data is in it (player.cdb), 1 B — you can delete it yourself");
}

TEST_F(Cleanup, KeptDataIsAnnouncedUntilConfirmed) {
  // The 2048 bytes give the 2 KB in the expected texts. No folder is laid out, since the notice is
  // built from this record and not from the disk.
  auto kept = [](const std::string& name) { return model::keptUserData{name, "profiles", 2048}; };
  const std::string one = "The versions\\0.8 folder is kept: your data is in it (profiles), 2 KB — you can delete it yourself";
  const std::string two = "The versions\\0.9 folder is kept: your data is in it (profiles), 2 KB — you can delete it yourself";
  auto loaded = model::ensureState(env);
  ASSERT_TRUE(loaded);
  {
    noticedRun first;
    content::announceKeptUserData(loaded->state, {kept("0.8"), kept("0.9")}, first.run);
    EXPECT_EQ(first.lines, one + " " + two + "\n");
    EXPECT_EQ(content::pendingKeptUserDataNotice(first.run).text, one + " " + two);
    // Confirming stores both names in the state on disk. The copy loaded above does not serve for
    // the next run, which is why the state is loaded afresh after this block.
    content::confirmKeptUserDataAnnounced(env, first.run);
    EXPECT_TRUE(content::pendingKeptUserDataNotice(first.run).names.empty());
    EXPECT_EQ(content::pendingKeptUserDataNotice(first.run).text, one + " " + two) << "the text stays to be shown again";
  }
  loaded = model::ensureState(env);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state.cleanup->announced_user_data, (std::vector<std::string>{"0.8", "0.9"}));
  {
    noticedRun second;
    // " 0.9 " matches its stored name despite the blanks and 0.8 despite the changed order, which
    // leaves 1.0 as the one to announce.
    content::announceKeptUserData(loaded->state, {kept(" 0.9 "), kept("0.8"), kept("1.0")}, second.run);
    EXPECT_EQ(second.lines, "The versions\\1.0 folder is kept: your data is in it (profiles), 2 KB — you can delete it yourself\n");
  }
  {
    noticedRun third;
    // 0.8 was confirmed by the first run, so this run prints no line and holds no text.
    content::announceKeptUserData(loaded->state, {kept("0.8")}, third.run);
    EXPECT_EQ(third.lines, "");
    EXPECT_EQ(content::pendingKeptUserDataNotice(third.run).text, "");
  }
}

// The outcome and the kept-data notice are the run's: another run, an agent install or a second
// window beside it, sees none of them, and confirming its own notice records nothing of the first's.
// Only a face's next run (runSlot::next) carries them over, to show them with its later outcomes.
TEST_F(Cleanup, TwoRunsDoNotShareCleanupResults) {
  dir.write("versions/2.0/zelshell.exe", "x");
  dir.write("versions/1.0/zelshell.exe", "0123456789");
  dir.write("versions/0.9/profiles/a.dat", "x");
  model::launcherState s = activeAt20({{"core-shell", "2.0"}});
  ASSERT_TRUE(model::saveState(env.rootDir, s));

  model::runSlot window;
  const std::shared_ptr<model::updateRun> cleaned = window.next();
  // Made on its own and not by the slot, so it has no earlier run to take results from.
  model::updateRun other;
  (void)content::cleanupOldVersionsAfterSuccess(env, s, *cleaned);
  ASSERT_EQ(content::lastVersionsCleanupShortNotice(*cleaned), "freed 10 B, versions: 1");
  ASSERT_EQ(content::pendingKeptUserDataNotice(*cleaned).names, (std::vector<std::string>{"0.9"}));

  EXPECT_EQ(other.lastVersionsCleanup(), nullptr);
  EXPECT_EQ(content::lastVersionsCleanupShortNotice(other), "");
  EXPECT_EQ(content::pendingKeptUserDataNotice(other).text, "");
  // This run has no pending names, so confirming it must leave the list on disk empty while 0.9
  // still waits in the cleaned run.
  content::confirmKeptUserDataAnnounced(env, other);
  auto after = model::readStandState(env.rootDir);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_TRUE((*after)->cleanup->announced_user_data.empty()) << "another run's confirmation recorded this run's names";

  // The window's next run still shows what its last removal left, and confirms it as its own.
  const std::shared_ptr<model::updateRun> later = window.next();
  EXPECT_EQ(content::lastVersionsCleanupShortNotice(*later), "freed 10 B, versions: 1");
  // The pending name came over with the new run, so confirming here records 0.9 although the
  // cleanup ran on the earlier one.
  content::confirmKeptUserDataAnnounced(env, *later);
  after = model::readStandState(env.rootDir);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ((*after)->cleanup->announced_user_data, (std::vector<std::string>{"0.9"}));
}

// Both texts come from one result but differ in what they tell: the console line names the
// versions and spells the failures out, the short text just counts them. The console line gives
// the size together with versions, so the row with packages alone has no size there, while its
// short text has 2.0 MB.
TEST(CleanupNotices, ConsoleLineAndShortText) {
  i18n::SetLanguage("en");
  struct {
    const char* name;
    std::vector<std::string> versions;
    int64_t packages;
    std::vector<std::string> failures;
    std::string console;
    std::string shortText;
  } cases[] = {
      {"nothing", {}, 0, {}, "", ""},
      {"versions and packages", {"1.0", "1.1"}, 3, {}, "Убраны старые версии: 1.0, 1.1 — освобождено 2.0 MB; Из кеша убрано пакетов: 3",
       "freed 2.0 MB, versions: 2, packages: 3"},
      {"packages only", {}, 1, {}, "Из кеша убрано пакетов: 1", "freed 2.0 MB, packages: 1"},
      {"one version and a failure", {"1.0"}, 0, {"пакет x не убран: занят"},
       "Убраны старые версии: 1.0 — освобождено 2.0 MB; пакет x не убран: занят", "freed 2.0 MB, versions: 1, not removed: 1"},
      {"failures only", {}, 0, {"a", "b"}, "a; b", "not removed: 2"},
  };
  for (const auto& c : cases) {
    model::versionsCleanupResult r;
    r.removed_versions = c.versions;
    r.removed_packages = c.packages;
    r.cleanup_failures = c.failures;
    // Set in each row, even where nothing was removed, to show that a size by itself prints
    // nothing: the row with failures only still gives "not removed: 2".
    r.freed_bytes = 2 * 1048576;
    EXPECT_EQ(content::versionsCleanupNotice(r), c.console) << c.name;
    EXPECT_EQ(content::versionsCleanupShortNotice(r), c.shortText) << c.name;
  }
}

}  // namespace
