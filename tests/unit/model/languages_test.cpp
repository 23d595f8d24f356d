#include <gtest/gtest.h>

#include "model/languages.h"
#include "model/env.h"
#include "register/registry.h"
#include "support/testing.h"

namespace {

using testing_support::ScratchHKCU;
using testing_support::TempDir;

class Languages : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher::setClientRegistryKey(launcher::clientRegistryKeyFor("prod"));
    content::setSystemLanguageForTest(std::string());
  }
  void TearDown() override { content::setSystemLanguageForTest(std::nullopt); }
  ScratchHKCU hive;
};

TEST_F(Languages, LookupCanonicalises) {
  EXPECT_EQ(content::languageByCode(" DE ")->code, "de");
  EXPECT_EQ(content::languageByCode("GR")->tagID, 10);
  EXPECT_FALSE(content::languageByCode("el"));
  EXPECT_EQ(content::languageName("ru"), "Русский");
  EXPECT_EQ(content::languageName("xx"), "xx");
  EXPECT_EQ(content::languageModuleID("De"), "lang-De");
  auto bad = content::normalizeLanguageCodes({"de", " xx "});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "неизвестный язык \"xx\": допустимы bg, de, en, es, fr, gr, it, nl, pt, ru, tr");
  EXPECT_EQ(*content::normalizeLanguageCodes({"RU", "de", "ru"}), (std::vector<std::string>{"de", "ru"}));
  EXPECT_TRUE(content::normalizeLanguageCodes({})->empty());
}

TEST_F(Languages, ClientLanguageOrder) {
  launcher::launcherState s;
  s.preferences.current_lang = "fr";
  EXPECT_EQ(content::currentClientLanguage(s), "fr");
  ASSERT_TRUE(reg::setValues(launcher::clientRegistryKey(), {{"CurrentLang", "xx"}}));
  EXPECT_EQ(content::currentClientLanguage(s), "fr");  // unknown registry value falls through
  ASSERT_TRUE(reg::setValues(launcher::clientRegistryKey(), {{"CurrentLang", "de"}}));
  EXPECT_EQ(content::currentClientLanguage(s), "de");
  launcher::launcherState empty;
  ASSERT_TRUE(reg::deleteValue(launcher::clientRegistryKey(), "CurrentLang"));
  EXPECT_EQ(content::currentClientLanguage(empty), "en");  // no system language, nothing stored
  content::setSystemLanguageForTest("tr");
  EXPECT_EQ(content::currentClientLanguage(empty), "tr");
}

TEST_F(Languages, RegistrationValue) {
  EXPECT_EQ(content::clientLanguageToWrite("fr", "ru", "de"), "");
  EXPECT_EQ(content::clientLanguageToWrite("xx", "ru", " "), "ru");
  EXPECT_EQ(content::clientLanguageToWrite("FR", "ru", ""), "fr");
  EXPECT_EQ(content::clientLanguageToWrite("", "", ""), "");
}

TEST_F(Languages, EffectiveSetAndModules) {
  EXPECT_EQ(content::selectedLanguages({"DE", "xx", "de"}, "ru"), (std::vector<std::string>{"de", "en", "ru"}));
  EXPECT_EQ(content::selectedLanguages({}, ""), (std::vector<std::string>{"en"}));
  std::set<std::string> offered{"lang-en", "lang-de", "core-shell"};
  EXPECT_EQ(content::languageModules(offered, {"De", "fr"}, "ru"), (std::vector<std::string>{"lang-de", "lang-en"}));
  launcher::launcherState s;
  s.modules.languages = std::vector<std::string>{"it"};
  s.preferences.current_lang = "NL";
  EXPECT_EQ(content::chosenLanguages(s), (std::vector<std::string>{"it", "nl"}));
}

TEST_F(Languages, PresenceInAVersionDirectory) {
  TempDir v;
  v.write("tags/SHELL_5.L", "");
  v.write("Tags/gr/shell.json", "");
  v.write("Tags/shell_1.l.bak", "");
  EXPECT_EQ(content::installedLanguageModules(v.path()), (std::vector<std::string>{"lang-ru", "lang-gr"}));
  EXPECT_EQ(content::installedLanguageModules(v / "missing"), (std::vector<std::string>{}));
}

TEST_F(Languages, InterfaceLanguageFromTheStateFile) {
  TempDir root;
  root.write("state/state.json", "{\"schema_version\": 1, \"preferences\": {\"current_lang\": \"BG\"}}");
  EXPECT_EQ(content::interfaceLanguageCode(root.path()), "bg");
  root.write("state/state.json", "{garbled");
  EXPECT_EQ(content::interfaceLanguageCode(root.path()), "en");
}

}  // namespace
