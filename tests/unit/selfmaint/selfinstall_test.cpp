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
#include "support/run_env.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using words = std::vector<std::string>;

// Sets an environment variable of this process for the life of the object (none: removes it).
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(base::wide(name)) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name_.c_str(), buf, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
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
  explicit FakeElevation(std::function<base::Status(const call&)> answer)
      : answer_(std::move(answer)), installed_(base::services{.elevated = [this](const std::string& exe, const words& args) {
          calls.push_back({exe, args});
          return answer_(calls.back());
        }}) {}
  std::vector<call> calls;

 private:
  std::function<base::Status(const call&)> answer_;
  base::scopedServices installed_;
};

// The registry tool answers every run with this exit code and output, and records the arguments.
class FakeRegistryTool {
 public:
  FakeRegistryTool(uint32_t code, std::string output)
      : installed_(base::services{.registryTool = [this, code, output](const words& args) {
          runs.push_back(args);
          return base::Result<selfmaint::registryToolRun>(selfmaint::registryToolRun{code, output});
        }}) {}
  std::vector<words> runs;

 private:
  base::scopedServices installed_;
};

std::string text(const std::string& path) { return base::fs::readFile(path).value_or("<missing>"); }

// The vouched size and SHA-256 of these bytes as "install-self" words.
words vouchedWords(const std::string& bytes) {
  return {"--size", std::to_string(bytes.size()), "--sha256", base::sha256Hex(bytes)};
}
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
  for (const auto& r : rows) EXPECT_EQ(selfmaint::ourLauncherFileName(r.path), r.ours) << r.path;
}

TEST(LauncherDirectories, OnlyTheDefaultDirectoryOfAnEnvironmentIsAllowed) {
  {
    EnvVar pf("ProgramFiles", " C:\\PF ");
    EXPECT_EQ(selfmaint::allowedLauncherDirs(), (words{R"(C:\PF\Dunmere\zel-28)", R"(C:\PF\Dunmere\zel-28-beta)"}));
    struct row {
      const char* dir;
      bool allowed;
    };
    const row rows[] = {
        {R"(C:\PF\Dunmere\zel-28)", true},
        {R"(c:\pf\DUNMERE\zel-28-BETA)", true},
        {R"(C:\PF\Dunmere\.\zel-28\)", true},
        {R"(C:/PF//Dunmere/zel-28)", true},
        {R"(C:\PF\Dunmere\zel-28\sub)", false},
        {R"(C:\PF\Dunmere\zel-28\..)", false},
        {R"(C:\PF\Dunmere)", false},
        {R"(C:\Windows)", false},
        {"zel-28", false},
        {"  ", false},
    };
    for (const auto& r : rows) EXPECT_EQ(selfmaint::isAllowedLauncherDir(r.dir), r.allowed) << r.dir;
  }
  EnvVar none("ProgramFiles", std::nullopt);
  EXPECT_TRUE(selfmaint::allowedLauncherDirs().empty());
  EXPECT_FALSE(selfmaint::isAllowedLauncherDir(R"(\Dunmere\zel-28)"));
}

TEST(LauncherDirectories, ElevatedCleanupOnlyForASeparateLauncherDirectory) {
  auto env = testing_support::runEnv(R"(C:\Users\u\AppData\Local\Dunmere\zel-28)");
  EXPECT_FALSE(selfmaint::needsElevatedLauncherCleanup(env));
  env.launcherDir = R"(c:\users\u\appdata\local\dunmere\zel-28\)";
  EXPECT_FALSE(selfmaint::needsElevatedLauncherCleanup(env));
  env.launcherDir = R"(C:\Program Files\Dunmere\zel-28)";
  EXPECT_TRUE(selfmaint::needsElevatedLauncherCleanup(env));
  env.launcherDir = "";  // the launcher root is the data root then
  EXPECT_FALSE(selfmaint::needsElevatedLauncherCleanup(env));
}

