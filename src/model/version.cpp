/*
 * Handles version texts in two separate ways: identity by trimmed, case-folded text, and rank by
 * number. For rank, compareVersions splits the suffix off both texts, reads the core parts through
 * versionPart up to the longer length, and consults the suffixes only when all the numbers agree.
 */
#include "model/version.h"

#include <limits>

#include "base/text.h"

namespace model {

std::string versionKey(std::string_view version) { return base::lowerUnicode(base::trimSpace(version)); }

bool sameVersion(std::string_view a, std::string_view b) { return versionKey(a) == versionKey(b); }

bool containsVersion(const std::vector<std::string>& list, std::string_view version) {
  const std::string key = versionKey(version);
  for (const auto& v : list) {
    if (versionKey(v) == key) return true;
  }
  return false;
}

std::pair<std::string, std::string> splitVersionSuffix(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  size_t plus = t.find('+');
  // The build metadata goes before the dash is sought, so a dash inside it starts no suffix:
  // "1.0+a-b" gives "1.0" and an empty suffix.
  if (plus != std::string_view::npos) t = t.substr(0, plus);
  size_t dash = t.find('-');
  if (dash == std::string_view::npos) return {std::string(t), std::string()};
  return {std::string(t.substr(0, dash)), std::string(t.substr(dash + 1))};
}

int64_t versionPart(const std::vector<std::string>& parts, size_t index) {
  if (index >= parts.size()) return 0;
  std::string_view p = base::trimSpace(parts[index]);
  uint64_t v = 0;
  size_t i = 0;
  for (; i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(p[i] - '0');
    // Tested before multiplying, so v stays within int64_t; a number too large for it counts as 0.
    // "12rc" stops at the "r" and gives 12.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / 10) return 0;
    v = v * 10 + d;
  }
  return i == 0 ? 0 : static_cast<int64_t>(v);
}

int compareVersions(std::string_view a, std::string_view b) {
  auto [ca, sa] = splitVersionSuffix(a);
  auto [cb, sb] = splitVersionSuffix(b);
  std::vector<std::string> pa = base::split(ca, "."), pb = base::split(cb, ".");
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = versionPart(pa, i), y = versionPart(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (sa == sb) return 0;
  if (sa.empty()) return 1;
  if (sb.empty()) return -1;
  // Suffixes compare as plain text, so "rc10" ranks below "rc2".
  return sa < sb ? -1 : 1;
}

}  // namespace model
