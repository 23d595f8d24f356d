// Activation and rollback: the state transitions with a fake payload runner, the re-registration of
// the version rolled back to, the vanished payload after the cleanup; and the real payload runner
// (argument quoting against CommandLineToArgvW, working directory, environment, exit codes).
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "base/services.h"
#include "base/text.h"
#include "engine/activation.h"
#include "engine/process.h"
#include "model/args.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_rollback.h"
#include "register/registry.h"
#include "support/peer.h"
#include "support/stdout_capture.h"
#include "support/testing.h"
#include "win/bind.h"
#include "base/json_tree.h"

// Table rows name only the fields that matter to them; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using testing_support::CaptureStdout;
using testing_support::ScratchHKCU;
using testing_support::TempDir;

namespace {

// Records every start and answers with the configured outcome.
struct fakeRunner {
  // Kept in call order, failing starts included, so a test can check both how many there were and
  // what each was given.
  std::vector<engine::payloadStart> starts;
  std::optional<std::string> fail;  // the error text of a failing start
};

// Builds a queue entry whose package id joins module and version: "chess" and "1.1" give
// "chess-1.1".
model::downloadItem queued(const std::string& module, const std::string& version, const std::string& state) {
  model::downloadItem i;
  i.package_id = module + "-" + version;
  i.module_id = module;
  i.target_version = version;
  i.state = state;
  return i;
}

// Gives each test its own data directory and registry scratch area and puts the fake runner in the
// place of the payload service, so activation runs whole without starting a program.
class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    env.rootDir = dir.path();
    env.payloadRelpath = "zelshell.exe";
    env.environment = "beta";
    env.protocolScheme = "zel3x-beta";
    env.clientProfile = "zel3x-beta";
    layOutVersions();
    // The lambda reaches the runner through the fixture, so a test may assign a new fakeRunner at
    // any time without installing the service again. The start is recorded before the failure is
    // returned, which lets failed trial runs be checked too.
    runner_.emplace(base::services{.payload = [this](const engine::payloadStart& s) -> base::Status {
      runner.starts.push_back(s);
      if (runner.fail) return base::Error(*runner.fail);
      return {};
    }});
  }
  // Takes the fake service out while the fixture it points to still exists.
  void TearDown() override { runner_.reset(); }

  // Starts from an empty tree because an activation cleans up old versions and some rows delete
  // the directories. Version 1.1 alone has the chess library, which the registration test uses to
  // tell the two apart.
  void layOutVersions() {
    (void)base::fs::removeAll(dir / "versions");
    dir.write("versions/1.0/zelshell.exe", "payload 1.0");
    dir.write("versions/1.1/zelshell.exe", "payload 1.1");
    dir.write("versions/1.1/ZELChessDll.gm", "chess");
  }

  // The state that staging 1.1 over an active 1.0 leaves.
  void arrangeStaged() {
    // A state left by the former row would be loaded by arrange and mix with this one.
    ASSERT_TRUE(base::fs::removeAll(model::stateDir(dir.path())));
    arrange([](model::launcherState& s) {
      s.install->active_version = "1.0";
      s.install->last_successful_version = "1.0";
      s.install->pending_activation_version = "1.1";
      s.install->staging_version = "1.1";
      s.rollback->previous_version = "1.0";
      s.rollback->rollback_candidate = "1.0";
      s.modules->installed = {{"core-shell", "1.0"}};
      // chess appears twice on purpose: a successful activation has to remove both entries, and a
      // command that changes nothing has to keep both.
      s.modules->incomplete = std::vector<std::string>{"chess", "hearts", "chess"};
      // Of these six, activating 1.1 may install core-shell, chess and lang-de, whose version
      // differs by a blank only. hearts failed, the fourth has no module name and bots belongs to
      // 1.0, so it counts only when 1.0 is the version activated.
      s.downloads->items = std::vector<model::downloadItem>{
          queued("core-shell", "1.1", "verified"), queued("chess", "1.1", "verified"),
          queued("hearts", "1.1", "failed"),       queued("", "1.1", "verified"),
          queued("bots", "1.0", "verified"),       queued("lang-de", " 1.1", "verified"),
      };
    });
  }
  // Loads the state, or makes one, applies the change and saves it. A failing ASSERT here leaves
  // only this helper, so the test body goes on after it.
  void arrange(const std::function<void(model::launcherState&)>& change) {
    auto s = model::ensureState(env);
    ASSERT_TRUE(s) << s.error().message();
    change(s->state);
    ASSERT_TRUE(model::saveState(env.rootDir, s->state));
  }
  model::launcherState stateNow() {
    // The outer value tells whether reading worked, the inner one whether there was a state to
    // read; hence the two dereferences below.
    auto s = model::readStandState(env.rootDir);
    EXPECT_TRUE(s && s->has_value());
    return s && s->has_value() ? **s : model::launcherState{};
  }
  std::string clientKey() const { return model::clientRegistryKey(); }

  ScratchHKCU hive;
  TempDir dir;
  model::launcherEnv env;
  fakeRunner runner;

 private:
  // Declared last, so it would also be destroyed before the runner its callback uses.
  std::optional<base::scopedServices> runner_;
};

