/*
 * Checks time formatting and parsing, the replaceable clock, waits that follow that clock, and
 * duration texts. Parsing has two layers: whole seconds cover the full range of the written form,
 * while a TimePoint refuses what its nanoseconds cannot hold. The clock tests install a service
 * for a scope, and the wait test moves its clock by hand while a second thread waits on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/services.h"
#include "base/time.h"

namespace {

TEST(Time, FormatsAndParses) {
  base::TimePoint t = base::fromUnix(1740821400);  // 2025-03-01T09:30:00Z
  EXPECT_EQ(base::formatRFC3339(t), "2025-03-01T09:30:00Z");
  EXPECT_EQ(base::compactStamp(t), "20250301T093000Z");
  // The fraction is cut off, not rounded: 999 milliseconds later still prints the same second.
  EXPECT_EQ(base::formatRFC3339(t + std::chrono::milliseconds(999)), "2025-03-01T09:30:00Z");

  struct Case {
    const char* in;
    bool ok;
    int64_t unix;
  } cases[] = {
      {"2025-03-01T09:30:00Z", true, 1740821400},
      {"2025-03-01T12:30:00+03:00", true, 1740821400},
      {"2025-03-01T04:00:00-05:30", true, 1740821400},
      {"2025-03-01T09:30:00.75Z", true, 1740821400},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"2025-02-29T00:00:00Z", false, 0},
      {"2025-03-01 09:30:00Z", false, 0},
      {"2025-03-01T09:30:00", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto r = base::parseRFC3339(c.in);
    EXPECT_EQ(bool(r), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(base::toUnix(*r), c.unix) << c.in;
    }
  }
}

// The whole range of the form in seconds; a TimePoint (nanoseconds) holds 1677 to 2262 and refuses
// what lies outside instead of wrapping round.
TEST(Time, RFC3339RangeInWholeSeconds) {
  struct {
    const char* in;
    int64_t unix;
    bool fitsTimePoint;
    // Always in UTC, so its year can leave the four-digit range that the input form has.
    const char* formatted;
  } cases[] = {
      {"0000-01-01T00:00:00+05:30", -62167239000, false, "-0001-12-31T18:30:00Z"},  // before 0000 in UTC
      {"0001-01-01T00:00:00Z", -62135596800, false, "0001-01-01T00:00:00Z"},
      {"1677-09-21T00:12:45Z", -9223372035, true, "1677-09-21T00:12:45Z"},
      {"1677-09-21T00:12:43Z", -9223372037, false, "1677-09-21T00:12:43Z"},
      {"1970-01-01T00:00:00.999Z", 0, true, "1970-01-01T00:00:00Z"},
      {"2262-04-11T23:47:15Z", 9223372035, true, "2262-04-11T23:47:15Z"},
      {"2262-04-11T23:47:17Z", 9223372037, false, "2262-04-11T23:47:17Z"},
      {"2262-04-12T00:00:00Z", 9223372800, false, "2262-04-12T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, false, "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59-01:00", 253402304399, false, "10000-01-01T00:59:59Z"},
  };
  for (const auto& c : cases) {
    auto secs = base::parseRFC3339Seconds(c.in);
    ASSERT_TRUE(secs) << c.in << ": " << secs.error().message();
    EXPECT_EQ(*secs, c.unix) << c.in;
    EXPECT_EQ(base::formatRFC3339Seconds(*secs), c.formatted) << c.in;
    auto t = base::parseRFC3339(c.in);
    EXPECT_EQ(bool(t), c.fitsTimePoint) << c.in;
    if (t) {
      EXPECT_EQ(base::toUnix(*t), c.unix) << c.in;
    } else {
      EXPECT_NE(t.error().message().find("value out of range"), std::string::npos) << c.in;
    }
  }
  EXPECT_FALSE(base::parseRFC3339Seconds("10000-01-01T00:00:00Z"));
  EXPECT_FALSE(base::parseRFC3339Seconds("9999-13-01T00:00:00Z"));
}

TEST(Time, InjectableClock) {
  {
    base::scopedServices clock(base::services{.clock = [] { return base::fromUnix(1000); }});
    EXPECT_EQ(base::toUnix(base::now()), 1000);
  }
  // The scope has ended, so the real clock answers again.
  EXPECT_GT(base::toUnix(base::now()), 1700000000);
}

// A wait on a test clock lasts until the test moves the clock to its deadline or the condition holds;
// on the steady clock it lasts its time.
TEST(Time, WaitsFollowTheTestClock) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  // Atomic because the waiting thread reads it through the clock while this thread moves it.
  std::atomic<base::TimePoint> t{base::fromUnix(1000)};
  // Held in an optional so that the test clock can be removed before the end of the test, for the
  // checks on the steady clock.
  std::optional<base::scopedServices> clock(std::in_place, base::services{.clock = [&] { return t.load(); }});
  EXPECT_EQ(base::monotonicNow(), base::fromUnix(1000));
  for (bool byFlag : {false, true}) {
    std::atomic<int> result{-1};
    // The counter of looks at the clock shows that the waiter is really waiting. Its deadline is
    // computed from t in its own thread, so t may move only after that; moving it sooner would
    // push the deadline a day further.
    const uint64_t looks = base::clockWaitLooks();
    std::thread waiter([&] {
      std::unique_lock lock(mu);
      result = base::waitUntil(cv, lock, t.load() + 24h, [&] { return flag; }) ? 1 : 0;
    });
    while (base::clockWaitLooks() < looks + 2) std::this_thread::sleep_for(1ms);
    t = t.load() + 24h - 1s;  // not yet
    // Counted anew after the move, and two looks are awaited because one may already have been
    // under way with the old time.
    const uint64_t moved = base::clockWaitLooks();
    while (base::clockWaitLooks() < moved + 2) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(result.load(), -1) << byFlag;
    if (byFlag) {
      std::lock_guard lock(mu);
      // Set under the mutex that the waiter holds while it tests the condition, so the change
      // cannot fall between its test and its sleep.
      flag = true;
      cv.notify_all();
    } else {
      // Reaches the deadline exactly and notifies nobody: the waiter has to notice the moved clock
      // by itself.
      t = t.load() + 1s;
    }
    waiter.join();
    EXPECT_EQ(result.load(), byFlag ? 1 : 0);
  }
  // The waiter has been joined, so no thread is still using the test clock.
  clock.reset();

  std::unique_lock lock(mu);
  // A deadline already past with a false condition gives false; below, a condition that already
  // holds gives true without waiting out the day.
  EXPECT_FALSE(base::waitUntil(cv, lock, base::monotonicNow() - 1s, [] { return false; }));
  EXPECT_TRUE(base::waitUntil(cv, lock, base::monotonicNow() + 24h, [] { return true; }));
  const base::TimePoint before = base::monotonicNow();
  EXPECT_FALSE(base::waitUntil(cv, lock, before + 30ms, [] { return false; }));
  EXPECT_GE(base::monotonicNow() - before, 30ms);
}

TEST(Time, GoDurations) {
  using namespace std::chrono;
  // Once a larger unit appears, the smaller ones down to seconds are written even when zero: two
  // hours and one second is 2h0m1s. Below a second the unit itself changes, as in 250ms, and zero
  // is 0s.
  EXPECT_EQ(base::formatDuration(minutes(5)), "5m0s");
  EXPECT_EQ(base::formatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(base::formatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(base::formatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(base::formatDuration(hours(2) + seconds(1)), "2h0m1s");
  EXPECT_EQ(base::formatDuration(nanoseconds(0)), "0s");
}

}  // namespace
