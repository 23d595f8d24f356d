/*
 * Checks the decisions made from plain strings at startup: which options and command words a
 * command line holds, which environment an executable name selects, and which install directories
 * are accepted. Parsing hands back an outcome, a message and the parsed values together, so a
 * refused option shows up as data to compare. The smaller cleaners for lists, module sets and
 * profile names are checked the same way. Most tests feed a table of inputs through one function,
 * and a new rule usually needs just another row.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "model/args.h"
#include "model/cli.h"
#include "model/desktop_services.h"
#include "model/env.h"
#include "i18n/catalog.h"

namespace {

using model::parseCommandLine;
using model::parseOutcome;

TEST(CommandLine, OptionSyntax) {
  // Mixes one and two dashes, and values joined by "=" or given as the next word. Numbers honour a
  // base prefix: 0x10 is 16 and 0b11 is 3. The word "update" ends the options, so the later "-env
  // prod" must not replace "beta".
  auto r = parseCommandLine({"--root=C:\\d", "-env", "beta", "-throttle-kbps", "0x10", "-exec", "--remind-hours=0b11",
                             "update", "-env", "prod"});
  ASSERT_EQ(r.outcome, parseOutcome::ok) << r.message;
  EXPECT_EQ(r.cl.root, "C:\\d");
  EXPECT_EQ(r.cl.env, "beta");
  EXPECT_TRUE(r.cl.envGiven);
  EXPECT_EQ(r.cl.args->throttleKBPS, 16);
  EXPECT_EQ(r.cl.args->remindHours, 3);
  EXPECT_TRUE(r.cl.args->execPayload);
  // words after the command word are not options
  EXPECT_EQ(r.cl.words, (std::vector<std::string>{"update", "-env", "prod"}));
}

TEST(CommandLine, FlagsTakeValuesOnlyJoined) {
  // A flag never takes the next word as its value: "false" becomes the first command word and the
  // flag is still on. Switching it off needs the "=" form.
  auto on = parseCommandLine({"-autostart", "false", "ui"});
  ASSERT_EQ(on.outcome, parseOutcome::ok);
  EXPECT_TRUE(on.cl.args->autoStart);
  EXPECT_EQ(on.cl.words.front(), "false");
  auto off = parseCommandLine({"-autostart=false", "ui"});
  EXPECT_FALSE(off.cl.args->autoStart);
  EXPECT_EQ(off.cl.words.front(), "ui");
  // The "--" ends the options and is itself dropped, so "-root" arrives as an ordinary word.
  auto dd = parseCommandLine({"--", "-root", "x"});
  EXPECT_EQ(dd.cl.words, (std::vector<std::string>{"-root", "x"}));
  // An empty value still counts as given, which keeps "-languages=" apart from leaving the option
  // out.
  EXPECT_TRUE(parseCommandLine({"-languages="}).cl.args->languagesGiven);
  EXPECT_FALSE(parseCommandLine({}).cl.args->languagesGiven);
  EXPECT_EQ(parseCommandLine({}).cl.launcherVersion, model::launcherBuildVersion());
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
  // Messages are compared whole. They name the option with a single dash, except for bad syntax,
  // which quotes the argument as typed. Twenty nines exceed 64 bits and are reported as out of
  // range, not as a parse error.
  for (const auto& c : cases) {
    auto r = parseCommandLine(c.args);
    EXPECT_EQ(r.outcome, c.want) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
  std::string usage = model::usageListing("zel27-launcher.exe");
  EXPECT_NE(usage.find("-remind-hours int"), std::string::npos);
  EXPECT_NE(usage.find("(default \"zel-27\")"), std::string::npos);
  // The line break straight after the name shows that a flag is listed without a value type,
  // unlike "-remind-hours int".
  EXPECT_NE(usage.find("-legacy-activate\n"), std::string::npos);
}

TEST(Environment, FromExecutableName) {
  // Case and a missing extension do not matter, but "-beta" must end the name once a copy suffix
  // such as " (2)" is gone. Without the blank, "(2)" stays part of the name and the result is
  // "prod".
  struct Case {
    const char* path;
    const char* env;
  } cases[] = {
      {"C:\\x\\zel27-launcher-beta.exe", "beta"},  {"C:\\x\\ZEL27-LAUNCHER-BETA.EXE", "beta"},
      {"zel27-launcher-beta (2).exe", "beta"},    {"C:\\x\\zel27-launcher.exe", "prod"},
      {"zel27-launcher-beta-old.exe", "prod"},    {"zel27-launcher-beta(2).exe", "prod"},
      {"zel27-launcher-beta", "beta"},            {".exe", "prod"},
  };
  for (const auto& c : cases) EXPECT_EQ(model::environmentFromPath(c.path), c.env) << c.path;

  // The suffix goes only when it is digits in parentheses with a blank before them and a name
  // before that. All blanks in front go with it: "a  (3)" becomes "a".
  struct Trim {
    const char* in;
    const char* out;
  } trims[] = {{"setup (12)", "setup"}, {"setup (12) ", "setup"}, {"setup(12)", "setup(12)"},
               {"setup ()", "setup ()"}, {"setup (1a)", "setup (1a)"}, {"(12)", "(12)"}, {"a  (3)", "a"}};
  for (const auto& t : trims) EXPECT_EQ(model::trimBrowserCopySuffix(t.in), t.out) << t.in;
}

TEST(Environment, TableTitlesAndKeys) {
  // The lookup is exact in case and has no fallback, so an unknown name yields an empty result
  // that must be tested before it is dereferenced.
  EXPECT_FALSE(model::environmentSettings("BETA"));
  EXPECT_FALSE(model::environmentSettings("staging"));
  auto beta = *model::environmentSettings("beta");
  EXPECT_EQ(beta.accent, 0x0C7AD6u);
  EXPECT_EQ(beta.protocolScheme, "zel3x-beta");
  EXPECT_TRUE(beta.manifestURL.ends_with("/api/client/zel27/versions"));
  EXPECT_TRUE(beta.launcherInfoURL.ends_with("/launcher/latest-beta/launcher.json"));
  i18n::SetLanguage("en");
  EXPECT_EQ(model::windowTitle(beta), i18n::T("window.title") + " [beta]");
  EXPECT_EQ(model::windowTitle(*model::environmentSettings("prod")), i18n::T("window.title"));
  EXPECT_EQ(model::environmentKey("  "), "prod");
  EXPECT_EQ(model::environmentKey(" beta "), "beta");
  EXPECT_EQ(model::clientRegistryKeyFor(" beta"), "SOFTWARE\\Dunmere\\Zel2.beta\\client");
  // Case counts here too: "Beta" is not "beta" and gets the live key, while blanks around the name
  // are trimmed.
  EXPECT_EQ(model::clientRegistryKeyFor("Beta"), "SOFTWARE\\Dunmere\\Zel2.live\\client");
}

// Windows starts the client only from a path of at most 259 characters: a data root or launcher
// directory longer than 200 (59 kept for what lies below) is refused, counted as Windows counts. So is
// one with two "%" or more, which the shell would read as a variable in a shortcut; one "%" is harmless.
TEST(InstallDirs, LongOnesAndOnesWithAVariableAreRefused) {
  // Pads "C:\" until the wide form reaches n characters. For 201 with "я" that is 3 + 198 letters:
  // 201 characters but 399 bytes, so a check counting bytes would also refuse the accepted 200
  // row.
  auto dirOf = [](size_t n, const std::string& fill = "d") {
    std::string p = "C:\\";
    while (base::wide(p).size() < n) p += fill;
    return p;
  };
  struct {
    std::string root, launcherDir;
    const char* refused;  // nullptr: accepted
    const char* why;
  } cases[] = {
      {dirOf(200), dirOf(200), nullptr, ""},
      {dirOf(201), dirOf(10), "каталог данных", "длиннее 200 знаков (201)"},
      {dirOf(10), dirOf(201), "каталог загрузчика", "длиннее 200 знаков (201)"},
      {dirOf(200, "я"), dirOf(10), nullptr, ""},  // two bytes of UTF-8, one character for Windows
      {dirOf(201, "я"), dirOf(10), "каталог данных", "длиннее 200 знаков (201)"},
      {dirOf(300), dirOf(300), "каталог данных", "259"},  // the data root first
      {"C:\\games\\x 100% &^!", "C:\\games\\x 100% &^!", nullptr, ""},
      {"C:\\games\\x %OS% 100%", "C:\\games", "каталог данных", "больше одного знака %"},
      {"C:\\games", "C:\\l%%", "каталог загрузчика", "больше одного знака %"},
  };
  for (const auto& c : cases) {
    auto s = model::checkInstallDirs(c.root, c.launcherDir);
    if (c.refused == nullptr) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    // Stops the test here, because the error read below exists only when the check refused.
    ASSERT_FALSE(s) << c.refused;
    const std::string text = s.error().message();
    EXPECT_TRUE(text.starts_with(c.refused)) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
}

TEST(Lists, CSVAndModuleSets) {
  // Entries are trimmed, empty ones dropped, and a repeat keeps its first place; nothing is
  // sorted.
  EXPECT_EQ(model::parseCSV(" a, b,,a , c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(model::parseCSV(" , "), (std::vector<std::string>{}));
  EXPECT_EQ(model::parseCSV("a,,b , a"), (std::vector<std::string>{"a", "b"}));
  // Sorting goes by byte value, so "B" comes before "a", and "b" and "B" remain two modules.
  EXPECT_EQ(model::uniqueSortedModules({" b", "a", "", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(AuthProfile, Sanitized) {
  EXPECT_EQ(model::sanitizeAuthProfile("Main Player_2"), "mainplayer_2");
  EXPECT_EQ(model::sanitizeAuthProfile(" !?.,"), "");
  // Bytes outside ASCII are dropped, not transliterated: both bytes of "É" and the stray 0xff
  // vanish, while the hyphen stays.
  EXPECT_EQ(model::sanitizeAuthProfile("Élan-x\xff"), "lan-x");
}

}  // namespace
