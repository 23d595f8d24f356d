/*
 * Checks how the launcher installs itself into its launcher directory and removes itself: which
 * directories and sources are accepted, the words handed to the elevated child, the signed release
 * document that decides what may be installed, and the turn to elevation when a rename is refused.
 * The command tests run the elevated words in this process against a temporary Program Files
 * folder, while scoped services replace the elevated start, the folder lookup and the registry
 * tool. Failure texts come back through a file beside the source, and reading it removes it. The
 * last fixture starts the real launcher as the child.
 */
#include "selfmaint/selfinstall.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <optional>

#include "base/fs.h"
#include "base/process.h"
#include "base/services.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/winpath.h"
#include "selfmaint/entry_points.h"
#include "selfmaint/paths.h"
#include "selfmaint/localdumps.h"
#include "selfmaint/release.h"
#include "selfmaint/release_fixture.h"
#include "selfmaint/shelllink.h"
#include "model/env.h"
#include "model/version.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "win/identity.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using words = std::vector<std::string>;

// Sets an environment variable of this process for the life of the object (none: removes it).
class EnvVar {
 public:
  // The old value is read before the new one is set. GetEnvironmentVariableW returns 0 both for an
  // absent and for an empty variable, so an empty one counts as absent and is removed at the end.
  EnvVar(const char* name, std::optional<std::string> value) : name_(base::wide(name)) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name_.c_str(), buf, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    // The temporary wide string lives until the end of the full expression, so its pointer is
    // valid during the call. A null pointer removes the variable.
    SetEnvironmentVariableW(name_.c_str(), value ? base::wide(*value).c_str() : nullptr);
  }
  ~EnvVar() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// Puts a fake in place of the elevated start for the life of the object.
class FakeElevation {
 public:
  struct call {
    std::string exe;
    words args;
  };
  // The installed function captures this, so the object must stay where it was made. installed_ is
  // declared last and therefore destroyed first: the service is withdrawn before answer_ and calls
  // go away.
  explicit FakeElevation(std::function<base::Status(const call&)> answer)
      : answer_(std::move(answer)), installed_(base::services{.elevated = [this](const std::string& exe, const words& args) {
          // The call is recorded before it is answered, so the answer already finds itself
          // counted. It gets a reference into the vector, which holds only while the answer starts
          // no further elevation.
          calls.push_back({exe, args});
          return answer_(calls.back());
        }}) {}
  std::vector<call> calls;

 private:
  std::function<base::Status(const call&)> answer_;
  base::scopedServices installed_;
};

// The machine's Program Files folder is this one for the life of the object (none: the system does
// not say).
class FakeProgramFiles {
 public:
  explicit FakeProgramFiles(std::optional<std::string> folder)
      : installed_(base::services{.programFiles = [folder]() -> base::Result<std::string> {
          // An unknown folder is an error and not an empty string, so the code under test has to
          // take its failure path.
          if (!folder) return base::Error("каталог Program Files не известен системе");
          return *folder;
        }}) {}

 private:
  base::scopedServices installed_;
};

// The registry tool answers every run with this exit code and output, and records the arguments.
class FakeRegistryTool {
 public:
  // A non-zero code is still a successful Result: the tool ran and reported a failure, which
  // differs from a tool that could not be started.
  FakeRegistryTool(uint32_t code, std::string output)
      : installed_(base::services{.registryTool = [this, code, output](const words& args) {
          runs.push_back(args);
          return base::Result<selfmaint::registryToolRun>(selfmaint::registryToolRun{code, output});
        }}) {}
  std::vector<words> runs;

 private:
  base::scopedServices installed_;
};

// An unreadable file yields a marker text, so a comparison fails with a readable message and a
// missing file is not mistaken for an empty one.
std::string text(const std::string& path) { return base::fs::readFile(path).value_or("<missing>"); }

// The size and SHA-256 of these bytes as "install-self" words (the hint).
words hintWords(const std::string& bytes) {
  // For "NEW" this gives --size 3 and the hash as 64 hex digits, in the order in which the command
  // builders emit them.
  return {"--size", std::to_string(bytes.size()), "--sha256", base::sha256Hex(bytes)};
}

// A launcher release document of one file with these bytes, signed with the test release key (or
// keyFile), written to path; returns the path.
std::string writeRelease(const std::string& path, const std::string& version, const std::string& name,
                         const std::string& bytes, const char* keyFile = "release.key") {
  // The helper returns a string, so it can only use EXPECT: ASSERT leaves with a bare return,
  // which needs a void function. After a failure here the test goes on with the path.
  auto r = selfupdate_fixture::release(version, name, bytes, "https://releases.example/files/", keyFile);
  EXPECT_TRUE(base::fs::mkdirAll(base::winpath::dir(path)));
  EXPECT_TRUE(base::fs::writeFile(path, selfupdate_fixture::documentText(r)));
  return path;
}

