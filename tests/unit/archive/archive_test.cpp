// Package descriptions, install roots and safe extraction.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "archive/archive.h"
#include "support/testing.h"
#include "zip_builder.h"

using archive::errPackageBroken;
using archive::packageMetadata;
using archive::packageMetadataFile;
using testing_support::TempDir;

namespace {

packageMetadataFile described(const std::string& target, const std::string& content) {
  packageMetadataFile f;
  f.target_path = target;
  f.size = static_cast<int64_t>(content.size());
  f.sha256 = base::sha256Hex(content);
  return f;
}

packageMetadata describe(std::vector<packageMetadataFile> files) {
  packageMetadata m;
  m.package_id = "core";
  m.files = std::move(files);
  return m;
}

std::string writePackage(const TempDir& t, const std::vector<ziptest::Item>& items) {
  return t.write("package.zip", ziptest::build(items));
}

std::string contentOf(const std::string& path) {
  auto c = base::fs::readFile(path);
  return c ? *c : "<" + c.error().message() + ">";
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  auto list = base::fs::listDir(dir);
  if (!list) return {"<" + list.error().message() + ">"};
  for (const auto& e : *list) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

#ifdef _WIN32  // drive letters and the current directory of a drive are Windows's
// Sets the process's current directory for the life of the object.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& dir) {
    wchar_t buf[4096];
    DWORD n = GetCurrentDirectoryW(4096, buf);
    old_.assign(buf, n);
    EXPECT_TRUE(SetCurrentDirectoryW(base::wide(dir).c_str()));
  }
  ~CurrentDirectory() { SetCurrentDirectoryW(old_.c_str()); }

 private:
  std::wstring old_;
};
#endif

}  // namespace

// Relative paths that stay inside the root and spell exactly one file.
TEST(SafeJoin, AcceptsPathsInsideTheRoot) {
  const std::string root = "C:\\data\\root";
  struct Case {
    std::string rel, want;
  } cases[] = {
      {"data/file.txt", "C:\\data\\root\\data\\file.txt"},
      {"data\\file.txt", "C:\\data\\root\\data\\file.txt"},
      {"a/../b", "C:\\data\\root\\b"},
      {"./a//b/", "C:\\data\\root\\a\\b"},
      {".hidden", "C:\\data\\root\\.hidden"},
      {"..name/a.b.c", "C:\\data\\root\\..name\\a.b.c"},
      {" leading space", "C:\\data\\root\\ leading space"},
      // names that only start like device names
      {"console.txt", "C:\\data\\root\\console.txt"},
      {"COM10.txt", "C:\\data\\root\\COM10.txt"},
      {"lpt.txt", "C:\\data\\root\\lpt.txt"},
      {"nul-terminated/auxiliary", "C:\\data\\root\\nul-terminated\\auxiliary"},
      {"\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt", "C:\\data\\root\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt"},
  };
  for (const Case& c : cases) {
    auto j = archive::safeJoin(root, c.rel);
    ASSERT_TRUE(j) << c.rel << ": " << j.error().message();
    EXPECT_EQ(*j, c.want) << c.rel;
  }
}

