#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/json_file.h"
#include "base/sha256.h"
#include "base/test_settings.h"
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
        (void)base::writeJSONFileAtomic(target, j);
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
  auto s = base::writeJSONFileAtomic(target, base::JSON::object());
  auto took = std::chrono::steady_clock::now() - start;
  CloseHandle(h);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::winCode(s.error()).has_value());
  EXPECT_GE(took, std::chrono::milliseconds(800));  // ten attempts, 100 ms apart
  EXPECT_EQ(*fs::readFile(target), "{}\n");
}

// --- files another program holds for a moment -------------------------------------------------------

// The test setting that shortens the wait for a held file, set to a text, for the life of the object.
class BusyWaitSetting {
 public:
  explicit BusyWaitSetting(const std::string& text)
      : previous_(base::replaceTestSettings(
            std::make_shared<const base::testSettingValues>(base::readTestSettings([text](std::string_view variable) {
              return variable == base::kTestBusyWait.variable ? std::optional(text) : std::nullopt;
            })))) {}
  explicit BusyWaitSetting(int ms) : BusyWaitSetting(std::to_string(ms)) {}
  ~BusyWaitSetting() { base::replaceTestSettings(previous_); }

 private:
  std::shared_ptr<const base::testSettingValues> previous_;
};

// Another program's handle on a file, as an on-access scanner opens it: reading, and sharing reads
// and writes (no deletes) or reads only. Closed at the end, or, with release::onceWaitedFor, as soon as
// a change has begun to wait for a held file (after a minute at the latest, which the test's counts
// then show).
class ScannerHandle {
 public:
  enum class release { atTheEnd, onceWaitedFor };
  ScannerHandle(const std::string& path, DWORD share, release when = release::atTheEnd) {
    h_ = CreateFileW(base::wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << path;
    if (when == release::onceWaitedFor) {
      closer_ = std::thread([this, begun = fs::busyWaitsSoFar().begun] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (fs::busyWaitsSoFar().begun == begun && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        this->release();
      });
    }
  }
  ~ScannerHandle() {
    if (closer_.joinable()) closer_.join();
    release();
  }
  void release() {
    HANDLE h = h_.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

 private:
  std::atomic<HANDLE> h_{INVALID_HANDLE_VALUE};
  std::thread closer_;
};

// The waits for held files that began, and that ran out, since the object was made.
class busyWaits {
 public:
  uint64_t begun() const { return fs::busyWaitsSoFar().begun - from_.begun; }
  uint64_t ranOut() const { return fs::busyWaitsSoFar().ranOut - from_.ranOut; }

 private:
  const fs::busyWaitCount from_ = fs::busyWaitsSoFar();
};

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareRead = FILE_SHARE_READ;

struct heldCase {
  const char* name;
  DWORD share;       // the other program's share mode
  const char* held;  // the file it holds
  // The change, in a directory holding "a" ("A") and "b" ("B"); what "a" and "b" hold after it.
  std::function<base::Status(const TempDir&)> change;
  const char* a;
  const char* b;
};

std::vector<heldCase> heldCases() {
  auto renameAB = [](const TempDir& t) { return fs::rename(t / "a", t / "b", fs::Replace::yes); };
  auto removeA = [](const TempDir& t) { return fs::removeFile(t / "a"); };
  auto removeTree = [](const TempDir& t) { return fs::removeAll(t / "a"); };
  auto overwriteA = [](const TempDir& t) { return fs::writeFile(t / "a", "new"); };
  auto atomicA = [](const TempDir& t) { return fs::writeFileAtomic(t / "a", "new"); };
  auto appendA = [](const TempDir& t) -> base::Status {
    auto f = TRY(fs::File::appendExclusive(t / "a"));
    TRY(f.write("+"));
    return f.close();
  };
  return {
      {"rename of a held source", kShareReadWrite, "a", renameAB, nullptr, "A"},
      {"rename of a source held without write sharing", kShareRead, "a", renameAB, nullptr, "A"},
      {"rename over a held target", kShareReadWrite, "b", renameAB, nullptr, "A"},
      {"delete", kShareReadWrite, "a", removeA, nullptr, "B"},
      {"delete of a file held without write sharing", kShareRead, "a", removeTree, nullptr, "B"},
      {"overwrite in place", kShareRead, "a", overwriteA, "new", "B"},
      {"append", kShareRead, "a", appendA, "A+", "B"},
      {"atomic replacement", kShareReadWrite, "a", atomicA, "new", "B"},
  };
}

void expectContents(const TempDir& t, const heldCase& c) {
  for (auto [name, want] : {std::pair{"a", c.a}, std::pair{"b", c.b}}) {
    if (want == nullptr) {
      EXPECT_FALSE(fs::exists(t / name)) << c.name << ": " << name;
    } else {
      EXPECT_EQ(fs::readFile(t / name).value_or("<missing>"), want) << c.name << ": " << name;
    }
  }
}

// The file is let go while the change waits for it (the standard bound of 5 s): the change goes
// through after one wait, and only after it, without running out.
TEST(FsHeld, AChangeWaitsForAFileReleasedWithinTheBound) {
  for (const auto& c : heldCases()) {
    TempDir t;
    t.write("a", "A");
    t.write("b", "B");
    busyWaits waits;
    base::Status s;
    {
      ScannerHandle scanner(t / c.held, c.share, ScannerHandle::release::onceWaitedFor);
      s = c.change(t);
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(waits.begun(), 1u) << c.name << ": it went through while the file was held, or waited twice";
    EXPECT_EQ(waits.ranOut(), 0u) << c.name;
    expectContents(t, c);
  }
}

// Held for good: the change waits the (shortened) bound once and fails. The bound is the behaviour:
// it took at least the 400 ms, and well short of the standard 5 s.
TEST(FsHeld, AFileHeldPastTheBoundFailsNamingTheFileAndChangesNothing) {
  BusyWaitSetting bound(400);
  for (const auto& c : heldCases()) {
    TempDir t;
    t.write("a", "A");
    t.write("b", "B");
    busyWaits waits;
    const auto start = std::chrono::steady_clock::now();
    base::Status s;
    {
      ScannerHandle scanner(t / c.held, c.share);
      s = c.change(t);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s) << c.name;
    const std::string text = s.error().message();
    EXPECT_NE(text.find("файл " + (t / c.held) + " занят другой программой"), std::string::npos) << c.name << ": " << text;
    EXPECT_TRUE(fs::heldByAnother(s.error())) << c.name << ": the Windows code stays in the chain";
    EXPECT_EQ(waits.begun(), 1u) << c.name;
    EXPECT_EQ(waits.ranOut(), 1u) << c.name;
    EXPECT_GE(took, std::chrono::milliseconds(400)) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(4000)) << c.name << ": the standard bound, not the test setting's";
    EXPECT_EQ(*fs::readFile(t / "a"), "A") << c.name;
    EXPECT_EQ(*fs::readFile(t / "b"), "B") << c.name;
  }
}

TEST(FsHeld, WhatNoOtherProgramCausesIsNotWaitedFor) {
  TempDir t;
  t.write("a", "A");
  ScannerHandle scanner(t / "a", kShareReadWrite);
  struct quick {
    const char* name;
    std::function<base::Status()> change;
  };
  const quick cases[] = {
      {"a missing file", [&] { return fs::removeFile(t / "missing"); }},
      {"one attempt asked for", [&] { return fs::removeFile(t / "a", fs::Busy::fail); }},
      {"a directory deleted as a file", [&] { return fs::removeFile(t.path()); }},
  };
  for (const auto& c : cases) {
    busyWaits waits;
    auto s = c.change();
    EXPECT_FALSE(s) << c.name;
    EXPECT_EQ(waits.begun(), 0u) << c.name;
  }
}

// Two held files in a tree: one wait runs out on the first, the second gets one attempt.
TEST(FsHeld, ATreeWaitsOnceForItsHeldFilesAndRemovesTheRest) {
  BusyWaitSetting bound(500);
  TempDir t;
  for (const char* name : {"tree/1", "tree/2", "tree/3", "tree/sub/4"}) t.write(name, name);
  busyWaits waits;
  base::Status s;
  {
    ScannerHandle one(t / "tree/1", kShareReadWrite);
    ScannerHandle four(t / "tree/sub/4", kShareReadWrite);
    s = fs::removeAll(t / "tree");
  }
  ASSERT_FALSE(s);
  EXPECT_TRUE(fs::heldByAnother(s.error())) << s.error().message();
  EXPECT_EQ(waits.begun(), 1u) << "each held file waited for on its own";
  EXPECT_EQ(waits.ranOut(), 1u);
  EXPECT_TRUE(fs::exists(t / "tree/1") && fs::exists(t / "tree/sub/4"));
  EXPECT_FALSE(fs::exists(t / "tree/2") || fs::exists(t / "tree/3"));
}

TEST(FsHeld, TheTestSettingCanOnlyShortenTheBound) {
  EXPECT_EQ(fs::busyWaitLimit(), fs::kBusyWait);
  for (auto [text, want] : {std::pair{"250", 250}, std::pair{"999999", 5000}, std::pair{"0", 5000},
                            std::pair{"-3", 5000}, std::pair{"soon", 5000}}) {
    BusyWaitSetting setting(text);
    EXPECT_EQ(fs::busyWaitLimit(), std::chrono::milliseconds(want));
  }
}

TEST(Fs, HashFile) {
  TempDir t;
  std::string p = t.write("abc", "abc");
  EXPECT_EQ(*base::hashFile(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(base::hashFile(t / "none"));
}

}  // namespace