// A version above every launcher the tests run.
constexpr const char* kNewer = "99.0.0";
// Joins word lists in reading order. The left list is taken by value, so the operands stay
// unchanged and a chain of + can mix temporaries with named lists.
words operator+(words a, const words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(OurLauncherFileName, KnownNamesWhateverTheCaseAndCopySuffix) {
  struct row {
    const char* path;
    bool ours;
  };
  const row rows[] = {
      {R"(C:\Program Files\Dunmere\zel-28\zel27-launcher.exe)", true},
      {R"("C:\Users\u\Downloads\ZEL27-LAUNCHER (3).EXE")", true},
      {R"(C:\x\zel27-launcher-beta.new.exe)", true},
      {R"(C:\x\zel2-launcher.exe)", true},
      {R"(C:\x\zel2-launcher-beta.exe.new)", true},
      {"zel27-launcher.exe", true},
      {R"(C:\x\zel27-launcher-dev.exe)", false},
      {R"(C:\x\zelshell.exe)", false},
      {R"(C:\zel27-launcher.exe\other.exe)", false},
      {"", false},
  };
  // Only the last path component counts, which is why a folder called zel27-launcher.exe does not
  // make other.exe ours. Surrounding quotes, letter case and a " (3)" copy suffix are ignored, but
  // "-dev" is not one of the known variants.
  for (const auto& r : rows) EXPECT_EQ(selfmaint::ourLauncherFileName(r.path), r.ours) << r.path;
}

TEST(LauncherDirectories, OnlyTheDefaultDirectoryOfAnEnvironmentIsAllowed) {
  {
    // The blanks around the folder are deliberate: the list below must still start with C:\PF, so
    // the system's answer is trimmed before paths are built from it.
    FakeProgramFiles pf(" C:\\PF ");
    EXPECT_EQ(selfmaint::allowedLauncherDirs(), (words{R"(C:\PF\Dunmere\zel-28)", R"(C:\PF\Dunmere\zel-28-beta)"}));
    struct row {
      const char* dir;
      std::optional<std::string> allowed;  // as the list spells it
    };
    const row rows[] = {
        {R"(C:\PF\Dunmere\zel-28)", R"(C:\PF\Dunmere\zel-28)"},
        {R"(c:\pf\DUNMERE\zel-28-BETA)", R"(C:\PF\Dunmere\zel-28-beta)"},
        {R"(C:\PF\Dunmere\.\zel-28\)", R"(C:\PF\Dunmere\zel-28)"},
        {R"(C:/PF//Dunmere/zel-28)", R"(C:\PF\Dunmere\zel-28)"},
        {R"(C:\PF\Dunmere\x\..\zel-28)", R"(C:\PF\Dunmere\zel-28)"},
        {" C:\\PF\\Dunmere\\zel-28 ", R"(C:\PF\Dunmere\zel-28)"},
        {R"(C:\PF\Dunmere\zel-28.)", std::nullopt},
        {R"(C:\PF\Dunmere\zel-28\sub)", std::nullopt},
        {R"(C:\PF\Dunmere\zel-28\..)", std::nullopt},
        {R"(\\?\C:\PF\Dunmere\zel-28)", std::nullopt},
        {R"(\\host\C$\PF\Dunmere\zel-28)", std::nullopt},
        {R"(C:\PF\Dunmere)", std::nullopt},
        {R"(C:\Windows)", std::nullopt},
        {"zel-28", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& r : rows) {
      EXPECT_EQ(selfmaint::allowedLauncherDir(r.dir), r.allowed) << r.dir;
      EXPECT_EQ(selfmaint::isAllowedLauncherDir(r.dir), r.allowed.has_value()) << r.dir;
    }
  }
  // With no known folder the list must be empty. Joining the suffix to an empty base would give
  // \Dunmere\zel-28, and the last check makes sure that this rooted path is not accepted.
  FakeProgramFiles none(std::nullopt);
  EXPECT_TRUE(selfmaint::allowedLauncherDirs().empty());
  EXPECT_FALSE(selfmaint::isAllowedLauncherDir(R"(\Dunmere\zel-28)"));
}

// A user variable "ProgramFiles" is what any program of the user can set: the elevated words take the
// folder from the system, whatever the variable says.
TEST(LauncherDirectories, TheProgramFilesVariableChoosesNothing) {
  TempDir dir;
  EnvVar pf("ProgramFiles", dir.path());
  auto known = win::KnownProgramFilesFolder();
  ASSERT_TRUE(known.has_value()) << known.error().message();
  // Guards the test itself: if the system's answer followed the variable, the two checks at the
  // end would no longer tell the two sources apart.
  EXPECT_FALSE(base::winpath::equalFold(*known, dir.path()));
  auto row = model::environmentSettings("prod");
  ASSERT_TRUE(row.has_value());
  // The default directory follows the redirected variable and so falls outside the allowed list,
  // while the same settings row under the system's folder is inside it.
  EXPECT_FALSE(selfmaint::isAllowedLauncherDir(model::defaultLauncherDir(*row).value()));
  EXPECT_TRUE(selfmaint::isAllowedLauncherDir(model::launcherDirIn(*known, *row).value()));
}

TEST(LauncherDirectories, ElevatedCleanupOnlyForASeparateLauncherDirectory) {
  auto env = testing_support::runEnv(R"(C:\Users\u\AppData\Local\Dunmere\zel-28)");
  EXPECT_FALSE(selfmaint::needsElevatedLauncherCleanup(env));
  // The data root again, in another case and with a trailing backslash: still the same directory,
  // so removing the data covers it and no elevated step is needed.
  env.launcherDir = R"(c:\users\u\appdata\local\dunmere\zel-28\)";
  EXPECT_FALSE(selfmaint::needsElevatedLauncherCleanup(env));
  env.launcherDir = R"(C:\Program Files\Dunmere\zel-28)";
  EXPECT_TRUE(selfmaint::needsElevatedLauncherCleanup(env));
  env.launcherDir = "";  // the launcher root is the data root then
  EXPECT_FALSE(selfmaint::needsElevatedLauncherCleanup(env));
}

TEST(CommandWords, InstallAndRemove) {
  // 64 characters is the length of a SHA-256 in hex, and "a" is a hex digit, so the parser can
  // take the value back in the round trip below.
  const std::string sha(64, 'a');
  EXPECT_EQ(selfmaint::selfInstallCommand(R"(C:\L)", {7, sha}),
            (words{"install-self", "--target", R"(C:\L)", "--size", "7", "--sha256", sha}));
  const words from = selfmaint::selfInstallCommandFrom(R"(C:\L)", R"(C:\D\zel27-launcher.new.exe)",
                                                       R"(C:\D\zel27-launcher.new.exe.json)", {7, sha});
  EXPECT_EQ(from, (words{"install-self", "--target", R"(C:\L)", "--size", "7", "--sha256", sha, "--from",
                         R"(C:\D\zel27-launcher.new.exe)", "--release", R"(C:\D\zel27-launcher.new.exe.json)"}));
  // The builder and the parser are the two ends of one command line, run in different processes.
  // Reading the built words back shows that they agree on names and order; the verb itself is part
  // of what the parser receives.
  auto back = selfmaint::parseSelfInstallWords(from);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->target, R"(C:\L)");
  EXPECT_EQ(back->from, R"(C:\D\zel27-launcher.new.exe)");
  EXPECT_EQ(back->release, R"(C:\D\zel27-launcher.new.exe.json)");
  EXPECT_EQ(back->hint, (selfmaint::launcherDigest{7, sha}));
  // The blanks are trimmed before ".json" is added. Otherwise the document's name would not match
  // the one written beside the download.
  EXPECT_EQ(selfmaint::releaseDocumentPath(R"( C:\D\zel27-launcher.new.exe )"), R"(C:\D\zel27-launcher.new.exe.json)");
  EXPECT_EQ(selfmaint::removeSelfCommand(R"(C:\L)"), (words{"remove-self", "--target", R"(C:\L)"}));
}

TEST(NeedsSelfInstall, WhereTheRunningLauncherLies) {
  struct row {
    const char* exe;
    const char* root;
    bool needed;
  };
  const row rows[] = {
      {R"(C:\L\zel27-launcher.exe)", R"(C:\L)", false},
      {R"(C:\L\sub\deeper\zel27-launcher.exe)", R"(C:\L)", false},
      {R"(c:\l\zel27-launcher.exe)", R"(C:\L\)", false},
      {R"(C:\L\..x.exe)", R"(C:\L)", false},  // a name beginning with two dots lies inside
      {R"(C:\Users\u\Downloads\zel27-launcher.exe)", R"(C:\L)", true},
      {R"(C:\Lx\zel27-launcher.exe)", R"(C:\L)", true},
      {R"(D:\zel27-launcher.exe)", R"(C:\L)", true},
      {"", R"(C:\L)", false},
      {R"(C:\L\zel27-launcher.exe)", "", false},
  };
  // Containment goes by whole path components: C:\Lx is not inside C:\L although the text begins
  // alike, and ..x.exe is a file name and not a step upwards. With an empty executable or root
  // there is nothing to decide, and the answer is that no install is needed.
  for (const auto& r : rows) EXPECT_EQ(selfmaint::needsSelfInstall(r.exe, r.root), r.needed) << r.exe << " in " << r.root;
}

TEST(InstallSelfDirectly, CopiesUnderTheInstalledNameAndNeverOntoItself) {
  TempDir dir;
  const std::string src = dir.write("Downloads\\zel27-launcher (2).exe", "MZ new");
  auto installed = selfmaint::installSelfDirectly(src, dir / "L\\sub");
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  // The " (2)" a browser adds is dropped, so the file gets the installed name whatever the
  // download was called. The folders L and L\sub did not exist before and are made on the way.
  EXPECT_EQ(*installed, dir / "L\\sub\\zel27-launcher.exe");
  EXPECT_EQ(text(*installed), "MZ new");
  EXPECT_EQ(text(src), "MZ new");

  // The installed file copied onto itself would be truncated first.
  auto again = selfmaint::installSelfDirectly(*installed, dir / "L\\sub");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(text(*installed), "MZ new");
}

TEST(EnsureInstalledCopy, CopiesALauncherFromOutsideItsRoot) {
  TempDir dir;
  // The running program is this test executable, so that is what gets copied.
  const std::string exe = base::executablePath().value();
  auto env = testing_support::runEnv(dir / "data");
  env.launcherDir = dir / "L";
  auto copy = selfmaint::ensureInstalledCopy(env);
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  // Here the copy keeps the running file's own name, unlike installSelfDirectly above, which
  // renames to the installed name.
  EXPECT_EQ(*copy, base::winpath::join({dir / "L", base::winpath::base(exe)}));
  EXPECT_EQ(base::fs::stat(*copy).value().size, base::fs::stat(exe).value().size);

  // Started from inside its launcher root: no copy.
  env.launcherDir = base::winpath::dir(exe);
  // The root now holds the running file, so the function returns the running path itself. Copying
  // would mean writing over a program in use.
  auto same = selfmaint::ensureInstalledCopy(env);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(*same, exe);
}

TEST(EnsureInstalledCopy, CopyRefusedForLackOfRightsNeedsAdministrator) {
  TempDir dir;
  const std::string exe = base::executablePath().value();
  // A directory in the place of the launcher file: the copy is refused with "access denied".
  ASSERT_TRUE(base::fs::mkdirAll(base::winpath::join({dir / "L", base::winpath::base(exe)})));
  auto env = testing_support::runEnv(dir / "data");
  env.launcherDir = dir / "L";
  auto copy = selfmaint::ensureInstalledCopy(env);
  ASSERT_FALSE(copy.has_value());
  // Callers recognise the case by the error value and not by its wording; the exact text is
  // checked as well because it carries no path or system detail.
  EXPECT_TRUE(base::is(copy.error(), selfmaint::errAdminRequired)) << copy.error().message();
  EXPECT_EQ(copy.error().message(), "для установки нужны права администратора");
}

TEST(ElevatedFailureFile, ReadOnceThenGone) {
  TempDir dir;
  const std::string src = dir / "zel27-launcher.new.exe";
  EXPECT_EQ(selfmaint::elevatedFailurePath("  " + src + " "), src + ".err");
  // No file means no text, not an error, so a caller can ask after every failed elevation.
  EXPECT_EQ(selfmaint::readElevatedFailure(src), "");
  selfmaint::reportElevatedFailure(src, base::Error("копия не удалась"));
  EXPECT_EQ(text(src + ".err"), "копия не удалась");
  dir.write("zel27-launcher.new.exe.err", "\r\n  копия не удалась \n");
  // Line breaks and blanks around the text are trimmed, since it is appended to a one-line error.
  // Reading also deletes the file, so an old text cannot be taken for the reason of a later
  // failure.
  EXPECT_EQ(selfmaint::readElevatedFailure(src), "копия не удалась");
  EXPECT_FALSE(base::fs::exists(src + ".err"));
}

// "install-self" and "remove-self" against a Program Files folder of the test's own.
class ElevatedCommands : public ::testing::Test {
 protected:
  // dir_ is declared before pf_ and target_ because both are built from it. Nothing is created
  // under PF here, so its absence afterwards proves that a refused command wrote nothing.
  ElevatedCommands() : pf_(dir_ / "PF"), target_(dir_ / "PF\\Dunmere\\zel-28") {}
  // A downloaded launcher file and its signed release document beside it.
  std::string download(const std::string& bytes, const std::string& version = kNewer) {
    // The bytes are plain text and not a program. That is enough, because the command judges a
    // source by its name, its size and hash, and the signed document.
    const std::string src = dir_.write("dl\\zel27-launcher.new.exe", bytes);
    writeRelease(selfmaint::releaseDocumentPath(src), version, "zel27-launcher.exe", bytes);
    return src;
  }
  words from(const std::string& src) { return {"--from", src, "--release", selfmaint::releaseDocumentPath(src)}; }
  TempDir dir_;
  FakeProgramFiles pf_;
  std::string target_;
};

TEST_F(ElevatedCommands, InstallSelfRefusesWithoutAnAllowedTarget) {
  const std::string src = download("NEW");
  struct row {
    words args;
    std::string message;
  };
  // No source is named here, so there is no place for a failure file and the returned error is the
  // only report.
  auto none = selfmaint::runSelfInstallCommand({"install-self"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "install-self: не назван каталог назначения");
  // The first row names an allowed target, but after the source words, and is still refused:
  // --target has to follow the verb directly. The row with \..\.. leads from PF\Dunmere\zel-28 up
  // to PF, and the message repeats the path as it was given.
  const row rows[] = {
      {words{"install-self"} + from(src) + words{"--target", target_}, "install-self: не назван каталог назначения"},
      {words{"install-self", "--target", " "} + from(src), "install-self: не назван каталог назначения"},
      {words{"install-self", "--target", dir_ / "PF"} + from(src), "install-self: " + (dir_ / "PF") + " — не каталог загрузчика"},
      {words{"install-self", "--target", target_ + "\\..\\.."} + from(src),
       "install-self: " + target_ + "\\..\\.. — не каталог загрузчика"},
      {words{"install-self", "--target", target_ + "."} + from(src), "install-self: " + target_ + ". — не каталог загрузчика"},
      {words{"install-self", "--target", target_} + from(src) + words{"--target", dir_ / "PF"},
       "install-self: --target назван дважды"},
  };
  for (const auto& r : rows) {
    auto s = selfmaint::runSelfInstallCommand(r.args);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), r.message);
    // The caller cannot see the child's error object, so the same text must lie beside the source.
    // Reading it also removes it, which leaves nothing behind for the next row to find.
    EXPECT_EQ(selfmaint::readElevatedFailure(src), r.message) << "the failure file beside the source";
  }
  EXPECT_FALSE(base::fs::exists(dir_ / "PF")) << "nothing is written";
}

