/*
 * Walks JSON text with one forward position, checking the grammar as it goes and building a tree
 * only in readTree. A caller peeks at the kind of the next value and calls the matching read;
 * containers are opened with beginObject or beginArray, then stepped through with nextKey or
 * nextElement until false. The value in between must be read or skipped before the next step.
 * These calls share the position, the depth and the first-member flag. An error reports the
 * position reached, which is not put back.
 */
#include "base/json_reader.h"

#include <charconv>

#include "base/text.h"
#include "base/json_tree.h"

namespace base::json {

// Climbs the parent links from the innermost step, then prints them in reverse, so a name in the
// third entry of servers reads as servers[2].name. A nameless root adds nothing, which leaves the
// text empty for the whole document.
std::string Path::text() const {
  std::string out;
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr && (p->parent != nullptr || !p->key.empty()); p = p->parent) chain.push_back(p);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->key.empty()) {
      out += "[" + std::to_string((*it)->index) + "]";
    } else {
      if (!out.empty()) out += ".";
      out += (*it)->key;
    }
  }
  return out;
}

Error Reader::syntaxError(std::string_view what) const {
  return Error(fmt::format("json: syntax error at offset {}: {}", pos_, what));
}

void Reader::skipSpace() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Judges by the first character alone and moves only past white space, so the read that follows
// must still check the whole token: tru peeks as a boolean and then fails.
Reader::Kind Reader::peek() {
  skipSpace();
  if (pos_ >= s_.size()) return Kind::end;
  switch (s_[pos_]) {
    case 'n': return Kind::null;
    case 't': case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return Kind::number;
    default: return Kind::invalid;
  }
}

Status Reader::expectEnd() {
  skipSpace();
  if (pos_ != s_.size()) return syntaxError("text after the value");
  return {};
}

// Counts open containers: the 256th level is accepted, the 257th refused. skipValue calls itself
// for nested values, so this also bounds its use of the stack.
Status Reader::enter() {
  if (++depth_ > kMaxDepth) return syntaxError("nested too deeply");
  return {};
}

Status Reader::readNull() {
  skipSpace();
  if (s_.substr(pos_, 4) != "null") return syntaxError("invalid literal");
  pos_ += 4;
  return {};
}

Result<bool> Reader::readBool() {
  skipSpace();
  if (s_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (s_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return syntaxError("invalid literal");
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> Reader::readString() {
  skipSpace();
  if (pos_ >= s_.size() || s_[pos_] != '"') return syntaxError("expected a string");
  ++pos_;
  std::string out;
  while (true) {
    size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(s_.substr(start, pos_ - start));
    if (pos_ >= s_.size()) return syntaxError("unterminated string");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return syntaxError("control character in a string");
    if (c >= 0x80) {
      size_t n;
      char32_t r = decodeRune(s_, pos_, &n);
      // A real U+FFFD in the text takes three bytes, so a length of one marks an invalid byte,
      // which is replaced; reading resumes at the byte after it.
      if (r == 0xFFFD && n == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s_.substr(pos_, n));
      }
      pos_ += n;
      continue;
    }
    // an escape
    if (pos_ + 1 >= s_.size()) return syntaxError("unterminated string");
    char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](size_t at, char32_t& v) {
          if (at + 4 > s_.size()) return false;
          v = 0;
          for (size_t k = at; k < at + 4; ++k) {
            int h = hexValue(s_[k]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<char32_t>(h);
          }
          return true;
        };
        char32_t u;
        if (!hex4(pos_, u)) return syntaxError("invalid \\u escape");
        pos_ += 4;
        if (u >= 0xD800 && u <= 0xDBFF) {
          char32_t low;
          if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && hex4(pos_ + 2, low) && low >= 0xDC00 &&
              low <= 0xDFFF) {
            pos_ += 6;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          } else {
            // Only the high half has been consumed, so whatever follows it, even another escape,
            // is read by itself on the next round.
            u = 0xFFFD;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          u = 0xFFFD;
        }
        appendRune(out, u);
        break;
      }
      default:
        return syntaxError("invalid escape");
    }
  }
}

// Expects the position on the opening quote, where peek leaves it.
Status Reader::skipString() {
  // validity of the content does not matter for a value that is skipped, only its extent
  ++pos_;
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      pos_ += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) return syntaxError("control character in a string");
    ++pos_;
  }
  return syntaxError("unterminated string");
}

