// base: streaming SHA-256 (libgcrypt). Any thread; each Sha256 object belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The lower-case hexadecimal digest (64 characters); the object is finished afterwards.
  std::string hexDigest();
  // The raw 32-byte digest; the object is finished afterwards.
  std::string digest();

 private:
  void* h_ = nullptr;
};

std::string sha256Hex(std::string_view data);
// The lower-case hexadecimal SHA-256 of a file's whole content, read as a stream in 1 MiB chunks.
Result<std::string> hashFile(std::string_view path);
// Feeds a file's whole content into h the same way; returns the bytes read.
Result<uint64_t> hashFileInto(Sha256& h, std::string_view path);

// Initialises libgcrypt once (thread-safe); every user of libgcrypt calls it first.
void initCrypto();

}  // namespace base
