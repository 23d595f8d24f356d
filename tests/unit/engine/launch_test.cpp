/*
 * Checks how the launcher builds the client's arguments, tells whether the client is running, and
 * starts or merely reports the active payload. The tests work on real files in a temporary
 * directory: a saved state names the active version, and the payload lies under that version's
 * directory. Process starts go to a recording callback, so path, arguments, working directory,
 * stdio and wait mode can be compared without running a client. A running client is imitated by a
 * file handle that refuses write sharing. State and version directory have to be in place before
 * the launch call, because the launch reads both from disk.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/services.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "content/verify.h"
#include "engine/launch.h"
#include "engine/process.h"
#include "model/args.h"
#include "model/state.h"
#include "model/state_install.h"
#include "support/stdout_capture.h"
#include "support/test_clock.h"
#include "support/testing.h"
#include "support/run_env.h"
#include "base/json_tree.h"

namespace {

using strings = std::vector<std::string>;
using testing_support::CaptureStdout;
using testing_support::TempDir;

// The payload path is relative to a version's directory: with version 1.0.0 it resolves to
// versions/1.0.0/bin/zelshell.exe under the root. The tests write their payloads to that same
// place, so a change here must be made there too.
model::launcherEnv envFor(const std::string& root) {
  model::launcherEnv e = testing_support::runEnv(root);
  e.clientProfile = "zel3x";
  e.payloadRelpath = "bin/zelshell.exe";
  return e;
}

// The test binary is itself a running image, which gives a file truly held by a process without
// starting one. The returned length leaves out the terminating null, so the view covers just the
// path.
std::string ownExecutable() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return base::narrow(std::wstring_view(buf, n));
}

// --- the client's arguments ----------------------------------------------------------------------------

TEST(PayloadArgs, ProfileThenSanitisedAccountProfile) {
  // Sanitising lowers the letters and drops blanks, '#', '!', '?' and '.', while digits, '_' and
  // '-' stay: "Work Profile #2" becomes workprofile2, and "Main_one-2" becomes main_one-2. The
  // launcher's own profile is passed on unchanged.
  struct {
    std::string clientProfile;
    std::string account;
    strings want;
  } cases[] = {
      {"zel3x", "Work Profile #2", {"--profile=zel3x", "--auth-profile=workprofile2"}},
      {"zel3x-beta", "", {"--profile=zel3x-beta"}},
      {"zel3x", "#!? .", {"--profile=zel3x"}},  // nothing survives: no second argument
      {"", "Main_one-2", {"--auth-profile=main_one-2"}},
      {"", "", {}},  // neither: no arguments at all
  };
  for (const auto& c : cases) {
    model::launcherEnv env;
    env.clientProfile = c.clientProfile;
    EXPECT_EQ(engine::payloadArgsWithAuth(c.account, env), c.want) << c.clientProfile << " / " << c.account;
  }
}

// --- whether the client runs ---------------------------------------------------------------------------

TEST(ClientRunning, ImageOfARunningProcessIsHeld) {
  TempDir dir;
  EXPECT_TRUE(engine::fileHeldByRunningImage(ownExecutable()));
  EXPECT_FALSE(engine::fileHeldByRunningImage(dir.write("idle.exe", "MZ")));
  // A missing file (error 2) and a path that cannot name a file are no signs of a running client.
  EXPECT_FALSE(engine::fileHeldByRunningImage(dir / "missing.exe"));
  // A control character and '?' are both barred from Windows file names, so the open fails for
  // another reason than a missing file. The hex escape ends at 'n' because that is no hex digit; a
  // name starting with a to f would be swallowed by it.
  EXPECT_FALSE(engine::fileHeldByRunningImage(dir / "bad\x01name?.exe"));
}

// Sharing only reads makes a later open for writing fail with a sharing violation, which is the
// sign the check looks for. That lets a plain handle stand for a running client.
TEST(ClientRunning, HeldOpenWithoutWriteSharingCountsAsRunning) {
  TempDir dir;
  const std::string p = dir.write("bin/zelshell.exe", "MZ");
  HANDLE h = CreateFileW(base::wide(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // CreateFileW reports failure with this value and not with null. The assertion stops the test
  // here, since without the handle the next expectation would fail for a misleading reason.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(engine::fileHeldByRunningImage(p));  // error 32
  CloseHandle(h);
  EXPECT_FALSE(engine::fileHeldByRunningImage(p));
}

TEST(ClientRunning, AsksTheStateWithoutWritingIt) {
  TempDir dir;
  model::launcherEnv env = envFor(dir.path());
  const std::string statePath = model::statePath(dir.path());

  // No state file: not running, and no state file is made by asking.
  EXPECT_FALSE(engine::clientRunning(env));
  EXPECT_EQ(engine::activePayloadPath(env), "");
  EXPECT_FALSE(base::fs::exists(statePath));

  // The state is written at another time than now, so any rewrite shows in its run stamps.
  auto st = [&] {
    // The test clock lives only inside the lambda, so the state gets the old stamp and the later
    // questions run on the normal clock.
    testing_support::TestClock clock(base::fromUnix(1740821400));
    return model::ensureState(env);
  }();
  ASSERT_TRUE(st) << st.error().message();
  // The blanks are deliberate: the path expected below has plain 1.0.0, so the lookup must trim
  // the stored version.
  st->state.install->active_version = " 1.0.0 ";
  ASSERT_TRUE(model::saveState(dir.path(), st->state));
  // Writing the payload also creates the version directory, which must exist before the next
  // question or the load would forget the active version.
  const std::string payload = dir.write("versions/1.0.0/bin/zelshell.exe", "MZ");
  const std::string before = *base::fs::readFile(statePath);

  EXPECT_EQ(engine::activePayloadPath(env), payload);
  EXPECT_FALSE(engine::clientRunning(env));
  HANDLE h = CreateFileW(base::wide(payload).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(engine::clientRunning(env));
  CloseHandle(h);

  // Comparing the whole text catches a changed stamp as well as a trimmed active version written
  // back.
  EXPECT_EQ(*base::fs::readFile(statePath), before);
}

// --- starting the payload ----------------------------------------------------------------------------

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start is recorded before the error is returned, so a failed start still counts in
    // starts. Tests set runnerError to choose the outcome.
    runner_.emplace(base::services{.payload = [this](const engine::payloadStart& s) -> base::Status {
      starts.push_back(s);
      if (runnerError) return *runnerError;
      return {};
    }});
  }
  // The callback holds a pointer to this fixture, so the services are dropped while the members it
  // uses still exist.
  void TearDown() override { runner_.reset(); }
  // The window's record that a start's check lands in.
  model::updateRun record_;

  // The version directory must exist: a load forgets an active version whose directory is gone.
  void activate(const std::string& version) {
    // A blank version gets no directory, which lets tests save "no active version". Otherwise the
    // directory takes the trimmed name while the state keeps the text as given. A failed assertion
    // in this helper leaves only the helper, and the calling test goes on.
    if (!base::isBlank(version)) {
      ASSERT_TRUE(base::fs::mkdirAll(dir / ("versions/" + base::trimmed(version))));
    }
    auto st = model::ensureState(env);
    ASSERT_TRUE(st) << st.error().message();
    st->state.install->active_version = version;
    ASSERT_TRUE(model::saveState(dir.path(), st->state));
  }
  // Kept apart from activate so that a test can have an active version whose payload is missing.
  std::string installPayload(const std::string& version) {
    return dir.write("versions/" + version + "/bin/zelshell.exe", "MZ");
  }

  // Must stay declared before env, whose initialiser reads the directory's path.
  TempDir dir;
  model::launcherEnv env = envFor(dir.path());
  std::vector<engine::payloadStart> starts;
  std::optional<base::Error> runnerError;

 private:
  std::optional<base::scopedServices> runner_;
};

TEST_F(LaunchTest, StartPayloadAsStartsDetachedInItsDirectory) {
  activate("1.0.0");
  const std::string payload = installPayload("1.0.0");
  auto s = engine::startPayloadAs(nullptr, "Work Profile #2", env, record_);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, payload);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(starts[0].args, (strings{"--profile=zel3x", "--auth-profile=workprofile2"}));
  // Windows paths ignore letter case, so the directories are compared the same way.
  EXPECT_TRUE(base::winpath::equalFold(starts[0].workDir, base::winpath::dir(payload)));
  EXPECT_EQ(starts[0].stdio, engine::payloadStdio::nullDevice);
  EXPECT_EQ(starts[0].wait, engine::payloadWait::detached);
}

TEST_F(LaunchTest, StartPayloadAsChecksOnlyWhileTheClientIsNotRunning) {
  activate("1.0.0");
  const std::string payload = installPayload("1.0.0");

  // The client holds its image: no check (its files are in use), and the second client starts.
  HANDLE h = CreateFileW(base::wide(payload).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The report held before the call is the baseline: an equal value afterwards means no check
  // landed in the record, a different one means that it did.
  auto before = record_.lastVerifyReport();
  ASSERT_TRUE(engine::startPayloadAs(nullptr, "", env, record_));
  EXPECT_EQ(record_.lastVerifyReport(), before);
  // Releasing the handle is the only change between the two halves, so the new report below comes
  // from the client no longer counting as running.
  CloseHandle(h);
  EXPECT_EQ(starts.size(), 1u);

  // Not running: the installation is checked first.
  ASSERT_TRUE(engine::startPayloadAs(nullptr, "", env, record_));
  EXPECT_NE(record_.lastVerifyReport(), before);
  EXPECT_EQ(starts.size(), 2u);
}

TEST_F(LaunchTest, StartPayloadAsFailures) {
  // No active version.
  activate("  ");
  auto s = engine::startPayloadAs(nullptr, "", env, record_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "активная версия не выбрана");

  // The payload is missing.
  activate("1.0.0");
  // The message must name the full path, so the expected text is built with the same separators as
  // a resolved path.
  const std::string expected = base::winpath::join({dir.path(), "versions", "1.0.0", "bin", "zelshell.exe"});
  s = engine::startPayloadAs(nullptr, "", env, record_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "исполняемый файл клиента не найден: " + expected);

  // The start fails: the cause is kept.
  installPayload("1.0.0");
  base::Error cause = base::winError(193, "CreateProcessW: bad image");
  runnerError = cause;
  s = engine::startPayloadAs(nullptr, "", env, record_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "запуск клиента: CreateProcessW: bad image");
  // Wrapping adds a prefix to the message, yet the Windows code must still be readable from the
  // outer error.
  EXPECT_EQ(base::winCode(s.error()), 193u);
  // Only the third attempt reached the runner; the first two failed before any start was tried.
  EXPECT_EQ(starts.size(), 1u);
}

TEST_F(LaunchTest, DryRunReportsThePayloadAndStartsNothing) {
  activate("1.0.0");
  const std::string payload = installPayload("1.0.0");
  CaptureStdout out;
  auto s = engine::runLaunch(env);
  const std::string text = out.text();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(starts.empty());
  auto doc = base::json::parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ((*doc)["mode"], "dry-run");
  EXPECT_EQ((*doc)["active_version"], "1.0.0");
  EXPECT_EQ((*doc)["payload_path"], payload);
  EXPECT_FALSE(doc->contains("verify"));  // nothing to say about the check
  // Lookups by key cannot see layout, so the raw text pins the key order and the two-space indent.
  EXPECT_TRUE(text.starts_with("{\n  \"mode\": \"dry-run\",\n  \"active_version\"")) << text;
}

TEST_F(LaunchTest, ExecWaitsForThePayloadWithTheProfileOnly) {
  // This flag turns the report into a real start. Unlike startPayloadAs, this path passes no
  // account profile, shares the launcher's stdio and waits for the exit.
  env.args->execPayload = true;
  activate("1.0.0");
  const std::string payload = installPayload("1.0.0");
  CaptureStdout out;
  auto s = engine::runLaunch(env);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(out.text(), "");  // a successful start prints nothing of its own
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].path, payload);
  EXPECT_EQ(starts[0].args, strings{"--profile=zel3x"});
  EXPECT_TRUE(base::winpath::equalFold(starts[0].workDir, base::winpath::dir(payload)));
  EXPECT_EQ(starts[0].stdio, engine::payloadStdio::inherit);
  EXPECT_EQ(starts[0].wait, engine::payloadWait::untilExit);

  // With no profile the argument list is empty, not a "--profile=" without a value. The second
  // start is appended, hence back().
  env.clientProfile.clear();
  ASSERT_TRUE(engine::runLaunch(env));
  EXPECT_EQ(starts.back().args, strings{});
}

TEST_F(LaunchTest, LaunchFailures) {
  CaptureStdout out;
  // No active version.
  activate("");
  auto s = engine::runLaunch(env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "active_version is not set in state");

  // The payload is missing.
  activate("1.0.0");
  // Still a dry run here: the payload's existence is checked even when nothing would be started.
  s = engine::runLaunch(env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "resolved payload does not exist: " +
                                     base::winpath::join({dir.path(), "versions", "1.0.0", "bin", "zelshell.exe"}));

  // The payload ends badly: the cause is kept.
  installPayload("1.0.0");
  env.args->execPayload = true;
  runnerError = base::Error("zelshell.exe завершился с кодом 3");
  s = engine::runLaunch(env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "launch payload: zelshell.exe завершился с кодом 3");
  // The outer error holds the runner's error as its single cause, so callers can reach the
  // original and not just its text.
  ASSERT_EQ(s.error().causes().size(), 1u);
  EXPECT_TRUE(s.error().causes()[0].sameAs(*runnerError));
  // One capture spans all three failures, so none of them may print a partial report.
  EXPECT_EQ(out.text(), "");
}

TEST_F(LaunchTest, LocalManifestNeverBlocks) {
  // Only the server's word can refuse a launch; a local file saying "blocked" does not.
  env.manifestFile = dir.write("manifest.json", R"({"schema_version": 1, "client_version_status": "blocked",
    "available_versions": [{"version": "1.0.0", "status": "available"}], "packages": []})");
  activate("1.0.0");
  installPayload("1.0.0");
  CaptureStdout out;
  auto s = engine::runLaunch(env);
  const std::string text = out.text();
  ASSERT_TRUE(s) << s.error().message();
  auto doc = base::json::parse(text);
  ASSERT_TRUE(doc) << text;
  // Reaching the ordinary report shows that the blocked status in the file did not stop the
  // launch.
  EXPECT_EQ((*doc)["mode"], "dry-run");
}

}  // namespace
