// The Windows half of base/text: Unicode lower-casing by the invariant locale.
#include <windows.h>

#include "base/text_platform.h"

namespace base::detail {

bool mapLowercase(std::wstring_view w, std::wstring& out) {
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                        nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), L'\0');
  n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                    nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return true;
}

}  // namespace base::detail
