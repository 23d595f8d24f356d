// base: the one JSON codec of the program, for every file it keeps and every command's output.
//
// Writing: keys in the order a record declares them, map entries sorted by key, two-space indent
// (or compact), "<" ">" "&" U+2028 U+2029 escaped, invalid UTF-8 replaced by U+FFFD, a list that was
// never filled written as null and an empty one as [], optional keys left out when empty.
// Reading is lenient: unknown keys ignored, keys matched exactly first and else without regard to
// ASCII case, null leaves the zero value; a wrong type is an error and integers reject fractions.
//
// A record declares its fields once:
//   struct item {
//     std::string id; int64_t size = 0; base::List<std::string> tags;
//     template <class V> void fields(V& v) {
//       v("id", id); v("size", size, base::omitEmpty); v("tags", tags);
//     }
//   };
// Pure functions, any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace base {

template <class T>
class boxed;  // base/boxed.h

using JSON = nlohmann::ordered_json;

struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

// A list that remembers whether it was ever filled: an unfilled list is written as null.
template <class T>
class List : public std::vector<T> {
 public:
  List() = default;
  List(std::initializer_list<T> init) : std::vector<T>(init), set_(true) {}
  List(std::vector<T> v) : std::vector<T>(std::move(v)), set_(true) {}  // NOLINT
  List& operator=(std::vector<T> v) {
    std::vector<T>::operator=(std::move(v));
    set_ = true;
    return *this;
  }
  bool isSet() const { return set_ || !this->empty(); }
  void markSet() { set_ = true; }
  void reset() {
    this->clear();
    set_ = false;
  }

 private:
  bool set_ = false;
};

// A map (sorted by key) that remembers whether it was ever filled: an unfilled map is written null.
template <class V>
class Map : public std::map<std::string, V> {
 public:
  Map() = default;
  Map(std::initializer_list<std::pair<const std::string, V>> init) : std::map<std::string, V>(init), set_(true) {}
  bool isSet() const { return set_ || !this->empty(); }
  void markSet() { set_ = true; }
  void reset() {
    this->clear();
    set_ = false;
  }

 private:
  bool set_ = false;
};

namespace json {

enum class Style { indented, compact };


template <class T, class = void>
struct hasFields : std::false_type {};
template <class T>
struct hasFields<T, std::void_t<decltype(std::declval<T&>().fields(std::declval<int&>()))>> : std::true_type {};

template <class T>
struct isList : std::false_type {};
template <class T>
struct isList<List<T>> : std::true_type {};
template <class T>
struct isList<std::vector<T>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T>
struct isMap<Map<T>> : std::true_type {};
template <class T>
struct isMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
// A boxed member (base/boxed.h) is read and written as the value inside it.
template <class T>
struct isBoxed : std::false_type {};
template <class T>
struct isBoxed<boxed<T>> : std::true_type {};

// The value tree (base::JSON, nlohmann's ordered document) is only declared here; the tree codec
// (encode, decode, dump, parse) is in base/json_tree.h, which only the files that build trees include.
bool isNullTree(const JSON& v);
bool isNullTree(const nlohmann::json& v);

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (isList<T>::value || isMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, JSON> || std::is_same_v<T, nlohmann::json>) {
    return isNullTree(v);
  } else if constexpr (isBoxed<T>::value) {
    return isEmptyValue(*v);
  } else {
    return false;  // records are never empty
  }
}

// Streaming decoding ----------------------------------------------------------------------------

template <class T>
Status read(Reader& r, T& out, const Path& path);

// A raw member read as a value tree.
Status readTree(Reader& r, nlohmann::json& out);
Status readTree(Reader& r, JSON& out);

template <class I>
Status readInteger(Reader& r, I& out, const Path& path) {
  if (r.peek() != Reader::Kind::number) return r.typeError(path, "integer");
  std::string_view text;
  bool integer;
  TRY(r.readNumber(text, integer));
  if (!integer) return Error(fmt::format("json: cannot unmarshal number {} into {} of type integer", text,
                                         path.text().empty() ? std::string("value") : "field " + path.text()));
  I v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Error(fmt::format("json: cannot unmarshal number {} into {} of type integer in range", text,
                             path.text().empty() ? std::string("value") : "field " + path.text()));
  }
  out = v;
  return {};
}