TEST_F(ElevatedCommands, InstallSelfRefusesASourceThatIsNotAPlainLocalPath) {
  const std::string src = download("NEW");
  // In order: a network share, a device-path prefix, a path relative to a drive's current folder,
  // an alternate data stream, a step above the root and a device name. Each can lead somewhere
  // other than a plain file on a local disk.
  for (const std::string& path : {std::string(R"(\\server\share\zel27-launcher.exe)"), std::string(R"(\\?\C:\x.exe)"),
                                   std::string(R"(C:zel27-launcher.exe)"), src + ":stream",
                                   std::string(R"(C:\..\zel27-launcher.exe)"), std::string(R"(C:\x\NUL)")}) {
    auto s = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_, "--from", path, "--release",
                                                    selfmaint::releaseDocumentPath(src)});
    ASSERT_FALSE(s.has_value()) << path;
    EXPECT_TRUE(base::startsWith(s.error().message(), "install-self: источник ")) << s.error().message();
    // The same list is tried as the document with a good source, because the elevated child opens
    // both paths and both need the same rule.
    auto document = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_, "--from", src,
                                                           "--release", path});
    ASSERT_FALSE(document.has_value()) << path;
    EXPECT_TRUE(base::startsWith(document.error().message(), "install-self: сведения о выпуске ")) << document.error().message();
    (void)selfmaint::readElevatedFailure(src);
  }
  EXPECT_FALSE(base::fs::exists(target_));
  auto files = base::fs::listDir(dir_ / "dl");
  ASSERT_TRUE(files.has_value());
  // The two files are the download and its document. A text left beside the good source by a
  // refused document was read and removed inside the loop.
  EXPECT_EQ(files->size(), 2u) << "no failure file is written beside a refused source";
}

