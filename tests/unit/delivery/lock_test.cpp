#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "delivery/lock.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

TEST(PackageLock, TheNameBelongsToTheStoreAndTheArchiveNotToTheEnvironment) {
  const std::string name = delivery::packageLockName("C:\\Users\\u\\AppData\\Local\\Dunmere\\packages", "AB12.zip");
  EXPECT_TRUE(base::startsWith(name, "Local\\zel27-package-")) << name;
  EXPECT_TRUE(base::endsWith(name, "-ab12.zip")) << name;
  EXPECT_EQ(name.size(), std::string("Local\\zel27-package-").size() + 16 + std::string("-ab12.zip").size());
  struct {
    const char* dir;
    const char* archive;
    bool same;
  } cases[] = {
      {"c:\\users\\U\\appdata\\local\\dunmere\\PACKAGES", "ab12.ZIP", true},  // case does not matter
      {"C:\\Users\\u\\AppData\\Local\\Dunmere\\packages\\", "AB12.zip", true},
      {"C:\\Users\\u\\AppData\\Local\\Dunmere\\.\\packages", "AB12.zip", true},
      {"C:\\Users\\u\\AppData\\Local\\Dunmere\\zel-28\\packages", "AB12.zip", false},  // a private store
      {"C:\\Users\\u\\AppData\\Local\\Dunmere\\packages", "ab13.zip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delivery::packageLockName(c.dir, c.archive) == name, c.same) << c.dir << " " << c.archive;
  }
}

// Ownership is a thread's (a process's in real use): while one holds the lock nobody else gets it;
// one that ends without letting go (a killed launcher) leaves it to the next at once.
TEST(PackageLock, OneOwnerAtATimeAndAnEndedOwnerLeavesIt) {
  const std::string name = delivery::packageLockName("Z:\\tmp\\store-" + std::to_string(GetCurrentProcessId()), "x.zip");
  delivery::packageLock mine(name);
  ASSERT_TRUE(mine.usable());

  delivery::packageLock other(name);
  std::thread([&] { EXPECT_TRUE(other.take(0ms)); }).join();  // ends while owning it
  EXPECT_TRUE(mine.take(2s));                                 // abandoned: ours now
  EXPECT_TRUE(mine.owned());

  bool got = true;
  std::thread([&] {
    delivery::packageLock third(name);
    got = third.take(100ms);
  }).join();
  EXPECT_FALSE(got);
  mine.release();
  std::thread([&] {
    delivery::packageLock third(name);
    got = third.take(0ms);
  }).join();
  EXPECT_TRUE(got);
}

// A claim keeps others from renaming or deleting the archive, never from reading it, and ends with
// its handle.
TEST(PackageClaims, HoldAnArchiveAgainstRemovalUntilReleased) {
  TempDir dir;
  const std::string a = dir.write("a.zip", "archive a");
  const std::string b = dir.write("b.zip", "archive b");
  ASSERT_EQ(delivery::claimPackage(a).value_or(-1), 9);
  ASSERT_EQ(delivery::claimPackage(base::asciiUpper(a)).value_or(-1), 9);  // the same claim
  ASSERT_TRUE(delivery::claimPackage(b));
  auto missing = delivery::claimPackage(dir / "none.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::fs::isNotFound(missing.error()));

  EXPECT_EQ(base::fs::readFile(a).value_or(""), "archive a");
  for (const auto& path : {a, b}) {
    auto moved = base::fs::rename(path, path + ".trash", base::fs::Replace::no);
    ASSERT_FALSE(moved) << path;
    EXPECT_EQ(base::winCode(moved.error()), std::optional<uint32_t>(32));
    EXPECT_FALSE(base::fs::removeFile(path));
  }

  delivery::releasePackageClaim(a);
  EXPECT_TRUE(base::fs::removeFile(a));
  EXPECT_FALSE(base::fs::removeFile(b));
  delivery::releasePackageClaims();
  EXPECT_TRUE(base::fs::removeFile(b));
}

TEST(PackageFiles, APartialFileHasOneWriter) {
  TempDir dir;
  const std::string p = dir / "x.zip.partial";
  auto first = base::fs::File::appendExclusive(p);
  ASSERT_TRUE(first) << first.error().message();
  for (bool truncating : {false, true}) {
    auto second = truncating ? base::fs::File::create(p) : base::fs::File::appendExclusive(p);
    ASSERT_FALSE(second);
    EXPECT_EQ(base::winCode(second.error()), std::optional<uint32_t>(32));
  }
  EXPECT_FALSE(base::fs::removeFile(p));  // nor can a cleanup take it away
  EXPECT_TRUE(base::fs::stat(p));         // its size can still be watched
  ASSERT_TRUE(first->close());
  EXPECT_TRUE(base::fs::File::appendExclusive(p));
}

}  // namespace