// Reads one object member by member; each key goes to the declared field of that name, else to the
// first field whose name matches without regard to ASCII case (which never replaces a value an exact
// key set), else it is skipped.
template <class T>
struct FieldReader {
  Reader* r;
  std::string_view key;
  const Path* path;
  bool exact;
  uint64_t* exactSet;
  int index = 0;
  bool matched = false;
  Status status;
  template <class M>
  void operator()(const char* name, M& member, OmitEmpty = {}) {
    const int i = index++;
    if (matched) return;
    if (exact ? key != name : !base::equalFoldASCII(key, name)) return;
    matched = true;
    const uint64_t bit = i < 64 ? uint64_t(1) << i : 0;
    if (!exact && (*exactSet & bit)) {
      status = r->skipValue();
      return;
    }
    if (exact) *exactSet |= bit;
    Path p{path, std::string_view(name), 0};
    status = read(*r, member, p);
  }
};

template <class T>
Status read(Reader& r, T& out, const Path& path) {
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, JSON>) {
    return readTree(r, out);
  } else {
    if (r.peek() == Reader::Kind::null) return r.readNull();  // null leaves the zero value
    if constexpr (std::is_same_v<T, std::string>) {
      if (r.peek() != Reader::Kind::string) return r.typeError(path, "string");
      out = TRY(r.readString());
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (r.peek() != Reader::Kind::boolean) return r.typeError(path, "boolean");
      out = TRY(r.readBool());
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return readInteger(r, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (r.peek() != Reader::Kind::number) return r.typeError(path, "number");
      std::string_view text;
      bool integer;
      TRY(r.readNumber(text, integer));
      double v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || p != text.data() + text.size()) return r.typeError(path, "number");
      out = static_cast<T>(v);
      return {};
    } else if constexpr (isOptional<T>::value) {
      typename T::value_type v{};
      TRY(read(r, v, path));
      out = std::move(v);
      return {};
    } else if constexpr (isList<T>::value) {
      if (r.peek() != Reader::Kind::array) return r.typeError(path, "array");
      T list;
      if constexpr (!std::is_same_v<T, std::vector<typename T::value_type>>) list.markSet();
      TRY(r.beginArray());
      size_t i = 0;
      while (TRY(r.nextElement())) {
        typename T::value_type v{};
        Path p{&path, std::string_view(), i++};
        TRY(read(r, v, p));
        list.push_back(std::move(v));
      }
      out = std::move(list);
      return {};
    } else if constexpr (isMap<T>::value) {
      if (r.peek() != Reader::Kind::object) return r.typeError(path, "object");
      T map;
      if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) map.markSet();
      TRY(r.beginObject());
      std::string key;
      while (TRY(r.nextKey(key))) {
        typename T::mapped_type v{};
        Path p{&path, std::string_view(key), 0};
        TRY(read(r, v, p));
        map[key] = std::move(v);  // a repeated key: the last one wins
      }
      out = std::move(map);
      return {};
    } else if constexpr (isBoxed<T>::value) {
      return read(r, *out, path);
    } else {
      static_assert(hasFields<T>::value, "type has no JSON form: give it a fields() method");
      if (r.peek() != Reader::Kind::object) return r.typeError(path, "object");
      TRY(r.beginObject());
      std::string key;
      uint64_t exactSet = 0;
      while (TRY(r.nextKey(key))) {
        FieldReader<T> exact{&r, key, &path, true, &exactSet, 0, false, {}};
        out.fields(exact);
        if (!exact.status) return exact.status;
        if (exact.matched) continue;
        FieldReader<T> folded{&r, key, &path, false, &exactSet, 0, false, {}};
        out.fields(folded);
        if (!folded.status) return folded.status;
        if (!folded.matched) TRY(r.skipValue());
      }
      return {};
    }
  }
}

// Direct writing --------------------------------------------------------------------------------
//
// The same text as dump(encode(v)), written straight from the value: no tree of the whole document
// is built, so a record holding a list of 100,000 entries costs its text and nothing more.

