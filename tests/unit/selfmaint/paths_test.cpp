/*
 * Checks the path and file helpers of the self-maintenance code. The path functions work on text
 * alone: they clean a path, split it and compare two of them without needing the files to exist.
 * Quoted argument lists are handed to Windows' own parser and must come back word for word. The
 * copy tests use real files in a temporary folder and look at content, attributes and what is left
 * after a failure.
 */
#include "selfmaint/paths.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "support/testing.h"
#include "win/bind.h"

namespace {

using testing_support::TempDir;

TEST(WinPathText, NormaliseBaseAndDir) {
  struct row {
    const char* in;
    const char* normalized;
    const char* base;
    const char* dir;
  };
  // Trailing separators go before the path is split, so c:/games/client/ has the base "client" and
  // not an empty one. The folder part has no closing separator either, which makes the parent of
  // C:\Games plain "C:".
  const row rows[] = {
      // quotes and blanks around them, '/' and trailing separators
      {R"(  "C:\Games\Client\zelshell.exe"  )", R"(C:\Games\Client\zelshell.exe)", "zelshell.exe", R"(C:\Games\Client)"},
      {"c:/games/client/", R"(c:\games\client)", "client", R"(c:\games)"},
      {R"(C:\Games\\)", R"(C:\Games)", "Games", "C:"},
      // no folder part
      {"zelshell.exe", "zelshell.exe", "zelshell.exe", ""},
      {R"(\zelshell.exe)", R"(\zelshell.exe)", "zelshell.exe", ""},
      {"", "", "", ""},
      {R"("")", "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(selfmaint::normalizeWinPath(r.in), r.normalized);
    EXPECT_EQ(selfmaint::winPathBase(r.in), r.base);
    EXPECT_EQ(selfmaint::winPathDir(r.in), r.dir);
  }
}

TEST(WinPathText, SameAndUnderRoot) {
  struct row {
    const char* a;
    const char* b;
    bool same;
    bool under;  // a under root b
  };
  // A root matches only at a separator, so Client2 is not under Client although the text begins
  // the same. A path counts as under itself. An empty path matches nothing, not even another empty
  // one.
  const row rows[] = {
      {R"(C:\Games\Client\zelshell.exe)", R"(c:/games/client/)", false, true},
      {R"(C:\Games\Client2\x.exe)", R"(C:\Games\Client)", false, false},
      {R"(C:\P\zel27-launcher.exe)", R"("c:/p/ZEL27-LAUNCHER.EXE\")", true, true},
      {R"(C:\Игры\Клиент)", R"(c:\игры\клиент\)", true, true},  // Cyrillic case
      {R"(C:\Игры\Клиент\a.exe)", R"(C:\ИГРЫ)", false, true},
      {"", "", false, false},
      {"", R"(C:\x)", false, false},
      {R"(C:\x)", "", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " | " + r.b);
    EXPECT_EQ(selfmaint::samePath(r.a, r.b), r.same);
    EXPECT_EQ(selfmaint::pathUnderRoot(r.a, r.b), r.under);
  }
}

// The platform's own reader of command lines is the oracle.
std::vector<std::string> argvOf(const std::string& args) {
  static const win::Proc<decltype(::CommandLineToArgvW)> pCommandLineToArgvW{L"shell32.dll", "CommandLineToArgvW"};
  // Windows reads the first word of a command line by different quoting rules, so a placeholder
  // program name takes that place and the loop starts at 1.
  std::wstring line = L"prog.exe " + base::wide(args);
  int n = 0;
  wchar_t** argv = pCommandLineToArgvW(line.c_str(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(base::narrow(argv[i]));
  // The array and its strings are one allocation, so a single LocalFree releases them, after the
  // words have been copied out.
  LocalFree(argv);
  return out;
}

TEST(QuoteArgs, ReadsBackWordForWord) {
  struct row {
    std::vector<std::string> args;
    const char* text;
  };
  // An empty word needs its quotes or it would vanish. In a\"b c the backslash stands before a
  // quote, so it is doubled and the quote gets one of its own, three in a row.
  const row rows[] = {
      {{"install-self", "--target", R"(C:\Program Files\Dunmere\zel-28)"},
       R"(install-self --target "C:\Program Files\Dunmere\zel-28")"},
      {{"-env", "beta", "--autostart"}, "-env beta --autostart"},
      {{""}, R"("")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      // Backslashes stay single unless a quote follows them.
      {{R"(C:\a\b)"}, R"(C:\a\b)"},
      // A quoted folder that ends in a backslash: doubled, or the closing quote would be read as text
      // and swallow the next word.
      {{R"(C:\Program Files\)", "next"}, R"("C:\Program Files\\" next)"},
      {{R"(a\"b c)"}, R"("a\\\"b c")"},
      {{"tab\there"}, "\"tab\there\""},
      {{}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::string line = selfmaint::quoteArgs(r.args);
    EXPECT_EQ(line, r.text);
    // An empty list has no words to read back; comparing the text is enough.
    if (!r.args.empty()) {
      EXPECT_EQ(argvOf(line), r.args);
    }
  }
}

TEST(CopyFile, CopiesIntoNewFolderAndTruncates) {
  TempDir dir;
  // 204807 bytes, not a round size, so a copy made in blocks has to handle a partial last one.
  std::string big(200 * 1024 + 7, '\0');
  // The pattern runs through all 256 byte values, among them zero and line breaks, so a copy that
  // treated the data as text would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  std::string src = dir.write("src.bin", big);
  // Neither a nor b exists yet; the copy has to create both.
  std::string dst = dir / "a\\b\\dst.bin";
  ASSERT_TRUE(selfmaint::copyFile(src, dst, 0644));
  EXPECT_EQ(base::fs::readFile(dst).value_or(""), big);

  // An existing longer file is replaced whole.
  std::string small = dir.write("small.txt", "abc");
  // Three bytes over 204807: if the old content were not cut off, its tail would follow "abc".
  ASSERT_TRUE(selfmaint::copyFile(small, dst, 0644));
  EXPECT_EQ(base::fs::readFile(dst).value_or(""), "abc");
  auto info = base::fs::stat(dst);
  ASSERT_TRUE(info);
  // Mode 0644 has the owner's write bit, so the copy must not be read-only.
  EXPECT_FALSE(info->attributes & FILE_ATTRIBUTE_READONLY);
}

TEST(CopyFile, WithoutWriteBitTheCopyIsReadOnly) {
  TempDir dir;
  std::string src = dir.write("src.txt", "x");
  std::string dst = dir / "ro.txt";
  ASSERT_TRUE(selfmaint::copyFile(src, dst, 0444));
  auto info = base::fs::stat(dst);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->attributes & FILE_ATTRIBUTE_READONLY);
  // Windows refuses to delete a read-only file, so the attribute is cleared to let the temporary
  // folder be removed.
  SetFileAttributesW(base::wide(dst).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(CopyFile, MissingSourceFailsWithItsCodeAndWritesNothing) {
  TempDir dir;
  auto s = selfmaint::copyFile(dir / "absent.txt", dir / "out\\dst.txt", 0644);
  ASSERT_FALSE(s);
  // The error must still be recognisable as "not found" after passing through copyFile.
  EXPECT_TRUE(base::fs::isNotFound(s.error()));
  EXPECT_FALSE(selfmaint::pathExists(dir / "out\\dst.txt"));
}

TEST(CopyFile, ACopyThatCannotTakeThePlaceLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  std::string src = dir.write("src.txt", "new");
  // A directory stands where the file should go: the rename over it fails.
  std::string dst = dir / "dst.txt";
  ASSERT_TRUE(base::fs::mkdirAll(dst));
  // This file shows afterwards that the directory was neither replaced nor emptied.
  dir.write("dst.txt\\inside.txt", "kept");
  EXPECT_FALSE(selfmaint::copyFile(src, dst, 0644));
  EXPECT_EQ(base::fs::readFile(dir / "dst.txt\\inside.txt").value_or(""), "kept");
  auto left = base::fs::listDir(dir.path());
  ASSERT_TRUE(left);
  // The two entries are src.txt and the directory dst.txt.
  EXPECT_EQ(left->size(), 2u) << "a temporary file stayed beside the target";
}

TEST(PathExists, FilesAndFolders) {
  TempDir dir;
  dir.write("f.txt", "x");
  EXPECT_TRUE(selfmaint::pathExists(dir / "f.txt"));
  EXPECT_TRUE(selfmaint::pathExists(dir.path()));
  EXPECT_FALSE(selfmaint::pathExists(dir / "none"));
}

}  // namespace
