// Shared helpers of the libFuzzer targets (host build only).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes: several texts from one input.
inline std::vector<std::string> fields(std::string_view s, size_t max = 64) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() < max) {
    size_t k = s.find('\0', pos);
    out.emplace_back(s.substr(pos, k == std::string_view::npos ? std::string_view::npos : k - pos));
    if (k == std::string_view::npos) break;
    pos = k + 1;
  }
  return out;
}

// A property that must hold; its failure is a finding like a sanitizer report.
#define FUZZ_CHECK(cond)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      abort();                                                                   \
    }                                                                            \
  } while (0)

// A file of this process that holds the input, for readers that take a path.
inline std::string inputFile(std::string_view bytes) {
  static const std::string path = [] {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/zel27-fuzz-" + std::to_string(getpid()) + ".bin";
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
  return path;
}

}  // namespace fuzz
