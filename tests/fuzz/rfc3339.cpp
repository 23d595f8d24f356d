// RFC 3339 times and the duration texts: parsing, and the property that a parsed time formats to a
// text that parses to the same time.
#include "base/time.h"
#include <cstring>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (auto t = base::parseRFC3339(text)) {
    const std::string out = base::formatRFC3339(*t);
    auto again = base::parseRFC3339(out);
    FUZZ_CHECK(again.has_value());
    (void)base::compactStamp(*t);
    (void)base::toCivilUTC(*t);
    (void)base::formatDuration(*t - base::fromUnix(0));
  }
  if (auto s = base::parseRFC3339Seconds(text)) {
    auto again = base::parseRFC3339Seconds(base::formatRFC3339Seconds(*s));
    FUZZ_CHECK(again.has_value() && *again == *s);
  }
  if (size >= 8) {
    int64_t ns;
    memcpy(&ns, data, sizeof ns);
    (void)base::formatDuration(base::Duration(ns));
  }
  return 0;
}
