/*
 * Checks how a versions folder is split into directories to remove and directories to keep because
 * they hold user data. The fixture builds one tree on disk, and its two tests plan over that same
 * tree with purging off and on, comparing whole lists, so order counts as well as content. The
 * edge tests build their own small trees for a missing or unlistable folder and for the item
 * search within a single directory.
 */
#include "selfmaint/versions_plan.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "support/testing.h"

namespace {

using selfmaint::purgeUserData;
using testing_support::TempDir;

class VersionsPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory per case; the comment says what decides it.
    dir.write("versions\\1.0.0\\zelshell.exe", "x");                          // no user data: delete
    dir.write("versions\\1.1.0\\Profiles\\bob\\Options.c", "12345");            // Profiles, as spelled: keep
    dir.write("versions\\1.1.0\\Profiles\\bob\\player.cdb", "678");             // inside profiles: not listed
    dir.write("versions\\1.2.0\\data\\Player.CDB", "abcd");                     // one level down: keep
    dir.write("versions\\1.3.0\\a\\b\\c\\nickname.c", "n");                     // any depth: keep
    dir.write("versions\\1.4.0\\profiles", "a file, not a folder");             // wrong kind: delete
    // A fatal failure here makes gtest skip the test body, so no plan is checked against a
    // half-built tree.
    ASSERT_TRUE(base::fs::mkdirAll(dir / "versions\\1.4.0\\options.c"));        // a folder, not a file
    dir.write("versions\\.trash-2.0.9\\profiles\\x\\player.cdb", "p");          // trash: delete anyway
    dir.write("versions\\.Trash-x\\options.c", "o");                            // no trash name: keep
    dir.write("versions\\loose.txt", "a plain file under versions");           // ignored
  }
  std::string versions() const { return dir / "versions"; }
  TempDir dir;
};

TEST_F(VersionsPlan, KeepsEveryDirectoryWithUserDataAtAnyDepth) {
  auto plan = selfmaint::planVersionsRemoval(versions(), purgeUserData::no);
  EXPECT_EQ(plan.failures, std::vector<std::string>{});
  // The order is by byte value, not by version: '.' sorts before '1'. The trash directory is
  // listed although it holds a player.cdb, and loose.txt appears in neither list.
  EXPECT_EQ(plan.remove, (std::vector<std::string>{".trash-2.0.9", "1.0.0", "1.4.0"}));
  std::vector<std::string> kept;
  for (const auto& k : plan.kept) kept.push_back(k.Name);
  EXPECT_EQ(kept, (std::vector<std::string>{".Trash-x", "1.1.0", "1.2.0", "1.3.0"}));

  std::vector<std::pair<std::string, int64_t>> items;
  for (const auto& i : plan.userData()) items.emplace_back(i.path, i.bytes);
  // Paths keep the spelling found on disk though matching ignores case. The 8 bytes for Profiles
  // are 5 from Options.c plus 3 from player.cdb.
  const std::vector<std::pair<std::string, int64_t>> want = {
      {versions() + "\\.Trash-x\\options.c", 1},
      {versions() + "\\1.1.0\\Profiles", 8},  // one item with the total size of its files
      {versions() + "\\1.2.0\\data\\Player.CDB", 4},
      {versions() + "\\1.3.0\\a\\b\\c\\nickname.c", 1},
  };
  EXPECT_EQ(items, want);
}

TEST_F(VersionsPlan, PurgeDeletesEveryRealDirectory) {
  auto plan = selfmaint::planVersionsRemoval(versions(), purgeUserData::yes);
  // Upper case sorts first, so .Trash-x precedes .trash-2.0.9.
  EXPECT_EQ(plan.remove, (std::vector<std::string>{".Trash-x", ".trash-2.0.9", "1.0.0", "1.1.0", "1.2.0", "1.3.0",
                                                   "1.4.0"}));
  EXPECT_TRUE(plan.kept.empty());
  EXPECT_TRUE(plan.failures.empty());
}

TEST(VersionsPlanEdges, MissingOrUnreadableVersionsFolder) {
  TempDir dir;
  // An absent folder gives an empty plan, not a failure.
  auto none = selfmaint::planVersionsRemoval(dir / "versions", purgeUserData::no);
  EXPECT_TRUE(none.remove.empty() && none.kept.empty() && none.failures.empty());

  // "versions" that is a file cannot be listed
  dir.write("versions", "x");
  auto broken = selfmaint::planVersionsRemoval(dir / "versions", purgeUserData::no);
  // Fatal on a mismatch, since failures[0] is read next.
  ASSERT_EQ(broken.failures.size(), 1u);
  EXPECT_TRUE(base::startsWith(broken.failures[0], "каталог версий не читается: ")) << broken.failures[0];
  EXPECT_TRUE(broken.remove.empty() && broken.kept.empty());
}

TEST(VersionsPlanEdges, SortedItemsOfOneDirectory) {
  TempDir dir;
  dir.write("v\\sub\\options.c", "1");
  dir.write("v\\NickName.c", "22");
  dir.write("v\\profiles\\p\\x", "333");
  auto items = selfmaint::userDataItems(dir / "v");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].path, dir / "v\\NickName.c");
  EXPECT_EQ((*items)[1].path, dir / "v\\profiles");
  EXPECT_EQ((*items)[1].bytes, 3);
  EXPECT_EQ((*items)[2].path, dir / "v\\sub\\options.c");
  // Unlike the plan, the item search reports an absent directory as a failed result, not as an
  // empty list.
  EXPECT_FALSE(selfmaint::userDataItems(dir / "absent"));
}

}  // namespace