// The pieces of dump, for the writer below.
void writeTree(std::string& out, const JSON& v, Style style, int depth);
void writeTree(std::string& out, const nlohmann::json& v, Style style, int depth);
void writeQuoted(std::string& out, std::string_view s);
void writeNumber(std::string& out, double f);
void writeBreak(std::string& out, Style style, int depth);

// An array as dump lays it out: "[]" when empty, else each element through writeElement(e) one level
// deeper.
template <class Range, class WriteElement>
void writeArray(std::string& out, const Range& elements, Style style, int depth, WriteElement&& writeElement) {
  if (elements.empty()) {
    out += "[]";
    return;
  }
  char separator = '[';
  for (const auto& e : elements) {
    out.push_back(separator);
    separator = ',';
    writeBreak(out, style, depth + 1);
    writeElement(e);
  }
  writeBreak(out, style, depth);
  out.push_back(']');
}

template <class T>
void write(std::string& out, const T& v, Style style, int depth = 0);

struct FieldWriter {
  std::string* out;
  Style style;
  int depth;
  bool any = false;
  template <class T>
  void operator()(const char* key, const T& v) {
    member(key, v);
  }
  template <class T>
  void operator()(const char* key, const T& v, OmitEmpty) {
    if (!isEmptyValue(v)) member(key, v);
  }
  template <class T>
  void member(std::string_view key, const T& v) {
    out->push_back(any ? ',' : '{');
    any = true;
    writeBreak(*out, style, depth + 1);
    writeQuoted(*out, key);
    *out += style == Style::indented ? ": " : ":";
    write(*out, v, style, depth + 1);
  }
  void close() {
    if (!any) {
      *out += "{}";
      return;
    }
    writeBreak(*out, style, depth);
    out->push_back('}');
  }
};

template <class T>
void write(std::string& out, const T& v, Style style, int depth) {
  if constexpr (std::is_same_v<T, JSON>) {
    writeTree(out, v, style, depth);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    writeTree(out, v, style, depth);
  } else if constexpr (std::is_same_v<T, std::string>) {
    writeQuoted(out, v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    writeQuoted(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    writeNumber(out, static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out += std::to_string(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(static_cast<uint64_t>(v));
  } else if constexpr (isOptional<T>::value) {
    if (!v) {
      out += "null";
      return;
    }
    write(out, *v, style, depth);
  } else if constexpr (isList<T>::value) {
    if constexpr (!std::is_same_v<T, std::vector<typename T::value_type>>) {
      if (!v.isSet()) {
        out += "null";
        return;
      }
    }
    writeArray(out, v, style, depth, [&](const auto& e) { write(out, e, style, depth + 1); });
  } else if constexpr (isMap<T>::value) {
    if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
      if (!v.isSet()) {
        out += "null";
        return;
      }
    }
    FieldWriter w{&out, style, depth};
    for (const auto& [k, e] : v) w.member(k, e);
    w.close();
  } else if constexpr (isBoxed<T>::value) {
    write(out, *v, style, depth);
  } else {
    static_assert(hasFields<T>::value, "type has no JSON form: give it a fields() method");
    FieldWriter w{&out, style, depth};
    const_cast<T&>(v).fields(w);
    w.close();
  }
}

// Text helpers -----------------------------------------------------------------------------------

template <class T>
std::string toText(const T& v, Style style = Style::indented) {
  std::string out;
  write(out, v, style);
  return out;
}

// Decodes a whole document into a record; text after the value is an error.
template <class T>
Status decodeText(std::string_view text, T& out) {
  Reader r(text);
  if (r.peek() == Reader::Kind::end) return Error("json: unexpected end of input");
  TRY(read(r, out, Path{}));
  return r.expectEnd();
}

template <class T>
Result<T> fromText(std::string_view text) {
  T out{};
  TRY(decodeText(text, out));
  return out;
}

// Decodes the first value of the text; what follows it is not read.
template <class T>
Result<T> fromTextPrefix(std::string_view text) {
  T out{};
  Reader r(text);
  if (r.peek() == Reader::Kind::end) return Error("json: unexpected end of input");
  TRY(read(r, out, Path{}));
  return out;
}

}  // namespace json
}  // namespace base
