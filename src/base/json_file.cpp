/*
 * Builds the complete text in memory before handing it to the atomic write.
 */
#include "base/json_file.h"

#include "base/json_tree.h"

namespace base {

Status writeJSONFileAtomic(std::string_view path, const JSON& value) {
  std::string bytes = json::dump(value);
  bytes.push_back('\n');
  return fs::writeFileAtomic(path, bytes);
}

}  // namespace base
