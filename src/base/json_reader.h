// base: the streaming JSON reader. It decodes text straight into records (through their fields()
// declarations), with no document tree in between: the program reads large inventories and the
// state file many times, and building a tree first costs several times the reading itself. The
// rules are the codec's (json.h): unknown keys ignored, exact key match preferred over a match
// without regard to ASCII case, null leaves the zero value, a wrong type is an error, integers
// reject fractions and exponents and are range-checked, invalid UTF-8 in strings reads as U+FFFD.
// Nesting deeper than kMaxDepth is refused. Any thread; a Reader belongs to one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {
template <class T> class List;
template <class V> class Map;
}  // namespace base

namespace base::json {

inline constexpr int kMaxDepth = 256;

// Where a value sits in the document, rendered only for an error message.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // an object key, or empty for an array element
  size_t index = 0;
  std::string text() const;
};

class Reader {
 public:
  enum class Kind { null, boolean, number, string, array, object, end, invalid };

  explicit Reader(std::string_view text) : s_(text) {}

  Kind peek();
  Status expectEnd();
  Status readNull();
  Result<bool> readBool();
  Result<std::string> readString();
  // The number's text, and whether it is an integer literal (no fraction, no exponent).
  Status readNumber(std::string_view& text, bool& integer);
  Status beginObject();
  // Reads the next key; false at the end of the object.
  Result<bool> nextKey(std::string& key);
  Status beginArray();
  // True when another element follows; false at the end of the array.
  Result<bool> nextElement();
  Status skipValue();
  // The next value as a document tree (for raw members).
  Result<nlohmann::json> readTree();

  Status typeError(const Path& path, std::string_view want);
  Error syntaxError(std::string_view what) const;

 private:
  void skipSpace();
  Status skipString();
  Status enter();
  void leave() { --depth_; }
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Set by beginObject/beginArray, cleared by the next nextKey/nextElement: the first member of a
  // container comes without a comma.
  bool expectFirst_ = false;
};

}  // namespace base::json