// Gives a view into the reader's text, not a copy. -12 counts as an integer, while 1.0 and 1e3 do
// not, whatever their value.
Status Reader::readNumber(std::string_view& text, bool& integer) {
  skipSpace();
  size_t start = pos_;
  integer = true;
  auto digit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (!digit(pos_)) return syntaxError("invalid number");
  // A leading zero stands alone: 01 ends after the 0, and the 1 is left for a later check such as
  // expectEnd to refuse.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (!digit(pos_)) return syntaxError("invalid number");
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return syntaxError("invalid number");
    while (digit(pos_)) ++pos_;
  }
  text = s_.substr(start, pos_ - start);
  return {};
}

Status Reader::beginObject() {
  skipSpace();
  if (pos_ >= s_.size() || s_[pos_] != '{') return syntaxError("expected an object");
  ++pos_;
  TRY(enter());
  expectFirst_ = true;
  return {};
}

Result<bool> Reader::nextKey(std::string& key) {
  skipSpace();
  if (pos_ >= s_.size()) return syntaxError("unterminated object");
  bool first = expectFirst_;
  // One flag serves all levels: it is cleared before the value is read, so an inner container can
  // set and clear it again, and the outer one then expects a comma.
  expectFirst_ = false;
  if (s_[pos_] == '}') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (s_[pos_] != ',') return syntaxError("expected ',' or '}'");
    ++pos_;
    skipSpace();
  }
  // After a comma a key must follow, so {"a":1,} fails here on the closing brace.
  key = TRY(readString());
  skipSpace();
  if (pos_ >= s_.size() || s_[pos_] != ':') return syntaxError("expected ':'");
  ++pos_;
  return true;
}

Status Reader::beginArray() {
  skipSpace();
  if (pos_ >= s_.size() || s_[pos_] != '[') return syntaxError("expected an array");
  ++pos_;
  TRY(enter());
  expectFirst_ = true;
  return {};
}

Result<bool> Reader::nextElement() {
  skipSpace();
  if (pos_ >= s_.size()) return syntaxError("unterminated array");
  bool first = expectFirst_;
  expectFirst_ = false;
  if (s_[pos_] == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (s_[pos_] != ',') return syntaxError("expected ',' or ']'");
    ++pos_;
  }
  return true;
}

Status Reader::skipValue() {
  switch (peek()) {
    case Kind::null: return readNull();
    case Kind::boolean: return readBool() ? Status{} : Status(syntaxError("invalid literal"));
    case Kind::string: return skipString();
    case Kind::number: {
      std::string_view t;
      bool integer;
      return readNumber(t, integer);
    }
    case Kind::array: {
      TRY(beginArray());
      while (TRY(nextElement())) {
        // a comma-separated element follows; for a malformed "[1,]" the next value check fails
        TRY(skipValue());
      }
      return {};
    }
    case Kind::object: {
      TRY(beginObject());
      std::string key;
      while (TRY(nextKey(key))) TRY(skipValue());
      return {};
    }
    case Kind::end: return syntaxError("unexpected end of input");
    default: return syntaxError("invalid character");
  }
}

// Lets skipValue find the extent, which also applies the depth limit before the library parses the
// text. Invalid bytes are replaced first, since the library's parser refuses them; what skipping
// does not check, such as an unknown escape, comes back from the parse as a syntax error.
Result<nlohmann::json> Reader::readTree() {
  skipSpace();
  size_t start = pos_;
  TRY(skipValue());
  std::string clean = toValidUTF8(s_.substr(start, pos_ - start));
  try {
    return nlohmann::json::parse(clean);
  } catch (const nlohmann::json::exception& e) {
    return syntaxError(e.what());
  }
}

// Call it while the mismatched value is still unread, because it peeks to name what was found.
Status Reader::typeError(const Path& path, std::string_view want) {
  std::string found;
  switch (peek()) {
    case Kind::string: found = "string"; break;
    case Kind::boolean: found = "bool"; break;
    case Kind::array: found = "array"; break;
    case Kind::object: found = "object"; break;
    case Kind::number: {
      size_t save = pos_;
      std::string_view t;
      bool integer;
      if (readNumber(t, integer)) found = "number " + std::string(t);
      // Reading the number for the message moved the position, so it goes back to the value's
      // start.
      pos_ = save;
      if (found.empty()) found = "number";
      break;
    }
    default: found = "value";
  }
  std::string where = path.text();
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", found,
                           where.empty() ? std::string("value") : "field " + where, want));
}

}  // namespace base::json
