// base: the JSON value tree and its codec, for the few places that build or inspect a document
// whose shape is not a record (raw members, command outputs assembled by hand, tests).
//
// A record converts to a tree with encode and back with decode, under the rules of base/json.h; dump
// writes a tree in the program's JSON form and parse reads one. This header carries the whole tree
// library, so it stays out of headers: include it only in the .cpp files that need trees. Pure
// functions, any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace base::json {

// Serialises a value tree in the program's JSON form (no trailing newline).
std::string dump(const JSON& value, Style style = Style::indented);
// Parses text; invalid UTF-8 inside is read as U+FFFD. Trailing text or an empty input is an error.
Result<nlohmann::json> parse(std::string_view text);

template <class T>
JSON encode(const T& v);

struct Encoder {
  JSON* out;
  template <class T>
  void operator()(const char* key, const T& v) {
    (*out)[key] = encode(v);
  }
  template <class T>
  void operator()(const char* key, const T& v, OmitEmpty) {
    if (!isEmptyValue(v)) (*out)[key] = encode(v);
  }
};

template <class T>
JSON encode(const T& v) {
  if constexpr (std::is_same_v<T, JSON>) {
    return v;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return JSON::parse(v.dump());
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return JSON(v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    return JSON(std::string(v));
  } else if constexpr (isOptional<T>::value) {
    if (!v) return JSON(nullptr);
    return encode(*v);
  } else if constexpr (isList<T>::value) {
    if constexpr (!std::is_same_v<T, std::vector<typename T::value_type>>) {
      if (!v.isSet()) return JSON(nullptr);
    }
    JSON arr = JSON::array();
    for (const auto& e : v) arr.push_back(encode(e));
    return arr;
  } else if constexpr (isMap<T>::value) {
    if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
      if (!v.isSet()) return JSON(nullptr);
    }
    JSON obj = JSON::object();
    for (const auto& [k, e] : v) obj[k] = encode(e);
    return obj;
  } else if constexpr (isBoxed<T>::value) {
    return encode(*v);
  } else {
    static_assert(hasFields<T>::value, "type has no JSON form: give it a fields() method");
    JSON obj = JSON::object();
    Encoder enc{&obj};
    const_cast<T&>(v).fields(enc);
    return obj;
  }
}

// Decoding ------------------------------------------------------------------------------------

Status typeError(const nlohmann::json& j, std::string_view path, std::string_view want);
// Finds a key: exact first, else the first key equal without regard to ASCII case.
const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key);

template <class T>
Status decode(const nlohmann::json& j, T& out, std::string_view path = "");

struct Decoder {
  const nlohmann::json* in;
  std::string path;
  Status status;
  template <class T>
  void operator()(const char* key, T& v, OmitEmpty = {}) {
    if (!status) return;
    const nlohmann::json* e = findKey(*in, key);
    if (e == nullptr) return;
    std::string p = path.empty() ? std::string(key) : path + "." + key;
    status = decode(*e, v, p);
  }
};

template <class I>
Status decodeInteger(const nlohmann::json& j, I& out, std::string_view path) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return typeError(j, path, "integer in range");
      out = static_cast<I>(u);
      return {};
    }
    auto s = j.get<int64_t>();
    if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
      return typeError(j, path, "integer in range");
    out = static_cast<I>(s);
    return {};
  }
  return typeError(j, path, "integer");
}

template <class T>
Status decode(const nlohmann::json& j, T& out, std::string_view path) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<T, JSON>) {
    out = JSON::parse(j.dump());
    return {};
  } else {
    if (j.is_null()) return {};  // null leaves the zero value
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return typeError(j, path, "string");
      out = j.get<std::string>();
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return typeError(j, path, "boolean");
      out = j.get<bool>();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return decodeInteger(j, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return typeError(j, path, "number");
      out = j.get<T>();
      return {};
    } else if constexpr (isOptional<T>::value) {
      typename T::value_type v{};
      TRY(decode(j, v, path));
      out = std::move(v);
      return {};
    } else if constexpr (isList<T>::value) {
      if (!j.is_array()) return typeError(j, path, "array");
      T list;
      if constexpr (!std::is_same_v<T, std::vector<typename T::value_type>>) list.markSet();
      size_t i = 0;
      for (const auto& e : j) {
        typename T::value_type v{};
        TRY(decode(e, v, std::string(path) + "[" + std::to_string(i++) + "]"));
        list.push_back(std::move(v));
      }
      out = std::move(list);
      return {};
    } else if constexpr (isMap<T>::value) {
      if (!j.is_object()) return typeError(j, path, "object");
      T map;
      if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) map.markSet();
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type v{};
        TRY(decode(it.value(), v, std::string(path) + "." + it.key()));
        map[it.key()] = std::move(v);
      }
      out = std::move(map);
      return {};
    } else if constexpr (isBoxed<T>::value) {
      return decode(j, *out, path);
    } else {
      static_assert(hasFields<T>::value, "type has no JSON form: give it a fields() method");
      if (!j.is_object()) return typeError(j, path, "object");
      Decoder dec{&j, std::string(path), {}};
      out.fields(dec);
      return dec.status;
    }
  }
}

}  // namespace base::json
