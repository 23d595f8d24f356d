// base: standard output and standard error. On a console the text goes through WriteConsoleW (so
// Cyrillic shows right whatever the code page); otherwise UTF-8 bytes with WriteFile. Any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace base {

Status writeStdout(std::string_view text);
Status writeStderr(std::string_view text);
// One JSON document, two-space indent and a trailing newline, in one write.
Status writeJSON(const JSON& value);
template <class T>
Status writeJSON(const T& value) {
  std::string out = json::toText(value);
  out.push_back('\n');
  return writeStdout(out);
}

}  // namespace base
