/*
 * Loads the built-in catalog and turns it into registration plans for directories filled in
 * different ways. BuildPlan checks which of the catalog's files exist: rows that are found become
 * Modules with their values, the others go to Missing, and sounds without a file are left out.
 * Nothing here writes to the registry; the tests compare the plan's contents, the protocol command
 * and the list of installed games.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "register/catalog.h"
#include "support/testing.h"

namespace {

using testing_support::TempDir;

TEST(Catalog, LoadsTheBuiltInRows) {
  auto c = reg::LoadCatalog();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Games.size(), 6u);
  EXPECT_EQ(c->Bots.size(), 19u);
  EXPECT_EQ(c->Sounds.size(), 12u);
  EXPECT_EQ(c->Portal.Key, "portal_0");
  EXPECT_EQ(c->Games[1].ManifestID(), "chess");
  EXPECT_EQ(c->Bots[0].ManifestID(), "bot-backgammon-dicero");
  for (const auto& b : c->Bots) {
    if (b.Key.rfind("yammo_", 0) == 0) {
      // The number after the six characters of "yammo_" is added to a fixed base: a suffix of 7
      // would give 34936007.
      EXPECT_EQ(b.CPID, 34936000 + std::stoi(b.Key.substr(6)));
    }
  }
}

TEST(Catalog, EmptyVersionDirectoryRegistersNothing) {
  TempDir root;
  reg::Layout layout{root / "versions\\1.0", root.path(), "beta", "", "zel3x-beta"};
  auto plan = reg::BuildPlan(*reg::LoadCatalog(), layout);
  EXPECT_TRUE(plan.Modules.empty());
  EXPECT_TRUE(plan.Sounds.empty());
  // 6 games, 19 bots and the portal: 6 + 19 + 1 = 26, with the portal last.
  EXPECT_EQ(plan.Missing.size(), 26u);
  EXPECT_EQ(plan.Missing.back(), "portal_0");
  // Without zelshell.exe there is nothing to open links with, so no scheme is planned. The root
  // values are still filled in.
  EXPECT_EQ(plan.ProtocolScheme, "");
  EXPECT_EQ(plan.Values, (std::map<std::string, std::string>{
                             {"InstallRoot", layout.VersionDir}, {"Environment", "beta"}, {"Profile", "zel3x-beta"}}));
}

TEST(Catalog, PresentModulesProtocolAndSounds) {
  TempDir root;
  std::string v = root / "versions\\2.7.1";
  root.write("versions/2.7.1/ZELChessDll.gm", "");
  root.write("versions/2.7.1/CPM/Cardello/cardello.hcpm", "");
  root.write("versions/2.7.1/CPM/Cardello/cardellor.hcpm", "");
  ASSERT_TRUE(base::fs::mkdirAll(v + "\\CPM\\Oph\\oph.ocpm"));  // a folder named like the file counts
  ASSERT_TRUE(base::fs::mkdirAll(v + "\\Portal\\Dunmere"));
  root.write("versions/2.7.1/zelshell.exe", "");
  root.write("Media/KRVCheck.wav", "");
  root.write("Media/dooropen.wav", "");
  auto catalog = *reg::LoadCatalog();
  auto plan = reg::BuildPlan(catalog, reg::Layout{v, root.path(), "", "zel3x-beta", "zel3x-beta"});

  // One game, three bots and the portal, in catalog order. The portal's Portal\Dunmere is a
  // folder, too.
  ASSERT_EQ(plan.Modules.size(), 5u);
  const auto& chess = plan.Modules[0];
  EXPECT_EQ(chess.Key, "chess");
  EXPECT_EQ(chess.Values, (std::map<std::string, std::string>{
                              {"Name", "Chess"}, {"Path", v}, {"GameModule", "ZELChessDll.gm"}, {"RoomType", "8"}}));
  const auto& ophira = plan.Modules[1];
  EXPECT_EQ(ophira.ModuleID, "bot-reversi-oph");
  EXPECT_EQ(ophira.Values.at("ServerBot"), "5");
  // A room type is written for the game; this bot row has none, and the value is left out rather
  // than written empty.
  EXPECT_EQ(ophira.Values.count("RoomType"), 0u);
  EXPECT_EQ(plan.Modules[2].Key, "Cardello");
  EXPECT_EQ(plan.Modules[3].Key, "CardelloR");
  EXPECT_EQ(plan.Modules[2].Values.at("Path"), plan.Modules[3].Values.at("Path"));
  EXPECT_EQ(plan.Modules[4].Key, "portal_0");
  EXPECT_EQ(plan.Modules[4].ModuleID, "");
  EXPECT_EQ(plan.Modules[4].Values.at("Logo"), "ZELLogo.bmp");
  // 26 catalog rows less the 5 found.
  EXPECT_EQ(plan.Missing.size(), 21u);

  EXPECT_EQ(plan.ProtocolName, "URL:ZEL3X-BETA Protocol");
  EXPECT_EQ(plan.ProtocolCommand, "\"" + v + "\\zelshell.exe\" --profile=zel3x-beta \"%1\"");
  // Only two of the 12 catalog sounds have a file; dooropen.wav is the one behind KRVEnterChat.
  ASSERT_EQ(plan.Sounds.size(), 2u);
  EXPECT_EQ(plan.Sounds[0].Event, "KRVEnterChat");  // catalog order
  EXPECT_EQ(plan.Sounds[1].Path, root.path() + "\\Media\\KRVCheck.wav");

  // With the shell present, an empty scheme falls back to "zel3x". An empty profile drops both the
  // --profile argument and the Profile value.
  auto bare = reg::BuildPlan(catalog, reg::Layout{v, root.path(), "", "", ""});
  EXPECT_EQ(bare.ProtocolScheme, "zel3x");
  EXPECT_EQ(bare.ProtocolCommand, "\"" + v + "\\zelshell.exe\" \"%1\"");
  EXPECT_EQ(bare.Values.count("Profile"), 0u);

  // Only the version directory matters here, and the bots and the portal found above are not
  // listed. room_type is a number in the JSON, while the plan holds it as text.
  auto games = reg::InstalledGames(catalog, reg::Layout{v, "", "", "", ""});
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(base::json::toText(games[0], base::json::Style::compact), R"({"key":"chess","room_type":8,"module":"ZELChessDll.gm"})");
}

// The protocol's command is a template of the shell, which replaces %-words and environment variables
// in it: a "%" of the client's path is written doubled (the shell reads "%%" as "%"), and reading
// the program back undoes it.
TEST(Catalog, PercentSignsOfThePathSurviveTheShell) {
  TempDir root;
  std::string v = root / "x %OS% 100% &^!\\versions\\1.0";
  root.write("x %OS% 100% &^!/versions/1.0/zelshell.exe", "");
  auto plan = reg::BuildPlan(*reg::LoadCatalog(), reg::Layout{v, root.path(), "", "zel3x", "zel3x"});
  // Only "%" is doubled: "x %OS% 100% &^!" becomes "x %%OS%% 100%% &^!". The final "%1" stays
  // single because the shell must replace it with the link.
  const std::string doubled = base::replaceAll(v, "%", "%%");
  EXPECT_EQ(plan.ProtocolCommand, "\"" + doubled + "\\zelshell.exe\" --profile=zel3x \"%1\"");
  EXPECT_EQ(reg::shellCommandProgram(plan.ProtocolCommand), v + "\\zelshell.exe");
  // An unquoted program ends at the first blank.
  EXPECT_EQ(reg::shellCommandProgram(R"(C:\p\zelshell.exe "%1")"), R"(C:\p\zelshell.exe)");
}

}  // namespace
