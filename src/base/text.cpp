/*
 * Converts, trims, splits, parses and escapes UTF-8 text, leaving the input unchanged. Code that
 * works on whole characters steps through decodeRune, which reports a malformed byte as U+FFFD
 * with size 1, so a loop advances and can tell it from a real U+FFFD of size 3. Number and base64
 * parsing return a Result instead of guessing at bad input. Case handling is ASCII only, except in
 * lowerUnicode, which goes through UTF-16. The last functions write server refusals and strip
 * reply bodies and address queries from messages.
 */
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "base/text_platform.h"

namespace base {

// Decodes the character that starts at byte i, which must lie inside s. For E2 82 AC the lead byte
// gives 2, and each continuation byte adds six bits: 0x82, then 0x20AC, with size 3.
char32_t decodeRune(std::string_view s, size_t i, size_t* size) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *size = 1;
  if (c < 0x80) return c;
  size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong two-byte forms, so valid lead bytes start at C2.
  // Continuation bytes in the lead position fall through to the error branch too.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, r = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // i + need is the index of the last continuation byte. A sequence cut off by the end of the text
  // is malformed, and its remaining bytes are then decoded one by one.
  if (i + need >= s.size()) return 0xFFFD;
  for (size_t k = 1; k <= need; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (cc & 0x3F);
  }
  // min catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800. Lead byte F4 can still
  // reach values above 0x10FFFF, and ED can reach surrogates, so both are refused here.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *size = need + 1;
  return r;
}

// The value is not checked: a surrogate would come out as three bytes that are not valid UTF-8,
// which is why narrow replaces lone surrogates before calling this.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::wstring wide(std::string_view s) {
  std::wstring out;
  // The byte count is enough: no UTF-8 sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    i += n;
    if (r >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600, whose upper ten
      // bits give D83D and lower ten bits DE00.
      r -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(r));
    }
  }
  return out;
}

Result<std::wstring> wideZ(std::string_view s) {
  // A reader of zero-terminated text would stop at an embedded NUL and see a different, shorter
  // text, so such input is an error.
  if (s.find('\0') != std::string_view::npos) return errorf("text {} holds a NUL character", quote(s));
  return wide(s);
}

std::string narrow(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t c = static_cast<char16_t>(w[i]);
    // A high surrogate joins only with a low one right after it: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. Otherwise it becomes U+FFFD below, and the following unit is
    // examined on its own.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size()) {
      char32_t d = static_cast<char16_t>(w[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        appendRune(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    appendRune(out, c);
  }
  return out;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    // The size separates malformed input from a genuine U+FFFD, which takes three bytes and is
    // copied as it stands. Each malformed byte gets a replacement character of its own, so the
    // result can be longer than the input.
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool isSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into s, so the result must not outlive the text behind it. One forward pass
// remembers where the first non-space character starts and where the latest one ends; a blank text
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    if (!isSpace(r)) {
      if (start == std::string_view::npos) start = i;
      end = i + n;
    }
    i += n;
  }
  if (start == std::string_view::npos) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }
bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// cutset is compared byte by byte, so it should hold ASCII characters only: the bytes of a longer
// character would match separately and could cut another character apart.
std::string_view trimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
std::string_view trimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
bool equalFoldASCII(std::string_view a, std::string_view b) { return a.size() == b.size() && asciiLower(a) == asciiLower(b); }

// Pure ASCII text skips the conversion. Other text passes through UTF-16, which turns malformed
// bytes into U+FFFD; if the mapping fails, only A to Z are lowered and the other bytes stay as
// they were.
std::string lowerUnicode(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return asciiLower(s);
  std::wstring w = wide(s);
  if (w.empty()) return std::string();
  std::wstring out;
  if (!detail::mapLowercase(w, out)) return asciiLower(s);
  return narrow(out);
}

// substr clamps its length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }
bool hasPrefixFold(std::string_view s, std::string_view p) { return s.size() >= p.size() && equalFoldASCII(s.substr(0, p.size()), p); }

// Empty parts are kept: "a,,b" split at "," gives "a", "" and "b", and an empty text gives one
// empty part. sep must not be empty, because the search moves on only by the length of the
// separator.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at each position without moving pos, so the text is returned
  // unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t k = s.find(from, pos);
    if (k == std::string_view::npos) break;
    out.append(s.substr(pos, k - pos));
    out.append(to);
    // The search resumes behind the match in the source, so inserted text is not searched again
    // even if it contains the pattern.
    pos = k + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

namespace {
// Takes the digits without sign or base prefix; whole is the caller's full text and serves only
// the error messages.
Result<int64_t> parseDigits(std::string_view whole, std::string_view digits, int base, bool negative) {
  if (digits.empty()) return errorf("parsing {}: invalid syntax", quote(whole));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // On overflow from_chars still moves past all matching digits, so a stray character is reported
  // as a syntax error before the range is looked at.
  if (p != digits.data() + digits.size()) return errorf("parsing {}: invalid syntax", quote(whole));
  if (ec == std::errc::result_out_of_range) return errorf("parsing {}: value out of range", quote(whole));
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign. That value is returned as the minimum directly, since negating it as int64_t would
  // overflow.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  if (v > limit) return errorf("parsing {}: value out of range", quote(whole));
  if (negative) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}
}  // namespace

Result<int64_t> parseInt(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() >= 2 && d[0] == '0') {
    // Setting bit 0x20 lowers the letter, so "0X1F" and "0x1F" both give 31. A leading zero alone
    // does not mean octal: "010" is 10. A bare "0x" leaves no digits and fails in parseDigits.
    char p = static_cast<char>(d[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) d.remove_prefix(2);
  }
  // This lets a to f through in any base; for "12a" in base 10, from_chars stops at the letter and
  // parseDigits reports the error.
  for (char c : d) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return errorf("parsing {}: invalid syntax", quote(s));
  }
  return parseDigits(s, d, base, neg);
}

