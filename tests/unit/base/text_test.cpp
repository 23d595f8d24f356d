/*
 * Checks the text helpers: UTF-8 and UTF-16 conversion, trimming, lower-casing, integer and Base64
 * parsing, and the two filters that shorten error messages for the user. Most tests are tables of
 * input and expected result, with the input printed on failure. Malformed input either turns into
 * replacement marks, as in the conversions, or makes the parser return an empty or failed result.
 */
#include <gtest/gtest.h>

#include "base/text.h"

namespace {

TEST(Text, Utf8Utf16RoundTripAndReplacement) {
#ifdef _WIN32  // wchar_t holds UTF-16 units only on Windows
  // The last character lies above U+FFFF and takes two UTF-16 units, so this also covers surrogate
  // pairs.
  EXPECT_EQ(base::wide("Ёж €𝄞"), L"Ёж €\U0001D11E");
#endif
  EXPECT_EQ(base::narrow(base::wide("Ёж €𝄞")), "Ёж €𝄞");
  EXPECT_EQ(base::wide("a\xffz"), L"a\uFFFDz");
  EXPECT_EQ(base::wide("\xE2\x82"), L"\uFFFD\uFFFD");           // truncated sequence: one mark per byte
  EXPECT_EQ(base::wide("\xC0\xAF"), L"\uFFFD\uFFFD");           // overlong
  EXPECT_EQ(base::wide("\xED\xA0\x80"), L"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  // The same rule the other way: a high surrogate with no partner becomes U+FFFD in UTF-8.
  EXPECT_EQ(base::narrow(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
  // An embedded NUL is refused, since a reader of a zero-terminated string would stop there. The
  // explicit length 3 is needed to get the NUL into the std::string at all.
  EXPECT_FALSE(base::wideZ(std::string("a\0b", 3)));
  EXPECT_TRUE(base::wideZ("ab"));
}

TEST(Text, TrimSpaceUsesTheUnicodeWhiteSpaceSet) {
  // every White_Space character is trimmed
  const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
                          "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* s : spaces) EXPECT_EQ(base::trimSpace(std::string(s) + "x" + s), "x") << base::quote(s);
  // not White_Space: zero-width space, BOM, information separators
  for (const char* s : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\x1C"}) {
    // These must survive at the edge of the text, even though they are invisible or were once
    // treated as separators.
    EXPECT_EQ(base::trimSpace(std::string(s) + "x"), std::string(s) + "x") << base::quote(s);
  }
  EXPECT_EQ(base::trimSpace(" \t "), "");
  EXPECT_TRUE(base::isBlank("\xE3\x80\x80"));
}

TEST(Text, LowerCasing) {
  // Only A to Z change here; the Cyrillic capital stays, while lowerUnicode below lowers it too.
  EXPECT_EQ(base::asciiLower("ABC-Ёж"), "abc-Ёж");
  EXPECT_EQ(base::lowerUnicode("ВЕРСИИ\\Ёж ABC"), "версии\\ёж abc");
  EXPECT_TRUE(base::equalFoldASCII("Schema_Version", "schema_version"));
}

TEST(Text, ParseInt) {
  struct Case {
    const char* in;
    bool ok;
    // Read only when ok is true; the zeros in the failing rows are fillers.
    int64_t want;
  } cases[] = {
      {"0", true, 0},       {"42", true, 42},   {"-7", true, -7},     {"+7", true, 7},          {"0x1F", true, 31},
      {"0X1f", true, 31},   {"0o17", true, 15}, {"0b101", true, 5},   {"-0x10", true, -16},     {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},        {"", false, 0},      {"1.5", false, 0},        {"0x", false, 0},
      {"12a", false, 0},    {" 1", false, 0},   {"0b102", false, 0},  {"1_000", false, 0},
  };
  for (const auto& c : cases) {
    auto r = base::parseInt(c.in);
    EXPECT_EQ(bool(r), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(Text, Base64) {
  EXPECT_EQ(base::base64Encode("abc"), "YWJj");
  EXPECT_EQ(base::base64Encode("ab"), "YWI=");
  EXPECT_EQ(*base::base64Decode("YWI="), "ab");
  EXPECT_EQ(*base::base64Decode(""), "");
  // Padding is required: three characters are not a full group of four.
  EXPECT_FALSE(base::base64Decode("YWI"));
  EXPECT_FALSE(base::base64Decode("YW=I"));
  EXPECT_FALSE(base::base64Decode("YWJ!"));
  EXPECT_FALSE(base::base64Decode("YWJ="));  // non-zero padding bits
}

TEST(Text, ServerBodiesAreLeftOutForTheUser) {
  const std::string page = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><title>Error response</title>";
  // This fixes the form that withoutServerBodies recognises: the word, the status, a colon and
  // then the body.
  EXPECT_EQ(base::serverRefusal("404 File not found", page), "статус 404 File not found: " + page);
  struct {
    std::string text, shown;
  } cases[] = {
      {"сервер обновлений ответил отказом: " + base::serverRefusal("404 File not found", page),
       "сервер обновлений ответил отказом: статус 404 File not found"},
      // quoted inside a longer error, the body is its end
      {"не удалось поставить требуемую версию 1.1.0: не загрузились пакеты версии 1.1.0: lang-en: " +
           base::serverRefusal("503 Service Unavailable", "busy"),
       "не удалось поставить требуемую версию 1.1.0: не загрузились пакеты версии 1.1.0: lang-en: статус 503 Service "
       "Unavailable"},
      {base::serverRefusal("410", "gone"), "статус 410"},
      {"статус 404 Not Found", "статус 404 Not Found"},                    // nothing quoted
      {"статус обновления: готово", "статус обновления: готово"},          // not a status line
      {"статус 12: x", "статус 12: x"},                                    // not a code
      {"статус 404\nдальше: x", "статус 404\nдальше: x"},                  // the line ended first
      {"no refusal at all", "no refusal at all"},
  };
  // The cut starts at the colon after a status with a three-digit code and runs to the end of the
  // text, across the body's line breaks. Text without such a status on one line comes back
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(base::withoutServerBodies(c.text), c.shown) << c.text;
}

TEST(Text, AddressesLoseTheirQueriesForTheUser) {
  struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Get \"https://api.example/m.json?install_id=7f3a&os=win\": connection refused",
       "Get \"https://api.example/m.json\": connection refused"},
      {"запрос https://h/p?id=1: отказ", "запрос https://h/p: отказ"},
      {"HTTP://H/P?x#frag and http://h/q#top.", "HTTP://H/P and http://h/q."},
      {"two https://a/b?c and https://d/e?f", "two https://a/b and https://d/e"},
      {"no address: a?b&c", "no address: a?b&c"},
      {"https://h/path/only", "https://h/path/only"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::withoutURLQueries(c.text), c.shown) << c.text;
}

}  // namespace
