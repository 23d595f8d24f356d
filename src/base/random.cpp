#include "base/random.h"

#include <windows.h>

#include "base/services.h"

namespace base {

namespace {
// BCryptGenRandom with the system-preferred generator, bound by name on first use (bcrypt.dll is not
// linked). libgcrypt's own generator is not used: its Windows entropy gatherer is slow and talks on
// standard error.
using GenRandomFn = LONG(WINAPI*)(void*, unsigned char*, ULONG, ULONG);
GenRandomFn genRandom() {
  static GenRandomFn fn = [] {
    HMODULE m = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<GenRandomFn>(reinterpret_cast<void*>(GetProcAddress(m, "BCryptGenRandom"))) : nullptr;
  }();
  return fn;
}
constexpr ULONG kUseSystemPreferredRNG = 0x00000002;
}  // namespace

Result<std::array<uint8_t, 16>> random16() {
  if (auto s = currentServices(); s->randomSource) return s->randomSource();
  GenRandomFn fn = genRandom();
  if (fn == nullptr) return Error("random source unavailable: BCryptGenRandom not found");
  std::array<uint8_t, 16> out{};
  LONG status = fn(nullptr, out.data(), static_cast<ULONG>(out.size()), kUseSystemPreferredRNG);
  if (status != 0) return Error(fmt::format("random source failed: status 0x{:08x}", static_cast<uint32_t>(status)));
  return out;
}

}  // namespace base
