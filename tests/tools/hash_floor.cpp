// hash_floor: the fastest SHA-256 of a file this platform allows, as the benchmarks' floor: ReadFile in
// large chunks into libgcrypt, and nothing else.
//
//   hash_floor <path> [chunk KiB, default 1024]
//
// Standard output: one JSON line {"sha256", "bytes", "ms"}. Exit code 0, or 1 when the file cannot be read.
#include <windows.h>

#include <gcrypt.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hash_floor <path> [chunk KiB]\n");
    return 2;
  }
  const size_t chunk = (argc > 2 ? std::stoul(argv[2]) : 1024) * 1024;
  gcry_check_version(GCRYPT_VERSION);
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

  const auto began = std::chrono::steady_clock::now();
  HANDLE f = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hash_floor: open failed: %lu\n", GetLastError());
    return 1;
  }
  gcry_md_hd_t h = nullptr;
  gcry_md_open(&h, GCRY_MD_SHA256, 0);
  auto buf = std::make_unique<char[]>(chunk);
  unsigned long long total = 0;
  DWORD got = 0;
  while (ReadFile(f, buf.get(), static_cast<DWORD>(chunk), &got, nullptr) && got > 0) {
    gcry_md_write(h, buf.get(), got);
    total += got;
  }
  CloseHandle(f);
  const unsigned char* d = gcry_md_read(h, GCRY_MD_SHA256);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  gcry_md_close(h);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::printf("{\"sha256\": \"%s\", \"bytes\": %llu, \"ms\": %lld}\n", hex, total, static_cast<long long>(ms));
  return 0;
}
