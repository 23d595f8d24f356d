/*
 * Exercises the registry helpers against a scratch hive: values are written, read back and
 * deleted, then the named settings and key builders on top of them are checked. Reads return a
 * pair of value and found flag, so an empty value and an absent one stay apart. Deleting something
 * absent counts as success.
 */
#include <gtest/gtest.h>

#include "register/registry.h"
#include "support/testing.h"

namespace {

using testing_support::ScratchHKCU;

TEST(Registry, PrimitivesReadWhatTheyWrite) {
  ScratchHKCU hive;
  const std::string k = "SOFTWARE\\zel27-test\\prims";
  // The empty name is the key's default value. The blanks around 42 are there for readInt, which
  // must ignore them.
  ASSERT_TRUE(reg::setValues(k, {{"", "default"}, {"Name", "Шахматы"}, {"Empty", ""}, {"Num", " 42 "}, {"Word", "abc"}}));
  ASSERT_TRUE(reg::setNumbers(k, {{"Dword", 0xFFFFFFFFu}}));
  EXPECT_EQ(reg::readString(k, "Name"), std::make_pair(std::string("Шахматы"), true));
  EXPECT_EQ(reg::readString(k, ""), std::make_pair(std::string("default"), true));
  EXPECT_EQ(reg::readString(k, "Empty"), std::make_pair(std::string(""), true));  // two bytes: found
  EXPECT_EQ(reg::readString(k, "Nope"), std::make_pair(std::string(""), false));
  EXPECT_EQ(reg::readString("SOFTWARE\\zel27-test\\none", "x").second, false);
  EXPECT_EQ(reg::readInt(k, "Num"), std::make_pair(int64_t(42), true));
  EXPECT_EQ(reg::readInt(k, "Word"), std::make_pair(int64_t(0), false));
  // A DWORD is read as a signed 32-bit number, so 0xFFFFFFFF comes back as -1, not 4294967295.
  EXPECT_EQ(reg::readInt(k, "Dword"), std::make_pair(int64_t(-1), true));

  auto names = reg::valueNames(k);
  ASSERT_TRUE(names);
  // Five strings and one number; the default value counts as well.
  EXPECT_EQ(names->size(), 6u);
  EXPECT_TRUE(reg::valueNames("SOFTWARE\\zel27-test\\none")->empty());

  EXPECT_TRUE(reg::deleteValue(k, "Name"));
  EXPECT_TRUE(reg::deleteValue(k, "Name"));  // absent value is success
  EXPECT_TRUE(reg::deleteValue("SOFTWARE\\zel27-test\\none", "x"));
  // Keys in between are created on the way, and deleteTree has to remove both levels.
  ASSERT_TRUE(reg::setValues(k + "\\sub\\deeper", {{"x", "y"}}));
  EXPECT_TRUE(reg::deleteTree(k));
  EXPECT_FALSE(reg::readString(k + "\\sub\\deeper", "x").second);
  EXPECT_TRUE(reg::deleteTree(k));  // absent key is success
}

TEST(Registry, InstallIDAndClientLanguage) {
  ScratchHKCU hive;
  std::string key = reg::LauncherKey("prod");
  ASSERT_TRUE(reg::WriteInstallID(key, "   "));
  // A blank ID reads as not found, so the caller never gets an empty one.
  EXPECT_FALSE(reg::ReadInstallID(key).second);
  ASSERT_TRUE(reg::WriteInstallID(key, " abc "));
  EXPECT_EQ(reg::ReadInstallID(key), std::make_pair(std::string("abc"), true));
  ASSERT_TRUE(reg::WriteClientLanguage(reg::ClientRootKey("beta"), "de"));
  EXPECT_EQ(reg::readString("SOFTWARE\\Dunmere\\Zel2.beta\\client", "CurrentLang").first, "de");
  // The root ends in two backslashes here; they are trimmed before one separator is added. An
  // empty name returns the root without a separator.
  EXPECT_EQ(reg::ClientKey("A\\B\\\\", "chess"), "A\\B\\chess");
  EXPECT_EQ(reg::ClientKey("A\\B", ""), "A\\B");
  EXPECT_EQ(reg::SoundSchemeKey("KRVCheck"), "AppEvents\\Schemes\\Apps\\KRV\\KRVCheck\\.current");
  EXPECT_EQ(reg::SoundLabelKey("KRVCheck"), "AppEvents\\EventLabels\\KRVCheck");
}

}  // namespace
