// base: text helpers. Every text inside the program is UTF-8 in std::string; UTF-16 only at Windows
// calls. Pure functions, any thread; the Unicode lower-casing asks the platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// UTF-8 -> UTF-16; invalid UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-8 -> UTF-16 for a zero-terminated Windows argument: an embedded NUL cannot be passed and is
// reported as an error.
Result<std::wstring> wideZ(std::string_view utf8);
// UTF-16 -> UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// Replaces every byte that is not part of valid UTF-8 by U+FFFD.
std::string toValidUTF8(std::string_view s);
// Decodes one code point at s[i]; size is the bytes used (1 for an invalid byte, which gives
// U+FFFD).
char32_t decodeRune(std::string_view s, size_t i, size_t* size);
void appendRune(std::string& out, char32_t r);

// The Unicode White_Space property.
bool isSpace(char32_t r);
std::string_view trimSpace(std::string_view s);
std::string trimmed(std::string_view s);
bool isBlank(std::string_view s);
std::string_view trimRight(std::string_view s, std::string_view cutset);
std::string_view trimLeft(std::string_view s, std::string_view cutset);

std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// Unicode lower-casing through the platform (invariant locale).
std::string lowerUnicode(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool hasPrefixFold(std::string_view s, std::string_view prefix);  // ASCII case only
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Integer text: optional sign, decimal digits or a 0x / 0o / 0b prefix; the int64 range is checked.
Result<int64_t> parseInt(std::string_view s);
// Plain decimal digits only (optional sign), as read from a settings value.
Result<int64_t> parseDecimal(std::string_view s);

// The Go %q form: double quotes, backslash escapes, printable Unicode kept.
std::string quote(std::string_view s);

// Lower-case hexadecimal of bytes.
std::string hexLower(const void* data, size_t n);
bool isHexDigits(std::string_view s);

// A server's answer to a refused request as the program's errors quote it: "статус <status line>:
// <the start of the answer's body>", the status line being the code and the reason phrase
// ("404 Not Found").
std::string serverRefusal(std::string_view status, std::string_view body);
// The text with the quoted body of a refusal left out, down to "...статус 404 Not Found": the body
// is an error's last part, so it runs to the end of the text that quotes it. For the user's eyes and
// for a one-line message (a server's error page is HTML, many lines of it): the window and a failed
// command's line on standard error show this; the state and the JSON documents keep the whole text.
std::string withoutServerBodies(std::string_view text);
// The text with every web address (http:// or https://, any letter case) cut before its query string
// or fragment: errors quote request addresses that carry the install id, and what the window shows
// is for the user's eyes (the console and the state keep the full text).
std::string withoutURLQueries(std::string_view text);

// Standard base64 (RFC 4648, padded).
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

}  // namespace base
