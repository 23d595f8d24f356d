/*
 * Pins down how base::winpath reads and builds Windows paths, with literal inputs and expected
 * results. The tests work on text alone and prepare no files or directories. They begin with
 * normalising, on which the join cases build, then sort paths into absolute, rooted and
 * drive-relative, compare paths without regard to case, and end with the checks that decide
 * whether a string can serve as a single file name.
 */
#include <gtest/gtest.h>

#include "base/winpath.h"

namespace {

namespace wp = base::winpath;

// A .. cancels the component before it, stays when a relative path has none left (a\..\..\b gives
// ..\b) and is dropped at a root (C:\a\..\..\b gives C:\b). A drive without a separator stays
// relative, so C: becomes C:. and not C:\.
TEST(WinPath, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"a/b", "a\\b"},
      {"a\\\\b\\", "a\\b"},
      {"a\\.\\b", "a\\b"},
      {"a\\..\\b", "b"},
      {"..\\a", "..\\a"},
      {"a\\..\\..\\b", "..\\b"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"C:/x//y/", "C:\\x\\y"},
      {"C:", "C:."},
      {"C:x\\..\\y", "C:y"},
      {"\\x\\..\\..\\y", "\\y"},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
      {"Версии\\.\\Ёж", "Версии\\Ёж"},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::clean(c.in), c.want) << c.in;
}

TEST(WinPath, JoinBaseDir) {
  EXPECT_EQ(wp::join({"C:\\root", "versions", "1.0"}), "C:\\root\\versions\\1.0");
  EXPECT_EQ(wp::join({"C:\\root\\", "\\x"}), "C:\\root\\x");
  EXPECT_EQ(wp::join({"", "a", "", "b"}), "a\\b");
  // No separator goes in after a bare drive: C:\x starts at the root of the drive, while C:x is
  // relative to its current directory.
  EXPECT_EQ(wp::join({"C:", "x"}), "C:x");
  EXPECT_EQ(wp::join({"a", "..\\..\\b"}), "..\\b");
  EXPECT_EQ(wp::base("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(wp::base("C:\\a\\b\\"), "b");
  EXPECT_EQ(wp::base(""), ".");
  EXPECT_EQ(wp::base("\\"), "\\");
  EXPECT_EQ(wp::dir("C:\\a\\b.txt"), "C:\\a");
  EXPECT_EQ(wp::dir("C:\\a"), "C:\\");
  EXPECT_EQ(wp::dir("b.txt"), ".");
  EXPECT_EQ(wp::dir("\\\\srv\\share\\x"), "\\\\srv\\share\\");
}

TEST(WinPath, Forms) {
  struct Case {
    const char* p;
    bool abs, rooted, driveRel;
  } cases[] = {
      {"C:\\x", true, false, false}, {"c:/x", true, false, false},  {"C:x", false, false, true},
      {"C:", false, false, true},    {"\\x", false, true, false},   {"/x", false, true, false},
      {"\\\\srv\\share\\x", true, false, false}, {"\\\\?\\C:\\x", true, false, false},
      {"x\\y", false, false, false}, {"..\\x", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wp::isAbs(c.p), c.abs) << c.p;
    EXPECT_EQ(wp::isRooted(c.p), c.rooted) << c.p;
    EXPECT_EQ(wp::isDriveRelative(c.p), c.driveRel) << c.p;
  }
}

TEST(WinPath, RelativeAndCaseInsensitiveEquality) {
  EXPECT_EQ(*wp::relative("C:\\Root", "c:\\root\\a\\b"), "a\\b");
  EXPECT_EQ(*wp::relative("C:\\root\\a", "C:\\root\\b"), "..\\b");
  EXPECT_EQ(*wp::relative("C:\\root", "C:\\ROOT"), ".");
  // No run of .. leads to another drive, so there is no result to give.
  EXPECT_FALSE(wp::relative("C:\\root", "D:\\root"));
  EXPECT_FALSE(wp::relative("C:\\root", "relative"));
  EXPECT_TRUE(wp::equalFold("C:\\Версии\\Ёж", "c:/версии/ёж/"));
  EXPECT_FALSE(wp::equalFold("C:\\a", "C:\\b"));
  EXPECT_TRUE(wp::under("C:\\root", "C:\\ROOT\\x"));
  // The prefix has to end at a component: rootx merely starts with root. In the next case .. is
  // resolved first, which leaves C:\x.
  EXPECT_FALSE(wp::under("C:\\root", "C:\\rootx"));
  EXPECT_FALSE(wp::under("C:\\root", "C:\\root\\..\\x"));
}

TEST(WinPath, DeviceNames) {
  // The part before the first dot decides, so prn.tar.gz is a device. The escaped bytes are
  // superscript 1 and 3 in UTF-8, which Windows takes as port digits.
  for (const char* name : {"CON", "nul", "Aux.txt", "prn.tar.gz", "COM1", "lpt9.log", "CONIN$", "conout$", "NUL ",
                           "COM\xC2\xB9", "LPT\xC2\xB3.dat"}) {
    EXPECT_TRUE(wp::isDeviceName(name)) << name;
  }
  for (const char* name : {"CONSOLE", "NULL.txt", "COM0x", "COM10", "LPT", "xCON", "com1a", "a.CON", ""}) {
    EXPECT_FALSE(wp::isDeviceName(name)) << name;
  }
}

// Versions and module ids become one path component each: only a name that Windows takes as itself
// passes.
TEST(WinPath, PlainFileNames) {
  struct {
    const char* name;
    bool plain;
  } cases[] = {
      // ordinary names
      {"1.0.0", true},
      {"2.0.0-rc.1+build.7", true},
      {"core-shell", true},
      {"шахматы", true},
      {" leading blank", true},
      {"a.b.c", true},
      // separators and traversal
      {"x/../EVIL_nested", false},
      {"a\\b", false},
      {"/abs", false},
      {".", false},
      {"..", false},
      {"...", false},  // ends in a dot
      // drives, streams and characters Windows refuses
      {"C:", false},
      {"v1:stream", false},
      {"a*b", false},
      {"a?b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\"b", false},
      {"tab\there", false},
      // names Windows would change or map elsewhere
      {"trailing.", false},
      {"trailing ", false},
      {"CON", false},
      {"com1.txt", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::isPlainFileName(c.name), c.plain) << c.name;
  // The length is given because a plain C string would end at the zero byte and leave just a,
  // which passes.
  EXPECT_FALSE(wp::isPlainFileName(std::string_view("a\0b", 3)));
}

}  // namespace