// One line per row of the state table: what the command leaves in the state.
struct expectedState {
  // The table fills these by position, so a new field in the middle would shift the values of the
  // rows.
  std::string active, lastSuccessful, pending, staging, previous, candidate, reason;
  std::map<std::string, std::string> installed;
  std::vector<std::string> incomplete;
  std::string diagnosticCode, diagnosticStage;
};

// Puts the checked fields into one line, so a failing row shows its whole state at once and not
// just the first field that differs.
std::string describe(const model::launcherState& s) {
  std::string installed;
  for (const auto& [m, v] : s.modules->installed) installed += m + "=" + v + " ";
  return fmt::format("active={} last={} pending={} staging={} previous={} candidate={} reason={} installed=[{}] "
                     "incomplete=[{}] diag={}/{}",
                     s.install->active_version, s.install->last_successful_version, s.install->pending_activation_version,
                     s.install->staging_version, s.rollback->previous_version, s.rollback->rollback_candidate,
                     s.rollback->rollback_reason, installed, base::join(s.modules->incomplete, " "),
                     s.diagnostics->last_error_code, s.diagnostics->last_error_stage);
}
// Fills a real state and formats it with the overload above. Expected and actual text thus share
// defaults, map order and layout and can differ by value alone.
std::string describe(const expectedState& e) {
  model::launcherState s;
  s.install->active_version = e.active;
  s.install->last_successful_version = e.lastSuccessful;
  s.install->pending_activation_version = e.pending;
  s.install->staging_version = e.staging;
  s.rollback->previous_version = e.previous;
  s.rollback->rollback_candidate = e.candidate;
  s.rollback->rollback_reason = e.reason;
  for (const auto& [m, v] : e.installed) s.modules->installed[m] = v;
  s.modules->incomplete = e.incomplete;
  s.diagnostics->last_error_code = e.diagnosticCode;
  s.diagnostics->last_error_stage = e.diagnosticStage;
  return describe(s);
}

