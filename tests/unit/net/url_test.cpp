// URLs as the HTTP client reads them: parsing, redirect targets, the request line, report endpoints.
#include <gtest/gtest.h>

#include <string>

#include "net/http.h"
#include "net/url.h"

namespace {

using net::parseURL;

// The scheme is lowered while the host keeps its case, and path and query keep their escapes
// undecoded, so text() returns the input except that "HTTP" comes out as "http". host includes the
// port; hostname() and port() split it.
TEST(URL, ParsesParts) {
  auto u = parseURL("HTTP://user:pw@H.test:8080/p/a%20b?q=1&r#frag");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->user, "user:pw");
  EXPECT_EQ(u->host, "H.test:8080");
  EXPECT_EQ(u->hostname(), "H.test");
  EXPECT_EQ(u->port(), "8080");
  EXPECT_EQ(u->path, "/p/a%20b");
  EXPECT_EQ(u->rawQuery, "q=1&r");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->text(), "http://user:pw@H.test:8080/p/a%20b?q=1&r#frag");

  // hostname() drops the brackets, and only the colon after "]" starts the port: "[::1]:81" splits
  // into "::1" and "81".
  auto v6 = parseURL("https://[::1]:81/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "81");
}

TEST(URL, Rejects) {
  const char* bad[] = {
      "http://a b/",          // white space in the host
      "http://h:80x/",        // port with a letter
      "http://[::1/",         // bracket not closed
      ":foo",                 // no scheme before the colon
      "http://h/%zz",         // broken escape
      "http://h/x\n",         // control character
      "1a:b",                 // colon in the first segment of a relative path
      "http://us er@h/",      // white space in the userinfo
  };
  for (const char* text : bad) {
    auto u = parseURL(text);
    EXPECT_FALSE(u.has_value()) << text;
    // error() may be read only when u holds no value, and EXPECT_FALSE doesn't stop the loop.
    // rfind with position 0 tests for a prefix.
    if (!u) {
      EXPECT_EQ(u.error().message().rfind("parse ", 0), 0u) << u.error().message();
    }
  }
}

TEST(URL, ResolvesRedirectTargets) {
  // RFC 3986 section 5.4 against its base, and absolute targets.
  auto base = parseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},           {"./g", "http://a/b/c/g"},        {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},              {"//g", "http://g"},              {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},       {"#s", "http://a/b/c/d;p?q#s"},   {"", "http://a/b/c/d;p?q"},
      {"../g", "http://a/b/g"},          {"../../g", "http://a/g"},        {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},            {"g;x=1/../y", "http://a/b/c/y"}, {"..", "http://a/b/"},
      {"https://other.test:8443/x?z", "https://other.test:8443/x?z"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = parseURL(ref);
    ASSERT_TRUE(r.has_value()) << ref;
    // ".." removes one segment and stops at the root: from /b/c/ two steps give "/g", and a third
    // changes nothing. An empty reference keeps the base's path and query, while "?y" replaces
    // only the query.
    EXPECT_EQ(net::resolveReference(*base, *r).text(), want) << ref;
  }
}

// Bytes outside the allowed set are percent-encoded one by one, so the two UTF-8 bytes of "ф"
// become %D1%84. A "%" that already begins an escape stays, or "%20" would turn into "%2520"; a
// lone one becomes %25.
TEST(URL, RequestTargetEscapesWhatTheLineCannotCarry) {
  struct Case {
    const char* path;
    const char* query;
    // Keeps the "?" of an empty query: "/p" becomes "/p?" with it.
    bool force;
    const char* want;
  };
  const Case cases[] = {
      {"", "", false, "/"},
      {"/p", "", true, "/p?"},
      {"/a b/ф", "", false, "/a%20b/%D1%84"},
      {"/a%20b", "x=1 2&y=%41", false, "/a%20b?x=1%202&y=%41"},
      {"/100%", "", false, "/100%25"},
      {"/keep-._~!$&'()*+,;=:@/", "a=[1]&b=/?", false, "/keep-._~!$&'()*+,;=:@/?a=[1]&b=/?"},
      {"/\"<>\\^`{|}", "", false, "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const Case& c : cases) EXPECT_EQ(net::requestTarget(c.path, c.query, c.force), c.want) << c.path;
}

// The base is trimmed, its query and fragment are dropped, and the last segment gives way to the
// name: "/x/versions/" becomes "/x/reports", since the trailing slash doesn't count as a segment.
// A base without a path gets the default one. Blank or unparsable text yields an empty string, not
// an error.
TEST(ClientAPIURL, ReplacesTheLastSegment) {
  const std::pair<const char*, const char*> reports[] = {
      {"https://api.test/api/client/zel27/versions?channel=stable#top", "https://api.test/api/client/zel27/reports"},
      {"  https://api.test/api/client/zel27/versions  ", "https://api.test/api/client/zel27/reports"},
      {"https://api.test", "https://api.test/api/client/zel27/reports"},
      {"https://api.test/", "https://api.test/api/client/zel27/reports"},
      {"https://api.test/a//", "https://api.test/api/client/zel27/reports"},
      {"http://h:8080/x/versions/", "http://h:8080/x/reports"},
      {"https://user@api.test/v", "https://user@api.test/reports"},
      {"", ""},
      {" \t", ""},
      {"http://bad host/x", ""},
  };
  for (const auto& [base, want] : reports) EXPECT_EQ(net::clientAPIURL(base, "reports"), want) << base;
  EXPECT_EQ(net::clientAPIURL("https://api.test/api/client/zel27/versions", "crashes"),
            "https://api.test/api/client/zel27/crashes");
}

}  // namespace
