// i18n: the message catalog. Every text shown to the user, in 11 languages, by dotted key with named
// "{placeholders}"; standard library only. Process-wide, one current language; any thread may call
// anything. Nothing fails: a missing text falls back to English, then to the key itself.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace i18n {

// A language's table: key -> text.
using Table = std::map<std::string, std::string, std::less<>>;

// Placeholder name -> value, already in its text form (see arg()).
using Args = std::map<std::string, std::string, std::less<>>;

// Stores the table under the trimmed, lower-cased code, replacing one already there. An empty code
// or an empty table does nothing.
void Register(std::string_view code, Table table);

// Makes the trimmed, lower-cased code current ("en" when blank). Codes without a table are kept as
// given; lookups then fall back to English.
void SetLanguage(std::string_view code);

// The current language code, as stored.
std::string Language();

// The key's text in the current language, returned unchanged (placeholders and all).
std::string T(std::string_view key);

// The key's text with its placeholders filled: the first map that holds a name gives its value;
// names that no map holds, and a "{" without a "}", stay as written. Values are not scanned again.
std::string T(std::string_view key, const Args& args);
std::string T(std::string_view key, const Args& first, const Args& second);

template <std::same_as<Args>... More>
std::string T(std::string_view key, const Args& first, const Args& second, const Args& third,
              const More&... more);

// Value helpers: an integer in decimal.
template <std::integral I>
    requires(!std::same_as<I, bool>)
std::string arg(I value) {
    return std::to_string(value);
}
inline std::string arg(std::string_view value) { return std::string(value); }

namespace detail {
std::string translate(std::string_view key, std::span<const Args* const> maps);
}  // namespace detail

template <std::same_as<Args>... More>
std::string T(std::string_view key, const Args& first, const Args& second, const Args& third,
              const More&... more) {
    const Args* maps[] = {&first, &second, &third, &more...};
    return detail::translate(key, maps);
}

}  // namespace i18n
