// stage_floor: the fastest extraction this platform allows, as the staging benchmark's floor: reads a
// ZIP archive's central directory, then streams each entry (stored, or inflated with zlib) into its file
// with CreateFileW/WriteFile, hashing the bytes with libgcrypt's SHA-256 on the way, and nothing else
// (no description, no path checks, no inventory, no state). Single-threaded, 1 MiB buffers.
//
//   stage_floor <archive> <destination directory> [<archive> <destination directory> ...]
//
// Several archives are staged one after the other in the same process, as one staging of a version
// with several packages does.
// Each written file is put on the disk (FlushFileBuffers) and closed by one of four threads while the
// next ones are written, as the launcher's extraction does before it records what it installed.
// Skips directory entries and "package.json". Standard output: one JSON line {"files", "bytes", "ms"}.
// Exit code 0 when every entry was written, 1 otherwise. No ZIP64: the bench archive stays below 4 GiB.
#include <windows.h>

#include <gcrypt.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kBuffer = 1 << 20;

std::wstring widen(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? n : 0);
  return w;
}

int fail(const char* what) {
  std::fprintf(stderr, "stage_floor: %s failed: %lu\n", what, GetLastError());
  return 1;
}

uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

bool readAt(HANDLE h, uint64_t offset, void* buf, DWORD n) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return false;
  DWORD got = 0;
  return ReadFile(h, buf, n, &got, nullptr) && got == n;
}

struct entry {
  std::string name;
  uint32_t method, csize, usize, local;
};

// Flushes and closes the handles given to it on four threads; finish() waits for all of them.
class Flusher {
 public:
  Flusher() {
    for (int i = 0; i < 4; ++i) workers_.emplace_back([this] { run(); });
  }
  ~Flusher() { finish(); }
  void add(HANDLE h) {
    {
      std::lock_guard lock(m_);
      queue_.push_back(h);
    }
    cv_.notify_one();
  }
  bool finish() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    return ok_;
  }

 private:
  void run() {
    while (true) {
      HANDLE h;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        h = queue_.front();
        queue_.pop_front();
      }
      const bool flushed = FlushFileBuffers(h);
      CloseHandle(h);
      if (!flushed) {
        std::lock_guard lock(m_);
        ok_ = false;
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<HANDLE> queue_;
  bool done_ = false, ok_ = true;
  std::vector<std::thread> workers_;
};

// Stages one archive into dest; adds its files and bytes to the counts. 0 when every entry was written.
int stage(const char* archive, const std::string& dest, int& files, uint64_t& total) {
  HANDLE in = CreateFileW(widen(archive).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return fail("open archive");
  LARGE_INTEGER size;
  GetFileSizeEx(in, &size);

  // The end record, then the central directory.
  const DWORD tail = static_cast<DWORD>(std::min<LONGLONG>(size.QuadPart, 65536 + 22));
  std::vector<unsigned char> end(tail);
  if (!readAt(in, size.QuadPart - tail, end.data(), tail)) return fail("read end record");
  long at = static_cast<long>(tail) - 22;
  while (at >= 0 && le32(&end[at]) != 0x06054b50) --at;
  if (at < 0) return fail("find end record");
  const uint32_t cdSize = le32(&end[at + 12]), cdOffset = le32(&end[at + 16]);
  std::vector<unsigned char> cd(cdSize);
  if (!readAt(in, cdOffset, cd.data(), cdSize)) return fail("read central directory");
  std::vector<entry> entries;
  for (size_t p = 0; p + 46 <= cd.size() && le32(&cd[p]) == 0x02014b50;) {
    const uint32_t nameLen = le16(&cd[p + 28]), extraLen = le16(&cd[p + 30]), commentLen = le16(&cd[p + 32]);
    entries.push_back({std::string(reinterpret_cast<char*>(&cd[p + 46]), nameLen), le16(&cd[p + 10]), le32(&cd[p + 20]),
                       le32(&cd[p + 24]), le32(&cd[p + 42])});
    p += 46 + nameLen + extraLen + commentLen;
  }

  std::set<std::string> made;
  Flusher flusher;
  std::vector<char> inBuf(kBuffer), outBuf(kBuffer);
  for (const entry& e : entries) {
    if (e.name.empty() || e.name.back() == '/' || e.name == "package.json") continue;
    std::string path = dest + "\\" + e.name;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    // Parent directories, each made once.
    for (size_t sep = path.find('\\', dest.size() + 1); sep != std::string::npos; sep = path.find('\\', sep + 1)) {
      std::string dir = path.substr(0, sep);
      if (made.insert(dir).second) CreateDirectoryW(widen(dir).c_str(), nullptr);
    }
    unsigned char local[30];
    if (!readAt(in, e.local, local, 30)) return fail("read local header");
    LARGE_INTEGER skip;
    skip.QuadPart = le16(local + 26) + le16(local + 28);
    if (!SetFilePointerEx(in, skip, nullptr, FILE_CURRENT)) return fail("seek to data");

    HANDLE out = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return fail("create file");
    gcry_md_hd_t md;
    gcry_md_open(&md, GCRY_MD_SHA256, 0);
    z_stream zs{};
    if (e.method == 8) inflateInit2(&zs, -MAX_WBITS);
    uint32_t left = e.csize;
    auto put = [&](const char* data, DWORD n) {
      gcry_md_write(md, data, n);
      DWORD wrote = 0;
      return WriteFile(out, data, n, &wrote, nullptr) && wrote == n;
    };
    while (left > 0) {
      DWORD want = static_cast<DWORD>(std::min<uint32_t>(left, kBuffer)), got = 0;
      if (!ReadFile(in, inBuf.data(), want, &got, nullptr) || got != want) return fail("read data");
      left -= got;
      if (e.method == 0) {
        if (!put(inBuf.data(), got)) return fail("write");
        continue;
      }
      zs.next_in = reinterpret_cast<Bytef*>(inBuf.data());
      zs.avail_in = got;
      int rc = Z_OK;
      do {  // until the input is used up and no output is pending
        zs.next_out = reinterpret_cast<Bytef*>(outBuf.data());
        zs.avail_out = kBuffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR) break;  // no progress: more input is needed
        if (rc != Z_OK && rc != Z_STREAM_END) return fail("inflate");
        if (!put(outBuf.data(), static_cast<DWORD>(kBuffer - zs.avail_out))) return fail("write");
      } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
    }
    if (e.method == 8) inflateEnd(&zs);
    gcry_md_final(md);
    gcry_md_close(md);
    flusher.add(out);
    total += e.usize;
    ++files;
  }
  CloseHandle(in);
  if (!flusher.finish()) return fail("flush");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: stage_floor <archive> <destination> [<archive> <destination> ...]\n");
    return 2;
  }
  auto began = std::chrono::steady_clock::now();
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  uint64_t total = 0;
  int files = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (int rc = stage(argv[i], argv[i + 1], files, total); rc != 0) return rc;
  }
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::printf("{\"files\": %d, \"bytes\": %llu, \"ms\": %lld}\n", files, static_cast<unsigned long long>(total), ms);
  return 0;
}
