// The catalog lookup: fallbacks, language codes and placeholder expansion.
#include <gtest/gtest.h>

#include <vector>

#include "i18n/catalog.h"

namespace {

// The current language and the registered tables outlive a single test, so the fixture puts the
// language back to English after each one. Tables are not removed: a code registered by one test
// stays known to the following ones.
class CatalogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A test-only language beside the 11 built-in ones; its code is normalised on the way in.
        i18n::Register("  ZZ ", {
                                    {"t.unclosed", "a {x} b {y"},
                                    {"t.doubled", "{{version}} and {version}"},
                                    {"t.innerBrace", "<{a{b}>"},
                                    {"t.empty", ""},
                                });
    }
    void TearDown() override { i18n::SetLanguage("en"); }
};

// The number of maps selects which overload of T is called, and their order is the order of
// precedence.
struct LookupCase {
    const char* lang;
    const char* key;
    std::vector<i18n::Args> maps;
    const char* want;
};

// A placeholder name runs from an opening brace to the next closing one. So "{{version}}" asks for
// "{version", which no map holds, and stays as written, while "{a{b}" finds the key "a{b". The
// first map holding a name wins, and inserted values are not expanded again: done = "{total}"
// stays literal.
TEST_F(CatalogTest, LookupAndExpand) {
    const LookupCase cases[] = {
        // the current language, then English, then the key itself
        {"de", "button.close", {}, "Schließen"},
        {"xx", "button.close", {}, "Close"},
        {"de", "no.such.key", {}, "no.such.key"},
        {"zz", "t.empty", {}, ""},                   // present but empty: no fallback
        {"zz", "button.close", {}, "Close"},         // missing in the current table
        // placeholders
        {"en", "progress.ofTotal", {}, "{done} of {total}"},
        {"en", "progress.ofTotal", {{}}, "{done} of {total}"},
        {"en", "progress.ofTotal", {{{"done", "3"}, {"total", "10"}}}, "3 of 10"},
        {"en", "progress.ofTotal", {{{"done", "3"}}}, "3 of {total}"},
        {"en", "progress.ofTotal", {{{"done", "3"}}, {{"total", "10"}}}, "3 of 10"},
        {"en", "consent.available", {{{"version", "1.0"}}, {{"version", "2.0"}}}, "Version 1.0 is available"},
        {"en", "consent.available", {{}, {{"version", "2.0"}}}, "Version 2.0 is available"},
        {"en", "consent.available", {{}, {}, {{"version", "3.0"}}}, "Version 3.0 is available"},
        {"zz", "t.unclosed", {{{"x", "X"}, {"y", "Y"}}}, "a X b {y"},
        {"zz", "t.doubled", {{{"version", "1"}}}, "{{version}} and 1"},
        {"zz", "t.innerBrace", {{{"a{b", "!"}}}, "<!>"},
        {"en", "progress.ofTotal", {{{"done", "{total}"}, {"total", "10"}}}, "{total} of 10"},
    };
    for (const LookupCase& c : cases) {
        i18n::SetLanguage(c.lang);
        std::vector<const i18n::Args*> maps;
        for (const auto& m : c.maps) maps.push_back(&m);
        std::string got;
        switch (c.maps.size()) {
            case 0: got = i18n::T(c.key); break;
            case 1: got = i18n::T(c.key, c.maps[0]); break;
            case 2: got = i18n::T(c.key, c.maps[0], c.maps[1]); break;
            // Takes three maps; a case with a fourth would have it silently ignored.
            default: got = i18n::T(c.key, c.maps[0], c.maps[1], c.maps[2]); break;
        }
        EXPECT_EQ(got, c.want) << c.lang << " " << c.key << " with " << c.maps.size() << " maps";
    }
}

TEST_F(CatalogTest, BracedArgsAndIntegers) {
    EXPECT_EQ(i18n::T("progress.ofTotal", {{"done", i18n::arg(3)}, {"total", i18n::arg(10u)}}), "3 of 10");
    // This is -(2^53 + 1), which a double cannot hold, so a conversion through floating point
    // would change the last digit.
    EXPECT_EQ(i18n::arg(std::int64_t{-9007199254740993}), "-9007199254740993");
    // The largest 64-bit unsigned value; passing through a signed type would print -1.
    EXPECT_EQ(i18n::arg(std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST_F(CatalogTest, LanguageCodes) {
    i18n::SetLanguage("  RU\t");
    EXPECT_EQ(i18n::Language(), "ru");
    EXPECT_EQ(i18n::T("button.close"), "Закрыть");
    i18n::SetLanguage("Xx-Unknown");
    EXPECT_EQ(i18n::Language(), "xx-unknown");  // kept although it has no table
    i18n::SetLanguage("   ");
    EXPECT_EQ(i18n::Language(), "en");
    // The language is already English at this point, so it is moved to German first; otherwise the
    // reset by an empty code would prove nothing.
    i18n::SetLanguage("de");
    i18n::SetLanguage("");
    EXPECT_EQ(i18n::Language(), "en");
}

// A blank code selects English in SetLanguage, so the "nope" table also shows that Register does
// not treat blank that way.
TEST_F(CatalogTest, RegisterIgnoresBlankCodeAndEmptyTableAndReplaces) {
    i18n::Register(" ", {{"button.close", "nope"}});
    i18n::Register("zy", {});
    i18n::SetLanguage("zy");
    EXPECT_EQ(i18n::T("button.close"), "Close");
    i18n::Register("zy", {{"button.close", "first"}});
    // The upper-case code is normalised to zy and therefore hits the table registered just before.
    i18n::Register("ZY", {{"button.retry", "second"}});
    EXPECT_EQ(i18n::T("button.retry"), "second");
    EXPECT_EQ(i18n::T("button.close"), "Close");  // the first table was replaced, not merged
}

// The catalog's code for Greek is "gr", not the ISO 639-1 "el". An unknown code would fall back to
// English without an error, so the translated title is what proves the table is found.
TEST_F(CatalogTest, GreekWindowTitle) {
    i18n::SetLanguage("gr");
    EXPECT_EQ(i18n::T("window.title"), "Tavrin Online Games — Ενημέρωση");
}

}  // namespace
