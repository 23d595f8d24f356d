/*
 * Turns the raw head of a response into name and value pairs and answers questions about them.
 * parseHeaderBlock builds the list, and the checks for length, chunked transfer, page type and
 * proxy answers look names up through headerValue, so a repeated header counts with its first
 * value. Nothing here keeps state: a value that cannot be read gives the same answer as a missing
 * one.
 */
#include "net/http_head.h"

#include <algorithm>

#include "base/text.h"

namespace net {

std::vector<httpHeader> parseHeaderBlock(std::string_view block) {
  std::vector<httpHeader> out;
  bool statusLine = true;
  // Whether the last line read was a header that a continuation may extend.
  bool open = false;
  for (const std::string& raw : base::split(block, "\n")) {
    std::string_view line = base::trimRight(raw, "\r");
    if (statusLine) {
      statusLine = false;
      continue;
    }
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      // open is true only right after a header was stored, so out.back() exists here. A
      // continuation of a dropped line is dropped with it instead of being joined to an earlier
      // header.
      if (!open) continue;
      const std::string more = base::trimmed(line);
      if (more.empty()) continue;
      std::string& value = out.back().value;
      value += value.empty() ? more : " " + more;
      continue;
    }
    open = false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = base::trimmed(line.substr(0, colon));
    if (name.empty()) continue;
    out.push_back({std::move(name), base::trimmed(line.substr(colon + 1))});
    open = true;
  }
  return out;
}

std::optional<std::string> headerValue(const std::vector<httpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::equalFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

int64_t declaredLength(const std::vector<httpHeader>& headers) {
  const auto value = headerValue(headers, "Content-Length");
  if (!value || value->empty()) return -1;
  // Checking the digits first turns away signed values such as "+5" or "-5", whatever parseDecimal
  // would accept.
  if (!std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
  auto n = base::parseDecimal(*value);
  return n ? *n : -1;
}

bool chunkedTransfer(const std::vector<httpHeader>& headers) {
  const auto value = headerValue(headers, "Transfer-Encoding");
  return value && base::asciiLower(*value).find("chunked") != std::string::npos;
}

bool webPageType(const std::vector<httpHeader>& headers) {
  const auto value = headerValue(headers, "Content-Type");
  if (!value) return false;
  // Without a ';' find gives npos and the whole value is taken; "Text/HTML; charset=utf-8" becomes
  // "text/html".
  const std::string type = base::asciiLower(base::trimSpace(std::string_view(*value).substr(0, value->find(';'))));
  return type == "text/html" || type == "application/xhtml+xml";
}

char leadingCharacter(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const size_t first = body.find_first_not_of(" \t\r\n\f\v");
  return first == std::string_view::npos ? '\0' : body[first];
}

bool looksLikeMarkup(std::string_view body) { return leadingCharacter(body) == '<'; }

proxyAnswer proxyOwnAnswer(int status, const std::vector<httpHeader>& headers) {
  if (status == 407) return proxyAnswer::signIn;
  // Below 400 the marker headers are not looked at, since a proxy may add Proxy-Status to an
  // answer it merely passed on.
  if (status < 400) return proxyAnswer::passedOn;
  if (headerValue(headers, "X-Squid-Error")) return proxyAnswer::refused;
  // Proxy-Status lists the intermediaries that handled the answer; one that gives an error made it.
  if (auto s = headerValue(headers, "Proxy-Status"); s && base::asciiLower(*s).find("error=") != std::string::npos) {
    return proxyAnswer::refused;
  }
  return proxyAnswer::passedOn;
}

}  // namespace net