// Every form that could leave the root or name another file than the one it spells.
TEST(SafeJoin, RefusesPathsThatLeaveTheRootOrAliasAnotherFile) {
  struct Case {
    std::string rel, want;
  } cases[] = {
      // empty after cleaning
      {"", "empty relative path is not allowed"},
      {".", "empty relative path is not allowed"},
      {"a/..", "empty relative path is not allowed"},
      // traversal
      {"../x", "path traversal is not allowed: ../x"},
      {"..\\x", "path traversal is not allowed: ..\\x"},
      {"..", "path traversal is not allowed: .."},
      {"a/../../x", "path traversal is not allowed: a/../../x"},
      // absolute, rooted, drive-relative, UNC and device paths
      {"C:\\x", "absolute path is not allowed: C:\\x"},
      {"c:/x", "absolute path is not allowed: c:/x"},
      {"\\x", "absolute path is not allowed: \\x"},
      {"/x", "absolute path is not allowed: /x"},
      {"C:x", "absolute path is not allowed: C:x"},
      {"C:", "absolute path is not allowed: C:"},
      {"\\\\server\\share\\x", "absolute path is not allowed: \\\\server\\share\\x"},
      {"//server/share/x", "absolute path is not allowed: //server/share/x"},
      {"\\\\?\\C:\\x", "absolute path is not allowed: \\\\?\\C:\\x"},
      {"\\\\.\\PhysicalDrive0", "absolute path is not allowed: \\\\.\\PhysicalDrive0"},
      // alternate data streams
      {"file.txt:stream", "alternate data stream is not allowed: file.txt:stream"},
      {"dir/file.txt::$DATA", "alternate data stream is not allowed: dir/file.txt::$DATA"},
      {"./C:x", "alternate data stream is not allowed: ./C:x"},
      // device names, also with an extension
      {"CON", "reserved device name is not allowed: CON"},
      {"dir/nul", "reserved device name is not allowed: dir/nul"},
      {"NUL.txt", "reserved device name is not allowed: NUL.txt"},
      {"Aux.tar.gz", "reserved device name is not allowed: Aux.tar.gz"},
      {"prn", "reserved device name is not allowed: prn"},
      {"COM1", "reserved device name is not allowed: COM1"},
      {"com9.log", "reserved device name is not allowed: com9.log"},
      {"LPT1", "reserved device name is not allowed: LPT1"},
      {"lpt9.txt", "reserved device name is not allowed: lpt9.txt"},
      {"COM0", "reserved device name is not allowed: COM0"},
      {"CON .txt", "reserved device name is not allowed: CON .txt"},
      {"COM\xC2\xB9", "reserved device name is not allowed: COM\xC2\xB9"},
      {"lpt\xC2\xB3.txt", "reserved device name is not allowed: lpt\xC2\xB3.txt"},
      // trailing dots and blanks (Windows drops them, so the name would be another file's)
      {"name.", "name ending in a dot or a space is not allowed: name."},
      {"dir./x", "name ending in a dot or a space is not allowed: dir./x"},
      {"...", "name ending in a dot or a space is not allowed: ..."},
      {"name ", "name ending in a dot or a space is not allowed: name "},
      {"dir /x", "name ending in a dot or a space is not allowed: dir /x"},
      // a NUL would cut the name short at the Windows call
      {std::string("a\0b.txt", 7), "NUL character is not allowed: \"a\\x00b.txt\""},
  };
  for (const Case& c : cases) {
    auto j = archive::safeJoin("C:\\data\\root", c.rel);
    ASSERT_FALSE(j) << base::quote(c.rel) << " gave " << *j;
    EXPECT_EQ(j.error().message(), c.want);
  }
}

