// Host stand-ins for the few Windows calls that the platform-independent code needs, used only by the
// native sanitizer and fuzzing build (cmake/host). The Windows build never compiles this folder.
#include <time.h>

#include <cwctype>

#include "base/error.h"
#include "base/text_platform.h"
#include "base/time.h"

namespace base {

std::string systemMessage(uint32_t code) { return fmt::format("Windows error {}", code); }

LocalTime toLocal(TimePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm local{};
  if (localtime_r(&secs, &local) == nullptr) gmtime_r(&secs, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
          static_cast<int>(ms % 1000)};
}

int64_t systemStartUnix() {
  struct timespec boot{}, real{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &real);
  return static_cast<int64_t>(real.tv_sec) - static_cast<int64_t>(boot.tv_sec);
}

namespace detail {

// The letters the launcher's languages use (ASCII, Latin with its supplements, Greek, Cyrillic) lower-cased
// one UTF-16 unit at a time, as the invariant locale does; other units stay as they are.
bool mapLowercase(std::wstring_view w, std::wstring& out) {
  out.assign(w);
  for (wchar_t& c : out) {
    const auto u = static_cast<uint32_t>(c);
    if (u >= 'A' && u <= 'Z') {
      c = static_cast<wchar_t>(u + 0x20);
    } else if ((u >= 0xC0 && u <= 0xDE && u != 0xD7) || (u >= 0x391 && u <= 0x3AB && u != 0x3A2)) {
      c = static_cast<wchar_t>(u + 0x20);
    } else if (u >= 0x400 && u <= 0x40F) {
      c = static_cast<wchar_t>(u + 0x50);
    } else if (u >= 0x410 && u <= 0x42F) {
      c = static_cast<wchar_t>(u + 0x20);
    } else if (((u >= 0x100 && u <= 0x137 && u != 0x130) || (u >= 0x14A && u <= 0x177) || (u >= 0x460 && u <= 0x4BF) ||
                (u >= 0x4D0 && u <= 0x52F)) &&
               u % 2 == 0) {
      c = static_cast<wchar_t>(u + 1);
    } else if (((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E)) && u % 2 == 1) {
      c = static_cast<wchar_t>(u + 1);
    } else if (u == 0x386) {
      c = static_cast<wchar_t>(0x3AC);
    } else if (u >= 0x388 && u <= 0x38A) {
      c = static_cast<wchar_t>(u + 0x25);
    } else if (u == 0x38C) {
      c = static_cast<wchar_t>(0x3CC);
    } else if (u == 0x38E || u == 0x38F) {
      c = static_cast<wchar_t>(u + 0x3F);
    } else if (u == 0x130) {
      c = L'i';
    } else if (u == 0x178) {
      c = static_cast<wchar_t>(0xFF);
    }
  }
  return true;
}

}  // namespace detail
}  // namespace base