// Each row starts from the same staged state, may change it, runs one command, and then checks the
// error, the printed object, the payload starts and the state left on disk.
TEST_F(Activation, StateTransitions) {
  enum class op { activate, rollback };
  // Also serves as the expected result where a command must fail without touching the state.
  const expectedState staged{"1.0", "1.0", "1.1", "1.1", "1.0", "1.0", "", {{"core-shell", "1.0"}}, {"chess", "hearts", "chess"}};
  // " 1.1" is the same version as "1.1" (model::sameVersion): its verified module lives in it too.
  const expectedState done{"1.1", "1.1", "", "", "1.0", "1.0", "", {{"core-shell", "1.1"}, {"chess", "1.1"}, {"lang-de", "1.1"}},
                           {"hearts"}};
  struct row {
    const char* name;
    op command;
    // Null leaves the staged state unchanged.
    std::function<void(model::launcherState&)> change;  // applied to the staged state
    std::string target;                                    // -target-version
    bool exec = false;
    std::string profile = "zel3x-beta";
    // Error text the fake runner answers with; empty lets the trial run succeed.
    std::optional<std::string> runnerFails;
    std::string error;                   // "" for success
    // The part after the first = is JSON text, so strings carry their quotes and booleans do not.
    std::vector<std::string> printed;    // "key=value" lines of the printed object that matter
    bool printsNothing = false;
    // An empty list means no start at all; a list holding one empty list means one start without
    // arguments.
    std::vector<std::vector<std::string>> startArgs;  // the payload's arguments, one list per start
    expectedState after;
    bool noVersions = false;  // no version directory on disk (else the state would find one)
  } rows[] = {
      // --- activation
      {"nothing pending, a version active: no output", op::activate,
       [](model::launcherState& s) { s.install->pending_activation_version = " "; }, "", false, "zel3x-beta", {}, "",
       {}, true, {}, {"1.0", "1.0", " ", "1.1", "1.0", "1.0", "", {{"core-shell", "1.0"}}, {"chess", "hearts", "chess"}}},
      {"nothing pending, nothing active", op::activate,
       [](model::launcherState& s) {
         // With neither a pending nor an active version the command has nothing to fall back on
         // and must report an error; with an active one, as in the row before, it ends quietly.
         s.install->pending_activation_version = "";
         s.install->active_version = "";
       },
       "", false, "zel3x-beta", {}, "нечего активировать: нет ни установленной версии, ни версии, ожидающей переключения",
       {}, true, {}, {"", "1.0", "", "1.1", "1.0", "1.0", "", {{"core-shell", "1.0"}}, {"chess", "hearts", "chess"}}, true},
      {"payload of the target missing: nothing changes", op::activate, nullptr, "1.2", false, "zel3x-beta", {},
       "payload for activation does not exist: " + dir / "versions\\1.2\\zelshell.exe", {}, true, {}, staged},
      {"activation without a trial run", op::activate, nullptr, "", false, "zel3x-beta", {}, "",
       {"previous_version=\"1.0\"", "active_version=\"1.1\"", "launch_attempted=false", "rolled_back=false",
        "payload_path=\"" + base::replaceAll(dir / "versions\\1.1\\zelshell.exe", "\\", "\\\\") + "\""},
       false, {}, done},
      {"trial run with the client profile", op::activate, nullptr, "", true, "zel3x-beta", {}, "",
       {"launch_attempted=true", "rolled_back=false", "active_version=\"1.1\""}, false, {{"--profile=zel3x-beta"}}, done},
      {"trial run without a profile passes no argument", op::activate, nullptr, "", true, "", {}, "",
       {"rolled_back=false"}, false, {{}}, done},
      {"trial run fails: the former version is active again", op::activate, nullptr, "", true, "zel3x-beta",
       "zelshell.exe завершился с кодом 1", "",
       {"previous_version=\"1.0\"", "active_version=\"1.0\"", "launch_attempted=true", "rolled_back=true",
        "registered_entries=0", "installed_games=0"},
       false, {{"--profile=zel3x-beta"}},
       {"1.0", "1.0", "", "", "1.0", "1.0", "activation_launch_failed", {{"core-shell", "1.0"}}, {"chess", "hearts", "chess"},
        "activation_launch_failed", "activate"}},
      {"activating the active version", op::activate, nullptr, "1.0", false, "zel3x-beta", {}, "",
       {"previous_version=\"1.0\"", "active_version=\"1.0\""}, false, {},
       {"1.0", "1.0", "", "", "1.0", "1.0", "", {{"core-shell", "1.0"}, {"bots", "1.0"}}, {"chess", "hearts", "chess"}}},
      // --- rollback
      {"rollback to the candidate", op::rollback,
       [](model::launcherState& s) {
         // The blanks around the candidate are ignored when 1.1 becomes active, but the stored
         // candidate keeps them. The printed previous_version names the version returned to, 1.1,
         // while the state's own previous version stays 1.0. The list of installed modules is
         // emptied.
         s.install->active_version = "1.0";
         s.rollback->rollback_candidate = " 1.1 ";
       },
       "", false, "zel3x-beta", {}, "", {"previous_version=\"1.1\"", "active_version=\"1.1\""}, false, {},
       {"1.1", "1.0", "", "", "1.0", " 1.1 ", "manual_rollback", {}, {"chess", "hearts", "chess"}}},
      {"rollback without a candidate takes the previous version", op::rollback,
       [](model::launcherState& s) {
         // An empty candidate makes the command fall back to the previous version, 1.0.
         s.install->active_version = "1.1";
         s.rollback->rollback_candidate = "";
       },
       "", false, "zel3x-beta", {}, "", {"previous_version=\"1.0\"", "active_version=\"1.0\""}, false, {},
       {"1.0", "1.0", "", "", "1.0", "", "manual_rollback", {}, {"chess", "hearts", "chess"}}},
      {"rollback without a target", op::rollback,
       [](model::launcherState& s) {
         // A candidate made of blanks counts as none, so with an empty previous version there is
         // no target left. Pending and staging must then stay at 1.1.
         s.rollback->rollback_candidate = " ";
         s.rollback->previous_version = "";
       },
       "", false, "zel3x-beta", {}, "rollback target is not available in state", {}, true, {},
       {"1.0", "1.0", "1.1", "1.1", "", " ", "", {{"core-shell", "1.0"}}, {"chess", "hearts", "chess"}}},
      {"rollback to a version whose directory is gone", op::rollback,
       [](model::launcherState& s) { s.rollback->rollback_candidate = "0.9"; }, "", false, "zel3x-beta", {},
       "откатиться на версию 0.9 нельзя: её каталога " + dir / "versions\\0.9" + " больше нет", {}, true, {},
       {"1.0", "1.0", "1.1", "1.1", "1.0", "0.9", "", {{"core-shell", "1.0"}}, {"chess", "hearts", "chess"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Comes before the state is arranged, because the state looks at the version directories on
    // disk.
    layOutVersions();
    arrangeStaged();
    if (r.change) arrange(r.change);
    // Done after both arranging steps, as they need no payload and layOutVersions has just put the
    // directories back.
    if (r.noVersions) {
      ASSERT_TRUE(base::fs::removeAll(dir / "versions"));
    }
    // The environment is shared by the rows, so these are set even when a row uses the defaults.
    env.args->targetVersion = r.target;
    env.args->execPayload = r.exec;
    env.clientProfile = r.profile;
    // A new runner also forgets the starts of the former row.
    runner = fakeRunner{{}, r.runnerFails};

    // Opened right before the command so that it holds this command's output and nothing else.
    CaptureStdout out;
    base::Status s = r.command == op::activate ? engine::runActivateVersion(env) : engine::runRollback(env);
    std::string printed = out.text();
    if (r.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // Must stop here on success, since there would be no error to read the message from.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), r.error);
    }
    if (r.printsNothing) {
      EXPECT_EQ(printed, "");
    } else {
      // Also the row of a failed trial run comes through here: the rollback it causes is a result
      // to print, not an error of the command.
      auto doc = base::json::parse(printed);
      ASSERT_TRUE(doc) << printed;
      for (const auto& kv : r.printed) {
        // Splits at the first =, so a value may contain further ones. For active_version="1.1" the
        // value compared is the quoted text "1.1".
        auto eq = kv.find('=');
        std::string key = kv.substr(0, eq);
        ASSERT_TRUE(doc->contains(key)) << key << " in " << printed;
        EXPECT_EQ((*doc)[key].dump(), kv.substr(eq + 1)) << key;
      }
      EXPECT_EQ((*doc)["state_path"], model::statePath(dir.path()));
    }
    // Stops on a wrong count, because the loop below indexes both lists.
    ASSERT_EQ(runner.starts.size(), r.startArgs.size());
    for (size_t i = 0; i < r.startArgs.size(); ++i) {
      EXPECT_EQ(runner.starts[i].args, r.startArgs[i]);
      // The path can be fixed because the rows that start a payload all activate 1.1.
      EXPECT_EQ(runner.starts[i].path, dir / "versions\\1.1\\zelshell.exe");
      EXPECT_EQ(runner.starts[i].workDir, dir / "versions\\1.1");  // the payload's own directory
      EXPECT_TRUE(runner.starts[i].stdio == engine::payloadStdio::inherit);
      // A trial run is judged by its exit code, so the start has to wait for the end.
      EXPECT_TRUE(runner.starts[i].wait == engine::payloadWait::untilExit);
    }
    model::launcherState after = stateNow();
    EXPECT_EQ(describe(after), describe(r.after));
    if (r.runnerFails) {
      // The message is not part of describe, so it is compared here: the runner's own text has to
      // reach the diagnostics unchanged.
      EXPECT_EQ(after.diagnostics->last_error_message, *r.runnerFails);
    }
  }
}

// Follows the registry through a full round: activating 1.1 writes its directory and its chess
// module, and going back to 1.0 has to rewrite the first and remove the second.
TEST_F(Activation, RegistersTheActivatedVersionAndRollbackRegistersTheOneItReturnsTo) {
  arrangeStaged();
  {
    // The block ends this capture before the next one begins.
    CaptureStdout out;
    ASSERT_TRUE(engine::runActivateVersion(env));
    auto doc = base::json::parse(out.text());
    ASSERT_TRUE(doc);
    EXPECT_GE((*doc)["registered_entries"].get<int64_t>(), 1);
    EXPECT_EQ((*doc)["installed_games"], 1);  // chess
  }
  // readString gives the value first and then whether it was found.
  EXPECT_EQ(reg::readString(clientKey(), "InstallRoot").first, dir / "versions\\1.1");
  EXPECT_EQ(reg::readString(reg::ClientKey(clientKey(), "chess"), "RoomType").first, "8");

  CaptureStdout out;
  // Needs the directory of 1.0 to have survived the activation's cleanup, since a rollback to a
  // missing directory is refused.
  ASSERT_TRUE(engine::runRollback(env));
  // The registry describes 1.0 again: its directory, and no chess module, which 1.0 does not have.
  EXPECT_EQ(reg::readString(clientKey(), "InstallRoot").first, dir / "versions\\1.0");
  // Checks the found flag, as an empty text alone would not tell a missing value from an empty
  // one.
  EXPECT_FALSE(reg::readString(reg::ClientKey(clientKey(), "chess"), "RoomType").second);
  // Reads the default value of the command key. The path is quoted because it may contain blanks,
  // and "%1" is where Windows puts the opened link.
  EXPECT_EQ(reg::readString("Software\\Classes\\zel3x-beta\\shell\\open\\command", "").first,
            "\"" + dir / "versions\\1.0\\zelshell.exe" + "\" --profile=zel3x-beta \"%1\"");
  // A second rollback gives the same result.
  ASSERT_TRUE(engine::runRollback(env));
  // The candidate is still 1.0 after the first rollback, so the second one does not swing back to
  // 1.1.
  EXPECT_EQ(stateNow().install->active_version, "1.0");
}

TEST_F(Activation, PayloadRemovedByTheCleanupFailsTheActivation) {
  // A payload path that leads into an old version directory, which the cleanup removes.
  dir.write("versions/0.9/zelshell.exe", "payload 0.9");
  // From versions\1.1 this leads to versions\0.9\zelshell.exe. The file exists when the activation
  // begins, so the first check passes; the cleanup then removes 0.9, which is neither the active
  // version nor the one to roll back to.
  env.payloadRelpath = "..\\0.9\\zelshell.exe";
  arrangeStaged();
  CaptureStdout out;
  base::Status s = engine::runActivateVersion(env);
  ASSERT_FALSE(s);
  // The message shows the path with the .. step already resolved.
  const std::string p = dir / "versions\\0.9\\zelshell.exe";
  EXPECT_EQ(s.error().message(), "после уборки старых версий пропали файлы активной версии 1.1: " + p +
                                     " не найден. Запустите загрузчик ещё раз — он переустановит эту версию");
  EXPECT_EQ(out.text(), "");
  model::launcherState after = stateNow();
  EXPECT_EQ(after.diagnostics->last_error_code, "cleanup_removed_active_version");
  EXPECT_EQ(after.diagnostics->last_error_stage, "activate");
  // The switch is not undone: 1.1 stays active and the diagnostics tell what happened to it.
  EXPECT_EQ(after.install->active_version, "1.1");
}

// --- the real runner -------------------------------------------------------------------------------

const win::Proc<decltype(::CommandLineToArgvW)> pCommandLineToArgvW{L"shell32.dll", "CommandLineToArgvW"};

// Lets Windows itself take a command line apart, so the quoting is tested against the parser and
// not against a second copy of its rules.
std::vector<std::string> splitByWindows(const std::string& line) {
  int n = 0;
  wchar_t** argv = pCommandLineToArgvW(base::wide(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(base::narrow(argv[i]));
  // The pointers and the strings they lead to lie in one block, so one call frees them; the texts
  // were copied out before it.
  LocalFree(argv);
  return out;
}

TEST(PayloadCommandLine, WindowsGivesTheArgumentsBack) {
  // Each entry is a case of its own for quoting: an empty argument would vanish without quotes,
  // blanks and tabs would split it, and backslashes at the end would swallow the closing quote
  // unless doubled. Backslashes elsewhere must stay single.
  const std::vector<std::string> args = {
      "--profile=zel3x-beta", "", "two words", "tab\there", "a\\b", "trailing\\", "trailing two\\\\", "quote\"inside",
      "\\\"", "ends with space ", "Профиль №2", "C:\\Program Files\\x\\",
  };
  // Has a blank in it, so the program name needs quotes as well or it would be split.
  const std::string program = "C:\\Program Files\\Zel\\zelshell.exe";
  // Windows returns the program as the first argument.
  std::vector<std::string> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(splitByWindows(engine::windowsCommandLine(program, args)), want);
  EXPECT_EQ(engine::quoteWindowsArg("--profile=zel3x-beta"), "--profile=zel3x-beta");  // left as it is
}

// Starts a small helper program for real. It appends a JSON line about its arguments, directory
// and environment to the file named in a variable, and the test reads that file afterwards.
class RealRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    payload = base::narrow(testing_support::binaryDir()) + "\\fake_payload.exe";
    ASSERT_TRUE(base::fs::exists(payload)) << payload;
    out = dir / "starts.jsonl";
    SetEnvironmentVariableW(L"ZEL27_FAKE_PAYLOAD_OUT", base::wide(out).c_str());
    // Set in the test's own process, so that its absence in the child proves that the runner took
    // it out.
    SetEnvironmentVariableW(L"ZEL27_SELFUPDATE_DONE", L"1");
  }
  // A null value deletes the variable. These belong to the whole process, so without this an exit
  // code set by one test would reach the children of the next.
  void TearDown() override {
    SetEnvironmentVariableW(L"ZEL27_FAKE_PAYLOAD_OUT", nullptr);
    SetEnvironmentVariableW(L"ZEL27_FAKE_PAYLOAD_EXIT", nullptr);
    SetEnvironmentVariableW(L"ZEL27_SELFUPDATE_DONE", nullptr);
  }
  // Reads one document per start; a file that does not exist yet gives an empty list.
  std::vector<nlohmann::json> starts() {
    std::vector<nlohmann::json> docs;
    for (const auto& line : base::split(base::fs::readFile(out).value_or(""), "\n")) {
      // The newline after the last line leaves an empty piece behind it.
      if (line.empty()) continue;
      auto d = base::json::parse(line);
      // EXPECT, because ASSERT cannot be used in a function that returns a value.
      EXPECT_TRUE(d) << line;
      if (d) docs.push_back(*d);
    }
    return docs;
  }
  TempDir dir;
  std::string payload, out;
};

TEST_F(RealRunner, StartsInTheGivenDirectoryWithoutTheSelfUpdateMarker) {
  // The blank in the name checks that the directory reaches the child whole.
  std::string work = dir / "work dir";
  ASSERT_TRUE(base::fs::mkdirAll(work));
  // The arguments hold a blank, a quote, a backslash at the end and an empty text, the hard cases
  // for quoting, this time through a real start. With no wait mode named, the call returns after
  // the child has ended, so its line can be read at once.
  engine::payloadStart start{payload, {"--profile=zel3x beta", "a\"b\\", ""}, work};
  ASSERT_TRUE(engine::startPayloadProcess(start));
  auto docs = starts();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["args"], nlohmann::json({"--profile=zel3x beta", "a\"b\\", ""}));
  // Windows paths ignore case, and the child may report its directory in another spelling.
  EXPECT_TRUE(base::winpath::equalFold(docs[0]["cwd"].get<std::string>(), work)) << docs[0]["cwd"];
  // The parent has the marker set to 1, the child must see none.
  EXPECT_TRUE(docs[0]["selfupdate_done"].is_null());
}

TEST_F(RealRunner, ExitCodesAndStartFailures) {
  // The child inherits this and ends with 3. It stays set for the detached start below, which
  // therefore succeeds despite the same exit code.
  SetEnvironmentVariableW(L"ZEL27_FAKE_PAYLOAD_EXIT", L"3");
  base::Status s = engine::startPayloadProcess({payload, {}, dir.path()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), payload + " завершился с кодом 3");

  // A detached start does not wait, so the exit code does not count.
  s = engine::startPayloadProcess({payload, {}, dir.path(), engine::payloadStdio::nullDevice, engine::payloadWait::detached});
  EXPECT_TRUE(s);

  s = engine::startPayloadProcess({dir / "missing.exe", {}, dir.path()});
  ASSERT_FALSE(s);
  // 2 is the Windows code for a file not found: a start that fails keeps the system's error,
  // unlike a program that ran and ended badly.
  EXPECT_EQ(base::winCode(s.error()), 2u);
}

}  // namespace
