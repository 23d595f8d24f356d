// hash_probe: the launcher's own file hash (base::hashFile), timed, for the benchmarks.
//
//   hash_probe <path>
//
// Standard output: one JSON line {"sha256", "ms"}. Exit code 0, or 1 when the file cannot be hashed.
#include <chrono>
#include <cstdio>

#include "delivery/plan.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hash_probe <path>\n");
    return 2;
  }
  const auto began = std::chrono::steady_clock::now();
  auto digest = base::hashFile(argv[1]);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  if (!digest) {
    std::fprintf(stderr, "hash_probe: %s\n", digest.error().message().c_str());
    return 1;
  }
  std::printf("{\"sha256\": \"%s\", \"ms\": %lld}\n", digest->c_str(), static_cast<long long>(ms));
  return 0;
}