TEST_F(ElevatedCommands, InstallSelfKeepsThePreviousFileAndReportsLocalDumpsFailures) {
  const std::string src = download("NEW");
  const std::string installed = dir_.write("PF\\Dunmere\\zel-28\\zel27-launcher.exe", "OLD");
  // An older backup already sits where OLD has to go, so the install must replace it and not stop
  // at it.
  dir_.write("PF\\Dunmere\\zel-28\\zel27-launcher.exe.old", "OLDER");
  FakeRegistryTool reg(1, "ERROR: Access is denied.\r\n");
  auto s = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_} + from(src) +
                                            words{"--local-dumps", "on", "--dump-folder", R"(C:\dumps)"} + hintWords("NEW"));
  // Dump settings come second to the install: a refused registry write does not fail the command.
  // It is told only through the failure file, with the tool's exit code and its output without the
  // line break.
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(text(installed), "NEW");
  EXPECT_EQ(text(installed + ".old"), "OLD");
  EXPECT_EQ(text(src), "NEW");
  // One recorded run shows that the DumpFolder write came first and that no further value was
  // tried after it failed.
  ASSERT_EQ(reg.runs.size(), 1u) << "the first failing write stops";
  EXPECT_EQ(selfmaint::readElevatedFailure(src),
            "сбор дампов не настроен: записать DumpFolder: reg.exe: код выхода 1: ERROR: Access is denied.");

  // A dump folder that is not a local one: refused, the registry untouched, the install still done.
  FakeRegistryTool untouched(0, "");
  auto share = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_} + from(src) +
                                                words{"--local-dumps", "on", "--dump-folder", R"(\\host\share\dumps)"});
  ASSERT_TRUE(share.has_value()) << share.error().message();
  // The folder is judged before the registry tool is run, so a network path never reaches the
  // machine-wide settings.
  EXPECT_TRUE(untouched.runs.empty());
  EXPECT_TRUE(base::startsWith(selfmaint::readElevatedFailure(src), "сбор дампов не настроен: каталог дампов "));

  // The installed launcher installing itself again copies nothing and loses nothing.
  writeRelease(selfmaint::releaseDocumentPath(installed), kNewer, "zel27-launcher.exe", "NEW");
  auto again = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_} + from(installed));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(text(installed), "NEW");
  // The install before this one already moved the first NEW over OLD, so the backup reads NEW
  // before the launcher is pointed at itself and must read the same afterwards.
  EXPECT_EQ(text(installed + ".old"), "NEW");
}

TEST_F(ElevatedCommands, InstallSelfOfAMissingSourceLeavesTheTextBesideIt) {
  const std::string src = download("NEW");
  // Only the launcher file goes; its document stays, so the command gets past the words and fails
  // at the source.
  ASSERT_TRUE(base::fs::removeFile(src));
  auto s = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_} + from(src));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::startsWith(s.error().message(), "установить загрузчик в " + target_ + ": ")) << s.error().message();
  EXPECT_EQ(selfmaint::readElevatedFailure(src), s.error().message());
  // The source is opened before the target directory is made, so a failed attempt leaves no empty
  // folder in Program Files.
  EXPECT_FALSE(base::fs::exists(target_));
}