#ifdef _WIN32  // resolves hostile names against a real drive and current directory
// A package whose description names files outside its root, or other files than it spells, writes
// nothing outside the root (and nothing inside it either).
TEST(SafeExtraction, HostileArchiveWritesNothingOutsideTheRoot) {
  TempDir archives, parent;
  const std::string root = parent / "root";
  ASSERT_TRUE(base::fs::mkdirAll(root));
  const std::string p = parent.path();
  ASSERT_EQ(p[1], ':');
  const std::string noDrive = p.substr(2);
  // Rooted and drive-relative names resolve against the current directory: make it the parent.
  CurrentDirectory cwd(p);
  const std::string hostile[] = {
      "../escaped-dotdot.txt",
      "..\\escaped-backslash.txt",
      "sub/../../escaped-inner.txt",
      p + "\\escaped-absolute.txt",
      base::replaceAll(p, "\\", "/") + "/escaped-slashes.txt",
      "\\\\?\\" + p + "\\escaped-verbatim.txt",
      "\\\\.\\" + p + "\\escaped-device-path.txt",
      "\\\\localhost\\" + p.substr(0, 1) + "$" + noDrive + "\\escaped-unc.txt",
      noDrive + "\\escaped-rooted.txt",
      p.substr(0, 2) + "escaped-drive-relative.txt",
      "alias.txt:stream",
      "NUL",
      "con.txt",
      "sub/COM1.log",
      "trailing-dot.",
      "trailing-space ",
      std::string("cut\0.txt", 8),
  };
  for (const std::string& name : hostile) {
    SCOPED_TRACE(base::quote(name));
    const std::string archive = writePackage(archives, {{.name = name, .data = "hostile"}});
    auto n = archive::extractAndValidatePackage(archive, root, describe({described(name, "hostile")}));
    if (n) {
      ADD_FAILURE() << "extracted " << *n;
      continue;
    }
    EXPECT_TRUE(base::endsWith(n.error().message(), "not allowed: " + name) ||
                n.error().message().find("not allowed: \"") != std::string::npos)
        << n.error().message();
  }
  EXPECT_EQ(namesIn(p), std::vector<std::string>{"root"});
  EXPECT_EQ(namesIn(root), std::vector<std::string>{});
}
#endif

TEST(InstallRoot, MapsInstallRootsToDirectories) {
  struct Case {
    std::string version, installRoot, want, error;
  } cases[] = {
      {"1.2.0", "", "C:\\data\\versions\\1.2.0", ""},
      {"1.2.0", "version", "C:\\data\\versions\\1.2.0", ""},
      {"1.2.0", "shared", "C:\\data", ""},
      // exact and case-sensitive
      {"1.2.0", "Shared", "", "unsupported install_root \"Shared\""},
      {"1.2.0", "version ", "", "unsupported install_root \"version \""},
      {"1.2.0", "data\n", "", "unsupported install_root \"data\\n\""},
      // the version names a directory under versions, never one beside it
      {"..\\..\\Windows", "", "", "версия \"..\\\\..\\\\Windows\" не годится как имя папки: нужно одно простое имя"},
      {"x/../EVIL_nested", "version", "", "версия \"x/../EVIL_nested\" не годится как имя папки: нужно одно простое имя"},
      {"a\\b", "", "", "версия \"a\\\\b\" не годится как имя папки: нужно одно простое имя"},
      {"x/../EVIL_nested", "shared", "C:\\data", ""},  // the data root is no version's directory
  };
  for (const Case& c : cases) {
    auto d = archive::resolveInstallRootPath("C:\\data", c.version, c.installRoot);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << base::quote(c.installRoot) << ": " << d.error().message();
      EXPECT_EQ(*d, c.want);
    } else {
      ASSERT_FALSE(d) << base::quote(c.installRoot) << " gave " << *d;
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

// The description is the first entry named exactly "package.json", wherever it is, read leniently.
TEST(PackageMetadata, ReadsTheFirstPackageJsonEntry) {
  const std::string text =
      R"({"Schema_Version": 1, "package_id": "core", "MODULE_ID": "chess", "install_root": "shared",
          "unknown": {"nested": true}, "dependencies": ["base"],
          "files": [{"target_path": "bin/chess.exe", "size": 12, "sha256": "AB", "source_path": "s"}]}
         trailing text after the first value)";
  TempDir t;
  const std::string archive = writePackage(t, {
                                                  {.name = "Package.json", .data = "{\"package_id\": \"wrong case\"}"},
                                                  {.name = "sub/package.json", .data = "{\"package_id\": \"nested\"}"},
                                                  {.name = "bin/chess.exe", .data = "program data"},
                                                  {.name = "package.json", .data = text},
                                                  {.name = "package.json", .data = "{\"package_id\": \"second\"}"},
                                              });
  auto m = archive::extractPackageMetadata(archive);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->schema_version, 1);
  EXPECT_EQ(m->package_id, "core");
  EXPECT_EQ(m->module_id, "chess");
  EXPECT_EQ(m->install_root, "shared");
  EXPECT_EQ(m->dependencies, std::vector<std::string>{"base"});
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].target_path, "bin/chess.exe");
  EXPECT_EQ(m->files[0].size, 12);
  EXPECT_EQ(m->files[0].sha256, "AB");
}

