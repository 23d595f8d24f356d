/*
 * Reads the clock, waits on it, and converts times to and from text with its own calendar
 * arithmetic. Parsing goes from digits through a day count to Unix seconds; formatting runs the
 * other way. Whole seconds are the middle form, so the functions on seconds also cover years that
 * a nanosecond TimePoint cannot hold. A clock set in the services drives both now and
 * monotonicNow; without it the two count from unrelated starts and must not be mixed, though they
 * share a type.
 */
#include "base/time.h"

#include <atomic>
#include <limits>
#include <mutex>

#include "base/services.h"
#include "base/text.h"

namespace base {

namespace {

// Days from civil (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, so the leap day ends the
  // shifted year and needs no special case.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves day zero from 0000-03-01 to 1970-01-01. That date arrives here as era 4 and doe 135080:
  // 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years. Day 0 comes out as month index
// 10, day 1 of 1969, which the last lines turn into January 1970.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Only ever clears ok, so a caller can run several reads on one flag and test it once. A read past
// the end clears it without touching the text.
int digits(std::string_view s, size_t pos, size_t n, bool* ok) {
  int v = 0;
  if (pos + n > s.size()) {
    *ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}
}  // namespace

TimePoint now() {
  if (auto s = currentServices(); s->clock) return s->clock();
  return std::chrono::time_point_cast<Duration>(Clock::now());
}

namespace {
std::atomic<uint64_t> gClockWaitLooks{0};

// The test clock's reading, or none on the steady clock.
std::optional<TimePoint> testClockNow() {
  if (auto s = currentServices(); s->clock) return s->clock();
  return std::nullopt;
}
}  // namespace

TimePoint monotonicNow() {
  if (auto t = testClockNow()) return *t;
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

// The deadline must come from monotonicNow, since it is compared with that clock. pred runs with
// the lock held and before the deadline is looked at, so a condition that holds wins even when the
// time has run out.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
               const std::function<bool()>& pred) {
  for (;;) {
    if (pred()) return true;
    if (auto t = testClockNow()) {
      if (*t >= deadline) return false;
      // Counted only after both pred and the clock have been looked at; clockWaitLooks relies on
      // this order.
      ++gClockWaitLooks;
      cv.wait_for(lock, std::chrono::milliseconds(1));
      continue;
    }
    const auto left = deadline - monotonicNow();
    if (left <= Duration::zero()) return false;
    cv.wait_for(lock, left);
  }
}

uint64_t clockWaitLooks() { return gClockWaitLooks.load(); }

TimePoint fromUnix(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }
int64_t toUnix(TimePoint t) {
  // Rounds down, not towards zero: half a second before 1970 gives -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

namespace {

CivilTime civilFromUnix(int64_t secs) {
  // Rounds down to a whole day so that rem stays within 0 to 86399: secs -1 gives day -1 and rem
  // 86399, which is 1969-12-31 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  CivilTime c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

// Unix seconds and the nanoseconds of the fraction; the fraction is at most 9 digits' worth.
struct parsedTime {
  int64_t seconds = 0;
  // Counts forward from seconds even before 1970: 1969-12-31T23:59:59.5Z is seconds -1 and nanos
  // 500000000.
  int64_t nanos = 0;
};

Result<parsedTime> parseTime(std::string_view s) {
  auto bad = [&]() { return errorf("parsing time {} as RFC 3339: invalid format", quote(s)); };
  bool ok = true;
  int y = digits(s, 0, 4, &ok);
  // The length test must stand before the indexing, which reaches s[16]. Twenty is the 19
  // characters down to the seconds plus at least one for the zone.
  if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return bad();
  int mo = digits(s, 5, 2, &ok), d = digits(s, 8, 2, &ok), h = digits(s, 11, 2, &ok), mi = digits(s, 14, 2, &ok),
      se = digits(s, 17, 2, &ok);
  if (!ok) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
      // 0 and further digits add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digits(s, pos + 1, 2, &ok), om = digits(s, pos + 4, 2, &ok);
    if (!ok || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    // Subtracted below, because the text shows local time: 09:30+02:00 becomes 07:30 UTC.
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // mo is tested first because it indexes kDays. A leap second (":60") is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0) || h > 23 || mi > 59 || se > 59)
    return errorf("parsing time {}: value out of range", quote(s));
  // Four-digit years keep this far inside int64 seconds.
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  return parsedTime{secs, nanos};
}

}  // namespace

CivilTime toCivilUTC(TimePoint t) { return civilFromUnix(toUnix(t)); }

namespace {

// Four digits at least, the sign of a year before 0000 in front of them ("-0001", not "-001").
std::string yearText(int year) { return year < 0 ? fmt::format("-{:04}", -int64_t(year)) : fmt::format("{:04}", year); }

}  // namespace

std::string formatRFC3339Seconds(int64_t unixSeconds) {
  CivilTime c = civilFromUnix(unixSeconds);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", yearText(c.year), c.month, c.day, c.hour, c.minute, c.second);
}

std::string formatRFC3339(TimePoint t) { return formatRFC3339Seconds(toUnix(t)); }

std::string compactStamp(TimePoint t) {
  CivilTime c = toCivilUTC(t);
  return fmt::format("{}{:02}{:02}T{:02}{:02}{:02}Z", yearText(c.year), c.month, c.day, c.hour, c.minute, c.second);
}

Result<int64_t> parseRFC3339Seconds(std::string_view s) {
  parsedTime p = TRY(parseTime(s));
  return p.seconds;
}

Result<TimePoint> parseRFC3339(std::string_view s) {
  parsedTime p = TRY(parseTime(s));
  // The nanosecond count must hold the whole seconds and the fraction on top.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  constexpr int64_t kMinSeconds = std::numeric_limits<int64_t>::min() / 1'000'000'000 + 1;
  if (p.seconds > kMaxSeconds || p.seconds < kMinSeconds) {
    return errorf("parsing time {}: value out of range", quote(s));
  }
  return TimePoint(std::chrono::seconds(p.seconds) + std::chrono::nanoseconds(p.nanos));
}

bool aheadOfClock(TimePoint t, TimePoint now) {
  // now + the allowance stays far inside the clock's range; t - now could leave it.
  return t > now + kClockSkewAllowance;
}

bool systemRestartedSince(int64_t recordedStartUnix) {
  // Readings of one run of Windows differ by the rounding of the two clocks, and a time service's
  // correction moves them by seconds; a start further away is taken for another start (mistaking a
  // large correction for one costs a single exact check).
  constexpr int64_t kTolerance = 30;
  const int64_t d = systemStartUnix() - recordedStartUnix;
  return d > kTolerance || d < -kTolerance;
}

std::optional<TimePoint> parsePastStamp(std::string_view text, TimePoint now) {
  // Blank text fails in the parser. A stamp ahead of now by no more than the allowance passes
  // unchanged, so the result can be later than now.
  auto t = parseRFC3339(trimSpace(text));
  if (!t || aheadOfClock(*t, now)) return std::nullopt;
  return *t;
}

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The smallest int64 has no positive counterpart; adding 1 before negating and again as unsigned
  // avoids the overflow.
  uint64_t u = neg ? uint64_t(-(n + 1)) + 1 : uint64_t(n);
  std::string out;
  auto frac = [](uint64_t v, int prec) {
    // v scaled by 10^prec: integer part and trimmed fraction
    uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    std::string s = std::to_string(v / p);
    uint64_t f = v % p;
    if (f) {
      // Padding to prec digits keeps leading zeros: 1050 ns leaves 50, written "050" and trimmed
      // to "05", for 1.05 microseconds.
      std::string fs = fmt::format("{:0{}}", f, prec);
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      s += "." + fs;
    }
    return s;
  };
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = frac(u, 3) + "\xC2\xB5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t secsTotal = u;  // in ns
    uint64_t h = secsTotal / 3600000000000ULL;
    secsTotal %= 3600000000000ULL;
    uint64_t m = secsTotal / 60000000000ULL;
    secsTotal %= 60000000000ULL;
    if (h) out += std::to_string(h) + "h";
    // Minutes follow hours even when zero: 3600 seconds give "1h0m0s".
    if (h || m) out += std::to_string(m) + "m";
    out += frac(secsTotal, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace base
