#include "base/random.h"

#include <atomic>
#include <mutex>

#include <gcrypt.h>

namespace base {

namespace {
std::atomic<bool> gFail{false};
std::once_flag gInit;
bool gReady = false;
}  // namespace

void failRandomForTest(bool fail) { gFail = fail; }

Result<std::array<uint8_t, 16>> random16() {
  std::call_once(gInit, [] {
    if (gcry_check_version(GCRYPT_VERSION) != nullptr) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
      gReady = true;
    }
  });
  if (gFail || !gReady) return Error("random source unavailable");
  std::array<uint8_t, 16> out{};
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return out;
}

}  // namespace base
