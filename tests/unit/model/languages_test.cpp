/*
 * Checks how language codes are recognised, which language the client and the interface use, and
 * which language modules are wanted or present. Codes are brought to one spelling first; the
 * choice then falls through registry, state and system language down to "en". The fixture starts
 * each test with a scratch registry and no system language, so a test sees just the sources it
 * sets itself.
 */
#include <gtest/gtest.h>

#include "model/languages.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_modules.h"
#include "model/state_preferences.h"
#include "register/registry.h"
#include "support/testing.h"
#include "support/test_language.h"

namespace {

using testing_support::ScratchHKCU;
using testing_support::TempDir;

class Languages : public ::testing::Test {
 protected:
  // The hive is a member and so is already in place when SetUp runs. The empty code stands for a
  // system without a known language, which makes "en" the expected fallback.
  void SetUp() override {
    model::setClientRegistryKey(model::clientRegistryKeyFor("prod"));
    language.emplace("");
  }
  void TearDown() override { language.reset(); }
  std::optional<testing_support::TestSystemLanguage> language;
  ScratchHKCU hive;
};

TEST_F(Languages, LookupCanonicalises) {
  EXPECT_EQ(model::languageByCode(" DE ")->code, "de");
  EXPECT_EQ(model::languageByCode("GR")->tagID, 10);
  EXPECT_FALSE(model::languageByCode("el"));
  EXPECT_EQ(model::languageName("ru"), "Русский");
  EXPECT_EQ(model::languageName("xx"), "xx");
  // Only the prefix is added here and the case is kept; languageModules below does fold it.
  EXPECT_EQ(model::languageModuleID("De"), "lang-De");
  // One unknown code fails the whole list, and the message quotes it trimmed. A valid list comes
  // back lower-cased, sorted and without duplicates.
  auto bad = model::normalizeLanguageCodes({"de", " xx "});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "неизвестный язык \"xx\": допустимы bg, de, en, es, fr, gr, it, nl, pt, ru, tr");
  EXPECT_EQ(*model::normalizeLanguageCodes({"RU", "de", "ru"}), (std::vector<std::string>{"de", "ru"}));
  EXPECT_TRUE(model::normalizeLanguageCodes({})->empty());
}

// The sources are taken away one by one: a known registry value beats the stored preference, which
// beats the system language, with "en" last.
TEST_F(Languages, ClientLanguageOrder) {
  model::launcherState s;
  s.preferences->current_lang = "fr";
  EXPECT_EQ(model::currentClientLanguage(s), "fr");
  ASSERT_TRUE(reg::setValues(model::clientRegistryKey(), {{"CurrentLang", "xx"}}));
  EXPECT_EQ(model::currentClientLanguage(s), "fr");  // unknown registry value falls through
  ASSERT_TRUE(reg::setValues(model::clientRegistryKey(), {{"CurrentLang", "de"}}));
  EXPECT_EQ(model::currentClientLanguage(s), "de");
  model::launcherState empty;
  ASSERT_TRUE(reg::deleteValue(model::clientRegistryKey(), "CurrentLang"));
  EXPECT_EQ(model::currentClientLanguage(empty), "en");  // no system language, nothing stored
  language->set("tr");
  EXPECT_EQ(model::currentClientLanguage(empty), "tr");
}

TEST_F(Languages, RegistrationValue) {
  // A non-blank third argument means nothing is to be written, hence the empty result. Otherwise
  // the first known code is taken: "xx" is skipped and "ru" follows.
  EXPECT_EQ(model::clientLanguageToWrite("fr", "ru", "de"), "");
  EXPECT_EQ(model::clientLanguageToWrite("xx", "ru", " "), "ru");
  EXPECT_EQ(model::clientLanguageToWrite("FR", "ru", ""), "fr");
  EXPECT_EQ(model::clientLanguageToWrite("", "", ""), "");
}

TEST_F(Languages, EffectiveSetAndModules) {
  // "en" and the current language are added to the choice, while the unknown "xx" is dropped
  // without an error, unlike in normalizeLanguageCodes.
  EXPECT_EQ(model::selectedLanguages({"DE", "xx", "de"}, "ru"), (std::vector<std::string>{"de", "en", "ru"}));
  EXPECT_EQ(model::selectedLanguages({}, ""), (std::vector<std::string>{"en"}));
  std::set<std::string> offered{"lang-en", "lang-de", "core-shell"};
  // The set would be de, en, fr and ru, but only offered modules remain; "core-shell" is offered
  // yet is no language.
  EXPECT_EQ(model::languageModules(offered, {"De", "fr"}, "ru"), (std::vector<std::string>{"lang-de", "lang-en"}));
  model::launcherState s;
  s.modules->languages = std::vector<std::string>{"it"};
  s.preferences->current_lang = "NL";
  EXPECT_EQ(model::chosenLanguages(s), (std::vector<std::string>{"it", "nl"}));
}

TEST_F(Languages, PresenceInAVersionDirectory) {
  TempDir v;
  // A language is present through its numbered shell file, here 5 for ru, or through a directory
  // named by its code. Case does not matter, but the ".bak" ending disqualifies the third file.
  v.write("tags/SHELL_5.L", "");
  v.write("Tags/gr/shell.json", "");
  v.write("Tags/shell_1.l.bak", "");
  EXPECT_EQ(model::installedLanguageModules(v.path()), (std::vector<std::string>{"lang-ru", "lang-gr"}));
  EXPECT_EQ(model::installedLanguageModules(v / "missing"), (std::vector<std::string>{}));
}

TEST_F(Languages, InterfaceLanguageFromTheStateFile) {
  TempDir root;
  root.write("state/state.json", "{\"schema_version\": 1, \"preferences\": {\"current_lang\": \"BG\"}}");
  EXPECT_EQ(model::interfaceLanguageCode(root.path()), "bg");
  // An unreadable state must not stop the interface from getting a language.
  root.write("state/state.json", "{garbled");
  EXPECT_EQ(model::interfaceLanguageCode(root.path()), "en");
}

}  // namespace
