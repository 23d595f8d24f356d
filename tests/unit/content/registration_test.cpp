/*
 * Checks how an installed version is made known to the system: applyRegistration writes the
 * registry entries and the games file, and repairRegistrationIfLost repeats that when the install
 * root is missing from the registry. The two halves of a registration fail independently, each
 * with its own error and count. The fixture lays out a small version 2.0 and shares one
 * environment and state between the calls of a test. The client registry key is a global setting,
 * so a test that changes it affects each later call until it is set again.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "model/env.h"
#include "model/inventory.h"
#include "model/languages.h"
#include "content/registration.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_preferences.h"
#include "register/registry.h"
#include "support/peer.h"
#include "support/test_language.h"
#include "support/testing.h"

namespace {

using testing_support::CaptureStderr;
using testing_support::ScratchHKCU;
using testing_support::TempDir;

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    model::setClientRegistryKey(model::clientRegistryKeyFor("beta"));
    language.emplace("ru");
    env.rootDir = dir.path();
    env.environment = "beta";
    env.protocolScheme = "zel3x-beta";
    env.clientProfile = "zel3x-beta";
    dir.write("versions/2.0/ZELChessDll.gm", "x");
    dir.write("versions/2.0/ZELHeartsDll.gm", "x");
    dir.write("versions/2.0/CPM/CorvaneBot/CorvaneBot.chcpm", "x");
    dir.write("versions/2.0/zelshell.exe", "x");
    // Sounds lie under the data root and not in the version directory; this one adds one to the
    // count of registered entries.
    dir.write("Media/KRVMyMove.wav", "x");
    // The spaces are deliberate: the repair must trim them, as its message and the registered path
    // both say 2.0.
    state.install->active_version = " 2.0 ";
  }
  // Puts the global key back, also after tests that leave an unusable one behind, so later tests
  // do not inherit it.
  void TearDown() override {
    language.reset();
    model::setClientRegistryKey(model::clientRegistryKeyFor("prod"));
  }
  std::optional<testing_support::TestSystemLanguage> language;
  // Reads the key at the moment of the call, so it follows a change made in the middle of a test.
  std::string root() const { return model::clientRegistryKey(); }
  ScratchHKCU hive;
  TempDir dir;
  model::launcherEnv env;
  model::launcherState state;
};

TEST_F(Registration, RegistersTheVersionAndWritesItsGames) {
  state.preferences->current_lang = "de";
  // Hearts is still registered, as its file is there, but an incomplete module is left out of the
  // games file. Hence four entries and only one game.
  state.modules->incomplete = std::vector<std::string>{"hearts"};
  auto r = content::applyRegistration("2.0", env, state);
  EXPECT_FALSE(r.registerError);
  EXPECT_FALSE(r.inventoryError);
  EXPECT_EQ(r.registeredEntries, 3 + 1);  // chess, hearts, the chess player; one sound
  EXPECT_EQ(r.installedGames, 1);          // hearts is still being installed

  std::string vdir = dir / "versions\\2.0";
  EXPECT_EQ(root(), "SOFTWARE\\Dunmere\\Zel2.beta\\client");
  EXPECT_EQ(reg::readString(root(), "InstallRoot").first, vdir);
  EXPECT_EQ(reg::readString(root(), "Environment").first, "beta");
  EXPECT_EQ(reg::readString(root(), "CurrentLang").first, "de");
  EXPECT_EQ(reg::readString(root() + "\\CorvaneBot", "ServerBot").first, "8");
  // The quotes keep a path with spaces in one piece, and the quoted %1 passes the opened link on
  // as a single argument.
  EXPECT_EQ(reg::readString("Software\\Classes\\zel3x-beta\\shell\\open\\command", "").first,
            "\"" + vdir + "\\zelshell.exe\" --profile=zel3x-beta \"%1\"");
  EXPECT_EQ(reg::readString(reg::SoundSchemeKey("KRVMyMove"), "").first, dir / "Media\\KRVMyMove.wav");
  auto games = base::json::fromText<model::installedGamesFile>(*base::fs::readFile(model::installedGamesPath(dir.path(), "2.0")));
  ASSERT_TRUE(games);
  ASSERT_EQ(games->games.size(), 1u);
  EXPECT_EQ(games->games[0].Key, "chess");
}

// A value in the registry that is not blank wins, then a preferred language the program knows,
// then the system language. So "xx" is passed over for "ru", and "de" stays although "fr" is
// preferred.
TEST_F(Registration, ClientLanguageIsWrittenOnlyWhileNoneIsSet) {
  struct {
    const char* registry;  // nullptr: no value
    const char* preferred;
    const char* after;
  } cases[] = {
      {nullptr, "fr", "fr"},
      {nullptr, "xx", "ru"},  // the system language
      {"  ", "", "ru"},
      {"de", "fr", "de"},     // the client's or the user's choice stays
  };
  for (const auto& c : cases) {
    // Each registration writes a language, which would count as an existing choice in the next row
    // unless the key is removed.
    ASSERT_TRUE(reg::deleteTree(root()));
    if (c.registry) {
      ASSERT_TRUE(reg::setValues(root(), {{"CurrentLang", c.registry}}));
    }
    state.preferences->current_lang = c.preferred;
    auto r = content::applyRegistration("2.0", env, state);
    EXPECT_FALSE(r.registerError);
    EXPECT_EQ(reg::readString(root(), "CurrentLang").first, c.after) << c.preferred;
  }
  language->set("");
  ASSERT_TRUE(reg::deleteTree(root()));
  state.preferences->current_lang = "";
  (void)content::applyRegistration("2.0", env, state);
  EXPECT_FALSE(reg::readString(root(), "CurrentLang").second);  // nothing known: no value, no "en"
}

TEST_F(Registration, FailedRegistryWriteStillWritesTheGames) {
  // Windows limits the name of one key to 255 characters, so creating this one fails.
  model::setClientRegistryKey("SOFTWARE\\" + std::string(300, 'k'));
  auto r = content::applyRegistration("2.0", env, state);
  ASSERT_TRUE(r.registerError);
  EXPECT_EQ(r.registeredEntries, 0);
  EXPECT_FALSE(r.inventoryError);
  // Chess and hearts; the bot is registered as an entry but is not a game.
  EXPECT_EQ(r.installedGames, 2);
  // and the other way round: the games file cannot be written, the registry can
  model::setClientRegistryKey(model::clientRegistryKeyFor("beta"));
  ASSERT_TRUE(base::fs::removeFile(model::installedGamesPath(dir.path(), "2.0")));
  // A directory at the path of the games file makes writing it fail. The file written by the first
  // call has to be removed first.
  ASSERT_TRUE(base::fs::mkdirAll(model::installedGamesPath(dir.path(), "2.0")));
  r = content::applyRegistration("2.0", env, state);
  EXPECT_FALSE(r.registerError);
  EXPECT_EQ(r.registeredEntries, 4);
  EXPECT_TRUE(r.inventoryError);
  EXPECT_EQ(r.installedGames, 0);
}

// The blocks build on each other: the first one registers the version, and the later ones damage
// or remove what it wrote. Their order matters.
TEST_F(Registration, RepairRunsOnlyWhenInstallRootIsLost) {
  {
    // no client key at all: the repair registers the active version
    CaptureStderr err;
    content::repairRegistrationIfLost(env, state);
    EXPECT_EQ(err.text(), "записи установки восстановлены для версии 2.0\n");
    EXPECT_EQ(reg::readString(root(), "InstallRoot").first, dir / "versions\\2.0");
  }
  {
    // InstallRoot present: nothing happens
    ASSERT_TRUE(reg::deleteTree(root() + "\\chess"));
    CaptureStderr err;
    content::repairRegistrationIfLost(env, state);
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(reg::readString(root() + "\\chess", "Name").second);
  }
  {
    // a blank InstallRoot counts as lost
    ASSERT_TRUE(reg::setValues(root(), {{"InstallRoot", " "}}));
    CaptureStderr err;
    content::repairRegistrationIfLost(env, state);
    EXPECT_EQ(err.text(), "записи установки восстановлены для версии 2.0\n");
    EXPECT_TRUE(reg::readString(root() + "\\chess", "Name").second);
  }
  {
    // no active version: nothing happens
    ASSERT_TRUE(reg::deleteTree(root()));
    model::launcherState none;
    none.install->active_version = "  ";
    CaptureStderr err;
    content::repairRegistrationIfLost(env, none);
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(reg::readString(root(), "InstallRoot").second);
  }
  {
    // the registration fails: the failure line, and the run goes on
    model::setClientRegistryKey("SOFTWARE\\" + std::string(300, 'k'));
    CaptureStderr err;
    content::repairRegistrationIfLost(env, state);
    std::string text = err.text();
    EXPECT_TRUE(base::startsWith(text, "записи установки потеряны и не восстановлены: создание ключа SOFTWARE\\kkk")) << text;
    EXPECT_TRUE(base::endsWith(text, ": код 87\n")) << text;
  }
}

}  // namespace
