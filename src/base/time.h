// base: the process clock and the time texts of the program (RFC 3339 UTC with whole seconds, the
// compact stamp, durations written like 1m30s). Any thread; a test replaces the clock through the process's
// services (base/services.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The current time from the process clock (the system clock unless a test replaced it).
TimePoint now();

// For timers and waits: a reading a change of the wall clock does not move (the steady clock), or the
// test clock while a test replaced the process clock, so that a test moves a timer by moving its
// clock. Only differences of two readings mean anything.
TimePoint monotonicNow();
// Waits on cv, whose lock the caller holds, until pred holds (true) or monotonicNow() reaches the
// deadline (false). On the steady clock it is one wait of the time left; on a test clock it looks at
// that clock again every millisecond, so a test ends the wait by moving its clock.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
               const std::function<bool()>& pred);
// How many times a waitUntil on a test clock has looked at it and found its deadline still ahead. Once
// it has grown by two after a test moved its clock, every waiter has seen the move and is idle again.
uint64_t clockWaitLooks();

TimePoint fromUnix(int64_t seconds);
int64_t toUnix(TimePoint t);

// 2025-03-01T09:30:00Z (UTC, whole seconds).
std::string formatRFC3339(TimePoint t);
// Accepts RFC 3339 with an offset or Z and optional fractional seconds; the result is UTC. A
// TimePoint counts nanoseconds, so it holds only 1677-09-21 to 2262-04-11: a text outside that span
// is refused as out of range (never wrapped round into another century).
Result<TimePoint> parseRFC3339(std::string_view text);
// The same text in whole Unix seconds (a fraction is dropped), for the whole range of the form,
// years 0000 to 9999: for times that are only compared and shown, such as the end of a validity.
Result<int64_t> parseRFC3339Seconds(std::string_view text);
// How far a stored time of the program's own may lie after the clock and still be taken as it is.
// A time further ahead was written while the clock ran ahead (and has been put right since), so it
// says nothing about when the thing happened or until when it holds.
inline constexpr Duration kClockSkewAllowance = std::chrono::hours(24);
// The time lies more than kClockSkewAllowance after now.
bool aheadOfClock(TimePoint t, TimePoint now);
// A stored stamp (trimmed) of something that has happened: none when it is blank, unreadable or
// ahead of the clock.
std::optional<TimePoint> parsePastStamp(std::string_view text, TimePoint now);
// formatRFC3339 of whole Unix seconds, for any year of the form.
std::string formatRFC3339Seconds(int64_t unixSeconds);
// 20250301T093000Z
std::string compactStamp(TimePoint t);
// Go's Duration.String form: "1h2m3s", "1.5s", "250ms", "0s".
std::string formatDuration(Duration d);

struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime toCivilUTC(TimePoint t);
// The time on this computer's local clock (the UTC fields when Windows cannot convert), with its
// milliseconds.
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime toLocal(TimePoint t);

// When this computer last started, in Unix seconds by the system clock (not the process clock): the
// system time less the time since the start. Two readings within one run of Windows agree to within a
// second or so, unless the system clock was set in between.
int64_t systemStartUnix();
// A start time recorded earlier (systemStartUnix) names an earlier run of Windows: it lies further
// from the current one than a clock correction would move it.
bool systemRestartedSince(int64_t recordedStartUnix);

}  // namespace base
