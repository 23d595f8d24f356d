/*
 * Exercises how a language is offered, picked, installed and selected from the command line,
 * against an installation in a temporary directory and a scratch registry. Helpers build language
 * packages and manifests, and the fixture's release() lays down an active version with its
 * manifest, state and files. The tests then call the content functions and read back the stored
 * state, the registry, the files and the printed JSON. The fixture's run is passed to the calls
 * that take one, since a pick leaves its mark on it.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/text.h"
#include "model/env.h"
#include "model/inventory.h"
#include "content/langinstall.h"
#include "model/languages.h"
#include "content/verify_fixture.h"
#include "model/installgate.h"
#include "model/policy.h"
#include "model/run.h"
#include "model/args.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_preferences.h"
#include "model/state_update_policy.h"
#include "support/stdout_capture.h"
#include "support/test_language.h"
#include "register/registry.h"
#include "base/json_tree.h"

namespace {

using namespace verifytest;

// The tail of the unknown-language message. A change to the accepted codes has to be made here and
// in the literal copy inside SelectLanguagesStoresTheNormalisedList.
const char* kAllowed = "допустимы bg, de, en, es, fr, gr, it, nl, pt, ru, tr";

// A language package: its marker file.
BuiltPackage languagePackage(const std::string& code, const std::string& version = kVersion) {
  // The id carries the code and the version, lang-fr-2.0 for instance, while the module is lang-fr
  // whatever the version, so two releases can offer the same module in different packages.
  BuiltPackage b = buildPackage(
      {.id = "lang-" + code + "-" + version, .files = {{"Tags/" + code + "/shell.json", "{}"}}, .module = "lang-" + code},
      version);
  b.entry.optional = true;
  return b;
}

// A manifest that lists one version with the packages.
model::releaseManifest manifestOf(const std::string& version, const std::vector<BuiltPackage>& packages) {
  model::releaseManifest m;
  m.schema_version = 1;
  model::releaseManifestVersion v;
  v.version = version;
  v.status = "available";
  // The ids of the version and the package entries are filled from the same list, so the version
  // names no package that the manifest lacks.
  std::vector<std::string> ids;
  std::vector<model::releaseManifestPackage> entries;
  for (const auto& p : packages) {
    ids.push_back(p.entry.package_id);
    entries.push_back(p.entry);
  }
  v.package_ids = ids;
  m.available_versions = std::vector<model::releaseManifestVersion>{v};
  m.packages = entries;
  return m;
}

std::vector<std::string> codes(const std::vector<model::projectLanguage>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.code);
  return out;
}

class LanguageChoice : public Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    // An empty system language keeps that of the machine out of the wanted languages, where it
    // would otherwise be added. A test that needs one sets it.
    language.emplace("");
    model::setClientRegistryKey(model::clientRegistryKeyFor("prod"));
  }
  void TearDown() override {
    language.reset();
    Installation::TearDown();
  }
  std::optional<testing_support::TestSystemLanguage> language;
  void cacheManifest(const model::releaseManifest& m) {
    ASSERT_TRUE(base::fs::mkdirAll(model::stateDir(dir.path())));
    ASSERT_TRUE(base::writeJSONFileAtomic(model::manifestCachePath(dir.path()), m));
  }
  // Version 1.0 active with its core; the release offers English and German.
  void release(const std::function<void(model::launcherState&)>& adjust = {}) {
    versionManifest({core.entry, en.entry, de.entry});
    state(kVersion, {"core"}, adjust);
    placeFiles(core);
  }

  // As a member it is in place before SetUp chooses the client key, and it lasts until after
  // TearDown.
  testing_support::ScratchHKCU hkcu;
  // The run waiting at its consent question while the user picks: a pick makes its plan stale.
  std::shared_ptr<model::updateRun> run = std::make_shared<model::updateRun>();
  BuiltPackage core = buildPackage({.id = "core-1.0", .files = {{"zelshell.exe", "MZ"}}, .module = "core"});
  BuiltPackage en = languagePackage("en");
  BuiltPackage de = languagePackage("de");
};

// Three sources are tried in turn: the target's own manifest, the cache if it lists the target,
// and the active version's manifest. In the first row the cache lists 1.0 with English, yet
// lang-fr wins. In the last the cache is passed over: it holds just lang-en, while the result has
// lang-de and core too.
TEST_F(LanguageChoice, ReleaseModulesComeFromThePlannedTargetThenTheActiveVersion) {
  const BuiltPackage fr2 = languagePackage("fr", "2.0");
  struct {
    const char* name;
    bool ownCopy;  // versions\2.0\manifest.json lists 2.0
    const char* cached;  // the version the manifest cache lists; "" : no cache
    std::set<std::string> want;
  } cases[] = {
      {"target's own copy", true, "1.0", {"lang-fr"}},
      {"target from the cache", false, "2.0", {"lang-fr"}},
      {"target described nowhere: the active version", false, "1.0", {"lang-en", "lang-de", "core"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)base::fs::removeAll(dir.path());
    // The blanks around the target are part of the case: it still has to match the 2.0 of the
    // manifests.
    release([](model::launcherState& s) { s.update_policy->target_version = " 2.0 "; });
    if (tc.ownCopy) versionManifest({fr2.entry}, "2.0");
    if (std::string(tc.cached) == "2.0") cacheManifest(manifestOf("2.0", {fr2}));
    if (std::string(tc.cached) == "1.0") cacheManifest(manifestOf("1.0", {en}));
    EXPECT_EQ(content::releaseLanguageModules(env, savedState(), *run), tc.want);
  }
  // Nothing on disk describes either version.
  (void)base::fs::removeAll(base::winpath::join({versionDir(), "manifest.json"}));
  (void)base::fs::removeAll(model::manifestCachePath(dir.path()));
  // With no manifest left to read, the answer is an empty set and not a failure.
  EXPECT_TRUE(content::releaseLanguageModules(env, savedState(), *run).empty());
}

// The languages of the release and of the active version are put together, and fewer than two
// leave no rows. In the second row ru comes from the marker file, since the release has just en.
// The third row lists its packages as de, en and gets en, de, so the order is not that of the
// release.
TEST_F(LanguageChoice, ChooserOffersTwoOrMoreLanguagesInTableOrder) {
  struct {
    const char* name;
    std::vector<BuiltPackage> offered;
    const char* marker;  // in the active version; "" : none
    std::vector<std::string> rows;
  } cases[] = {
      {"one language is no choice", {en}, "", {}},
      {"release and version together", {en}, "tags/SHELL_5.L", {"en", "ru"}},
      {"release alone", {de, en}, "", {"en", "de"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)base::fs::removeAll(dir.path());
    std::vector<model::releaseManifestPackage> entries;
    for (const auto& p : tc.offered) entries.push_back(p.entry);
    versionManifest(entries);
    state(kVersion, {}, [](model::launcherState& s) { s.preferences->current_lang = "fr"; });
    if (*tc.marker) dir.write(std::string("versions/1.0/") + tc.marker, "x");
    content::languageChoice choice = content::languageChoiceFor(env, *run);
    EXPECT_EQ(codes(choice.rows), tc.rows);
    // The current language need not be one of the rows.
    EXPECT_EQ(choice.current, tc.rows.empty() ? "" : "fr");
  }
}

TEST_F(LanguageChoice, APickIsStoredInTheRegistryAndTheStateOrNotAtAll) {
  release();
  // The refused pick comes first, while the registry and the state are still untouched; after the
  // good one a stray write could hide behind its values. The message quotes the code as given,
  // blank included.
  auto bad = content::rememberLanguageChoice(" xx", env, *run);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), std::string("неизвестный язык \" xx\": ") + kAllowed);
  EXPECT_EQ(savedState().preferences->current_lang, "");
  EXPECT_FALSE(reg::readString(model::clientRegistryKey(), "CurrentLang").second);
  EXPECT_FALSE(run->moduleSetChanged());

  // Both places receive the trimmed, lower-case de, so the registry and the state agree. The run
  // is marked as well, which the refused pick above did not do.
  ASSERT_TRUE(content::rememberLanguageChoice(" DE", env, *run));
  EXPECT_EQ(reg::readString(model::clientRegistryKey(), "CurrentLang"), std::make_pair(std::string("de"), true));
  EXPECT_EQ(savedState().preferences->current_lang, "de");
  EXPECT_TRUE(run->moduleSetChanged());
}

// Having nothing to install is a success that returns false, distinct from a failure, and it
// queues no download. In the first row the state lists core alone, so it is the marker file that
// makes German count as present.
TEST_F(LanguageChoice, InstallNeedsAnActiveVersionWithoutTheLanguage) {
  struct {
    const char* name;
    std::string active;
    const char* marker;
  } cases[] = {
      // Presence is decided by the markers, not by modules.installed.
      {"markers present", kVersion, "TAGS/shell_3.l"},
      {"no active version", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)base::fs::removeAll(dir.path());
    release([&](model::launcherState& s) { s.install->active_version = tc.active; });
    // release() places the core files in the version directory whatever the state says, so the
    // directory is removed to leave no version on disk either.
    if (tc.active.empty()) {
      ASSERT_TRUE(base::fs::removeAll(versionDir()));
    }
    if (*tc.marker) dir.write(std::string("versions/1.0/") + tc.marker, "x");
    auto r = content::installLanguage("de", env, *run);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(savedState().downloads->items.empty());
  }
}

TEST_F(LanguageChoice, InstallsTheLanguageOfAnyCodeSpellingWithoutRegistering) {
  release();
  cache(de);
  cache(en);  // English is always wanted, and the version lacks it too: it comes along
  testing_support::CaptureStdout out;
  auto r = content::installLanguage("DE ", env, *run);
  out.text();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(fileOf("Tags/de/shell.json")), "{}");
  const model::launcherState s = savedState();
  EXPECT_EQ(s.modules->installed.at("lang-de"), kVersion);
  EXPECT_EQ(s.modules->installed.at("lang-en"), kVersion);
  // Nothing is left unfinished, and the language is not recorded as a selected module although it
  // was installed on request.
  EXPECT_TRUE(s.modules->incomplete.empty());
  EXPECT_TRUE(s.modules->selected.empty());
  // Without registering means that neither the installed-games file nor the InstallRoot value
  // appears.
  EXPECT_FALSE(base::fs::stat(model::installedGamesPath(dir.path(), kVersion)));
  EXPECT_FALSE(reg::readString(model::clientRegistryKey(), "InstallRoot").second);
  EXPECT_TRUE(content::languageInstalled("de", env, s));

  // The accepted codes include gr and not el, so el is refused like any unknown code.
  auto bad = content::installLanguage("el", env, *run);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), std::string("неизвестный язык \"el\": ") + kAllowed);
}

TEST_F(LanguageChoice, AFailedInstallLeavesTheLanguageUnfinished) {
  release();  // nothing cached, and the server does not answer
  testing_support::CaptureStdout out;
  auto r = content::installLanguage("de", env, *run);
  out.text();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::startsWith(r.error().message(), "не удалось загрузить lang-de: ")) << r.error().message();
  // The state is read back from disk after the failure: lang-de stands under incomplete and not
  // under installed, so the failed install is not taken for a finished one.
  const model::launcherState s = savedState();
  EXPECT_EQ(std::vector<std::string>(s.modules->incomplete.begin(), s.modules->incomplete.end()),
            (std::vector<std::string>{"lang-de"}));
  EXPECT_FALSE(s.modules->installed.count("lang-de"));
}

// The flag and its value are separate facts: without the flag the command fails, with an empty
// value it stores an empty list. Codes are lower-cased and duplicates dropped, so DE, ru, de is
// stored as de, ru. The effective list adds en and the system language, which gives en, tr in the
// third row.
TEST_F(LanguageChoice, SelectLanguagesStoresTheNormalisedList) {
  struct {
    const char* name;
    bool given;
    std::vector<std::string> languages;  // as the command line parsed them
    std::string system;
    const char* error;
    const char* printed;  // the keys after "state_path"
  } cases[] = {
      {"flag missing", false, {}, "", "select-languages требует -languages (пустое значение означает «только обязательные»)", ""},
      {"unknown code", true, {"de", " xx"}, "", "неизвестный язык \"xx\": допустимы bg, de, en, es, fr, gr, it, nl, pt, ru, tr", ""},
      {"only the languages always included", true, {}, "tr", "",
       R"("system_language":"tr","requested_languages":null,"stored_languages":[],"effective_languages":["en","tr"])"},
      {"spellings of one code", true, {"DE", "ru", "de"}, "", "",
       R"("system_language":"","requested_languages":["DE","ru","de"],"stored_languages":["de","ru"],"effective_languages":["de","en","ru"])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // fr is stored anew before each row, so a refused command can be seen to leave it and an
    // accepted one to replace it.
    release([](model::launcherState& s) { s.modules->languages = std::vector<std::string>{"fr"}; });
    language->set(tc.system);
    env.args->languagesGiven = tc.given;
    env.args->languages = tc.languages;
    testing_support::CaptureStdout out;
    base::Status s = content::runSelectLanguages(env);
    const std::string printed = out.text();
    const model::launcherState after = savedState();
    if (*tc.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), tc.error);
      EXPECT_EQ(printed, "");
      EXPECT_EQ(std::vector<std::string>(after.modules->languages.begin(), after.modules->languages.end()),
                (std::vector<std::string>{"fr"}));
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    base::JSON doc = base::JSON::parse(printed);  // keeps the printed key order
    // The path lies in the temporary directory, which the expected text cannot know, so it is
    // taken out before the comparison.
    doc.erase("state_path");
    EXPECT_EQ(base::json::dump(doc, base::json::Style::compact), std::string("{") + tc.printed + "}");
    // Read as raw text because the loaded state cannot show whether an empty list was written or
    // left out.
    auto file = base::fs::readFile(model::statePath(dir.path()));
    ASSERT_TRUE(file);
    // An empty list is left out of the file.
    EXPECT_EQ(file->find("\"languages\"") != std::string::npos, !after.modules->languages.empty());
  }
}

}  // namespace