TEST(PackageMetadata, FailsWithoutAReadableDescription) {
  TempDir t;
  // no description: a broken package
  std::string archive = writePackage(t, {{.name = "Package.json", .data = "{}"}, {.name = "dir/package.json", .data = "{}"}});
  auto m = archive::extractPackageMetadata(archive);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::is(m.error(), errPackageBroken));
  EXPECT_EQ(m.error().message(), "пакет испорчен: package.json not found in " + archive);

  // a description that is not JSON: the decode error, as it is
  archive = writePackage(t, {{.name = "package.json", .data = "{\"files\": ["}});
  m = archive::extractPackageMetadata(archive);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::startsWith(m.error().message(), "json: ")) << m.error().message();

  // a deflate bomb in place of the description is refused before it is inflated
  archive = writePackage(t, {{.name = "package.json", .data = std::string((64 << 20) + 1, ' ')}});
  m = archive::extractPackageMetadata(archive);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::is(m.error(), errPackageBroken)) << m.error().message();

  // no archive: the file error with its Windows code
  m = archive::extractPackageMetadata(t / "absent.zip");
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::fs::isNotFound(m.error())) << m.error().message();
}

// The described files land under the root, whatever separator the archive uses; entries the
// description does not list, directory entries and the description itself are not written; an
// existing file is replaced; the digests come from the bytes as written.
TEST(PackageExtraction, ExtractsAndChecksTheDescribedFiles) {
  const std::string program = "MZ program bytes", levels = ziptest::noise(2 << 20, 3), readme = "read me\n";
  packageMetadataFile programFile = described("bin/game.exe", program);
  programFile.sha256 = base::asciiUpper(programFile.sha256);  // compared without regard to case
  packageMetadataFile levelsFile = described("data/levels/1.dat", levels);
  levelsFile.size = 0;  // not compared
  packageMetadataFile readmeFile = described("readme.txt", readme);
  readmeFile.sha256.clear();  // not compared
  std::vector<packageMetadataFile> describedFiles = {programFile, levelsFile, readmeFile};
  std::vector<ziptest::Item> many;  // more pieces than the read-ahead has buffers
  for (int i = 0; i < 40; ++i) {
    const std::string name = fmt::format("many/file{:02}.txt", i), content = fmt::format("file {} ", i) + readme;
    describedFiles.push_back(described(name, content));
    many.push_back({.name = name, .data = content, .method = static_cast<uint16_t>(i % 2 ? 8 : 0)});
  }
  const packageMetadata meta = describe(describedFiles);

  TempDir t, dest;
  std::vector<ziptest::Item> all = {
      {.name = "data/", .data = "", .method = 0},
      {.name = "bin\\game.exe", .data = program},
      {.name = "package.json", .data = "{}"},
      {.name = "data/levels/1.dat", .data = levels, .method = 0},
      {.name = "undescribed.txt", .data = "not listed"},
      {.name = "readme.txt", .data = readme},
  };
  all.insert(all.end(), many.begin(), many.end());
  const std::string archive = writePackage(t, all);
  dest.write("bin/game.exe", "an older, longer program that is replaced");

  auto files = archive::extractAndValidatePackageFiles(archive, dest.path(), meta);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 43u);
  EXPECT_EQ((*files)[0].path, dest / "bin\\game.exe");
  EXPECT_EQ((*files)[0].size, program.size());
  EXPECT_EQ((*files)[0].sha256, base::sha256Hex(program));
  EXPECT_EQ((*files)[1].sha256, base::sha256Hex(levels));
  EXPECT_EQ((*files)[2].target_path, "readme.txt");
  EXPECT_EQ((*files)[2].size, readme.size());
  EXPECT_EQ(contentOf(dest / "bin\\game.exe"), program);
  EXPECT_TRUE(contentOf(dest / "data\\levels\\1.dat") == levels);
  EXPECT_EQ(contentOf(dest / "readme.txt"), readme);
  for (int i = 0; i < 40; ++i) {
    const auto& f = (*files)[3 + i];
    EXPECT_EQ(contentOf(f.path), fmt::format("file {} ", i) + readme);
    EXPECT_EQ(f.sha256, meta.files[3 + i].sha256);
  }
  EXPECT_EQ(namesIn(dest.path()), (std::vector<std::string>{"bin", "data", "many", "readme.txt"}));

  auto n = archive::extractAndValidatePackage(archive, dest.path(), meta);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 43);
}

