// net: the head of an HTTP response as the client reads it — the header block WinHTTP hands over,
// and what the launcher asks of those headers: the declared length, chunked transfer, whether the
// answer is a web page, and whether a proxy answered the request itself.
//
// Pure functions over texts the server sent: they never fail, and an unreadable part reads as absent.
// Built into the host build and fuzzed (tests/fuzz/http_head.cpp). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct httpHeader {
  std::string name;
  std::string value;
};

// The headers of a raw head ("HTTP/1.1 200 OK\r\nName: value\r\n..."), in order: the first line is
// the status line and is skipped; a line that begins with a blank or a tab continues the header before
// it (joined with one blank); a line without a colon or with an empty name is dropped. Names and
// values come trimmed of white space.
std::vector<httpHeader> parseHeaderBlock(std::string_view block);

// The first header of that name (compared without regard to ASCII case).
std::optional<std::string> headerValue(const std::vector<httpHeader>& headers, std::string_view name);

// Content-Length as a number of bytes; -1 when it is absent or not a plain decimal count.
int64_t declaredLength(const std::vector<httpHeader>& headers);

// Transfer-Encoding names chunked (an empty body then still has its own end mark).
bool chunkedTransfer(const std::vector<httpHeader>& headers);

// Content-Type says HTML (text/html, application/xhtml+xml), whatever its parameters.
bool webPageType(const std::vector<httpHeader>& headers);

// The first character of a body after a byte order mark and white space; '\0' when there is none.
char leadingCharacter(std::string_view body);
// A body that begins (so read) with markup: "<!DOCTYPE", "<html", any "<". A release list and a
// package begin otherwise.
bool looksLikeMarkup(std::string_view body);

// The proxy itself answered instead of passing the request on: 407 (it asks for a sign-in), or an
// error status that it marks as its own (RFC 9209 Proxy-Status with an error, Squid's
// X-Squid-Error). Only for an answer that came through a proxy.
enum class proxyAnswer { passedOn, signIn, refused };
proxyAnswer proxyOwnAnswer(int status, const std::vector<httpHeader>& headers);

}  // namespace net
