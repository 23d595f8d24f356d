/*
 * Checks how test settings are parsed from named text variables and how the process caches them.
 * Most tests go through read, which replaces the environment with a map, so they touch no process
 * state. The last test uses the real environment and the shared settings, and has to put both
 * back.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "base/test_settings.h"

namespace {

using std::chrono::milliseconds;

// The lookup returns nullopt for a variable that is not in the map, which keeps "not set" apart
// from "set to an empty text".
base::testSettingValues read(const std::map<std::string, std::string>& set) {
  return base::readTestSettings([&](std::string_view variable) -> std::optional<std::string> {
    auto it = set.find(std::string(variable));
    if (it == set.end()) return std::nullopt;
    return it->second;
  });
}

TEST(TestSettings, NoneSetGivesTheProductsWaits) {
  const base::testSettingValues v = read({});
  EXPECT_EQ(v.httpHeaderTimeout, std::chrono::seconds(60));
  EXPECT_EQ(v.httpIdleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(v.manifestDeadline, std::chrono::seconds(60));
  EXPECT_EQ(v.downloadRateWindow, std::chrono::seconds(60));
  EXPECT_EQ(v.packageWait, std::chrono::minutes(3));
  EXPECT_EQ(v.busyWait, std::chrono::seconds(5));
  EXPECT_EQ(v.killAt.n, 0);
  EXPECT_EQ(v.viewFile, "");
}

TEST(TestSettings, AWaitCanOnlyBeShortened) {
  // Pairs a setting with a pointer to the member it controls, so one loop can check every wait
  // against every text.
  struct wait {
    base::shorteningSetting setting;
    milliseconds base::testSettingValues::*value;
  };
  const wait waits[] = {
      {base::kTestHTTPHeaderTimeout, &base::testSettingValues::httpHeaderTimeout},
      {base::kTestHTTPIdleTimeout, &base::testSettingValues::httpIdleTimeout},
      {base::kTestManifestDeadline, &base::testSettingValues::manifestDeadline},
      {base::kTestDownloadRateWindow, &base::testSettingValues::downloadRateWindow},
      {base::kTestPackageWait, &base::testSettingValues::packageWait},
      {base::kTestBusyWait, &base::testSettingValues::busyWait},
  };
  for (const auto& w : waits) {
    const milliseconds standard = w.setting.standard;
    const std::string justBelow = std::to_string(standard.count() - 1);
    // A text as long as the wait gives the wait whichever way it is read: one millisecond more is the
    // edge a setting may not pass (a rule that measured it against another, longer wait would take it).
    const std::string justAbove = std::to_string(standard.count() + 1);
    // Only a whole number of milliseconds from 1 up to the standard is taken, with spaces around
    // it allowed. For a standard of 5000, "4999" gives 4999 and "5001" gives 5000. Zero, negative,
    // fractional and non-numeric texts also fall back to the standard, and so does the overlong
    // run of zeros, although its value would be just 7.
    for (auto [text, want] : {std::pair{std::string("250"), milliseconds(250)}, std::pair{std::string(" 40 "), milliseconds(40)},
                              std::pair{justBelow, standard - milliseconds(1)}, std::pair{justAbove, standard},
                              std::pair{std::string("99999999"), standard}, std::pair{std::string("0"), standard},
                              std::pair{std::string("-3"), standard}, std::pair{std::string("soon"), standard},
                              std::pair{std::string("1.5"), standard}, std::pair{std::string(""), standard},
                              std::pair{std::string(2000, '0') + "7", standard}}) {
      const base::testSettingValues v = read({{w.setting.variable, text}});
      EXPECT_EQ(v.*w.value, want) << w.setting.variable << "=" << text;
      // one setting moves its own wait only
      for (const auto& other : waits) {
        // Comparing the member pointers skips the wait under test; the rest must still hold their
        // own standards.
        if (other.value != w.value) {
          EXPECT_EQ(v.*other.value, other.setting.standard) << w.setting.variable;
        }
      }
    }
  }
}

TEST(TestSettings, KillPointAndViewFile) {
  struct kase {
    const char* text;
    base::killPoint want;
  };
  // The operation ends at the first colon and the count starts after the last, so
  // "rename:C:\\dir\\x:1" keeps the drive's colon in its text. The text may be empty, but a count
  // that is missing, not a number or below 1 gives the default kill point, whose n is 0.
  const kase cases[] = {
      {"write:abc.zip.partial:3", {"write", "abc.zip.partial", 3}},
      {"rename:C:\\dir\\x:1", {"rename", "C:\\dir\\x", 1}},  // the text may hold colons
      {"remove::2", {"remove", "", 2}},
      {"write:x:0", {}},
      {"write:x:-1", {}},
      {"write:x:y", {}},
      {"write:x", {}},
      {"write", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const base::killPoint k = read({{base::kTestKillAt, c.text}}).killAt;
    EXPECT_EQ(std::tie(k.op, k.text, k.n), std::tie(c.want.op, c.want.text, c.want.n)) << c.text;
  }
  // White space around the path is trimmed, the line break included.
  EXPECT_EQ(read({{base::kTestViewFile, "  Z:\\tmp\\view.json \n"}}).viewFile, "Z:\\tmp\\view.json");
}

// The process's settings come from its environment, read once.
TEST(TestSettings, TheProcessReadsItsEnvironmentOnce) {
  // Clearing the stored settings makes the next testSettings call read the environment again; the
  // old ones are kept to be restored at the end.
  auto previous = base::replaceTestSettings(nullptr);
  SetEnvironmentVariableW(L"ZEL27_TEST_MANIFEST_DEADLINE_MS", L"1234");
  EXPECT_EQ(base::testSettings()->manifestDeadline, milliseconds(1234));
  // This change must go unnoticed, because the call above has already read and stored 1234.
  SetEnvironmentVariableW(L"ZEL27_TEST_MANIFEST_DEADLINE_MS", L"99");
  EXPECT_EQ(base::testSettings()->manifestDeadline, milliseconds(1234));
  // A null value removes the variable, so a later read in this process does not pick it up.
  SetEnvironmentVariableW(L"ZEL27_TEST_MANIFEST_DEADLINE_MS", nullptr);
  base::replaceTestSettings(previous);
}

}  // namespace
