#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/sha256.h"
#include "delivery/download.h"
#include "delivery/lock.h"
#include "diagnostics/report_server.h"
#include "i18n/catalog.h"
#include "model/errors.h"
#include "model/failures.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_downloads.h"
#include "model/store.h"
#include "support/held_lock.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using testing_support::TempDir;

// How long a download here waits for another writer whose file stands still (set before any test
// reads it).
const bool kShortWriterStall = SetEnvironmentVariableW(L"ZEL27_TEST_PACKAGE_WAIT_MS", L"1500");

// --- the progress hook ---------------------------------------------------------------------------------

// The sink of one run's record.
class ProgressHook : public ::testing::Test {
 protected:
  model::updateRun run_;
};

TEST_F(ProgressHook, ExchangeReturnsThePreviousHook) {
  run_.reportProgress({model::progressStage::download(), 1, 2, "m", 1, 1});  // no hook: dropped silently
  std::vector<std::string> seen;
  EXPECT_FALSE(run_.setProgressHook([&](const delivery::progressUpdate& u) { seen.push_back("a" + u.Module); }));
  run_.reportProgress({model::progressStage::download(), 0, 0, "1", 1, 1});
  auto previous = run_.setProgressHook([&](const delivery::progressUpdate& u) { seen.push_back("b" + u.Module); });
  ASSERT_TRUE(previous);
  run_.reportProgress({model::progressStage::download(), 0, 0, "2", 1, 1});
  run_.setProgressHook(previous);  // put back what was there
  run_.reportProgress({model::progressStage::install(), 0, 0, "3", 1, 1});
  EXPECT_TRUE(run_.setProgressHook({}));
  run_.reportProgress({model::progressStage::download(), 0, 0, "4", 1, 1});
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2", "a3"}));
}

TEST_F(ProgressHook, ReplacedFromAnotherThreadWhileReporting) {
  std::atomic<int64_t> calls{0}, reports{0};
  std::atomic<int> swaps{0};
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i, ++swaps) {
      if (i % 2) {
        run_.setProgressHook([&](const delivery::progressUpdate& u) { calls += u.Done; });
      } else {
        run_.setProgressHook({});
      }
    }
  });
  // Reports go on until many swaps ran beside them and some report found a hook set.
  const auto until = steady::now() + 60s;
  while ((reports < 200000 || swaps < 1000 || calls == 0) && steady::now() < until) {
    run_.reportProgress({model::progressStage::download(), 1, 1, "", 1, 1});
    ++reports;
  }
  stop = true;
  swapper.join();
  // No crash, no torn hook: every report reached at most one whole hook, and hooks set meanwhile
  // were reached.
  EXPECT_GE(swaps.load(), 1000);
  EXPECT_GT(calls.load(), 0);
  EXPECT_LE(calls.load(), reports.load());
  // What the swaps left is one whole hook (or none): a report reaches it once.
  std::atomic<int64_t> after{0};
  run_.setProgressHook([&](const delivery::progressUpdate& u) { after += u.Done; });
  const int64_t before = calls.load();
  run_.reportProgress({model::progressStage::download(), 1, 1, "", 1, 1});
  EXPECT_EQ(after.load(), 1);
  EXPECT_EQ(calls.load(), before);
}

// Real time is the behaviour here. A call that is to be dropped counts only when it did come within
// 200 ms (a busy machine may hold this thread back past that, and then the call rightly passes); a
// call that is to pass comes after more than 200 ms whatever the load.
TEST(ThrottleProgress, PassesAtMostEveryTwoHundredMilliseconds) {
  std::vector<int64_t> passed;
  const auto made = steady::now();
  auto tick = delivery::throttleProgress([&](int64_t n) { passed.push_back(n); });
  tick(1);  // within 200 ms of its making: dropped
  const bool oneSoon = steady::now() - made < 200ms;
  std::this_thread::sleep_for(220ms);
  const auto twoAt = steady::now();
  tick(2);
  tick(3);  // right after a passed call: dropped
  const bool threeSoon = steady::now() - twoAt < 200ms;
  std::this_thread::sleep_for(220ms);
  tick(4);
  std::vector<int64_t> want;
  if (!oneSoon) want.push_back(1);
  want.push_back(2);
  if (!threeSoon) want.push_back(3);
  want.push_back(4);
  EXPECT_EQ(passed, want);
  delivery::throttleProgress({})(5);  // none: a function that does nothing
}

// --- copying -------------------------------------------------------------------------------------------

