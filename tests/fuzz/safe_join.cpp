// safeJoin: whatever the relative path, a joined result stays under the root and names no device
// and no alternate stream.
#include "base/text.h"
#include "base/winpath.h"
#include "archive/archive.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kRoot = "C:\\Users\\u\\AppData\\Local\\Dunmere\\zel-28\\versions\\1.0.0";
  auto joined = archive::safeJoin(kRoot, fuzz::text(data, size));
  if (!joined) return 0;
  const std::string& p = *joined;
  FUZZ_CHECK(base::winpath::under(kRoot, p));
  FUZZ_CHECK(p.size() > kRoot.size() + 1 && base::startsWith(p, kRoot + "\\"));
  FUZZ_CHECK(base::winpath::clean(p) == p);
  FUZZ_CHECK(p.find('\0') == std::string::npos);
  for (const std::string& part : base::split(p.substr(kRoot.size() + 1), "\\")) {
    FUZZ_CHECK(!part.empty() && part != "." && part != "..");
    FUZZ_CHECK(part.find(':') == std::string::npos && part.find('/') == std::string::npos);
    FUZZ_CHECK(!base::winpath::isDeviceName(part));
    FUZZ_CHECK(part.back() != '.' && part.back() != ' ');
  }
  return 0;
}
