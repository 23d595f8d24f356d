// Every language's texts against the English catalog: same keys in the same order, same placeholders,
// the shell's length limits, no untranslated leftovers, each language's own quotation marks and
// typography; and every key the sources ask for by name is in the catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "i18n/catalog.h"
#include "i18n/texts.h"

namespace {

using i18n::Entry;

std::set<std::string> placeholders(std::string_view text) {
    std::set<std::string> names;
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        const auto close = text.find('}', open + 1);
        if (close == std::string_view::npos) break;
        names.emplace(text.substr(open + 1, close - open - 1));
        open = close;
    }
    return names;
}

// UTF-16 code units of a UTF-8 text: four-byte sequences take two units, every other sequence one.
std::size_t utf16Units(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) units += 1;  // a lead byte
        if ((c & 0xF8) == 0xF0) units += 1;  // the lead byte of a four-byte sequence
    }
    return units;
}

// The checkout's sources, as this process names them (a drive letter under Wine). One literal, joined
// by the preprocessor: GCC 12 warns falsely about a string appended to a constant one of some lengths,
// so the checkout's own path length decided whether this file built.
#ifdef _WIN32
constexpr const char* kSourceTree = "Z:" ZEL27_SOURCE_DIR "/src";
#else
constexpr const char* kSourceTree = ZEL27_SOURCE_DIR "/src";
#endif

std::string textOf(std::span<const Entry> texts, std::string_view key) {
    for (const Entry& e : texts)
        if (e.key == key) return std::string(e.text);
    ADD_FAILURE() << "no key " << key;
    return {};
}

std::string substitute(std::string text, std::string_view name, std::string_view value) {
    const std::string ph = "{" + std::string(name) + "}";
    for (auto at = text.find(ph); at != std::string::npos; at = text.find(ph, at + value.size()))
        text.replace(at, ph.size(), value);
    return text;
}

// What is left of a text without its placeholders, brand names, units, digits, blanks and punctuation:
// a text that equals the English one is acceptable only when nothing is left.
bool onlyNeutral(std::string text) {
    for (std::string_view drop : {"Tavrin Online Games", "zel27-launcher.exe", "KB", "MB", "B"}) {
        for (auto at = text.find(drop); at != std::string::npos; at = text.find(drop)) text.erase(at, drop.size());
    }
    for (const std::string& name : placeholders(text)) text = substitute(text, name, "");
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c >= 0x80 || !std::isalpha(c);  // the dashes and spaces of "{path} — {size}" and the like
    });
}

TEST(Texts, EveryLanguageHasTheEnglishKeysAndPlaceholders) {
    const auto en = i18n::textsEn();
    ASSERT_FALSE(en.empty());
    const auto langs = i18n::builtinLanguages();
    ASSERT_EQ(langs.size(), 11u);  // as i18n/catalog.h says
    for (const auto& lang : langs) {
        const auto texts = lang.texts();
        ASSERT_EQ(texts.size(), en.size()) << lang.code;
        i18n::SetLanguage(lang.code);
        for (std::size_t i = 0; i < en.size(); ++i) {
            const Entry& e = texts[i];
            SCOPED_TRACE(std::string(lang.code) + " " + std::string(en[i].key));
            EXPECT_EQ(e.key, en[i].key);
            EXPECT_FALSE(e.text.empty());
            EXPECT_EQ(e.text.find_first_of("\r\n\t"), std::string_view::npos);
            EXPECT_EQ(placeholders(e.text), placeholders(en[i].text));
            EXPECT_EQ(i18n::T(e.key), e.text);  // registered as compiled in
        }
    }
    i18n::SetLanguage("en");
}

// Each language's typography: its own quotation marks (no straight double quote), the ellipsis
// character (never three dots), and no blank at either end or twice in a row.
TEST(Texts, TypographyOfEveryLanguage) {
    for (const auto& lang : i18n::builtinLanguages()) {
        for (const Entry& e : lang.texts()) {
            SCOPED_TRACE(std::string(lang.code) + " " + std::string(e.key));
            if (e.text.empty()) continue;  // told by the first test
            EXPECT_EQ(e.text.find('"'), std::string_view::npos) << e.text;
            EXPECT_EQ(e.text.find("..."), std::string_view::npos) << e.text;
            EXPECT_EQ(e.text.find("  "), std::string_view::npos) << e.text;
            EXPECT_NE(e.text.front(), ' ') << e.text;
            EXPECT_NE(e.text.back(), ' ') << e.text;
        }
    }
}

// Every key the sources ask for by name (T("key"...)) is in the English catalog, and so, by the test
// above, in every language: a misspelt key would show the key itself in the window.
TEST(Texts, EveryKeyTheSourcesAskForIsInTheCatalog) {
    std::set<std::string, std::less<>> known;
    for (const Entry& e : i18n::textsEn()) known.emplace(e.key);
    const std::filesystem::path src = std::filesystem::path(kSourceTree);
    std::size_t asked = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(src)) {
        const auto ext = item.path().extension();
        if (!item.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        if (item.path().parent_path().filename() == "i18n") continue;  // the catalog itself
        std::ifstream in(item.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t at = text.find("T(\""); at != std::string::npos; at = text.find("T(\"", at + 1)) {
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
            const std::size_t begin = at + 3, end = text.find('"', begin);
            if (end == std::string::npos) break;
            const std::string key = text.substr(begin, end - begin);
            ++asked;
            EXPECT_TRUE(known.contains(key)) << item.path().string() << " asks for " << key;
        }
    }
    EXPECT_GT(asked, 100u) << "the sources were not found under " << src.string();
}

