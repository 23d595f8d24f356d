// model: the one version order of the system. Pure functions, any thread.
//
// compareVersions never decides whether two texts are the same version: callers that need identity
// compare the trimmed texts exactly (1.0 and 1.0.0 rank equal and are still different versions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace model {

// -1, 0 or 1. Build metadata (after "+") is dropped, dot-separated parts compare as numbers
// (missing or unreadable parts count 0), and at equal parts no pre-release suffix ranks above one.
int compareVersions(std::string_view a, std::string_view b);
// (core, pre-release suffix) of a version text.
std::pair<std::string, std::string> splitVersionSuffix(std::string_view text);
// The number of the core part at index (0 beyond the end or when it does not start with a digit).
int64_t versionPart(const std::vector<std::string>& parts, size_t index);

}  // namespace model
