/*
 * Turns JSON value trees into text and text into trees, and supplies the quoting, number and
 * line-break pieces that the templates in base/json.h call. dump and writeTree both go through
 * writeValue, which recurses with a growing depth and hands arrays to the header's writeArray with
 * a callback to itself. Plain nlohmann trees are encoded as ordered ones first, so one writer
 * fixes the layout for both. In the other direction parse repairs the UTF-8 and turns library
 * exceptions into an Error.
 */
#include "base/json.h"
#include "base/json_tree.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace base::json {

namespace {

void writeString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    // Length 1 marks an invalid byte. A genuine U+FFFD takes three bytes in UTF-8 and is copied
    // unchanged below.
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Floats as Go prints them: shortest form that reads back, plain notation for exponents in
// [-6, 21), else exponent notation with at least two exponent digits trimmed of a leading zero.
void writeFloat(std::string& out, double f) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  // Zero is excluded so that it prints as 0. The limits also keep plain notation within buf, which
  // the 301 digits of 1e300 would not fit.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // to_chars writes e-07 / e+21; Go writes e-07 as e-07 -> e-7 cleanup keeps two digits minimum?
    // Go: strconv 'e' format gives e-07, then encoding/json trims "e-07" to "e-7".
    size_t e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1) {
      // For 1e-07 four characters remain from the `e`, so the zero goes and 1e-7 is left; 1e-10
      // and 1e+21 stay as they are.
      if (s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
    }
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// depth is the level of the value itself: members are indented at depth + 1 and the closing
// bracket at depth.
void writeValue(std::string& out, const JSON& v, Style style, int depth) {
  const bool indent = style == Style::indented;
  auto newline = [&](int d) { writeBreak(out, style, d); };
  switch (v.type()) {
    case JSON::value_t::null: out += "null"; return;
    case JSON::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case JSON::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case JSON::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case JSON::value_t::number_float: writeFloat(out, v.get<double>()); return;
    case JSON::value_t::string: writeString(out, v.get_ref<const std::string&>()); return;
    case JSON::value_t::array:
      writeArray(out, v, style, depth, [&](const JSON& e) { writeValue(out, e, style, depth + 1); });
      return;
    case JSON::value_t::object: {
      // Returns early so that the indented style puts no line break between the braces.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeString(out, it.key());
        out += indent ? ": " : ":";
        writeValue(out, it.value(), style, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    default:
      out += "null";
      return;
  }
}

std::string typeName(const nlohmann::json& j) {
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  // Must precede is_number(), which is true for floats as well.
  if (j.is_number_float()) return "number " + j.dump();
  if (j.is_number()) return "number";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

}  // namespace

void writeTree(std::string& out, const JSON& v, Style style, int depth) { writeValue(out, v, style, depth); }
void writeTree(std::string& out, const nlohmann::json& v, Style style, int depth) {
  writeValue(out, encode(v), style, depth);
}

bool isNullTree(const JSON& v) { return v.is_null(); }
bool isNullTree(const nlohmann::json& v) { return v.is_null(); }

Status readTree(Reader& r, nlohmann::json& out) {
  out = TRY(r.readTree());
  return {};
}

Status readTree(Reader& r, JSON& out) {
  auto tree = TRY(r.readTree());
  // Crosses from one document type to the other through text, which costs a second pass over the
  // whole value.
  out = JSON::parse(tree.dump());
  return {};
}
void writeQuoted(std::string& out, std::string_view s) { writeString(out, s); }
void writeNumber(std::string& out, double f) { writeFloat(out, f); }

void writeBreak(std::string& out, Style style, int depth) {
  if (style != Style::indented) return;
  out.push_back('\n');
  // Two spaces per level, so depth 2 gives a line feed and four spaces.
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

std::string dump(const JSON& value, Style style) {
  std::string out;
  writeValue(out, value, style, 0);
  return out;
}

Result<nlohmann::json> parse(std::string_view text) {
  // Cleaned first because the library's parser throws on invalid UTF-8.
  std::string clean = toValidUTF8(text);
  try {
    return nlohmann::json::parse(clean);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // drop the library's "[json.exception.parse_error.101] " tag
    if (!what.empty() && what[0] == '[') {
      size_t k = what.find("] ");
      if (k != std::string::npos) what = what.substr(k + 2);
    }
    return Error("json: " + what);
  }
}

// An empty path means the top-level value. A string at `size` with want `integer` gives "json:
// cannot unmarshal string into field size of type integer".
Status typeError(const nlohmann::json& j, std::string_view path, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", typeName(j),
                           path.empty() ? std::string("value") : "field " + std::string(path), want));
}

// An exact match wins; otherwise the first key equal but for ASCII case is taken, in the object's
// sorted order. With `ID` and `Id` present, `id` finds `ID`. The pointer refers into obj and lasts
// only while that member does; nullptr means no match.
const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFoldASCII(i.key(), key)) return &i.value();
  }
  return nullptr;
}

}  // namespace base::json