TEST(CommandWords, InstallAndRemove) {
  const std::string sha(64, 'a');
  EXPECT_EQ(selfmaint::selfInstallCommand(R"(C:\L)", {7, sha}),
            (words{"install-self", "--target", R"(C:\L)", "--size", "7", "--sha256", sha}));
  EXPECT_EQ(selfmaint::selfInstallCommandFrom(R"(C:\L)", R"(C:\D\x.exe)", {7, sha}),
            (words{"install-self", "--target", R"(C:\L)", "--size", "7", "--sha256", sha, "--from", R"(C:\D\x.exe)"}));
  auto back = selfmaint::parseVouchedLauncher(selfmaint::selfInstallCommand(R"(C:\L)", {7, sha}));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, (selfmaint::vouchedLauncher{7, sha}));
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
  for (const auto& r : rows) EXPECT_EQ(selfmaint::needsSelfInstall(r.exe, r.root), r.needed) << r.exe << " in " << r.root;
}

TEST(InstallSelfDirectly, CopiesUnderTheInstalledNameAndNeverOntoItself) {
  TempDir dir;
  const std::string src = dir.write("Downloads\\zel27-launcher (2).exe", "MZ new");
  auto installed = selfmaint::installSelfDirectly(src, dir / "L\\sub");
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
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
  const std::string exe = base::executablePath().value();
  auto env = testing_support::runEnv(dir / "data");
  env.launcherDir = dir / "L";
  auto copy = selfmaint::ensureInstalledCopy(env);
  ASSERT_TRUE(copy.has_value()) << copy.error().message();
  EXPECT_EQ(*copy, base::winpath::join({dir / "L", base::winpath::base(exe)}));
  EXPECT_EQ(base::fs::stat(*copy).value().size, base::fs::stat(exe).value().size);

  // Started from inside its launcher root: no copy.
  env.launcherDir = base::winpath::dir(exe);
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
  EXPECT_TRUE(base::is(copy.error(), selfmaint::errAdminRequired)) << copy.error().message();
  EXPECT_EQ(copy.error().message(), "для установки нужны права администратора");
}

TEST(ElevatedFailureFile, ReadOnceThenGone) {
  TempDir dir;
  const std::string src = dir / "zel27-launcher.new.exe";
  EXPECT_EQ(selfmaint::elevatedFailurePath("  " + src + " "), src + ".err");
  EXPECT_EQ(selfmaint::readElevatedFailure(src), "");
  selfmaint::reportElevatedFailure(src, base::Error("копия не удалась"));
  EXPECT_EQ(text(src + ".err"), "копия не удалась");
  dir.write("zel27-launcher.new.exe.err", "\r\n  копия не удалась \n");
  EXPECT_EQ(selfmaint::readElevatedFailure(src), "копия не удалась");
  EXPECT_FALSE(base::fs::exists(src + ".err"));
}

// "install-self" and "remove-self" against a Program Files folder of the test's own.
class ElevatedCommands : public ::testing::Test {
 protected:
  ElevatedCommands() : pf_("ProgramFiles", dir_ / "PF"), target_(dir_ / "PF\\Dunmere\\zel-28") {}
  TempDir dir_;
  EnvVar pf_;
  std::string target_;
};

TEST_F(ElevatedCommands, InstallSelfRefusesWithoutAnAllowedTarget) {
  const std::string src = dir_.write("dl\\zel27-launcher.new.exe", "NEW");
  struct row {
    words args;
    std::string message;
  };
  auto none = selfmaint::runSelfInstallCommand({"install-self"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "install-self: не назван каталог назначения");
  const row rows[] = {
      {{"install-self", "--from", src, "--target", target_}, "install-self: не назван каталог назначения"},
      {{"install-self", "--target", " ", "--from", src}, "install-self: не назван каталог назначения"},
      {{"install-self", "--target", dir_ / "PF", "--from", src}, "install-self: " + (dir_ / "PF") + " — не каталог загрузчика"},
      {{"install-self", "--target", target_ + "\\..\\..", "--from", src},
       "install-self: " + target_ + "\\..\\.. — не каталог загрузчика"},
  };
  for (const auto& r : rows) {
    auto s = selfmaint::runSelfInstallCommand(r.args);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), r.message);
    EXPECT_EQ(selfmaint::readElevatedFailure(src), r.message) << "the failure file beside the source";
  }
  EXPECT_FALSE(base::fs::exists(dir_ / "PF")) << "nothing is written";
}