// What its caller writes never makes the elevated child install bytes the maker did not sign: each
// case is refused in one line, and the launcher directory stays as it was.
TEST_F(ElevatedCommands, InstallSelfInstallsOnlyWhatTheMakerSigned) {
  const std::string src = download("NEW");
  const std::string signedDoc = selfmaint::releaseDocumentPath(src);
  // The same bytes as the signed file under a name that is not a launcher's, so a refusal can only
  // come from the name.
  const std::string other = dir_.write("dl\\payload.exe", "NEW");
  const std::string sha = base::sha256Hex("NEW");
  const std::string installed = dir_.write("PF\\Dunmere\\zel-28\\zel27-launcher.exe", "GENUINE");
  // The elevated child may read files its caller cannot. This one looks enough like a release
  // document to be parsed in part, and its version must not turn up in the error that goes back to
  // the caller.
  const std::string secret = dir_.write("secret.txt", "{\"schema_version\": 1, \"version\": \"TOP-SECRET-42\"}");
  // One byte over the limit, the smallest size that must be refused: 65537 blanks against 65536.
  const std::string large = dir_.write("large.json", std::string(selfmaint::kLauncherReleaseLimit + 1, ' '));
  // The installed "GENUINE" is plain text without a version resource, so the rows about age are
  // compared with the version built into this process.
  const std::string own = model::launcherBuildVersion();
  const std::string into = "установить загрузчик в " + target_ + ": ";
  auto doc = [&](const char* name, const std::string& version, const std::string& file, const std::string& bytes,
                 const char* key = "release.key") { return writeRelease(dir_ / name, version, file, bytes, key); };
  auto unsignedDoc = [&] {
    auto r = selfupdate_fixture::release(kNewer, "zel27-launcher.exe", "NEW", "https://releases.example/");
    // Everything else in the document stays valid, so the empty signature alone has to cause the
    // refusal.
    r.signature.clear();
    return dir_.write("unsigned.json", selfupdate_fixture::documentText(r));
  };
  struct row {
    const char* why;
    words args;       // after the target
    std::string message;  // the start of the error
  };
  // The start of a message shows which stage refused: "install-self: " for the words themselves,
  // the longer "into" text once they were understood and the files are being examined. A row
  // mostly spoils one thing in an otherwise good command. The hint for "EVIL" says 4 bytes where
  // the signed entry says 3; evil.json does sign EVIL, but the source holds NEW. An equal version
  // is refused like a lower one, because a release has to be strictly newer.
  const row rows[] = {
      // the words
      {"no document", {"--from", src}, "install-self: к источнику "},
      {"a document without a source", {"--release", signedDoc}, "install-self: сведения о выпуске без источника"},
      {"two sources", {"--from", src, "--release", signedDoc, "--from", src}, "install-self: --from назван дважды"},
      {"two documents", {"--from", src, "--release", signedDoc, "--release", signedDoc}, "install-self: --release назван дважды"},
      {"two hashes", words{"--from", src, "--release", signedDoc} + hintWords("NEW") + words{"--sha256", sha},
       "install-self: --sha256 назван дважды"},
      {"only the hash", {"--from", src, "--release", signedDoc, "--sha256", sha}, "install-self: размер и SHA-256 источника названы не оба"},
      {"size no number", {"--from", src, "--release", signedDoc, "--size", "x3", "--sha256", sha},
       "install-self: размер источника \"x3\" — не число байт"},
      {"short hash", {"--from", src, "--release", signedDoc, "--size", "3", "--sha256", sha.substr(1)},
       "install-self: SHA-256 источника \""},
      // the document
      {"unsigned", {"--from", src, "--release", unsignedDoc()}, into + "сведения о выпуске "},
      {"signed by the decision key", {"--from", src, "--release", doc("decision.json", kNewer, "zel27-launcher.exe", "NEW", "decision.key")},
       into + "сведения о выпуске "},
      {"not a document", {"--from", src, "--release", secret}, into + "сведения о выпуске "},
      {"too large", {"--from", src, "--release", large}, into + "сведения о выпуске " + base::quote(large) + " длиннее 65536 байт"},
      {"missing", {"--from", src, "--release", dir_ / "absent.json"}, into + "сведения о выпуске "},
      // what it signs
      {"another file name", {"--from", src, "--release", doc("beta.json", kNewer, "zel27-launcher-beta.exe", "NEW")},
       into + "в выпуске 99.0.0 нет файла zel27-launcher.exe"},
      {"other bytes", {"--from", src, "--release", doc("evil.json", kNewer, "zel27-launcher.exe", "EVIL")},
       into + "источник " + base::quote(src) + " — не файл zel27-launcher.exe выпуска 99.0.0"},
      {"the hint differs from the signed entry", words{"--from", src, "--release", signedDoc} + hintWords("EVIL"),
       into + "--size и --sha256 ("},
      {"an older release", {"--from", src, "--release", doc("old.json", "0.0.1", "zel27-launcher.exe", "NEW")},
       into + "выпуск 0.0.1 не новее загрузчика " + own + ", который он заменил бы"},
      {"the same release", {"--from", src, "--release", doc("same.json", own, "zel27-launcher.exe", "NEW")},
       into + "выпуск " + own + " не новее загрузчика " + own},
      {"not a launcher", {"--from", other, "--release", signedDoc},
       into + "источник " + base::quote(other) + " — не файл загрузчика"},
  };
  for (const auto& r : rows) {
    auto s = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_} + r.args);
    ASSERT_FALSE(s.has_value()) << r.why;
    EXPECT_TRUE(base::startsWith(s.error().message(), r.message)) << r.why << ": " << s.error().message();
    EXPECT_EQ(s.error().message().find("TOP-SECRET"), std::string::npos) << r.why << ": a refused file's content told";
    EXPECT_EQ(s.error().message().find('\n'), std::string::npos) << r.why;
    (void)selfmaint::readElevatedFailure(src);
    auto left = base::fs::listDir(target_);
    ASSERT_TRUE(left.has_value());
    // The count catches more than a changed launcher: a backup or a half-written temporary file
    // left in the directory would make it two.
    ASSERT_EQ(left->size(), 1u) << r.why << ": something was written into the launcher directory";
    EXPECT_EQ(text(installed), "GENUINE") << r.why;
  }
  // The failure file goes only beside a file with a launcher's name, so the caller cannot choose
  // an arbitrary path for the elevated child to write to.
  EXPECT_FALSE(base::fs::exists(other + ".err")) << "a failure file beside a file that is no launcher";
  // Signed, matching and newer: installed; the hint in upper-case digits is the same hash.
  auto ok = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_} + from(src) +
                                             words{"--size", "3", "--sha256", base::asciiUpper(sha)});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(text(installed), "NEW");
}

// The release must be newer than the launcher it replaces, as that file's version resource says; the
// child's own version counts only where the file says none.
TEST_F(ElevatedCommands, InstallSelfRefusesAReleaseNotNewerThanTheInstalledLauncher) {
  // A second launcher with a higher version, expected in a folder beside the test program. The
  // test needs a file with a real version resource, which the short texts used elsewhere do not
  // have.
  const std::string built = base::winpath::join({base::winpath::dir(base::executablePath().value()),
                                                 "selfupdate\\next\\zel27-launcher.exe"});
  if (!base::fs::exists(built)) GTEST_SKIP() << "the newer launcher is not built";
  const std::string installed = target_ + "\\zel27-launcher.exe";
  ASSERT_TRUE(selfmaint::copyFile(built, installed, 0755));
  auto info = selfmaint::readFileProductInfo(installed);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  const std::string newer = info->version;
  // The test depends on this. The release below carries the installed file's version, which is
  // above this process's own; a comparison with the wrong one of the two would let it through.
  ASSERT_GT(model::compareVersions(newer, model::launcherBuildVersion()), 0) << newer;
  const std::string before = text(installed);
  const std::string src = download("NEW", newer);
  auto s = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_} + from(src));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "установить загрузчик в " + target_ + ": выпуск " + newer + " не новее загрузчика " + newer + ", который он заменил бы");
  EXPECT_EQ(text(installed), before);
}

// The source opened as itself: a link in its place is refused, whatever it points at.
TEST_F(ElevatedCommands, InstallSelfRefusesASourceThatIsALink) {
  const std::string real = download("NEW");
  const std::string link = dir_ / "dl\\zel27-launcher.exe";
  // The link gets a complete, matching document under its own name, so nothing but the link itself
  // can be the reason for the refusal.
  writeRelease(selfmaint::releaseDocumentPath(link), kNewer, "zel27-launcher.exe", "NEW");
  // Making a link may need a privilege, and a call that succeeds need not give a link that works.
  // Reading NEW through it confirms both before the test relies on it.
  if (!CreateSymbolicLinkW(base::wide(link).c_str(), base::wide(real).c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      text(link) != "NEW") {
    GTEST_SKIP() << "no symbolic link to a file can be made here; the end-to-end test covers links";
  }
  auto s = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_} + from(link));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("— ссылка или каталог, а не файл"), std::string::npos) << s.error().message();
  EXPECT_FALSE(base::fs::exists(target_));
}

// Another process writing the source while the child would read it: the child does not get it.
TEST_F(ElevatedCommands, InstallSelfRefusesASourceOpenForWriting) {
  const std::string src = download("NEW");
  // This handle shares reading, writing and deletion, so it would let the child in. The refusal
  // has to come from the child's side, which does not agree to share the file with a writer.
  HANDLE h = CreateFileW(base::wide(src).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto s = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_} + from(src));
  // Closed before the assertions, since a failed ASSERT leaves the test at once and an open handle
  // would stay behind.
  CloseHandle(h);
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(base::fs::exists(target_ + "\\zel27-launcher.exe"));
}

