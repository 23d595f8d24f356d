#include <gtest/gtest.h>

#include "model/selection.h"

#include "model/state.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "model/state_preferences.h"

namespace {

using strings = std::vector<std::string>;

model::releaseManifestPackage pkg(std::string module, bool optional = false, std::string version = "2.0") {
  model::releaseManifestPackage p;
  p.package_id = module + "-" + version;
  p.module_id = std::move(module);
  p.version = std::move(version);
  p.optional = optional;
  return p;
}

// Version 2.0: a core module, two optional games, the English and Russian language modules; a
// package of another version that must not count.
struct release {
  model::releaseManifest manifest;
  model::releaseManifestVersion version;
  model::packagesByID packages;
  release() {
    manifest.packages = std::vector<model::releaseManifestPackage>{pkg("core-shell"), pkg("chess", true), pkg("checkers", true), pkg("lang-en", true),
                         pkg("lang-ru", true), pkg("reversi", true, "1.0")};
    version.version = "2.0";
    version.package_ids = strings{"core-shell-2.0", "chess-2.0", "checkers-2.0", "lang-en-2.0", "lang-ru-2.0",
                           "reversi-1.0", "ghost-2.0"};
    packages = model::versionPackages(manifest, "2.0");
  }
};

TEST(StarterGame, PoolIsTrimmedUniqueAndSorted) {
  EXPECT_EQ(model::starterGamePool({" alpha", "alpha", ""}), strings{"alpha"});
  EXPECT_EQ(model::starterGamePool({"b", " a ", "\t", "b"}), (strings{"a", "b"}));
  EXPECT_TRUE(model::starterGamePool({}).empty());
}

TEST(StarterGame, PickFollowsTheInstallIDHash) {
  struct {
    strings candidates;
    std::string installID;
    std::string want;
  } cases[] = {
      // FNV-1a of "abc" is 0xe71fa2190541574b: 0 mod 3, 3 mod 4.
      {{"a", "b", "c"}, "abc", "a"},
      {{"a", "b", "c", "d"}, "abc", "d"},
      // the offset basis itself, 0xcbf29ce484222325: 2 mod 3
      {{"a", "b", "c"}, "", "c"},
      // the manifest's order does not matter
      {{"c", "a", "b"}, "abc", "a"},
      {{"d", "c", "b", "a"}, "abc", "d"},
      {{" ", ""}, "abc", ""},
      {{}, "abc", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::pickStarterGame(c.candidates, c.installID), c.want) << testing::PrintToString(c.candidates);
  }
}

TEST(ModuleSelection, VersionPackagesLaterEntryWins) {
  model::releaseManifest m;
  auto first = pkg("chess");
  auto second = pkg("chess-new");
  second.package_id = first.package_id;
  m.packages = std::vector<model::releaseManifestPackage>{first, second, pkg("chess", false, "2.0.0")};
  auto byID = model::versionPackages(m, "2.0");
  ASSERT_EQ(byID.size(), 1u);
  EXPECT_EQ(byID.at("chess-2.0").module_id, "chess-new");
}

TEST(ModuleSelection, DefaultHoldsCoreStarterAndEarlierModules) {
  release r;
  r.version.starter_game_candidates = strings{" checkers", "chess", "backgammon"};  // backgammon is not offered
  base::Map<std::string> installed{{"chess", "1.0"}, {"reversi", "1.0"}};    // reversi is not in 2.0
  // Two candidates are offered; FNV-1a("abc") mod 2 = 1 picks "chess".
  EXPECT_EQ(model::defaultModuleSelection(r.packages, installed, "abc", r.version), (strings{"chess", "core-shell"}));
  // Pool of one: always that game.
  r.version.starter_game_candidates = strings{"checkers", "backgammon"};
  EXPECT_EQ(model::defaultModuleSelection(r.packages, {}, "abc", r.version), (strings{"checkers", "core-shell"}));
}

TEST(ModuleSelection, NoCandidatesOfTheVersionAddNoStarterGame) {
  release r;
  EXPECT_EQ(model::defaultModuleSelection(r.packages, {}, "abc", r.version), strings{"core-shell"});
  r.version.starter_game_candidates = strings{"backgammon", "reversi"};
  EXPECT_EQ(model::defaultModuleSelection(r.packages, {}, "abc", r.version), strings{"core-shell"});
}

TEST(ModuleSelection, LanguagesAreAddedToEverySelection) {
  release r;
  model::launcherState state;
  state.launcher->install_id = "abc";
  // default selection: core plus "en" always and the system language when the version offers it
  EXPECT_EQ(model::moduleSelection(r.packages, "ru", r.version, state), (strings{"core-shell", "lang-en", "lang-ru"}));
  EXPECT_EQ(model::moduleSelection(r.packages, "de", r.version, state), (strings{"core-shell", "lang-en"}));
  // a language chosen in the chooser is carried along
  state.preferences->current_lang = "ru";
  EXPECT_EQ(model::moduleSelection(r.packages, "", r.version, state), (strings{"core-shell", "lang-en", "lang-ru"}));
}

TEST(ModuleSelection, StoredSelectionReplacesTheDefault) {
  release r;
  model::launcherState state;
  state.modules->selected = strings{" chess", "chess", "unknown"};
  state.modules->installed = {{"checkers", "1.0"}};
  // Without the core module; ids the version does not offer stay for the plan to pass over.
  EXPECT_EQ(model::moduleSelection(r.packages, "", r.version, state), (strings{"chess", "lang-en", "unknown"}));
}

TEST(ModuleSelection, PlanKeepsTheCoreModulesOfANewRelease) {
  // A selection stored by an earlier module install names the core of its day; the new release's
  // core module must still be fetched, while the stored selection stays as it was.
  release r;
  r.manifest.packages.push_back(pkg("core-net"));
  r.version.package_ids.push_back("core-net-2.0");
  r.packages = model::versionPackages(r.manifest, "2.0");
  model::launcherState state;
  state.modules->selected = strings{"chess", "core-shell"};
  EXPECT_EQ(model::plannedModules(r.packages, "", r.version, state),
            (strings{"chess", "core-net", "core-shell", "lang-en"}));
  EXPECT_EQ(state.modules->selected, (strings{"chess", "core-shell"}));
  EXPECT_EQ(model::requiredModules(r.packages, r.version), (strings{"core-shell", "core-net"}));
}

}  // namespace
