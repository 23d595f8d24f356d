// verify_floor: the least a verification of installed files can do on this platform, as the floor of
// the verification benchmark (bench/verify.py).
//
//   verify_floor stat <list>   GetFileAttributesExW of every listed file
//   verify_floor list <list>   one FindFirstFileExW listing per directory of the listed files (large
//                              fetch, no short names), each file's size looked up in it by name
//   verify_floor hash <list>   every listed file read with ReadFile in 1 MiB chunks into libgcrypt SHA-256
//
// <list> is a UTF-8 text file with one Windows path per line. Standard output: one JSON line
// {"files", "bytes", "missing", "ms"} ("bytes": sizes seen by stat, or bytes hashed). Exit code 0, 1
// when the list cannot be read, 2 for bad arguments.
#include <windows.h>

#include <gcrypt.h>

#include <chrono>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// The sizes of the listed files from one listing per directory; a name the listing lacks is missing.
void listSizes(const std::vector<std::wstring>& paths, unsigned long long& bytes, unsigned long long& missing) {
  std::map<std::wstring, std::vector<std::wstring>> byDir;
  for (const auto& p : paths) {
    size_t cut = p.find_last_of(L'\\');
    byDir[p.substr(0, cut)].push_back(lower(p.substr(cut + 1)));
  }
  for (const auto& [dir, names] : byDir) {
    std::unordered_map<std::wstring, unsigned long long> sizes;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        sizes.emplace(lower(fd.cFileName), (static_cast<unsigned long long>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    for (const auto& n : names) {
      auto it = sizes.find(n);
      if (it == sizes.end()) {
        ++missing;
      } else {
        bytes += it->second;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "stat" && mode != "list" && mode != "hash") {
    std::fprintf(stderr, "usage: verify_floor stat|list|hash <list>\n");
    return 2;
  }
  const auto began = std::chrono::steady_clock::now();
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "verify_floor: cannot read %s\n", argv[2]);
    return 1;
  }
  std::vector<std::wstring> paths;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(wide(line));
  }

  unsigned long long bytes = 0, missing = 0;
  if (mode == "list") {
    listSizes(paths, bytes, missing);
  } else if (mode == "stat") {
    for (const auto& p : paths) {
      WIN32_FILE_ATTRIBUTE_DATA d;
      if (GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) {
        bytes += (static_cast<unsigned long long>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
      } else {
        ++missing;
      }
    }
  } else {
    gcry_check_version(GCRYPT_VERSION);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    constexpr DWORD kChunk = 1 << 20;
    auto buf = std::make_unique<char[]>(kChunk);
    for (const auto& p : paths) {
      HANDLE f = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
      if (f == INVALID_HANDLE_VALUE) {
        ++missing;
        continue;
      }
      gcry_md_hd_t h = nullptr;
      gcry_md_open(&h, GCRY_MD_SHA256, 0);
      DWORD got = 0;
      while (ReadFile(f, buf.get(), kChunk, &got, nullptr) && got > 0) {
        gcry_md_write(h, buf.get(), got);
        bytes += got;
      }
      CloseHandle(f);
      (void)gcry_md_read(h, GCRY_MD_SHA256);
      gcry_md_close(h);
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::printf("{\"files\": %zu, \"bytes\": %llu, \"missing\": %llu, \"ms\": %lld}\n", paths.size(), bytes, missing,
              static_cast<long long>(ms));
  return 0;
}
