// The lenient JSON reader: a walk over any value, the tree it builds, and what the writer makes of it.
#include "base/json.h"
#include "base/json_reader.h"
#include "fuzz.h"
#include "base/json_tree.h"

namespace {

// Consumes one value by the kind that peek reports, recursing for members and elements. False
// means a read failed, and it ends the walk at every enclosing level.
bool walk(base::json::Reader& r, int depth) {
  using Kind = base::json::Reader::Kind;
  switch (r.peek()) {
    case Kind::object: {
      if (!r.beginObject()) return false;
      std::string key;
      while (true) {
        auto more = r.nextKey(key);
        if (!more) return false;
        if (!*more) return true;
        if (!walk(r, depth + 1)) return false;
      }
    }
    case Kind::array: {
      if (!r.beginArray()) return false;
      while (true) {
        auto more = r.nextElement();
        // Two answers in one: an empty result is a failed read, a contained false is the end of
        // the array. For [7] the loop reads 7 on its first pass and returns true on its second.
        if (!more) return false;
        if (!*more) return true;
        if (!walk(r, depth + 1)) return false;
      }
    }
    case Kind::string: return r.readString().has_value();
    case Kind::boolean: return r.readBool().has_value();
    case Kind::null: return r.readNull().has_value();
    case Kind::number: {
      std::string_view t;
      bool integer = false;
      return r.readNumber(t, integer).has_value();
    }
    default: return r.skipValue().has_value();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  {
    base::json::Reader r(text);
    if (walk(r, 0)) (void)r.expectEnd();
  }
  {
    // A fresh reader, because the walk has already advanced the first one.
    base::json::Reader r(text);
    (void)r.skipValue();
  }
  base::json::Reader r(text);
  auto tree = r.readTree();
  if (tree) {
    // Input that yields no tree is a normal outcome; only an accepted one must survive being
    // written, parsed and written again.
    const std::string out = base::json::dump(base::JSON::parse(tree->dump()));
    base::json::Reader again(out);
    FUZZ_CHECK(again.readTree().has_value());
  }
  return 0;
}