// The failure file lies in a folder the user writes: a link there is never followed.
TEST_F(ElevatedCommands, FailureFileIsNeverWrittenThroughALink) {
  const std::string victim = dir_.write("victim.txt", "keep");
  const std::string src = dir_.write("dl\\zel27-launcher.new.exe", "NEW");
  const std::string err = src + ".err";
  const bool linked = CreateSymbolicLinkW(base::wide(err).c_str(), base::wide(victim).c_str(),
                                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // GetFileAttributesW describes the link and not the file it points at, so the reparse bit proves
  // that a link exists. Reading "keep" then proves that an ordinary open would follow it to the
  // victim.
  const DWORD attrs = GetFileAttributesW(base::wide(err).c_str());
  if (!linked || attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || text(err) != "keep") {
    GTEST_SKIP() << "no symbolic link to a file can be made here; the end-to-end test covers links";
  }
  // The target is not allowed, so the command fails early and tries to leave its text beside the
  // source, exactly where the link lies.
  auto s = selfmaint::runSelfInstallCommand({"install-self", "--target", dir_ / "PF", "--from", src});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(text(victim), "keep");
  // Called directly as well, because the command returns the same refusal whether or not the text
  // could be written.
  EXPECT_FALSE(selfmaint::writeFailureFileNoLinks(err, "text").has_value());
  EXPECT_EQ(text(victim), "keep");
}

// A plain failure file is written, and written again shorter.
TEST_F(ElevatedCommands, FailureFileIsWrittenAndRewritten) {
  const std::string err = dir_.write("dl\\zel27-launcher.new.exe", "NEW") + ".err";
  ASSERT_TRUE(selfmaint::writeFailureFileNoLinks(err, "first, longer").has_value());
  auto again = selfmaint::writeFailureFileNoLinks(err, "second");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The second text is shorter on purpose: without truncation the file would read "second longer",
  // with the tail of the first text still in it.
  EXPECT_EQ(text(err), "second");
}

TEST_F(ElevatedCommands, RemoveSelfDeletesOnlyAnAllowedDirectory) {
  const std::string other = dir_.write("PF\\Dunmere\\keep.txt", "keep");
  // As with install-self, the target must follow the verb. An allowed directory given under --from
  // does not count, and an empty value counts as none.
  for (const words& args : {words{"remove-self"}, words{"remove-self", "--from", target_},
                            words{"remove-self", "--target", ""}}) {
    auto s = selfmaint::runRemoveSelfCommand(args);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "remove-self: не назван каталог уборки");
  }
  // The parent of an allowed directory is refused, which protects whatever else lies beside the
  // launcher, here keep.txt.
  auto refused = selfmaint::runRemoveSelfCommand({"remove-self", "--target", dir_ / "PF\\Dunmere"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "remove-self: " + (dir_ / "PF\\Dunmere") + " — не каталог загрузчика");
  EXPECT_EQ(text(other), "keep");

  dir_.write("PF\\Dunmere\\zel-28\\zel27-launcher.exe", "L");
  dir_.write("PF\\Dunmere\\zel-28\\sub\\x.dat", "x");
  ASSERT_TRUE(selfmaint::runRemoveSelfCommand({"remove-self", "--target", target_}).has_value());
  EXPECT_FALSE(base::fs::exists(target_));
  // A directory that does not exist is success, so an uninstall can be repeated after it was
  // interrupted.
  EXPECT_TRUE(selfmaint::runRemoveSelfCommand({"remove-self", "--target", target_}).has_value()) << "already gone";
  EXPECT_EQ(text(other), "keep");
}

TEST_F(ElevatedCommands, RemoveSelfMarksWhatIsInUseForTheNextRestart) {
  dir_.write("PF\\Dunmere\\zel-28\\zel27-launcher.exe", "L");
  const std::string busy = dir_.write("PF\\Dunmere\\zel-28\\busy.dat", "in use");
  // Held open without delete sharing, as a running program holds its file.
  HANDLE h = CreateFileW(base::wide(busy).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // The handle shares only reading, so deletion of busy.dat is refused for as long as it is open.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto s = selfmaint::runRemoveSelfCommand({"remove-self", "--target", target_});
  CloseHandle(h);
  // A file in use does not fail the removal. What can be deleted goes at once, and the rest is
  // handed to Windows for its next start.
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(base::fs::exists(target_ + "\\zel27-launcher.exe"));
  EXPECT_TRUE(base::fs::exists(busy)) << "left for the next restart";
}

TEST(ScheduleDeleteOnReboot, FailuresAreCollected) {
  TempDir dir;
  // Here a directory that does not exist is an error, unlike in remove-self, where it means that
  // the work is already done.
  auto s = selfmaint::scheduleDirDeleteOnReboot(dir / "missing");
  ASSERT_FALSE(s.has_value());
  // The length 6 keeps the zero byte and the "y" after it. A Windows call would stop at the zero
  // and mark C:\x instead, so such a path has to be refused.
  auto one = selfmaint::scheduleDeleteOnReboot(std::string("C:\\x\0y", 6));
  ASSERT_FALSE(one.has_value());
}

// The deletions Windows has been asked to make at its next start; the test puts the value back as it
// found it (Wine would carry them out at the prefix's next start).
class PendingDeletions {
 public:
  // The value is copied at construction, so the object must be made before anything is scheduled.
  // Otherwise the new entries would count as old and would be written back.
  PendingDeletions() : before_(read()) {}
  ~PendingDeletions() {
    HKEY key = nullptr;
    // If the key cannot be opened for writing, the value stays as it is; a destructor has no way
    // to report that.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    if (before_) {
      // The registry wants the size in bytes. The buffer goes back as it was read, with the zero
      // characters that separate the entries and end the list.
      RegSetValueExW(key, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(before_->data()),
                     static_cast<DWORD>(before_->size() * sizeof(wchar_t)));
    } else {
      // There was no value before, so it is deleted and not written back empty.
      RegDeleteValueW(key, kValue);
    }
    RegCloseKey(key);
  }
  // The paths added since the object was made (the "\\??\\" prefix dropped).
  std::vector<std::string> added() const {
    const auto was = entries(before_);
    std::vector<std::string> out;
    for (auto& p : entries(read())) {
      // Entries are matched by path, so one that was already pending is not reported even if it
      // was scheduled again. The order of the registry value is kept, which lets a test ask for
      // the last path added.
      if (std::find(was.begin(), was.end(), p) == was.end()) out.push_back(p);
    }
    return out;
  }

 private:
  static constexpr const wchar_t* kKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  static constexpr const wchar_t* kValue = L"PendingFileRenameOperations";
  static std::optional<std::wstring> read() {
    DWORD size = 0;
    // The first call has no buffer and only asks for the size in bytes. An absent value fails here
    // and becomes nullopt, which the destructor takes as the sign to delete.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring buf(size / sizeof(wchar_t), L'\0');
    // If the value grows between the two calls, the buffer is too small and this call fails, so a
    // partial list is never returned.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_MULTI_SZ, nullptr, buf.data(), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // The second call stores the size it really used, which can be smaller than the one announced.
    buf.resize(size / sizeof(wchar_t));
    return buf;
  }
  static std::vector<std::string> entries(const std::optional<std::wstring>& value) {
    std::vector<std::string> out;
    if (!value) return out;
    for (size_t at = 0; at < value->size();) {
      std::wstring entry(value->c_str() + at);
      at += entry.size() + 1;
      std::string path = base::narrow(entry);
      if (path.starts_with("\\??\\")) path = path.substr(4);
      // Drops the empty destinations and the end of the list, so only real paths are compared.
      if (!path.empty()) out.push_back(path);
    }
    return out;
  }
  std::optional<std::wstring> before_;
};

TEST(ScheduleDeleteOnReboot, ALinkedDirectoryIsMarkedItselfNeverListedThrough) {
  TempDir dir;
  dir.write("elsewhere\\secret.txt", "outside");
  const std::string link = dir / "zel-28";
  // The second condition reads through the link: only if secret.txt can be reached that way would
  // a walk of the directory list it, and only then does the test prove anything.
  if (!CreateSymbolicLinkW(base::wide(link).c_str(), base::wide(dir / "elsewhere").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !base::fs::exists(link + "\\secret.txt")) {
    GTEST_SKIP() << "no directory link can be made here: code " << GetLastError();
  }
  // Made before the scheduling call, so that the list can be compared and the machine's value is
  // put back even if an assertion ends the test.
  PendingDeletions pending;
  auto s = selfmaint::scheduleDirDeleteOnReboot(link);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const auto added = pending.added();
  ASSERT_FALSE(added.empty());
  for (const auto& p : added) {
    EXPECT_EQ(p.find("secret.txt"), std::string::npos) << "listed through the link: " << p;
  }
  // Windows carries out the entries in order and deletes only empty directories, so the directory
  // itself has to come last. For a link the entry names the link, and its destination stays
  // untouched.
  EXPECT_TRUE(base::winpath::equalFold(added.back(), link)) << added.back();
}

TEST(RunElevated, StartsThroughTheShellAndWaitsForTheExitCode) {
  wchar_t sys[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  const std::string cmd = base::winpath::join({base::narrow(sys), "cmd.exe"});
  // No fake is installed here, so a real process is started.
  auto ok = selfmaint::runElevated(cmd, {"/c", "exit 0"});
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  // The code 3 is known only after the process has ended, so finding it in the message shows that
  // the call waited.
  auto failed = selfmaint::runElevated(cmd, {"/c", "exit 3"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "установка вернула код 3");
  TempDir dir;
  // A program that cannot be started gets a message of its own, so it is not confused with one
  // that ran and failed.
  auto missing = selfmaint::runElevated(dir / "absent.exe", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::startsWith(missing.error().message(), "запустить с правами администратора: "))
      << missing.error().message();
}

TEST(RunElevatedWithRetry, OnlyStartsBlockedBySecuritySoftwareAreRetried) {
  struct row {
    std::vector<base::Status> answers;
    size_t calls;
    bool ok;
  };
  // The sentinel is wrapped with further text, as a real failure would be, and the retry must
  // still recognise it.
  const base::Error blocked = base::errorf("{}: Access denied", selfmaint::errLaunchBlocked);
  // Each row lists the answers in the order of the attempts. Three blocked starts end the retries.
  // A refusal by the user is final after one call, and so is an ordinary failure that follows a
  // blocked start.
  const row rows[] = {
      {{base::Status()}, 1, true},
      {{blocked, base::Status()}, 2, true},
      {{blocked, blocked, blocked}, 3, false},
      {{base::Error(selfmaint::errElevationDenied)}, 1, false},
      {{blocked, base::Error("установка вернула код 1")}, 2, false},
  };
  for (const auto& r : rows) {
    size_t n = 0;
    // Takes the next answer on each call without a bounds check, so a row needs at least as many
    // answers as the calls it expects.
    FakeElevation fake([&](const FakeElevation::call&) { return r.answers[n++]; });
    auto s = selfmaint::runElevatedWithRetry(R"(C:\x.exe)", {"install-self"}, 1ms);
    EXPECT_EQ(fake.calls.size(), r.calls);
    EXPECT_EQ(s.has_value(), r.ok);
  }
}

// A first install: the running file, proven to be this process's image, is hashed through the held
// handle as the hint, and nobody may rename or delete it until the elevated child has ended.
TEST(InstallSelfElevated, HoldsTheRunningImageUntilTheChildEnded) {
  TempDir dir;
  auto env = testing_support::runEnv(dir / "data");
  env.launcherDir = dir / "L";
  // An empty environment brings no dump settings into the command, so the word list below can be
  // compared in full.
  env.environment = "";
  const std::string exe = base::executablePath().value();
  DWORD deleteOpen = ERROR_SUCCESS;
  FakeElevation fake([&](const FakeElevation::call& c) {
    // The open asks for delete access and shares everything, so a sharing violation can only come
    // from a handle that withholds delete sharing, which is the one the installer has to keep.
    HANDLE h = CreateFileW(base::wide(c.exe).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    deleteOpen = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return base::Status();
  });
  (void)selfmaint::installSelfElevated(env);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].exe, exe);
  const auto st = base::fs::stat(exe).value();
  // No --from and no --release: the child is the running file itself and its own source, with only
  // the size and hash to check itself against.
  EXPECT_EQ(fake.calls[0].args, (words{"install-self", "--target", dir / "L", "--size", std::to_string(st.size),
                                       "--sha256", base::hashFile(exe).value()}));
  EXPECT_EQ(deleteOpen, static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "the running file could be renamed or deleted";
}

// A launcher directory that refuses the rename: the new launcher installs itself elevated.
class ElevatedReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    current_ = dir_.write("L\\zel27-launcher.exe", "OLD");
    // A directory where the backup goes: the rename is refused with "access denied".
    ASSERT_TRUE(base::fs::mkdirAll(current_ + ".old"));
    downloaded_ = dir_.write("data\\zel27-launcher.new.exe", "NEW");
    env_ = testing_support::runEnv(dir_ / "data");
    env_.launcherDir = dir_ / "L";
    // A named environment adds the --local-dumps words to the command, which the first test below
    // checks.
    env_.environment = "beta";
  }
  TempDir dir_;
  std::string current_, downloaded_;
  model::launcherEnv env_;
  // Matches the bytes written to downloaded_: three of them, and their hash. A test that wants a
  // mismatch changes the file and not this entry.
  selfmaint::launcherFile signed_{"zel27-launcher.exe", base::sha256Hex("NEW"), 3};
  // The document as fetched: its bytes go to the child unchanged.
  selfmaint::launcherRelease release_ = selfmaint::parseLauncherRelease(selfupdate_fixture::documentText(
      selfupdate_fixture::release(kNewer, "zel27-launcher.exe", "NEW", "https://releases.example/files/"))).value();
};

// The installed launcher (in its folder that needs administrator rights) runs elevated, never the
// download; it is handed the signed document as fetched, beside the download, and the entry's size
// and hash as the hint; the download is held until the child has ended, and the document is gone
// afterwards.
TEST_F(ElevatedReplacement, RunsTheInstalledLauncherWithTheSignedDocumentOfTheDownload) {
  const std::string document = selfmaint::releaseDocumentPath(downloaded_);
  std::string handed;
  FakeElevation fake([&](const FakeElevation::call&) {
    // The rename is tried from inside the fake, the only moment at which the child would be
    // running and the hold on the download must be in force.
    EXPECT_FALSE(base::fs::rename(downloaded_, downloaded_ + ".swapped", base::fs::Replace::yes).has_value())
        << "the download can be renamed while the child runs";
    // Read here because the caller deletes the document as soon as the elevated start returns.
    handed = text(document);
    return base::Status();
  });
  auto s = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, signed_, release_, env_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].exe, current_);
  const words& args = fake.calls[0].args;
  // Thirteen fixed words (3 for verb and target, 4 for the hint, 4 for source and document, 2 for
  // the dump switch) and two for the dump folder. That path depends on the machine, so only its
  // end is compared.
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(words(args.begin(), args.begin() + 13),
            (words{"install-self", "--target", dir_ / "L"} + hintWords("NEW") +
             words{"--from", downloaded_, "--release", document, "--local-dumps", "on"}));
  EXPECT_EQ(args[13], "--dump-folder");
  EXPECT_TRUE(base::endsWith(args[14], "\\crash.dmp")) << args[14];
  EXPECT_EQ(handed, release_.document);
  EXPECT_FALSE(base::fs::exists(document)) << "the document handed over stays behind";
}