// A source of n bytes handed out in reads of at most `step` bytes, failing after `failAfter` bytes.
struct fakeSource {
  int64_t n;
  size_t step = 1 << 20;
  int64_t failAfter = -1;
  int64_t given = 0;
  base::Result<size_t> operator()(char* buf, size_t want) {
    if (failAfter >= 0 && given >= failAfter) return base::Error("связь оборвалась");
    size_t k = std::min<size_t>({want, step, static_cast<size_t>(n - given)});
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((given + i) % 251);
    given += static_cast<int64_t>(k);
    return k;
  }
};

TEST(CopyWithThrottle, CopiesInBoundedChunks) {
  struct {
    int64_t limit;
    size_t chunk;
  } cases[] = {{0, 1 << 20}, {1 << 20, 64 * 1024}};  // the limit's granularity is 64 KiB
  for (const auto& c : cases) {
    std::string out;
    std::vector<int64_t> progress;
    size_t largest = 0;
    fakeSource src{3 * 1024 * 1024 + 5};
    auto r = delivery::copyWithThrottle(
        [&](std::string_view d) {
          largest = std::max(largest, d.size());
          out.append(d);
          return base::Status{};
        },
        std::ref(src), c.limit, [&](int64_t n) { progress.push_back(n); });
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.copied, src.n);
    EXPECT_EQ(static_cast<int64_t>(out.size()), src.n);
    EXPECT_EQ(static_cast<unsigned char>(out[70000]), 70000 % 251);
    EXPECT_EQ(largest, c.chunk) << c.limit;
    ASSERT_EQ(progress.size(), (out.size() + c.chunk - 1) / c.chunk) << c.limit;
    EXPECT_EQ(progress.front(), static_cast<int64_t>(c.chunk));
    EXPECT_EQ(progress.back(), src.n);
  }
}

TEST(CopyWithThrottle, ErrorsComeWithTheCountSoFar) {
  fakeSource failing{300000, 65536, 131072};  // the connection breaks after two reads
  std::string out;
  auto r = delivery::copyWithThrottle(
      [&](std::string_view d) {
        out.append(d);
        return base::Status{};
      },
      std::ref(failing), 0, {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "связь оборвалась");
  EXPECT_EQ(r.copied, 131072);
  EXPECT_EQ(out.size(), 131072u);

  fakeSource src{300000, 65536};
  int writes = 0;
  auto w = delivery::copyWithThrottle(
      [&](std::string_view) -> base::Status {
        if (++writes == 2) return base::winError(112, "write x: disk full");
        return {};
      },
      std::ref(src), 0, {});
  ASSERT_TRUE(w.error);
  EXPECT_EQ(base::winCode(*w.error), 112u);
  EXPECT_EQ(w.copied, 65536);
}

TEST(CopyWithThrottle, LimitIsAnAverageSinceTheStart) {
  // 512 KiB at 1024 KiB/s: at least 0.5 s, although the source gives everything at once.
  fakeSource src{512 * 1024};
  const auto began = steady::now();
  auto r = delivery::copyWithThrottle([](std::string_view) { return base::Status{}; }, std::ref(src), 1024, {});
  const auto took = steady::now() - began;
  EXPECT_FALSE(r.error);
  EXPECT_GE(took, 495ms);
  EXPECT_LT(took, 10s);  // not many times the limit, however busy the machine
}

// --- one package without the network ------------------------------------------------------------------------

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    item.package_id = "core-shell-2.0";
    item.module_id = "core-shell";
    item.url = "http://127.0.0.1:1/core.zip";  // nothing listens there
    item.sha256 = base::sha256Hex(archive);
    item.bytes_total = static_cast<int64_t>(archive.size());
    item.package_path = dir / ("packages\\" + item.sha256 + ".zip");
    item.partial_path = model::packagePartialPath(item.package_path);
  }
  void TearDown() override { delivery::releasePackageClaims(); }  // what a download claimed
  TempDir dir;
  std::string archive = "PK archive bytes";
  model::downloadItem item;
  model::updateRun run;
};