// Count, size and digest faults are a broken package with the texts the update run reports.
TEST(PackageExtraction, MismatchesAreBrokenPackages) {
  struct Case {
    const char* what;
    std::vector<ziptest::Item> entries;
    std::vector<packageMetadataFile> files;
    std::string error;
    std::vector<std::string> left;  // what is on disk afterwards
  } cases[] = {
      {"a described file is missing",
       {{.name = "a.txt", .data = "aaa"}},
       {described("a.txt", "aaa"), described("b.txt", "bbb")},
       "пакет испорчен: extracted 1 files but expected 2",
       {"a.txt"}},
      {"a repeated entry does not stand in for a missing one",
       {{.name = "a.txt", .data = "aaa"}, {.name = "a.txt", .data = "aaa"}},
       {described("a.txt", "aaa"), described("b.txt", "bbb")},
       "пакет испорчен: extracted 1 files but expected 2",
       {"a.txt"}},
      {"smaller than described",
       {{.name = "a.txt", .data = "abc"}},
       {[] { auto f = described("a.txt", "abc"); f.size = 5; return f; }()},
       "пакет испорчен: staged file size mismatch for a.txt: got 3 want 5",
       {"a.txt"}},
      {"larger than described is refused before writing",
       {{.name = "a.txt", .data = "abcdef"}},
       {[] { auto f = described("a.txt", "abcdef"); f.size = 2; return f; }()},
       "пакет испорчен: archive entry for a.txt holds 6 bytes but 2 are described",
       {}},
      {"another digest",
       {{.name = "a.txt", .data = "abc"}},
       {[] { auto f = described("a.txt", "abc"); f.sha256 = base::sha256Hex("xyz"); return f; }()},
       "пакет испорчен: staged file sha256 mismatch for a.txt",
       {"a.txt"}},
#ifdef _WIN32  // one file under two spellings needs a file system without case
      {"two spellings of one file are checked against what is on disk",
       {{.name = "a.txt", .data = "lower"}, {.name = "A.TXT", .data = "upper"}},
       {described("a.txt", "lower"), described("A.TXT", "upper")},
       "пакет испорчен: staged file sha256 mismatch for a.txt",
       {"a.txt"}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t, dest;
    auto n = archive::extractAndValidatePackage(writePackage(t, c.entries), dest.path(), describe(c.files));
    ASSERT_FALSE(n) << "extracted " << *n;
    EXPECT_TRUE(base::is(n.error(), errPackageBroken));
    EXPECT_EQ(n.error().message(), c.error);
    EXPECT_EQ(namesIn(dest.path()), c.left);
  }
}

// A repeated entry name counts once: the last copy is the file, and its digest is checked.
TEST(PackageExtraction, RepeatedEntryCountsOnce) {
  TempDir t, dest;
  const std::string archive =
      writePackage(t, {{.name = "a.txt", .data = "first copy"}, {.name = "a.txt", .data = "second copy", .method = 0}});
  auto n = archive::extractAndValidatePackage(archive, dest.path(), describe({described("a.txt", "second copy")}));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(contentOf(dest / "a.txt"), "second copy");
}

// Damaged or unsupported entries are broken packages; a file system failure keeps its Windows code
// (so that a full disk is still reported as one) and is not a broken package.
TEST(PackageExtraction, ArchiveAndFileErrorsKeepTheirKind) {
  TempDir t, dest;
  const std::string text = "some content that is long enough to deflate";
  auto n = archive::extractAndValidatePackage(
      writePackage(t, {{.name = "a.txt", .data = text, .crc = ziptest::crcOf(text) ^ 1}}), dest.path(),
      describe({described("a.txt", text)}));
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::is(n.error(), errPackageBroken)) << n.error().message();

  n = archive::extractAndValidatePackage(writePackage(t, {{.name = "a.txt", .data = text, .flags = 1}}), dest.path(),
                                          describe({described("b.txt", text), described("a.txt", text)}));
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::is(n.error(), errPackageBroken)) << n.error().message();

  ASSERT_TRUE(base::fs::mkdirAll(dest / "taken"));  // a directory where the file should go
  n = archive::extractAndValidatePackage(writePackage(t, {{.name = "taken", .data = text}}), dest.path(),
                                          describe({described("taken", text)}));
  ASSERT_FALSE(n);
  EXPECT_FALSE(base::is(n.error(), errPackageBroken)) << n.error().message();
  EXPECT_TRUE(base::winCode(n.error()).has_value()) << n.error().message();
}

