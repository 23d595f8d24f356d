/*
 * Splits URL text into parts, puts the parts back together, resolves references, and reads IP
 * literals and address ranges. parseURL cuts from the outside in: fragment, scheme, query,
 * authority, then path, each step working on what the previous one left. The parts stay
 * percent-encoded as written, so text() can join them again; hostname() is where escapes are
 * decoded. Both IP families share one 16-byte form, with IPv4 in the last four bytes behind the
 * ::ffff prefix, which lets equality and range checks work on the same bytes. Malformed URLs come
 * back as error values, malformed addresses as none.
 */
#include "net/url.h"

#include <algorithm>

#include "base/text.h"

namespace net {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked isHex: any other character falls through to the last line and gives
// a meaningless number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

base::Error urlError(std::string_view url, std::string_view reason) {
  return base::Error(fmt::format("parse {}: {}", base::quote(url), reason));
}

// Every "%" must start a two-digit escape; the offending text when one does not.
std::optional<std::string> badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Returns up to three characters for the error message, fewer at the end of the text: "a%4"
    // gives "%4".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::string(s.substr(i, 3));
    i += 2;
  }
  return std::nullopt;
}

// Decodes in a single pass, so decoded output is not decoded again: "%2541" gives "%41", not "A".
// A "%" that starts no valid escape is copied unchanged.
std::string unescapePercent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view p) {
  // A lone ":" passes too, so "host:" is accepted and its port() is empty.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHostByte(unsigned char c) {
  if (c >= 0x80) return true;  // international names stay as they are
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~%").find(static_cast<char>(c)) != std::string_view::npos;
}

// "%" is let through here, and parseURL then checks the escapes with badEscape. "@" is allowed
// because the authority is split at its last "@", so earlier ones belong to the user part.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

base::Status parseHost(std::string_view url, std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IPv6 literal has colons of its own, so the port is looked for only after the closing
    // bracket. Anything there other than an optional port is an error.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return urlError(url, "missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return urlError(url, fmt::format("invalid port {} after host", base::quote(colonPort)));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return urlError(url, fmt::format("invalid port {} after host", base::quote(colonPort)));
  }
  if (auto bad = badEscape(host)) return urlError(url, fmt::format("invalid URL escape {}", base::quote(*bad)));
  for (unsigned char c : host) {
    if (!validHostByte(c)) {
      return urlError(url, fmt::format("invalid character {} in host name", base::quote(std::string(1, static_cast<char>(c)))));
    }
  }
  return {};
}

// Removes "." and ".." segments the way reference resolution does.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // dst carries an extra leading slash while segments are added. For "/a/b/../d" the empty first
  // segment adds nothing, "a" and "b" give "//a/b", ".." cuts that to "//a", "d" gives "//a/d",
  // and the end drops one slash: "/a/d".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so ".." stops at the root. Setting first again keeps the next
      // segment from getting a second slash.
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // elem still holds the last segment. A path ending in a dot segment names a directory and keeps
  // its slash: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// --- IP ---------------------------------------------------------------------------------------------

std::optional<ipAddress> parseIPv4(std::string_view s) {
  ipAddress ip;
  ip.v4 = true;
  ip.bytes[10] = ip.bytes[11] = 0xFF;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && isDigit(s[n])) {
      // At most three digits per part, so v cannot pass 999 before the range test below.
      if (n >= 3) return std::nullopt;
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    // Refuses an empty part, a value over 255 and a leading zero: "0" is fine, "01" is not.
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    ip.bytes[12 + part] = static_cast<unsigned char>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return ip;
}

// Fills bytes from the left, two per group, and remembers in ellipsis the byte index where "::"
// stood (-1 for none). The gap is opened only at the end, once it is known how many bytes were
// given.
std::optional<ipAddress> parseIPv6(std::string_view s) {
  ipAddress ip;
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    size_t c = 0;
    unsigned n = 0;
    while (c < s.size() && isHex(s[c])) {
      n = n * 16 + static_cast<unsigned>(hexValue(s[c]));
      if (n > 0xFFFF) return std::nullopt;
      ++c;
    }
    if (c == 0) return std::nullopt;
    if (c < s.size() && s[c] == '.') {
      // A dotted tail takes four bytes. Without "::" it must start exactly at byte 12, and with it
      // there must still be room for all four.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      // s has not been advanced past the digits just scanned as hex, so parseIPv4 sees the whole
      // dotted tail and n is dropped. parseIPv4 accepts nothing after the tail, so it must end the
      // address.
      auto v4 = parseIPv4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip.bytes[i + k] = v4->bytes[12 + k];
      i += 4;
      s = {};
      break;
    }
    ip.bytes[i] = static_cast<unsigned char>(n >> 8);
    ip.bytes[i + 1] = static_cast<unsigned char>(n);
    i += 2;
    s.remove_prefix(c);
    if (s.empty()) break;
    // A group must be followed by ":" and something more; a single colon at the end is an error.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      // A second "::" would leave the size of each gap undecided.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Moves the groups after "::" to the end and zeroes the gap. "1::2" has i = 4 and ellipsis =
    // 2, so n = 12: bytes 2 and 3 go to 14 and 15, and bytes 2 to 13 become 0. The move runs from
    // the right so that overlapping bytes are not overwritten before they are copied.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip.bytes[j + n] = ip.bytes[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip.bytes[j] = 0;
  } else if (ellipsis >= 0) {
    // All 16 bytes were written out, so "::" would stand for nothing; it must replace at least one
    // group.
    return std::nullopt;
  }
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Set from the bytes and not from the spelling, so a mapped address in colon form counts as IPv4
  // in isLoopback and cidr::contains.
  ip.v4 = std::equal(kMapped, kMapped + 12, ip.bytes);
  return ip;
}

}  // namespace

