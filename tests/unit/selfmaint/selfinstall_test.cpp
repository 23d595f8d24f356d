#include "selfmaint/selfinstall.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>

#include "base/fs.h"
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
  explicit FakeElevation(std::function<base::Status(const call&)> answer) : answer_(std::move(answer)) {
    previous_ = selfmaint::setElevatedRunner([this](const std::string& exe, const words& args) {
      calls.push_back({exe, args});
      return answer_(calls.back());
    });
  }
  ~FakeElevation() { selfmaint::setElevatedRunner(previous_); }
  std::vector<call> calls;

 private:
  std::function<base::Status(const call&)> answer_;
  selfmaint::elevatedRunner previous_;
};

// The registry tool answers every run with this exit code and output, and records the arguments.
class FakeRegistryTool {
 public:
  FakeRegistryTool(uint32_t code, std::string output) {
    previous_ = selfmaint::setRegistryToolRunner([this, code, output](const words& args) {
      runs.push_back(args);
      return base::Result<selfmaint::registryToolRun>(selfmaint::registryToolRun{code, output});
    });
  }
  ~FakeRegistryTool() { selfmaint::setRegistryToolRunner(previous_); }
  std::vector<words> runs;

 private:
  selfmaint::registryToolRunner previous_;
};

std::string text(const std::string& path) { return base::fs::readFile(path).value_or("<missing>"); }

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
  EXPECT_EQ(selfmaint::selfInstallCommand(R"(C:\L)"), (words{"install-self", "--target", R"(C:\L)"}));
  EXPECT_EQ(selfmaint::selfInstallCommandFrom(R"(C:\L)", R"(C:\D\x.exe)"),
            (words{"install-self", "--target", R"(C:\L)", "--from", R"(C:\D\x.exe)"}));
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
  const std::string exe = base::fs::executablePath().value();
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
  const std::string exe = base::fs::executablePath().value();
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
      {"install-self", "--target", target_, "--from", src, "--local-dumps", "on", "--dump-folder", R"(C:\dumps)"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(text(installed), "NEW");
  EXPECT_EQ(text(installed + ".old"), "OLD");
  EXPECT_EQ(text(src), "NEW");
  ASSERT_EQ(reg.runs.size(), 1u) << "the first failing write stops";
  EXPECT_EQ(selfmaint::readElevatedFailure(src),
            "сбор дампов не настроен: записать DumpFolder: reg.exe: код выхода 1: ERROR: Access is denied.");

  // The installed launcher installing itself again copies nothing and loses nothing.
  auto again = selfmaint::runSelfInstallCommand({"install-self", "--target", target_, "--from", installed});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(text(installed), "NEW");
  EXPECT_EQ(text(installed + ".old"), "OLD");
}

TEST_F(ElevatedCommands, InstallSelfOfAMissingSourceLeavesTheTextBesideIt) {
  const std::string src = dir_ / "dl\\zel27-launcher.new.exe";
  ASSERT_TRUE(base::fs::mkdirAll(dir_ / "dl"));
  auto s = selfmaint::runSelfInstallCommand({"install-self", "--target", target_, "--from", src});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::startsWith(s.error().message(), "установить загрузчик в " + target_ + ": ")) << s.error().message();
  EXPECT_EQ(selfmaint::readElevatedFailure(src), s.error().message());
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
};

TEST_F(ElevatedReplacement, RunsInstallSelfFromTheDownloadedFile) {
  FakeElevation fake([](const FakeElevation::call&) { return base::Status(); });
  auto s = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, env_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].exe, downloaded_);
  const words& args = fake.calls[0].args;
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(words(args.begin(), args.begin() + 7),
            (words{"install-self", "--target", dir_ / "L", "--from", downloaded_, "--local-dumps", "on"}));
  EXPECT_EQ(args[7], "--dump-folder");
  EXPECT_TRUE(base::endsWith(args[8], "\\crash.dmp")) << args[8];
}

TEST_F(ElevatedReplacement, FailureCarriesTheChildsTextAndDenialIsMatched) {
  FakeElevation failing([this](const FakeElevation::call&) -> base::Status {
    selfmaint::reportElevatedFailure(downloaded_, base::Error("прежний загрузчик не отодвинулся"));
    return base::Error("установка вернула код 1");
  });
  auto s = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, env_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "установка вернула код 1: прежний загрузчик не отодвинулся");
  EXPECT_FALSE(base::fs::exists(downloaded_ + ".err"));
  EXPECT_EQ(text(current_), "OLD");

  FakeElevation denied([](const FakeElevation::call&) -> base::Status { return base::Error(selfmaint::errElevationDenied); });
  auto d = selfmaint::replaceLauncherPossiblyElevated(current_, downloaded_, env_);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::is(d.error(), selfmaint::errElevationDenied));
}

TEST_F(ElevatedReplacement, OtherRenameFailuresAreNotElevated) {
  FakeElevation fake([](const FakeElevation::call&) { return base::Status(); });
  auto s = selfmaint::replaceLauncherPossiblyElevated(dir_ / "L\\absent.exe", downloaded_, env_);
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
    launcher_ = base::winpath::join({base::winpath::dir(base::fs::executablePath().value()), "zel27-launcher.exe"});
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
  auto ok = selfmaint::runElevated(downloaded_, selfmaint::selfInstallCommandFrom(target_, downloaded_));
  ASSERT_TRUE(ok.has_value()) << ok.error().message() << ": " << selfmaint::readElevatedFailure(downloaded_);
  EXPECT_EQ(base::fs::stat(installed).value().size, base::fs::stat(downloaded_).value().size);
  EXPECT_EQ(text(installed + ".old"), "OLD");

  // The rename in the launcher directory is refused (a directory sits where the backups go), so the
  // replacement goes to the elevated child, which is refused too and says why beside its file.
  ASSERT_TRUE(base::fs::removeFile(installed + ".old"));
  ASSERT_TRUE(base::fs::mkdirAll(installed + ".old"));
  auto s = selfmaint::replaceLauncherPossiblyElevated(installed, downloaded_, env_);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::startsWith(s.error().message(), "установка вернула код 1: установить загрузчик в " + target_ +
                                                        ": прежний загрузчик не отодвинулся: "))
      << s.error().message();
  EXPECT_FALSE(base::fs::exists(downloaded_ + ".err"));
}