// A download that no longer matches the signed entry is not handed to the elevated step at all.
TEST_F(ElevatedReplacement, ADownloadChangedAfterItsCheckIsNotElevated) {
  FakeElevation fake([](const FakeElevation::call&) { return base::Status(); });
  // "EVL" is as long as "NEW", so the size still fits and only the hash can reveal the change.
  ASSERT_TRUE(base::fs::writeFile(downloaded_, "EVL"));
  auto s = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, signed_, release_, env_);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::startsWith(s.error().message(), "хеш скачанного загрузчика не совпал")) << s.error().message();
  // The hash is checked before elevation, so the user is not asked for administrator rights for a
  // file that would be refused anyway.
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(text(current_), "OLD");
}

TEST_F(ElevatedReplacement, FailureCarriesTheChildsTextAndDenialIsMatched) {
  FakeElevation failing([this](const FakeElevation::call&) -> base::Status {
    // The fake plays the child: it leaves its text beside the download and then ends with a bare
    // exit code, which is all the parent gets from a real one.
    selfmaint::reportElevatedFailure(downloaded_, base::Error("прежний загрузчик не отодвинулся"));
    return base::Error("установка вернула код 1");
  });
  auto s = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, signed_, release_, env_);
  ASSERT_FALSE(s.has_value());
  // The parent joins the exit code and the child's text into one message. The file is used up in
  // doing so, so the next attempt starts without it.
  EXPECT_EQ(s.error().message(), "установка вернула код 1: прежний загрузчик не отодвинулся");
  EXPECT_FALSE(base::fs::exists(downloaded_ + ".err"));
  EXPECT_EQ(text(current_), "OLD");

  FakeElevation denied([](const FakeElevation::call&) -> base::Status { return base::Error(selfmaint::errElevationDenied); });
  auto d = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, signed_, release_, env_);
  ASSERT_FALSE(d.has_value());
  // The refusal keeps its identity on the way up, so a caller can tell a user who said no from an
  // install that failed.
  EXPECT_TRUE(base::is(d.error(), selfmaint::errElevationDenied));
}

