#include <gtest/gtest.h>

#include "base/time.h"

namespace {

TEST(Time, FormatsAndParses) {
  base::TimePoint t = base::fromUnix(1740821400);  // 2025-03-01T09:30:00Z
  EXPECT_EQ(base::formatRFC3339(t), "2025-03-01T09:30:00Z");
  EXPECT_EQ(base::compactStamp(t), "20250301T093000Z");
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

TEST(Time, InjectableClock) {
  base::setClock([] { return base::fromUnix(1000); });
  EXPECT_EQ(base::toUnix(base::now()), 1000);
  base::setClock({});
  EXPECT_GT(base::toUnix(base::now()), 1700000000);
}

TEST(Time, GoDurations) {
  using namespace std::chrono;
  EXPECT_EQ(base::formatDuration(minutes(5)), "5m0s");
  EXPECT_EQ(base::formatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(base::formatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(base::formatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(base::formatDuration(hours(2) + seconds(1)), "2h0m1s");
  EXPECT_EQ(base::formatDuration(nanoseconds(0)), "0s");
}

}  // namespace
