// The head of a response as the client reads it: the header block and the questions asked of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_head.h"

namespace {

using net::httpHeader;

// Plain pairs let a test compare a whole header list in one go, with the order, repeats and letter
// case of names all significant.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<httpHeader>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

TEST(HeaderBlock, LinesFoldsAndWhatIsDropped) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // Rows without a closing blank line show that the end of the text ends the block too. In the
  // bare line feed row the blank before the colon is cut from the name, and the indented "B-2:" is
  // joined to the value "1" although it holds a colon.
  struct {
    const char* name;
    const char* block;
    P want;
  } cases[] = {
      {"the status line is no header, even with a colon", "HTTP/1.1 200 OK: fine\r\nA: 1\r\n\r\n", P{{"A", "1"}}},
      {"bare line feeds; a line that begins with a blank is a fold", "HTTP/1.1 200 OK\nA :  1 \n B-2:\t\n", P{{"A", "1 B-2:"}}},
      {"a folded value is joined with one blank", "HTTP/1.0 200 OK\r\nX: a\r\n  b\r\n\tc\r\n", P{{"X", "a b c"}}},
      {"a fold after an empty value starts it", "HTTP/1.1 200 OK\r\nX:\r\n b\r\n", P{{"X", "b"}}},
      {"blank folds add nothing", "HTTP/1.1 200 OK\r\nX: a\r\n \r\n\t\r\n", P{{"X", "a"}}},
      {"lines without a colon or a name go, and their folds with them",
       "HTTP/1.1 200 OK\r\nnonsense\r\n more\r\n: v\r\n x\r\nY: 2\r\n", P{{"Y", "2"}}},
      {"a fold before any header goes", "HTTP/1.1 200 OK\r\n folded\r\nZ: 3\r\n", P{{"Z", "3"}}},
      {"repeated names stay in order", "HTTP/1.1 200 OK\r\nSet: 1\r\nset: 2\r\n", P{{"Set", "1"}, {"set", "2"}}},
      {"nothing at all", "", P{}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs(net::parseHeaderBlock(c.block)), c.want) << c.name;
}

TEST(HeaderBlock, WhatTheClientAsksOfTheHeaders) {
  // Puts a status line in front, because the parser drops the first line and would otherwise lose
  // the first header.
  auto head = [](std::string lines) { return net::parseHeaderBlock("HTTP/1.1 200 OK\r\n" + lines); };
  // Names match without regard to case, and the first of two equal names wins.
  EXPECT_EQ(net::headerValue(head("content-TYPE: a\r\nContent-Type: b\r\n"), "Content-Type"), "a");
  EXPECT_EQ(net::headerValue(head("A: 1\r\n"), "B"), std::nullopt);

  // -1 means no usable length: absent, empty, signed, mixed with other characters or beyond 64
  // bits. 0 is a real length and must stay distinct from it.
  struct {
    const char* header;
    int64_t length;
  } lengths[] = {
      {"Content-Length: 1234\r\n", 1234}, {"Content-Length: 0\r\n", 0},   {"Content-Length:  7 \r\n", 7},
      {"Content-Length: -1\r\n", -1},     {"Content-Length: 12a\r\n", -1}, {"Content-Length: 1 2\r\n", -1},
      {"Content-Length:\r\n", -1},        {"", -1},                        {"Content-Length: 99999999999999999999\r\n", -1},
  };
  for (const auto& l : lengths) EXPECT_EQ(net::declaredLength(head(l.header)), l.length) << l.header;

  // The value is a list of codings: chunked is found after gzip and whatever its letter case.
  EXPECT_TRUE(net::chunkedTransfer(head("Transfer-Encoding: gzip, Chunked\r\n")));
  EXPECT_FALSE(net::chunkedTransfer(head("Transfer-Encoding: identity\r\n")));
  EXPECT_FALSE(net::chunkedTransfer(head("")));

  // The type counts only up to the semicolon, trimmed and without regard to case, and must match
  // whole, so text/htmlx is no page.
  struct {
    const char* type;
    bool page;
  } types[] = {
      {"text/html", true},          {"TEXT/HTML; charset=utf-8", true}, {" application/xhtml+xml ;q=1", true},
      {"text/htmlx", false},        {"application/json", false},         {"application/zip", false},
      {"", false},
  };
  for (const auto& t : types) {
    EXPECT_EQ(net::webPageType(head(std::string("Content-Type: ") + t.type + "\r\n")), t.page) << t.type;
  }
  // No header at all, unlike the empty value in the last row above.
  EXPECT_FALSE(net::webPageType(head("")));

  EXPECT_TRUE(net::looksLikeMarkup("\xEF\xBB\xBF \r\n<!DOCTYPE html>"));
  EXPECT_TRUE(net::looksLikeMarkup("<html>"));
  EXPECT_FALSE(net::looksLikeMarkup("{\"schema_version\":1}"));
  EXPECT_FALSE(net::looksLikeMarkup("PK\x03\x04"));
  EXPECT_FALSE(net::looksLikeMarkup("  "));
  // The byte order mark and white space are skipped; a zero character means that nothing is left.
  EXPECT_EQ(net::leadingCharacter("\xEF\xBB\xBF\r\n {\"a\":1}"), '{');
  EXPECT_EQ(net::leadingCharacter(" \t"), '\0');
  EXPECT_EQ(net::leadingCharacter(""), '\0');
}

// What real proxies send when they answer themselves: Squid's sign-in demand and refusals (its
// X-Squid-Error), and the standard Proxy-Status of others; a server's own error passes on.
TEST(HeaderBlock, AProxysOwnAnswer) {
  using net::proxyAnswer;
  // 407 needs no header to mean sign-in. For the other error statuses a header must show that the
  // proxy itself failed: X-Squid-Error, or an error in Proxy-Status; received-status alone tells
  // of the server's answer. 302 and 200 pass on despite such headers.
  struct {
    int status;
    const char* headers;
    proxyAnswer want;
  } cases[] = {
      {407, "Proxy-Authenticate: Basic realm=\"office\"\r\nX-Squid-Error: ERR_CACHE_ACCESS_DENIED 0\r\n",
       proxyAnswer::signIn},
      {407, "", proxyAnswer::signIn},
      {403, "Server: squid/5.7\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\n", proxyAnswer::refused},
      {502, "Proxy-Status: edge; error=connection_refused\r\n", proxyAnswer::refused},
      {503, "Proxy-Status: edge; received-status=503\r\n", proxyAnswer::passedOn},
      {404, "Server: nginx\r\n", proxyAnswer::passedOn},
      {302, "X-Squid-Error: ERR_NONE 0\r\n", proxyAnswer::passedOn},
      {200, "Proxy-Status: edge; error=none\r\n", proxyAnswer::passedOn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::proxyOwnAnswer(c.status, net::parseHeaderBlock(std::string("HTTP/1.1 x\r\n") + c.headers)), c.want)
        << c.status << " " << c.headers;
  }
}

}  // namespace