TEST_F(ElevatedReplacement, OtherRenameFailuresAreNotElevated) {
  FakeElevation fake([](const FakeElevation::call&) { return base::Status(); });
  // A missing file fails with another code than "access denied". More rights would not help, so
  // the rename error is returned as it is.
  auto s = selfmaint::replaceLauncherPossiblyElevated(dir_ / "L\\absent.exe", downloaded_, signed_, release_, env_);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::startsWith(s.error().message(), "прежний загрузчик не переименовался: "));
  EXPECT_TRUE(fake.calls.empty());
}

}  // namespace

// The real launcher as the elevated child, started through the shell: what a self-update that needs
// administrator rights does, end to end. Wine gives every process its own ProgramFiles, so the child
// works in the prefix's real beta launcher directory, which no other unit test touches.
class RealElevatedChild : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_ = base::winpath::join({base::winpath::dir(base::executablePath().value()), "zel27-launcher.exe"});
    // Skipping here leaves target_ empty, and TearDown still runs; that is why it tests for an
    // empty path before deleting.
    if (!base::fs::exists(launcher_)) GTEST_SKIP() << "the launcher executable is not built";
    auto row = model::environmentSettings("beta");
    ASSERT_TRUE(row.has_value());
    target_ = model::defaultLauncherDir(*row).value();
    // An aborted earlier run may have left files in this directory, which lies outside the
    // temporary one.
    ASSERT_TRUE(base::fs::removeAll(target_));
    // The blank in "data dir" is intended: the paths pass through a real command line and must be
    // quoted to arrive whole.
    downloaded_ = dir_ / "data dir\\zel27-launcher.new.exe";
    ASSERT_TRUE(selfmaint::copyFile(launcher_, downloaded_, 0755));
    env_ = testing_support::runEnv(dir_ / "data dir");
    env_.launcherDir = target_;
    env_.environment = "";  // no error-reporting arguments: the machine key stays as it is
  }
  void TearDown() override {
    if (!target_.empty()) (void)base::fs::removeAll(target_);
  }
  TempDir dir_;
  std::string launcher_, target_, downloaded_;
  model::launcherEnv env_;
};

TEST_F(RealElevatedChild, InstallsTheDownloadedLauncherOrReportsWhyNot) {
  const std::string installed = target_ + "\\zel27-launcher.exe";
  ASSERT_TRUE(base::fs::mkdirAll(target_));
  ASSERT_TRUE(base::fs::writeFile(installed, "OLD"));
  const std::string bytes = text(downloaded_);
  const std::string document = writeRelease(selfmaint::releaseDocumentPath(downloaded_), kNewer, "zel27-launcher.exe", bytes);
  const selfmaint::launcherDigest hint{bytes.size(), base::sha256Hex(bytes)};
  // In this first half the downloaded launcher is itself the elevated program and installs its own
  // file.
  auto ok = selfmaint::runElevated(downloaded_, selfmaint::selfInstallCommandFrom(target_, downloaded_, document, hint));
  ASSERT_TRUE(ok.has_value()) << ok.error().message() << ": " << selfmaint::readElevatedFailure(downloaded_);
  // The installed file is now a working launcher and not the text "OLD". The second half needs
  // that, because there the installed file is the one started elevated.
  EXPECT_EQ(text(installed), bytes);
  EXPECT_EQ(text(installed + ".old"), "OLD");

  // The rename in the launcher directory is refused (a directory sits where the backups go), so the
  // replacement goes to the elevated child, which is refused too and says why beside its file.
  ASSERT_TRUE(base::fs::removeFile(installed + ".old"));
  // An existing directory cannot be replaced by a renamed file, so both the parent's rename and
  // the child's are refused.
  ASSERT_TRUE(base::fs::mkdirAll(installed + ".old"));
  const auto release = selfmaint::parseLauncherRelease(text(document));
  ASSERT_TRUE(release.has_value()) << release.error().message();
  const selfmaint::launcherFile entry{"zel27-launcher.exe", hint.sha256, static_cast<int64_t>(hint.size)};
  auto s = selfmaint::replaceLauncherPossiblyElevated(installed, downloaded_, entry, *release, env_);
  ASSERT_FALSE(s.has_value());
  // The message is built in layers: the exit code seen by the parent, then the child's own text
  // naming the target and the step that failed. The system's reason comes last and is not
  // compared, because its wording varies.
  EXPECT_TRUE(base::startsWith(s.error().message(), "установка вернула код 1: установить загрузчик в " + target_ +
                                                        ": прежний загрузчик не отодвинулся: "))
      << s.error().message();
  EXPECT_FALSE(base::fs::exists(downloaded_ + ".err"));
}
