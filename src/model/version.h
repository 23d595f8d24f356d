// model: the one version order of the system and the one rule of version identity. Pure functions,
// any thread.
//
// compareVersions never decides whether two texts are the same version: sameVersion does (1.0 and
// 1.0.0 rank equal and are still different versions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace model {

// Whether two texts name the same version: equal once trimmed, without regard to letter case
// (Unicode). A version names its directory versions\<version>, and Windows does not tell file names
// apart by case, so "2.0-RC1" and "2.0-rc1" are one directory and must be one version everywhere:
// otherwise a "new" version would be laid out over the active one, or a directory that an entry of
// the other spelling still needs would be cleaned up. The state and the package index keep versions
// as they were written (a manifest's spelling, an earlier launcher's record); under this rule every
// pair that was the same before (exactly, or trimmed and folded) still is.
bool sameVersion(std::string_view a, std::string_view b);
// The form under which sameVersion compares: for sets and maps keyed by version.
std::string versionKey(std::string_view version);
// Whether the list holds a text that is the same version (sameVersion).
bool containsVersion(const std::vector<std::string>& list, std::string_view version);

// -1, 0 or 1. Build metadata (after "+") is dropped, dot-separated parts compare as numbers
// (missing or unreadable parts count 0), and at equal parts no pre-release suffix ranks above one.
int compareVersions(std::string_view a, std::string_view b);
// (core, pre-release suffix) of a version text.
std::pair<std::string, std::string> splitVersionSuffix(std::string_view text);
// The number of the core part at index (0 beyond the end or when it does not start with a digit).
int64_t versionPart(const std::vector<std::string>& parts, size_t index);

}  // namespace model
