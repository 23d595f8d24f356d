// The Windows half of base/time: local time through the system's time zone rules.
#include <windows.h>

#include "base/time.h"

namespace base {

LocalTime toLocal(TimePoint t) {
  // FILETIME counts 100 ns ticks from 1601.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
                     116'444'736'000'000'000LL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME su{}, local{};
  FileTimeToSystemTime(&utc, &su);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &su, &local)) local = su;
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, local.wMilliseconds};
}

int64_t systemStartUnix() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  const int64_t nowUnix = (ticks - 116'444'736'000'000'000LL) / 10'000'000;
  return nowUnix - static_cast<int64_t>(GetTickCount64() / 1000);
}

}  // namespace base
