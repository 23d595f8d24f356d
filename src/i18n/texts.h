// The compiled-in texts of the message catalog: one list per interface language, each holding the
// same 180 keys in the same (catalog) order as English. Constant data; any thread may read it.
#pragma once

#include <span>
#include <string_view>

namespace i18n {

struct Entry {
    std::string_view key;
    std::string_view text;
};

std::span<const Entry> textsEn();
std::span<const Entry> textsBg();
std::span<const Entry> textsDe();
std::span<const Entry> textsEs();
std::span<const Entry> textsFr();
std::span<const Entry> textsGr();
std::span<const Entry> textsIt();
std::span<const Entry> textsNl();
std::span<const Entry> textsPt();
std::span<const Entry> textsRu();
std::span<const Entry> textsTr();

struct LanguageTexts {
    std::string_view code;
    std::span<const Entry> (*texts)();
};

// The 11 interface languages with their lists, "en" first.
std::span<const LanguageTexts> builtinLanguages();

}  // namespace i18n
