/*
 * Computes SHA-256 over memory or files through a libgcrypt handle that each object opens when
 * built and closes when destroyed. Data goes in through one or more updates, and reading the
 * digest ends the calculation, so it comes last. The file functions feed the same object chunk by
 * chunk and pass a failed open or read on to the caller.
 */
#include "base/sha256.h"

#include <memory>
#include <mutex>

#include <gcrypt.h>

#include "base/fs.h"
#include "base/text.h"

namespace base {

void initCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    // gcry_check_version has to run before other libgcrypt calls, and secure memory can be
    // configured only before initialization is declared finished.
    gcry_check_version(GCRYPT_VERSION);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

Sha256::Sha256() {
  initCrypto();
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) panic("sha256: gcry_md_open failed");
  h_ = h;
}

Sha256::~Sha256() {
  if (h_) gcry_md_close(static_cast<gcry_md_hd_t>(h_));
}

void Sha256::update(const void* data, size_t n) { gcry_md_write(static_cast<gcry_md_hd_t>(h_), data, n); }

std::string Sha256::digest() {
  unsigned char* d = gcry_md_read(static_cast<gcry_md_hd_t>(h_), GCRY_MD_SHA256);
  // gcry_md_read returns a buffer that belongs to the handle, so the bytes are copied out before
  // the handle can close.
  return std::string(reinterpret_cast<const char*>(d), 32);
}

std::string Sha256::hexDigest() {
  std::string d = digest();
  return hexLower(d.data(), d.size());
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

Result<uint64_t> hashFileInto(Sha256& h, std::string_view path) {
  auto f = TRY(fs::File::openRead(path));
  // One read buffer per thread: verification hashes thousands of small files in a row, and a fresh
  // 1 MiB buffer per file would cost more than hashing them.
  constexpr size_t kChunk = 1 << 20;
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t total = 0;
  while (true) {
    size_t n = TRY(f.read(buf.get(), kChunk));
    if (n == 0) break;
    h.update(buf.get(), n);
    total += n;
  }
  return total;
}

Result<std::string> hashFile(std::string_view path) {
  Sha256 h;
  TRY(hashFileInto(h, path));
  return h.hexDigest();
}

}  // namespace base
