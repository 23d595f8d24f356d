#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/sha256.h"
#include "support/testing.h"
#include "base/json_tree.h"

namespace {

using testing_support::TempDir;
namespace fs = base::fs;

TEST(Fs, ErrorsKeepTheWindowsCode) {
  TempDir t;
  auto r = fs::readFile(t / "missing.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::isNotFound(r.error()));
  EXPECT_EQ(base::winCode(r.error()), uint32_t(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(r.error().message().find("missing.txt"), std::string::npos);
  auto d = fs::listDir(t / "nodir");
  ASSERT_FALSE(d);
  EXPECT_TRUE(fs::isNotFound(d.error()));
}

TEST(Fs, WriteReadListStatRemove) {
  TempDir t;
  t.write("a/b/c.txt", "hello");
  ASSERT_TRUE(fs::mkdirAll(t / "a/empty"));
  ASSERT_TRUE(fs::mkdirAll(t / "a/empty"));  // existing is fine
  EXPECT_EQ(*fs::readFile(t / "a/b/c.txt"), "hello");
  auto st = fs::stat(t / "a/b/c.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5u);
  EXPECT_FALSE(st->isDir);
  auto list = fs::listDir(t / "a");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& e : *list) EXPECT_TRUE(e.isDir) << e.name;
  EXPECT_FALSE(fs::readFileCapped(t / "a/b/c.txt", 4));
  ASSERT_TRUE(fs::removeAll(t / "a"));
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_TRUE(fs::removeAll(t / "a"));  // missing is success
}

TEST(Fs, RenameWithAndWithoutReplace) {
  TempDir t;
  t.write("x", "1");
  t.write("y", "2");
  auto no = fs::rename(t / "x", t / "y", fs::Replace::no);
  ASSERT_FALSE(no);
  EXPECT_EQ(base::winCode(no.error()), uint32_t(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(fs::rename(t / "x", t / "y", fs::Replace::yes));
  EXPECT_EQ(*fs::readFile(t / "y"), "1");
}

TEST(Fs, IdentityAndFoldedExistence) {
  TempDir t;
  t.write("Tags/SHELL_5.L", "");
  t.write("Версии/Ёж.txt", "");
  EXPECT_TRUE(fs::existsFold(t.path(), "tags/shell_5.l"));
  EXPECT_TRUE(fs::existsFold(t.path(), "версии\\ёж.TXT"));
  EXPECT_FALSE(fs::existsFold(t.path(), "tags/shell_6.l"));
  EXPECT_FALSE(fs::existsFold(t / "missing", "x"));
  auto a = fs::identity(t / "Tags/SHELL_5.L");
  auto b = fs::identity(t / "tags\\shell_5.l");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(Fs, AtomicJSONWritersNeverShareATemporaryFile) {
  TempDir t;
  std::string target = t / "state/state.json";
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        base::JSON j = base::JSON::object();
        j["writer"] = w;
        j["payload"] = std::string(2000 + w * 100, char('a' + w));
        (void)fs::writeJSONFileAtomic(target, j);
      }
    });
  }
  for (auto& th : writers) th.join();
  // whatever writer won, the file is whole
  auto parsed = base::json::parse(*fs::readFile(target));
  ASSERT_TRUE(parsed) << parsed.error().message();
  int w = (*parsed)["writer"].get<int>();
  EXPECT_EQ((*parsed)["payload"].get<std::string>(), std::string(2000 + w * 100, char('a' + w)));
  auto left = fs::listDir(t / "state");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u) << "temporary files left behind";
}

TEST(Fs, StaleTemporariesOfInterruptedWritersGo) {
  TempDir t;
  const DWORD self = GetCurrentProcessId();
  // No process has this id (ids are multiples of four, and none comes near it).
  const std::string gone = "4294967290";
  struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"state.json." + gone + "-12-3.tmp", true},                 // its writer is gone
      {fmt::format("state.json.{}-12-4.tmp", self), false},       // a writer of this process, fresh
      {fmt::format("index.json.{}-12-5.tmp", self), true},        // ... but older than the limit (below)
      {"state.json.tmp", false},                                  // not our naming
      {"notes." + gone + "-x-3.tmp", false},
      {"state.json." + gone + "-12.tmp", false},
      {"state.json", false},
  };
  for (const auto& c : cases) t.write(c.name, "x");
  // Ten minutes old.
  HANDLE h = CreateFileW(base::wide(t / cases[2].name).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER u{{ft.dwLowDateTime, ft.dwHighDateTime}};
  u.QuadPart -= 601ull * 10000000ull;
  ft = {u.LowPart, u.HighPart};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
  t.write("sub/state.json." + gone + "-1-1.tmp", "x");  // only the directory itself is looked at

  EXPECT_EQ(fs::removeStaleTemporaries(t.path()), 2);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(t / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(t / ("sub/state.json." + gone + "-1-1.tmp")));

  // With target names, only their temporaries are looked at.
  t.write("Игра.lnk." + gone + "-1-2.tmp", "x");
  t.write("Other.lnk." + gone + "-1-3.tmp", "x");
  EXPECT_EQ(fs::removeStaleTemporaries(t.path(), {"Игра.lnk"}), 1);
  EXPECT_FALSE(fs::exists(t / ("Игра.lnk." + gone + "-1-2.tmp")));
  EXPECT_TRUE(fs::exists(t / ("Other.lnk." + gone + "-1-3.tmp")));

  EXPECT_EQ(fs::tempWriterPid(fs::uniqueTempPath("state.json")), self);
}

TEST(Fs, AtomicWriteRetriesThenReportsATargetHeldOpen) {
  TempDir t;
  std::string target = t.write("held.json", "{}\n");
  HANDLE h = CreateFileW(base::wide(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto start = std::chrono::steady_clock::now();
  auto s = fs::writeJSONFileAtomic(target, base::JSON::object());
  auto took = std::chrono::steady_clock::now() - start;
  CloseHandle(h);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::winCode(s.error()).has_value());
  EXPECT_GE(took, std::chrono::milliseconds(800));  // ten attempts, 100 ms apart
  EXPECT_EQ(*fs::readFile(target), "{}\n");
}

TEST(Fs, HashFile) {
  TempDir t;
  std::string p = t.write("abc", "abc");
  EXPECT_EQ(*base::hashFile(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(base::hashFile(t / "none"));
}

}  // namespace