// The first damaged entry ends the extraction where it stands: the files before it are written, the
// ones after it are not (the content is read ahead, but written strictly in archive order).
TEST(PackageExtraction, StopsAtTheFirstDamagedEntry) {
  TempDir t, dest;
  const std::string big = ziptest::noise(5 << 20, 4);
  const std::string archive =
      writePackage(t, {{.name = "1-before.bin", .data = big},
                       {.name = "2-damaged.txt", .data = "damaged", .crc = ziptest::crcOf("damaged") ^ 1},
                       {.name = "3-after.txt", .data = "after"}});
  auto n = archive::extractAndValidatePackage(
      archive, dest.path(),
      describe({described("1-before.bin", big), described("2-damaged.txt", "damaged"), described("3-after.txt", "after")}));
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::is(n.error(), errPackageBroken)) << n.error().message();
  EXPECT_NE(n.error().message().find("\"2-damaged.txt\": checksum mismatch"), std::string::npos) << n.error().message();
  EXPECT_TRUE(contentOf(dest / "1-before.bin") == big);
  EXPECT_FALSE(base::fs::exists(dest / "3-after.txt"));
}

// One entry, as repair restores it: directories made, the file replaced, the digest on request.
TEST(PackageExtraction, ExtractsOneEntryToItsTarget) {
  TempDir t, dest;
  const std::string content = ziptest::noise(300000, 9);
  auto archive = archive::zip::Archive::open(
      writePackage(t, {{.name = "other", .data = "x"}, {.name = "DATA\\Deep\\File.bin", .data = content}}));
  ASSERT_TRUE(archive) << archive.error().message();
  const auto& entry = archive->entries()[1];
  dest.write("data/deep/file.bin", "stale");

  auto w = archive::extractZipFile(dest.path(), *archive, entry, "data/deep/file.bin", 300000);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->path, dest / "data\\deep\\file.bin");
  EXPECT_EQ(w->size, content.size());
  EXPECT_EQ(w->sha256, base::sha256Hex(content));
  EXPECT_TRUE(contentOf(w->path) == content);

  w = archive::extractZipFile(dest.path(), *archive, entry, "new/dir/copy.bin", 0, archive::Digest::skip);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->sha256, "");
  EXPECT_TRUE(contentOf(dest / "new\\dir\\copy.bin") == content);
}