TEST_F(ElevatedCommands, InstallSelfRefusesASourceThatIsNotAPlainLocalPath) {
  const std::string src = dir_.write("dl\\zel27-launcher.new.exe", "NEW");
  for (const std::string& from : {std::string(R"(\\server\share\zel27-launcher.exe)"), std::string(R"(\\?\C:\x.exe)"),
                                   std::string(R"(C:zel27-launcher.exe)"), src + ":stream",
                                   std::string(R"(C:\..\zel27-launcher.exe)"), std::string(R"(C:\x\NUL)")}) {
    auto s = selfmaint::runSelfInstallCommand({"install-self", "--target", target_, "--from", from});
    ASSERT_FALSE(s.has_value()) << from;
    EXPECT_TRUE(base::startsWith(s.error().message(), "install-self: источник ")) << s.error().message();
  }
  EXPECT_FALSE(base::fs::exists(target_));
  auto streams = base::fs::listDir(dir_ / "dl");
  ASSERT_TRUE(streams.has_value());
  EXPECT_EQ(streams->size(), 1u) << "no failure file is written beside a refused source";
}

TEST_F(ElevatedCommands, InstallSelfKeepsThePreviousFileAndReportsLocalDumpsFailures) {
  const std::string src = dir_.write("dl\\zel27-launcher.new.exe", "NEW");
  const std::string installed = dir_.write("PF\\Dunmere\\zel-28\\zel27-launcher.exe", "OLD");
  dir_.write("PF\\Dunmere\\zel-28\\zel27-launcher.exe.old", "OLDER");
  FakeRegistryTool reg(1, "ERROR: Access is denied.\r\n");
  auto s = selfmaint::runSelfInstallCommand(
      words{"install-self", "--target", target_, "--from", src, "--local-dumps", "on", "--dump-folder", R"(C:\dumps)"} +
      vouchedWords("NEW"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(text(installed), "NEW");
  EXPECT_EQ(text(installed + ".old"), "OLD");
  EXPECT_EQ(text(src), "NEW");
  ASSERT_EQ(reg.runs.size(), 1u) << "the first failing write stops";
  EXPECT_EQ(selfmaint::readElevatedFailure(src),
            "сбор дампов не настроен: записать DumpFolder: reg.exe: код выхода 1: ERROR: Access is denied.");

  // The installed launcher installing itself again copies nothing and loses nothing.
  auto again = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_, "--from", installed} +
                                                vouchedWords("NEW"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(text(installed), "NEW");
  EXPECT_EQ(text(installed + ".old"), "OLD");
}

TEST_F(ElevatedCommands, InstallSelfOfAMissingSourceLeavesTheTextBesideIt) {
  const std::string src = dir_ / "dl\\zel27-launcher.new.exe";
  ASSERT_TRUE(base::fs::mkdirAll(dir_ / "dl"));
  auto s = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_, "--from", src} + vouchedWords("NEW"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::startsWith(s.error().message(), "установить загрузчик в " + target_ + ": ")) << s.error().message();
  EXPECT_EQ(selfmaint::readElevatedFailure(src), s.error().message());
}

// The elevated child installs only the bytes its parent vouched for, from a file with a launcher's
// name; whatever else it is told, the launcher directory stays untouched.
TEST_F(ElevatedCommands, InstallSelfCopiesOnlyTheVouchedBytesOfALauncherFile) {
  const std::string src = dir_.write("dl\\zel27-launcher.new.exe", "NEW");
  const std::string other = dir_.write("dl\\payload.exe", "NEW");
  const std::string sha = base::sha256Hex("NEW");
  struct row {
    const char* why;
    std::string from;
    words vouched;
    std::string message;  // the start of the error
  };
  const row rows[] = {
      {"nothing vouched", src, {}, "install-self: не заданы размер и SHA-256 источника"},
      {"only the hash", src, {"--sha256", sha}, "install-self: не заданы размер и SHA-256 источника"},
      {"two hashes", src, vouchedWords("NEW") + words{"--sha256", sha}, "install-self: размер и SHA-256 источника заданы неоднозначно"},
      {"size no number", src, {"--size", "x3", "--sha256", sha}, "install-self: размер источника \"x3\" — не число байт"},
      {"short hash", src, {"--size", "3", "--sha256", sha.substr(1)}, "install-self: SHA-256 источника \""},
      {"other bytes", src, vouchedWords("EVIL"), "установить загрузчик в " + target_ + ": источник \"" },
      {"other size", src, {"--size", "4", "--sha256", sha}, "установить загрузчик в " + target_ + ": источник \""},
      {"not a launcher", other, vouchedWords("NEW"), "установить загрузчик в " + target_ + ": источник " + base::quote(other) + " — не файл загрузчика"},
  };
  for (const auto& r : rows) {
    auto s = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_, "--from", r.from} + r.vouched);
    ASSERT_FALSE(s.has_value()) << r.why;
    EXPECT_TRUE(base::startsWith(s.error().message(), r.message)) << r.why << ": " << s.error().message();
    (void)selfmaint::readElevatedFailure(r.from);
    EXPECT_FALSE(base::fs::exists(target_)) << r.why << ": nothing is written into the launcher directory";
  }
  // Upper-case digits are the same hash.
  auto ok = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_, "--from", src, "--size", "3",
                                                   "--sha256", base::asciiUpper(sha)});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(text(target_ + "\\zel27-launcher.exe"), "NEW");
}

