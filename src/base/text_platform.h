// base: the one platform call of the text helpers, kept apart so that they build on any platform
// (text_win.cpp; the host build's stand-in is in src/base/host/platform.cpp).
#pragma once

#include <string>
#include <string_view>

namespace base::detail {

// w lower-cased by the invariant locale's rules, as UTF-16 units. False when the system refuses.
bool mapLowercase(std::wstring_view w, std::wstring& out);

}  // namespace base::detail