// --- URLs ---------------------------------------------------------------------------------------------

std::string parsedURL::hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // The port goes before the brackets. In "[::1]" the last colon is followed by "1]", which is no
  // port, so the literal stays whole and then loses its brackets; "[::1]:8080" also gives "::1".
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return unescapePercent(h);
}

std::string parsedURL::port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return "";
}

std::string parsedURL::text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!(omitHost && host.empty() && !hasUser)) {
        if (!host.empty() || !path.empty() || hasUser) out += "//";
        if (hasUser) out += user + "@";
        out += host;
      }
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // With nothing before it, a first segment containing a colon would be read back as a scheme
      // or refused by parseURL, so "a:b" is written "./a:b".
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

base::Result<parsedURL> parseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) return urlError(raw, "net/url: invalid control character in URL");
  }
  parsedURL u;
  std::string_view rest = raw;
  // The fragment is cut first, so that a "?", ":" or "/" inside it cannot be taken for a delimiter
  // of the other parts.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto bad = badEscape(u.fragment)) return urlError(raw, fmt::format("invalid URL escape {}", base::quote(*bad)));
  }
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  // scheme
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return urlError(raw, "missing protocol scheme");
      u.scheme = base::asciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // query
  size_t q = rest.find('?');
  // A "?" with nothing after it is remembered in forceQuery, since an empty rawQuery alone could
  // not tell "/a?" from "/a".
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.forceQuery = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // After a scheme, text that does not start with "/" is kept whole as opaque and not examined
  // further: "mailto:a@b" has opaque "a@b" and no host. Without a scheme it is a relative path,
  // whose first segment may not hold a colon.
  if (!base::startsWith(rest, "/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return urlError(raw, "first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || !base::startsWith(rest, "///")) && base::startsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" divides user from host: "u@x@h" has the user "u@x" and the host "h".
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    TRY(parseHost(raw, host));
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return urlError(raw, "net/url: invalid userinfo");
      if (auto bad = badEscape(userinfo)) return urlError(raw, fmt::format("invalid URL escape {}", base::quote(*bad)));
      u.user = std::string(userinfo);
      u.hasUser = true;
    }
    u.host = std::string(host);
  } else if (!u.scheme.empty() && base::startsWith(rest, "/")) {
    u.omitHost = true;
  }
  if (auto bad = badEscape(rest)) return urlError(raw, fmt::format("invalid URL escape {}", base::quote(*bad)));
  u.path = std::string(rest);
  return u;
}

parsedURL resolveReference(const parsedURL& base, const parsedURL& ref) {
  parsedURL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  // A reference with its own scheme or authority takes nothing more from the base; only its dot
  // segments are removed.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUser) {
    url.path = resolvePath(ref.path, "");
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.clear();
    url.hasUser = false;
    url.host.clear();
    url.path.clear();
    return url;
  }
  // The base's query is inherited only when the reference has neither path nor query: "#f" keeps
  // it, "?x" replaces it, and a lone "?" clears it. The base's fragment survives only an entirely
  // empty reference.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = base.rawQuery;
    if (ref.fragment.empty()) url.fragment = base.fragment;
  }
  url.host = base.host;
  url.user = base.user;
  url.hasUser = base.hasUser;
  url.omitHost = base.omitHost;
  url.opaque = base.opaque;
  url.path = resolvePath(base.path, ref.path);
  return url;
}

std::string clientAPIURL(std::string_view baseText, std::string_view name) {
  std::string_view t = base::trimSpace(baseText);
  if (t.empty()) return "";
  auto u = parseURL(t);
  if (!u) return "";
  std::string path = u->path;
  if (base::endsWith(path, "/")) path.pop_back();
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (last.empty()) {
    path = "/api/client/zel27/" + std::string(name);
  } else {
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + std::string(name);
  }
  u->path = path;
  u->rawQuery.clear();
  u->forceQuery = false;
  u->fragment.clear();
  return u->text();
}

// --- IP literals and ranges ------------------------------------------------------------------------------

bool ipAddress::isLoopback() const {
  if (v4) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool ipAddress::operator==(const ipAddress& o) const { return std::equal(bytes, bytes + 16, o.bytes); }

std::optional<ipAddress> parseIP(std::string_view s) {
  for (char c : s) {
    if (c == '.') return parseIPv4(s);
    if (c == ':') return parseIPv6(s);
  }
  return std::nullopt;
}

bool cidr::contains(const ipAddress& ip) const {
  if (net.v4 != ip.v4) return false;
  int start = net.v4 ? 96 : 0;
  for (int b = 0; b < bits; ++b) {
    int bit = start + b;
    int mask = 0x80 >> (bit % 8);
    if ((net.bytes[bit / 8] & mask) != (ip.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::optional<cidr> parseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, slash), len = s.substr(slash + 1);
  auto ip = parseIPv4(addr);
  int max = 32;
  if (!ip) {
    ip = parseIPv6(addr);
    max = 128;
  }
  // At most three digits, so the number below stays under 1000 and cannot overflow.
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (!isDigit(c)) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if ((len.size() > 1 && len[0] == '0') || bits > max) return std::nullopt;
  if (max == 32) ip->v4 = true;
  return cidr{*ip, bits};
}

}  // namespace net