// Unlike parseInt this takes no base prefix: "0x10" is an error, while "+5" and "-5" are accepted.
// Surrounding spaces are refused, so callers trim first.
Result<int64_t> parseDecimal(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  for (char c : d) {
    if (c < '0' || c > '9') return errorf("parsing {}: invalid syntax", quote(s));
  }
  return parseDigits(s, d, 10, neg);
}

namespace {
// Decides what quote shows as it is. Invisible characters, unusual spaces and direction controls
// are refused so that they stand out as escapes; the ordinary space passes.
bool isPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xAD) return false;                                       // soft hyphen (format)
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200F)) return false;  // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202F) return false;                     // separators, bidi embeddings
  if (r >= 0x205F && r <= 0x206F) return false;                     // math space, invisible operators
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;                     // private use
  if (r == 0xFFFE || r == 0xFFFF || r > 0x10FFFF) return false;
  if (r >= 0xF0000) return false;                                   // supplementary private use
  return true;
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      // A malformed byte is shown by its own value, so FF becomes \xff, while a real U+FFFD is
      // printed as a character.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += n;
      continue;
    }
    i += n;
    // Each continue belongs to the surrounding loop, so a character with a short escape skips the
    // printable test below.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(r)) {
      appendRune(out, r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string hexLower(const void* data, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// An empty text counts as hexadecimal, so a caller that needs a certain length has to check it
// separately.
bool isHexDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace {
constexpr const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto u = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (in.size() - i == 1) {
    // The missing bytes count as zero bits: "M" (0x4D) gives the indexes 19 and 16, so the output
    // is "TQ==".
    unsigned v = u(i) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = (u(i) << 16) | (u(i + 1) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view in) {
  // Padding is mandatory, so the length must be a multiple of four; the error names the start of
  // the incomplete group. An empty input decodes to an empty text.
  if (in.size() % 4 != 0) return errorf("illegal base64 data at input byte {}", in.size() / 4 * 4);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      unsigned d;
      if (c == '=') {
        // padding only in the last group, at its end
        if (i + 4 != in.size() || k < 2) return errorf("illegal base64 data at input byte {}", i + k);
        ++pad;
        d = 0;
      } else {
        if (pad) return errorf("illegal base64 data at input byte {}", i + k);
        // The length of 64 keeps the terminating NUL of the alphabet out of the search, so a NUL
        // byte in the input is refused.
        const char* p = std::char_traits<char>::find(kB64, 64, c);
        if (p == nullptr) return errorf("illegal base64 data at input byte {}", i + k);
        d = static_cast<unsigned>(p - kB64);
      }
      v = (v << 6) | d;
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
    // reject non-canonical padding bits (strict decoding)
    if (pad == 1 && (v & 0xFF) != 0) return errorf("illegal base64 data at input byte {}", i + 2);
    // Bits that padding makes meaningless must be zero, so each byte string has one accepted
    // encoding: "TQ==" passes, but "TR==" leaves 0x1000 in the low 16 bits and is refused.
    if (pad == 2 && (v & 0xFFFF) != 0) return errorf("illegal base64 data at input byte {}", i + 1);
  }
  return out;
}

namespace {
// Shared by serverRefusal, which writes it, and withoutServerBodies, which searches for it, so the
// two stay in step.
constexpr std::string_view kStatusWord = "статус ";
}  // namespace

std::string serverRefusal(std::string_view status, std::string_view body) {
  return std::string(kStatusWord) + std::string(status) + ": " + std::string(body);
}

// Cuts the text at the colon after the first status it recognizes, dropping everything behind it:
// "статус 404 Not Found: body" becomes "статус 404 Not Found". Text without such a status comes
// back whole.
std::string withoutServerBodies(std::string_view text) {
  for (size_t at = text.find(kStatusWord); at != std::string_view::npos; at = text.find(kStatusWord, at + 1)) {
    const size_t line = at + kStatusWord.size();
    // A status line begins with the three digits of its code.
    if (line + 3 > text.size() || !std::all_of(text.begin() + line, text.begin() + line + 3,
                                               [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const size_t colon = text.find(": ", line);
    const size_t end = text.find_first_of("\r\n", line);
    // The colon must stand on the same line as the status; otherwise it belongs to other text, and
    // the search goes on to the next occurrence.
    if (colon == std::string_view::npos || (end != std::string_view::npos && end < colon)) continue;
    return std::string(text.substr(0, colon));
  }
  return std::string(text);
}

std::string withoutURLQueries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // ASCII lowering keeps the length, so positions found in this copy also hold in text, whose
  // original case goes to the output.
  const std::string lower = asciiLower(text);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t http = lower.find("http://", pos), https = lower.find("https://", pos);
    // npos is the largest size_t, so min picks whichever scheme was found, or the earlier of two.
    const size_t start = std::min(http, https);
    if (start == std::string::npos) break;
    // The address runs to the next blank or quotation mark; punctuation at its very end belongs to
    // the sentence around it ("…?id=1: refused").
    size_t end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
           std::string_view("\"'<>").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    size_t urlEnd = end;
    while (urlEnd > start && std::string_view(".,:;)]}").find(text[urlEnd - 1]) != std::string_view::npos) --urlEnd;
    const std::string_view url = text.substr(start, urlEnd - start);
    out.append(text.substr(pos, start - pos));
    // Drops the query and fragment but puts the closing punctuation back: an address ending in
    // "/a?id=1:" comes out ending in "/a:". Without "?" or "#" the address is kept whole.
    out.append(url.substr(0, url.find_first_of("?#")));
    out.append(text.substr(urlEnd, end - urlEnd));
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

}  // namespace base
