// RFC 3339 times and the duration texts: parsing, and the property that a parsed time of the years
// 0000-9999 (in UTC) formats to a text that parses to the same time. An offset can carry a time just
// outside those years; its text must still be well formed.
#include "base/time.h"
#include <cstring>

#include "fuzz.h"

namespace {
constexpr int64_t kYear0 = -62167219200;         // 0000-01-01T00:00:00Z
constexpr int64_t kYear9999End = 253402300799;   // 9999-12-31T23:59:59Z
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (auto t = base::parseRFC3339(text)) {
    const std::string out = base::formatRFC3339(*t);
    const int64_t secs = base::toUnix(*t);
    if (secs >= kYear0 && secs <= kYear9999End) FUZZ_CHECK(base::parseRFC3339(out).has_value());
    (void)base::compactStamp(*t);
    (void)base::toCivilUTC(*t);
    (void)base::formatDuration(*t - base::fromUnix(0));
  }
  if (auto s = base::parseRFC3339Seconds(text)) {
    const std::string out = base::formatRFC3339Seconds(*s);
    FUZZ_CHECK(out.size() >= 20 && out.back() == 'Z' && out[out.size() - 10] == 'T');
    if (*s >= kYear0 && *s <= kYear9999End) {
      auto again = base::parseRFC3339Seconds(out);
      FUZZ_CHECK(again.has_value() && *again == *s);
    } else {
      FUZZ_CHECK(out[0] == '-' || out.size() > 20);
    }
  }
  if (size >= 8) {
    int64_t ns;
    memcpy(&ns, data, sizeof ns);
    (void)base::formatDuration(base::Duration(ns));
  }
  return 0;
}