// The notification area: the shell shows at most 127 units of a tooltip, 63 of a balloon title and 255 of a balloon
// text. Texts combined with a value are checked with a long version and both title tags filled in.
TEST(Texts, FitTheTrayAndBalloons) {
    const std::string version = "10.200.3000-beta.12+g1a2b3c4";
    for (const auto& lang : i18n::builtinLanguages()) {
        SCOPED_TRACE(lang.code);
        const auto texts = lang.texts();
        const std::string title = textOf(texts, "window.title");
        const std::string dev = textOf(texts, "window.title.dev");
        const std::string tip = title + " [beta, " + dev + "] \u2014 " +
                                substitute(textOf(texts, "tray.update.available"), "version", version);
        EXPECT_LE(utf16Units(tip), 127u) << tip;
        // balloon titles: the window title (hide hint) and the update notice
        EXPECT_LE(utf16Units(title + " [beta]"), 63u) << title;
        EXPECT_LE(utf16Units(title + " [" + dev + "]"), 63u) << title;
        EXPECT_LE(utf16Units(textOf(texts, "notify.available.title")), 48u);
        // balloon texts
        EXPECT_LE(utf16Units(textOf(texts, "tray.hideHint")), 200u);
        EXPECT_LE(utf16Units(substitute(textOf(texts, "notify.available.text"), "version", version)), 200u);
    }
}

TEST(Texts, OtherLanguagesLeaveNoEnglish) {
    const auto en = i18n::textsEn();
    for (const auto& lang : i18n::builtinLanguages()) {
        if (lang.code == "en") continue;
        const auto texts = lang.texts();
        for (std::size_t i = 0; i < en.size(); ++i) {
            SCOPED_TRACE(std::string(lang.code) + " " + std::string(en[i].key));
            if (texts[i].text == en[i].text) {
                EXPECT_TRUE(onlyNeutral(std::string(texts[i].text))) << texts[i].text;
            }
            std::string lower(texts[i].text);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            for (std::string_view word : {" the ", " and ", " you ", " your ", " please ", " with "})
                EXPECT_EQ(lower.find(word), std::string::npos) << texts[i].text;
        }
    }
}

// Labels the window tells apart by their text, and labels quoted inside other texts: each language
// names them as its own button or menu item reads, in its own quotation marks.
TEST(Texts, LabelsAreDistinctAndQuotedAsTheyRead) {
    struct Quotes {
        std::string_view code, open, close;
    };
    const Quotes quotes[] = {
        {"en", "\u201c", "\u201d"}, {"bg", "\u201e", "\u201c"}, {"de", "\u201e", "\u201c"}, {"es", "\u00ab", "\u00bb"},
        {"fr", "\u00ab\u00a0", "\u00a0\u00bb"}, {"gr", "\u00ab", "\u00bb"}, {"it", "\u00ab", "\u00bb"},
        {"nl", "\u201c", "\u201d"}, {"pt", "\u201c", "\u201d"}, {"ru", "\u00ab", "\u00bb"},
        {"tr", "\u201c", "\u201d"},
    };
    for (const auto& lang : i18n::builtinLanguages()) {
        SCOPED_TRACE(lang.code);
        const auto texts = lang.texts();
        const std::set<std::string> finalRow = {textOf(texts, "button.close"), textOf(texts, "button.retry"),
                                                textOf(texts, "button.launch")};
        EXPECT_EQ(finalRow.size(), 3u);
        const std::set<std::string> answers = {textOf(texts, "uninstall.answer.keep"),
                                               textOf(texts, "uninstall.answer.purge"),
                                               textOf(texts, "uninstall.answer.cancel")};
        EXPECT_EQ(answers.size(), 3u);
        const auto q = std::find_if(std::begin(quotes), std::end(quotes), [&](const Quotes& x) { return x.code == lang.code; });
        ASSERT_NE(q, std::end(quotes));
        const auto quoted = [&](std::string_view label) { return std::string(q->open) + std::string(label) + std::string(q->close); };
        const std::string install = textOf(texts, "install.button");
        for (const char* key : {"install.declined.detail", "install.skipped.detail"})
            EXPECT_NE(textOf(texts, key).find(quoted(install)), std::string::npos) << key;
        EXPECT_NE(textOf(texts, "refusal.noVersion.detail").find(quoted("{retry}")), std::string::npos);
        EXPECT_NE(textOf(texts, "prompt.skip.detail").find(quoted("{check}")), std::string::npos);
        EXPECT_NE(textOf(texts, "uninstall.question.prompt").find(quoted("{keep}")), std::string::npos);
    }
}

}  // namespace
