/*
 * Looks up the console window through a kernel32 function bound on first use, and filters a
 * profile name character by character.
 */
#include "model/desktop_services.h"

#include <windows.h>

#include "base/text.h"
#include "win/bind.h"

namespace model {

bool hasConsole() {
  static win::Proc<decltype(::GetConsoleWindow)> pGetConsoleWindow{L"kernel32.dll", "GetConsoleWindow"};
  return pGetConsoleWindow() != nullptr;
}

std::string sanitizeAuthProfile(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t n;
    char32_t r = base::decodeRune(name, i, &n);
    // Advances by the decoded length, so a multi-byte character is dropped whole: "Ab é_1" gives
    // "ab_1".
    i += n;
    if (r == '-' || r == '_' || (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z')) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 'A' && r <= 'Z') {
      out.push_back(static_cast<char>(r - 'A' + 'a'));
    }
  }
  return out;
}

}  // namespace model
