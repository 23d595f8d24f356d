/*
 * Sends text to a standard stream in bounded pieces, looping until all of it is out or a write
 * fails; JSON is serialised first and takes the same path.
 */
#include "base/console.h"

#include <windows.h>

#include "base/text.h"
#include "base/json_tree.h"

namespace base {

namespace {
Status writeTo(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};  // nobody is listening (a windowed start)
  DWORD mode;
  // GetConsoleMode fails for a file or pipe handle, which is how redirected output reaches the
  // byte loop below.
  if (GetConsoleMode(h, &mode)) {
    std::wstring w = wide(text);
    const wchar_t* p = w.data();
    size_t left = w.size();
    while (left > 0) {
      DWORD done = 0;
      // Counts are UTF-16 units: 40000 of them go out as 16384, 16384 and 7232 if each call takes
      // all it is offered.
      if (!WriteConsoleW(h, p, static_cast<DWORD>(std::min<size_t>(left, 16384)), &done, nullptr)) {
        DWORD code = GetLastError();
        return winError(code, "write console: " + systemMessage(code));
      }
      p += done;
      left -= done;
    }
    return {};
  }
  while (!text.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20)), &done, nullptr)) {
      DWORD code = GetLastError();
      return winError(code, "write: " + systemMessage(code));
    }
    text.remove_prefix(done);
  }
  return {};
}
}  // namespace

Status writeStdout(std::string_view text) { return writeTo(STD_OUTPUT_HANDLE, text); }
Status writeStderr(std::string_view text) { return writeTo(STD_ERROR_HANDLE, text); }

Status writeJSON(const JSON& value) {
  std::string out = json::dump(value);
  out.push_back('\n');
  return writeStdout(out);
}

}  // namespace base
