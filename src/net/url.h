// net: URL and IP address texts as the launcher reads them everywhere: URLs split into their parts and
// put back together, references resolved against a base (redirects), the report endpoints derived
// from the manifest address, IP literals and address ranges.
//
// Pure functions of their inputs, any thread. Errors are values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// --- URLs --------------------------------------------------------------------------------------------

// A URL split the way the launcher reads URLs everywhere: the scheme in lower case, everything else as
// written (still escaped), so that text() gives back the same form.
struct parsedURL {
  std::string scheme;
  std::string opaque;  // the rest of "scheme:rest" when rest does not begin with "/"
  std::string user;    // userinfo without the "@"
  bool hasUser = false;
  std::string host;  // host as written, with ":port" and the brackets of an IPv6 literal
  std::string path;
  std::string rawQuery;
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;
  bool omitHost = false;  // "scheme:/path": no authority at all

  // The host without port and brackets, percent escapes decoded.
  std::string hostname() const;
  // The port as written ("" when none).
  std::string port() const;
  // The URL as text.
  std::string text() const;
};

// Parses a URL (absolute or relative). Errors read `parse "<url>": <reason>`.
base::Result<parsedURL> parseURL(std::string_view text);
// Resolves a reference (a Location header, say) against a base URL (RFC 3986 section 5.2).
parsedURL resolveReference(const parsedURL& base, const parsedURL& ref);

// The report endpoint of a name ("reports", "crashes") derived from the manifest URL: the last path
// segment replaced (a path without one gets "/api/client/zel27/<name>"), query and fragment dropped.
// Empty when the base is blank or does not parse.
std::string clientAPIURL(std::string_view base, std::string_view name);

// --- IP literals and ranges ---------------------------------------------------------------------------------------

struct ipAddress {
  unsigned char bytes[16] = {};  // IPv4 as the IPv4-mapped IPv6 form
  bool v4 = false;
  bool isLoopback() const;
  bool operator==(const ipAddress& o) const;
};
// An IPv4 or IPv6 literal (no brackets, no zone); none when the text is no literal.
std::optional<ipAddress> parseIP(std::string_view text);

// An address range "address/bits" (CIDR notation), as NO_PROXY lists them.
struct cidr {
  ipAddress net;
  int bits = 0;
  bool contains(const ipAddress& ip) const;
};
std::optional<cidr> parseCIDR(std::string_view text);

}  // namespace net