// The server's rate over the time spent waiting for it: a trickle fails once a whole window of
// waiting brought less than 1 KiB/s; fast reads between long pauses of our own never do.
TEST(ServerRateGuard, FailsOnlyWhenAWholeWindowOfWaitingBringsTooLittle) {
  struct read {
    std::chrono::milliseconds waited;
    size_t got;
  };
  struct {
    const char* name;
    std::vector<read> reads;
    int failsAt;  // index of the read that fails, -1: none
  } cases[] = {
      {"a trickle of a byte a second", {{1000ms, 1}, {1000ms, 1}, {1000ms, 1}, {1000ms, 1}}, 1},
      {"one long wait for one byte", {{2500ms, 1}}, 0},
      {"fast reads: the pauses between them are ours", std::vector<read>(100, {5ms, 64 * 1024}), -1},
      {"just above the minimum", std::vector<read>(8, {500ms, 520}), -1},
      {"just below it", std::vector<read>(8, {500ms, 500}), 3},
      {"a slow start caught up within the window", {{1500ms, 10}, {400ms, 4000}, {1000ms, 2000}}, -1},
      {"a fast start does not pay for a later trickle", {{10ms, 1 << 20}, {1000ms, 1}, {1000ms, 1}, {1000ms, 1}}, 3},
  };
  for (const auto& c : cases) {
    delivery::serverRateGuard guard(2000ms);
    int failed = -1;
    for (size_t i = 0; i < c.reads.size() && failed < 0; ++i) {
      auto s = guard.note(c.reads[i].waited, c.reads[i].got, "http://mirror/p.zip");
      if (!s) {
        failed = static_cast<int>(i);
        EXPECT_EQ(s.error().message(), "чтение ответа \"http://mirror/p.zip\": сервер отдаёт меньше 1024 байт/с за 2s")
            << c.name;
      }
    }
    EXPECT_EQ(failed, c.failsAt) << c.name;
  }
}

TEST_F(Package, CompleteArchiveInTheStoreIsNotFetched) {
  dir.write("packages\\" + item.sha256 + ".zip", archive);
  auto r = delivery::downloadPackage(0, {}, item, run);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, "verified");
  EXPECT_EQ(r->resume_from_bytes, item.bytes_total);
  EXPECT_EQ(r->bytes_downloaded, item.bytes_total);
  EXPECT_EQ(r->package_path, item.package_path);
}

// Another launcher fetches the same archive: this one waits, reporting that one's partial file, and
// then takes the finished archive from the store without a request of its own.
TEST_F(Package, WaitsForTheOtherWriterAndTakesItsArchive) {
  std::atomic<int> stage{0};
  std::thread other([&] {
    delivery::packageLock lock(delivery::packageLockName(dir / "packages", item.sha256 + ".zip"));
    stage = lock.take(0ms) ? 1 : -1;
    for (size_t n = 4; n <= archive.size(); n += 4) {
      dir.write("packages\\partial\\" + item.sha256 + ".zip.partial", archive.substr(0, n));
      std::this_thread::sleep_for(300ms);
    }
    dir.write("packages\\" + item.sha256 + ".zip", archive);
    (void)base::fs::removeFile(item.partial_path);
  });
  while (stage == 0) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(stage, 1);
  std::vector<int64_t> seen;
  auto r = delivery::downloadPackage(0, [&](int64_t n) { seen.push_back(n); }, item, run);
  other.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, "verified");
  EXPECT_EQ(r->resume_from_bytes, item.bytes_total);  // found complete: nothing fetched
  ASSERT_FALSE(seen.empty());
  for (int64_t n : seen) EXPECT_TRUE(n % 4 == 0 && n <= item.bytes_total) << n;
}

TEST_F(Package, TheOtherWriterStandingStillEndsTheWaitAsBusy) {
  dir.write("packages\\partial\\" + item.sha256 + ".zip.partial", "PK a");
  testing_support::heldLock other(dir / "packages", item.sha256 + ".zip");
  const auto began = steady::now();
  auto r = delivery::downloadPackage(0, {}, item, run);
  const auto took = steady::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "пакет сейчас загружает другой загрузчик: core-shell-2.0, и его файл " +
                                     base::quote(item.partial_path) + " не меняется уже 1.5s");
  EXPECT_TRUE(base::is(r.error(), delivery::errPackageBusy));
  EXPECT_EQ(model::classifyUpdateFailure(r.error()), "update_files_busy");  // not the channel, not the network
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 30s);  // the stall's wait, not a long default one
  EXPECT_EQ(base::fs::readFile(item.partial_path).value_or(""), "PK a");  // the other one's file is untouched
}