// Another process writing the source while the child would read it: the child does not get it.
TEST_F(ElevatedCommands, InstallSelfRefusesASourceOpenForWriting) {
  const std::string src = dir_.write("dl\\zel27-launcher.new.exe", "NEW");
  HANDLE h = CreateFileW(base::wide(src).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto s = selfmaint::runSelfInstallCommand(words{"install-self", "--target", target_, "--from", src} + vouchedWords("NEW"));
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
  const DWORD attrs = GetFileAttributesW(base::wide(err).c_str());
  if (!linked || attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || text(err) != "keep") {
    GTEST_SKIP() << "no symbolic link to a file can be made here; the end-to-end test covers links";
  }
  auto s = selfmaint::runSelfInstallCommand({"install-self", "--target", dir_ / "PF", "--from", src});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(text(victim), "keep");
  EXPECT_FALSE(selfmaint::writeFailureFileNoLinks(err, "text").has_value());
  EXPECT_EQ(text(victim), "keep");
}

// A plain failure file is written, and written again shorter.
TEST_F(ElevatedCommands, FailureFileIsWrittenAndRewritten) {
  const std::string err = dir_.write("dl\\zel27-launcher.new.exe", "NEW") + ".err";
  ASSERT_TRUE(selfmaint::writeFailureFileNoLinks(err, "first, longer").has_value());
  auto again = selfmaint::writeFailureFileNoLinks(err, "second");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(text(err), "second");
}

TEST_F(ElevatedCommands, RemoveSelfDeletesOnlyAnAllowedDirectory) {
  const std::string other = dir_.write("PF\\Dunmere\\keep.txt", "keep");
  for (const words& args : {words{"remove-self"}, words{"remove-self", "--from", target_},
                            words{"remove-self", "--target", ""}}) {
    auto s = selfmaint::runRemoveSelfCommand(args);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "remove-self: не назван каталог уборки");
  }
  auto refused = selfmaint::runRemoveSelfCommand({"remove-self", "--target", dir_ / "PF\\Dunmere"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "remove-self: " + (dir_ / "PF\\Dunmere") + " — не каталог загрузчика");
  EXPECT_EQ(text(other), "keep");

  dir_.write("PF\\Dunmere\\zel-28\\zel27-launcher.exe", "L");
  dir_.write("PF\\Dunmere\\zel-28\\sub\\x.dat", "x");
  ASSERT_TRUE(selfmaint::runRemoveSelfCommand({"remove-self", "--target", target_}).has_value());
  EXPECT_FALSE(base::fs::exists(target_));
  EXPECT_TRUE(selfmaint::runRemoveSelfCommand({"remove-self", "--target", target_}).has_value()) << "already gone";
  EXPECT_EQ(text(other), "keep");
}

TEST_F(ElevatedCommands, RemoveSelfMarksWhatIsInUseForTheNextRestart) {
  dir_.write("PF\\Dunmere\\zel-28\\zel27-launcher.exe", "L");
  const std::string busy = dir_.write("PF\\Dunmere\\zel-28\\busy.dat", "in use");
  // Held open without delete sharing, as a running program holds its file.
  HANDLE h = CreateFileW(base::wide(busy).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto s = selfmaint::runRemoveSelfCommand({"remove-self", "--target", target_});
  CloseHandle(h);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(base::fs::exists(target_ + "\\zel27-launcher.exe"));
  EXPECT_TRUE(base::fs::exists(busy)) << "left for the next restart";
}

TEST(ScheduleDeleteOnReboot, FailuresAreCollected) {
  TempDir dir;
  auto s = selfmaint::scheduleDirDeleteOnReboot(dir / "missing");
  ASSERT_FALSE(s.has_value());
  auto one = selfmaint::scheduleDeleteOnReboot(std::string("C:\\x\0y", 6));
  ASSERT_FALSE(one.has_value());
}

// The deletions Windows has been asked to make at its next start; the test puts the value back as it
// found it (Wine would carry them out at the prefix's next start).
class PendingDeletions {
 public:
  PendingDeletions() : before_(read()) {}
  ~PendingDeletions() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    if (before_) {
      RegSetValueExW(key, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(before_->data()),
                     static_cast<DWORD>(before_->size() * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key, kValue);
    }
    RegCloseKey(key);
  }
  // The paths added since the object was made (the "\\??\\" prefix dropped).
  std::vector<std::string> added() const {
    const auto was = entries(before_);
    std::vector<std::string> out;
    for (auto& p : entries(read())) {
      if (std::find(was.begin(), was.end(), p) == was.end()) out.push_back(p);
    }
    return out;
  }

 private:
  static constexpr const wchar_t* kKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  static constexpr const wchar_t* kValue = L"PendingFileRenameOperations";
  static std::optional<std::wstring> read() {
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring buf(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_MULTI_SZ, nullptr, buf.data(), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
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
  if (!CreateSymbolicLinkW(base::wide(link).c_str(), base::wide(dir / "elsewhere").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !base::fs::exists(link + "\\secret.txt")) {
    GTEST_SKIP() << "no directory link can be made here: code " << GetLastError();
  }
  PendingDeletions pending;
  auto s = selfmaint::scheduleDirDeleteOnReboot(link);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const auto added = pending.added();
  ASSERT_FALSE(added.empty());
  for (const auto& p : added) {
    EXPECT_EQ(p.find("secret.txt"), std::string::npos) << "listed through the link: " << p;
  }
  EXPECT_TRUE(base::winpath::equalFold(added.back(), link)) << added.back();
}

TEST(RunElevated, StartsThroughTheShellAndWaitsForTheExitCode) {
  wchar_t sys[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  const std::string cmd = base::winpath::join({base::narrow(sys), "cmd.exe"});
  auto ok = selfmaint::runElevated(cmd, {"/c", "exit 0"});
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  auto failed = selfmaint::runElevated(cmd, {"/c", "exit 3"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "установка вернула код 3");
  TempDir dir;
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
  const base::Error blocked = base::errorf("{}: Access denied", selfmaint::errLaunchBlocked);
  const row rows[] = {
      {{base::Status()}, 1, true},
      {{blocked, base::Status()}, 2, true},
      {{blocked, blocked, blocked}, 3, false},
      {{base::Error(selfmaint::errElevationDenied)}, 1, false},
      {{blocked, base::Error("установка вернула код 1")}, 2, false},
  };
  for (const auto& r : rows) {
    size_t n = 0;
    FakeElevation fake([&](const FakeElevation::call&) { return r.answers[n++]; });
    auto s = selfmaint::runElevatedWithRetry(R"(C:\x.exe)", {"install-self"}, 1ms);
    EXPECT_EQ(fake.calls.size(), r.calls);
    EXPECT_EQ(s.has_value(), r.ok);
  }
}

// A first install: the running file is vouched for as it is read through the held handle, and
// nobody may rename or delete it until the elevated child has ended.
TEST(InstallSelfElevated, VouchesForTheRunningFileAndHoldsItUntilTheChildEnded) {
  TempDir dir;
  auto env = testing_support::runEnv(dir / "data");
  env.launcherDir = dir / "L";
  env.environment = "";
  const std::string exe = base::executablePath().value();
  DWORD deleteOpen = ERROR_SUCCESS;
  FakeElevation fake([&](const FakeElevation::call& c) {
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
    env_.environment = "beta";
  }
  TempDir dir_;
  std::string current_, downloaded_;
  model::launcherEnv env_;
  selfmaint::launcherFile signed_{"zel27-launcher.exe", base::sha256Hex("NEW"), 3};
};

// The installed launcher (in its folder that needs administrator rights) runs elevated, never the
// download, and it is told the signed entry's size and hash; the download is held until the child
// has ended.
TEST_F(ElevatedReplacement, RunsTheInstalledLauncherWithTheSignedHashOfTheDownload) {
  FakeElevation fake([this](const FakeElevation::call&) {
    EXPECT_FALSE(base::fs::rename(downloaded_, downloaded_ + ".swapped", base::fs::Replace::yes).has_value())
        << "the download can be renamed while the child runs";
    return base::Status();
  });
  auto s = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, signed_, env_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].exe, current_);
  const words& args = fake.calls[0].args;
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(words(args.begin(), args.begin() + 11),
            (words{"install-self", "--target", dir_ / "L"} + vouchedWords("NEW") +
             words{"--from", downloaded_, "--local-dumps", "on"}));
  EXPECT_EQ(args[11], "--dump-folder");
  EXPECT_TRUE(base::endsWith(args[12], "\\crash.dmp")) << args[12];
}

// A download that no longer matches the signed entry is not handed to the elevated step at all.
TEST_F(ElevatedReplacement, ADownloadChangedAfterItsCheckIsNotElevated) {
  FakeElevation fake([](const FakeElevation::call&) { return base::Status(); });
  ASSERT_TRUE(base::fs::writeFile(downloaded_, "EVL"));
  auto s = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, signed_, env_);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::startsWith(s.error().message(), "хеш скачанного загрузчика не совпал")) << s.error().message();
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(text(current_), "OLD");
}

TEST_F(ElevatedReplacement, FailureCarriesTheChildsTextAndDenialIsMatched) {
  FakeElevation failing([this](const FakeElevation::call&) -> base::Status {
    selfmaint::reportElevatedFailure(downloaded_, base::Error("прежний загрузчик не отодвинулся"));
    return base::Error("установка вернула код 1");
  });
  auto s = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, signed_, env_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "установка вернула код 1: прежний загрузчик не отодвинулся");
  EXPECT_FALSE(base::fs::exists(downloaded_ + ".err"));
  EXPECT_EQ(text(current_), "OLD");

  FakeElevation denied([](const FakeElevation::call&) -> base::Status { return base::Error(selfmaint::errElevationDenied); });
  auto d = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, signed_, env_);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::is(d.error(), selfmaint::errElevationDenied));
}

TEST_F(ElevatedReplacement, OtherRenameFailuresAreNotElevated) {
  FakeElevation fake([](const FakeElevation::call&) { return base::Status(); });
  auto s = selfmaint::replaceLauncherPossiblyElevated(dir_ / "L\\absent.exe", downloaded_, signed_, env_);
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
    if (!base::fs::exists(launcher_)) GTEST_SKIP() << "the launcher executable is not built";
    auto row = model::environmentSettings("beta");
    ASSERT_TRUE(row.has_value());
    target_ = model::defaultLauncherDir(*row).value();
    ASSERT_TRUE(base::fs::removeAll(target_));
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
  auto held = base::fs::File::holdRead(downloaded_);
  ASSERT_TRUE(held.has_value());
  const auto vouched = selfmaint::hashOpenFile(*held).value();
  ASSERT_TRUE(held->close());
  auto ok = selfmaint::runElevated(downloaded_, selfmaint::selfInstallCommandFrom(target_, downloaded_, vouched));
  ASSERT_TRUE(ok.has_value()) << ok.error().message() << ": " << selfmaint::readElevatedFailure(downloaded_);
  EXPECT_EQ(base::fs::stat(installed).value().size, base::fs::stat(downloaded_).value().size);
  EXPECT_EQ(text(installed + ".old"), "OLD");

  // The rename in the launcher directory is refused (a directory sits where the backups go), so the
  // replacement goes to the elevated child, which is refused too and says why beside its file.
  ASSERT_TRUE(base::fs::removeFile(installed + ".old"));
  ASSERT_TRUE(base::fs::mkdirAll(installed + ".old"));
  const selfmaint::launcherFile entry{"zel27-launcher.exe", vouched.sha256, static_cast<int64_t>(vouched.size)};
  auto s = selfmaint::replaceLauncherPossiblyElevated(installed, downloaded_, entry, env_);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::startsWith(s.error().message(), "установка вернула код 1: установить загрузчик в " + target_ +
                                                        ": прежний загрузчик не отодвинулся: "))
      << s.error().message();
  EXPECT_FALSE(base::fs::exists(downloaded_ + ".err"));
}
