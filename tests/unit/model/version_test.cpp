#include <gtest/gtest.h>

#include "model/version.h"

namespace {

TEST(CompareVersions, WorkedOrderings) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10", "1.9", 1},           // parts are numbers, not text
      {"1.0", "1.0.0", 0},          // missing parts count 0
      {"1", "1.0.0", 0},
      {"1.02", "1.2", 0},           // leading zeros do not matter
      {"0.2.55", "0.2.9", 1},
      {"2.0.0", "2.0.0-rc1", 1},    // no suffix above a suffix
      {"2.0.0-rc10", "2.0.0-rc9", -1},
      {"2.0.0-beta.10", "2.0.0-beta.2", -1},  // suffix not split at dots
      {"1.0.0-rc.1", "1.0.0-rc", 1},          // a proper prefix ranks below
      {"1.0.0-RC", "1.0.0-rc", -1},           // byte order: capitals first
      {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.2.3+build.7", "1.2.3", 0},          // build metadata dropped
      {"1.0.0+build-5", "1.0.0", 0},          // ... before the hyphen is sought
      {"1.2-rc1+x", "1.2-rc1", 0},
      {"1.2a", "1.2", 0},                     // only leading digits count
      {"1.x", "1.0", 0},
      {"r1.2", "0.2", 0},
      {"1..2", "1.0.2", 0},                   // an empty part counts 0
      {"1.0-", "1.0", 0},                     // a trailing hyphen leaves an empty suffix
      {"", "0", 0},
      {"-1", "0", -1},                        // empty core, suffix 1 below no suffix
      {"1.2.99999999999999999999", "1.2.0", 0},  // beyond 64 bits counts 0
      {" \t1.2\xC2\xA0", "1.2", 0},            // white space around the text
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775808", "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(model::compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a << " (swapped)";
  }
}

TEST(SameVersion, TrimmedTextsWithoutRegardToCase) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2.0-rc1", "2.0-rc1", true},
      {" 2.0-RC1\t", "2.0-rc1", true},            // blanks and letter case, as the file system sees names
      {"1.0-\xC3\x84", "1.0-\xC3\xA4", true},      // Ä and ä: Unicode case too
      {"1.0", "1.0.0", false},                     // equal rank, different versions
      {"1.0", "1 .0", false},                      // inner blanks count
      {"", "  ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::sameVersion(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(model::sameVersion(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(model::containsVersion({"1.0", " 2.0-RC1"}, "2.0-rc1"));
  EXPECT_FALSE(model::containsVersion({"1.0", "2.0"}, "2.0.0"));
}

TEST(CompareVersions, SplitSuffix) {
  EXPECT_EQ(model::splitVersionSuffix("1.2-rc-1+b-2"), std::make_pair(std::string("1.2"), std::string("rc-1")));
  EXPECT_EQ(model::splitVersionSuffix(" 3 "), std::make_pair(std::string("3"), std::string()));
  EXPECT_EQ(model::versionPart({"7x"}, 0), 7);
  EXPECT_EQ(model::versionPart({"7"}, 3), 0);
  EXPECT_EQ(model::versionPart({"-5"}, 0), 0);  // no sign accepted
  EXPECT_EQ(model::versionPart({" 12 "}, 0), 12);
}

}  // namespace
