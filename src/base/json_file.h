// base: a JSON document as a file, written the one way every file of the launcher is: the codec's
// indented text and a newline (base/json.h), through a temporary file beside the target that is
// flushed and renamed over it (base::fs::writeFileAtomic, which also keeps the Windows code of a
// failure). Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

namespace base {

// Writes the value as indented JSON plus a newline to a temporary file beside the target (a name
// unique to this writer), flushes it, then renames it over the target as writeFileAtomic does. On any
// failure the target is as it was and the temporary file is gone.
Status writeJSONFileAtomic(std::string_view path, const JSON& value);
template <class T>
Status writeJSONFileAtomic(std::string_view path, const T& value) {
  std::string bytes = json::toText(value);
  bytes.push_back('\n');
  return fs::writeFileAtomic(path, bytes);
}

}  // namespace base
