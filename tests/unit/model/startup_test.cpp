#include <gtest/gtest.h>

#include "model/cli.h"
#include "model/desktop_services.h"
#include "model/env.h"
#include "i18n/catalog.h"

namespace {

using launcher::parseCommandLine;
using launcher::parseOutcome;

TEST(CommandLine, OptionSyntax) {
  auto r = parseCommandLine({"--root=C:\\d", "-env", "beta", "-throttle-kbps", "0x10", "-exec", "--remind-hours=0b11",
                             "update", "-env", "prod"});
  ASSERT_EQ(r.outcome, parseOutcome::ok) << r.message;
  EXPECT_EQ(r.cl.root, "C:\\d");
  EXPECT_EQ(r.cl.env, "beta");
  EXPECT_TRUE(r.cl.envGiven);
  EXPECT_EQ(r.cl.throttleKBPS, 16);
  EXPECT_EQ(r.cl.remindHours, 3);
  EXPECT_TRUE(r.cl.exec);
  // words after the command word are not options
  EXPECT_EQ(r.cl.words, (std::vector<std::string>{"update", "-env", "prod"}));
}

TEST(CommandLine, FlagsTakeValuesOnlyJoined) {
  auto on = parseCommandLine({"-autostart", "false", "ui"});
  ASSERT_EQ(on.outcome, parseOutcome::ok);
  EXPECT_TRUE(on.cl.autostart);
  EXPECT_EQ(on.cl.words.front(), "false");
  auto off = parseCommandLine({"-autostart=false", "ui"});
  EXPECT_FALSE(off.cl.autostart);
  EXPECT_EQ(off.cl.words.front(), "ui");
  auto dd = parseCommandLine({"--", "-root", "x"});
  EXPECT_EQ(dd.cl.words, (std::vector<std::string>{"-root", "x"}));
  EXPECT_TRUE(parseCommandLine({"-languages="}).cl.languagesGiven);
  EXPECT_FALSE(parseCommandLine({}).cl.languagesGiven);
  EXPECT_EQ(parseCommandLine({}).cl.launcherVersion, launcher::launcherBuildVersion());
}

TEST(CommandLine, BadOptionsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    parseOutcome want;
    const char* message;
  } cases[] = {
      {{"-bogus"}, parseOutcome::bad, "flag provided but not defined: -bogus"},
      {{"-root"}, parseOutcome::bad, "flag needs an argument: -root"},
      {{"-throttle-kbps=1.5"}, parseOutcome::bad, "invalid value \"1.5\" for flag -throttle-kbps: parse error"},
      {{"-cp-id=99999999999999999999"}, parseOutcome::bad,
       "invalid value \"99999999999999999999\" for flag -cp-id: value out of range"},
      {{"-exec=maybe"}, parseOutcome::bad, "invalid boolean value \"maybe\" for -exec: parse error"},
      {{"---root=x"}, parseOutcome::bad, "bad flag syntax: ---root=x"},
      {{"-h"}, parseOutcome::help, ""},
      {{"--help"}, parseOutcome::help, ""},
  };
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args);
    EXPECT_EQ(r.outcome, c.want) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
  std::string usage = launcher::usageListing("zel27-launcher.exe");
  EXPECT_NE(usage.find("-remind-hours int"), std::string::npos);
  EXPECT_NE(usage.find("(default \"zel-27\")"), std::string::npos);
  EXPECT_NE(usage.find("-legacy-activate\n"), std::string::npos);
}

TEST(Environment, FromExecutableName) {
  struct Case {
    const char* path;
    const char* env;
  } cases[] = {
      {"C:\\x\\zel27-launcher-beta.exe", "beta"},  {"C:\\x\\ZEL27-LAUNCHER-BETA.EXE", "beta"},
      {"zel27-launcher-beta (2).exe", "beta"},    {"C:\\x\\zel27-launcher.exe", "prod"},
      {"zel27-launcher-beta-old.exe", "prod"},    {"zel27-launcher-beta(2).exe", "prod"},
      {"zel27-launcher-beta", "beta"},            {".exe", "prod"},
  };
  for (const auto& c : cases) EXPECT_EQ(launcher::environmentFromPath(c.path), c.env) << c.path;

  struct Trim {
    const char* in;
    const char* out;
  } trims[] = {{"setup (12)", "setup"}, {"setup (12) ", "setup"}, {"setup(12)", "setup(12)"},
               {"setup ()", "setup ()"}, {"setup (1a)", "setup (1a)"}, {"(12)", "(12)"}, {"a  (3)", "a"}};
  for (const auto& t : trims) EXPECT_EQ(launcher::trimBrowserCopySuffix(t.in), t.out) << t.in;
}

TEST(Environment, TableTitlesAndKeys) {
  EXPECT_FALSE(launcher::environmentSettings("BETA"));
  EXPECT_FALSE(launcher::environmentSettings("staging"));
  auto beta = *launcher::environmentSettings("beta");
  EXPECT_EQ(beta.accent, 0x0C7AD6u);
  EXPECT_EQ(beta.protocolScheme, "zel3x-beta");
  EXPECT_TRUE(beta.manifestURL.ends_with("/api/client/zel27/versions"));
  EXPECT_TRUE(beta.launcherInfoURL.ends_with("/launcher/latest-beta/launcher.json"));
  i18n::SetLanguage("en");
  EXPECT_EQ(launcher::windowTitle(beta), i18n::T("window.title") + " [beta]");
  EXPECT_EQ(launcher::windowTitle(*launcher::environmentSettings("prod")), i18n::T("window.title"));
  EXPECT_EQ(launcher::environmentKey("  "), "prod");
  EXPECT_EQ(launcher::environmentKey(" beta "), "beta");
  EXPECT_EQ(launcher::clientRegistryKeyFor(" beta"), "SOFTWARE\\Dunmere\\Zel2.beta\\client");
  EXPECT_EQ(launcher::clientRegistryKeyFor("Beta"), "SOFTWARE\\Dunmere\\Zel2.live\\client");
}

TEST(Lists, CSVAndModuleSets) {
  EXPECT_EQ(launcher::parseCSV(" a, b,,a , c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(launcher::parseCSV(" , "), (std::vector<std::string>{}));
  EXPECT_EQ(launcher::parseCSV("a,,b , a"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(launcher::uniqueSortedModules({" b", "a", "", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(AuthProfile, Sanitized) {
  EXPECT_EQ(launcher::sanitizeAuthProfile("Main Player_2"), "mainplayer_2");
  EXPECT_EQ(launcher::sanitizeAuthProfile(" !?.,"), "");
  EXPECT_EQ(launcher::sanitizeAuthProfile("Élan-x\xff"), "lan-x");
}

}  // namespace