// A writer that ended without letting go (killed) leaves the archive to this one at once.
TEST_F(Package, AKilledWritersLockIsTakenOverAtOnce) {
  delivery::packageLock abandoned(delivery::packageLockName(dir / "packages", item.sha256 + ".zip"));
  std::thread([&] { EXPECT_TRUE(abandoned.take(0ms)); }).join();
  auto r = delivery::downloadPackage(0, {}, item, run);
  ASSERT_FALSE(r);
  // It went on to fetch: the wait for another writer ends only with the lock or, once that writer's
  // file stood still, as busy; and a wait on an abandoned lock returns at once.
  EXPECT_TRUE(base::hasKind(r.error(), base::Kind::network)) << r.error().message();
  EXPECT_FALSE(base::is(r.error(), delivery::errPackageBusy)) << r.error().message();
}

TEST_F(Package, PartialLargerThanTheArchiveIsDeletedBeforeTheRequest) {
  dir.write("packages\\partial\\" + item.sha256 + ".zip.partial", archive + "and more");
  auto r = delivery::downloadPackage(0, {}, item, run);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::hasKind(r.error(), base::Kind::network)) << r.error().message();
  EXPECT_FALSE(base::fs::exists(item.partial_path));
}

TEST_F(Package, ItemWithoutUsableDigestIsRefused) {
  for (std::string sha : {std::string(), std::string("abc")}) {
    item.sha256 = sha;
    auto r = delivery::downloadPackage(0, {}, item, run);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), archive::errPackageBroken)) << r.error().message();
  }
}

// What a network's sign-in page sends in place of the package is never written: a partial file from
// before stays as it was, and none is begun. The player reads that the answer was no package.
TEST_F(Package, AnAnswerThatCannotBeThePackageIsNeverWritten) {
  const std::string page = "<html><body>Sign in to the hotel network</body></html>";
  struct {
    const char* name;
    testing_support::ReportServer::Reply reply;
    std::string headers;
    std::string partial;  // "" for none
    bool webPage;
  } cases[] = {
      {"a sign-in page in place of the rest", {200, "OK", page}, "Content-Type: text/html; charset=utf-8\r\n", "PK a", true},
      {"a web page of the signed length", {200, "OK", std::string(archive.size(), 'x')}, "Content-Type: application/xhtml+xml\r\n", "", true},
      {"a shorter whole file", {200, "OK", "PK"}, "", "", false},
      {"a longer whole file over a partial", {200, "OK", archive + "tail"}, "Content-Type: application/zip\r\n", "PK a", false},
  };
  i18n::SetLanguage("en");
  for (const auto& c : cases) {
    testing_support::ReportServer server;
    server.setDefault(c.reply);
    server.setHeaders(c.headers);
    item.url = server.url("/core.zip");
    (void)base::fs::removeFile(item.partial_path);
    if (!c.partial.empty()) dir.write("packages\\partial\\" + item.sha256 + ".zip.partial", c.partial);
    auto r = delivery::downloadPackage(0, {}, item, run);
    ASSERT_FALSE(r) << c.name;
    auto wrong = model::wrongAnswerIn(r.error());
    ASSERT_TRUE(wrong) << c.name << ": " << r.error().message();
    EXPECT_EQ(wrong->expected, model::expectedAnswer::package) << c.name;
    EXPECT_EQ(wrong->webPage, c.webPage) << c.name;
    EXPECT_EQ(wrong->server, fmt::format("127.0.0.1:{}", server.port())) << c.name;
    EXPECT_EQ(model::classifyUpdateFailure(r.error()), "update_package_broken") << c.name;
    const std::string told = model::failureForUser(r.error());
    EXPECT_NE(told.find(fmt::format("127.0.0.1:{}", server.port())), std::string::npos) << c.name << ": " << told;
    EXPECT_EQ(told.find("байт"), std::string::npos) << c.name << ": " << told;  // the sizes are for the state
    if (c.partial.empty()) {
      EXPECT_FALSE(base::fs::exists(item.partial_path)) << c.name;
    } else {
      EXPECT_EQ(base::fs::readFile(item.partial_path).value_or(""), c.partial) << c.name;
    }
    EXPECT_FALSE(base::fs::exists(item.package_path)) << c.name;
  }
  // The package itself, whole, goes through.
  testing_support::ReportServer server;
  server.setDefault({200, "OK", archive});
  server.setHeaders("Content-Type: application/octet-stream\r\n");
  item.url = server.url("/core.zip");
  (void)base::fs::removeFile(item.partial_path);
  auto r = delivery::downloadPackage(0, {}, item, run);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::fs::readFile(item.package_path).value_or(""), archive);
}

}  // namespace
