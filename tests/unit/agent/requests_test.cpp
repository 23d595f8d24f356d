// The agent requests through a real pipe server against a test release under a temp root: the event
// sequences of status, plan, install and verify, the answers while the install gate is held, the
// classification of engine errors, and the progress relay with the hook it replaces.
#include "agent/requests.h"

#include <windows.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipe_client.h"

#include "agent/channel.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "model/languages.h"
#include "content/moduleinstall.h"
#include "content/verify_fixture.h"
#include "delivery/download.h"
#include "model/errors.h"
#include "model/installgate.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_modules.h"
#include "support/stdout_capture.h"
#include "support/peer.h"
#include "support/test_language.h"
#include "base/json_tree.h"

namespace {

using namespace std::chrono_literals;
using namespace verifytest;

using agenttest::dialAgent;
using agenttest::readToEnd;

// The install lets the gate go right after its writer ended, which the client sees as the end of
// the stream: a moment later, at most.
bool gateFreedSoon() {
  // 6000 rounds of 10 ms make the minute. The gate is looked at before each sleep, so a gate that
  // is already free costs no wait.
  for (int i = 0; i < 6000; ++i) {  // a moment on a quiet machine; up to a minute on a busy one
    if (!model::installGateHeld()) return true;
    Sleep(10);
  }
  return false;
}

// A line that isn't JSON is recorded as a failure and an empty value is returned, so the caller
// goes on and its own checks fail too instead of the test crashing.
base::JSON parsed(const std::string& line) {
  auto j = base::json::parse(line);
  EXPECT_TRUE(j) << line;
  return j.value_or(base::JSON{});
}



// A data root whose active version 1.0 holds the core module; the release offers chess (which needs
// a board module) and a chess bot. Packages come only from the store: the server leads nowhere. The
// root is served by a real agent channel with the real request handler.
class AgentRequests : public Installation {
 protected:
  // The order matters: the base fixture sets up first, then the environment name is chosen, and
  // only then are the pipe name and the channel derived from it. Serving starts last, when the
  // members a request needs are in place.
  void SetUp() override {
    Installation::SetUp();
    language.emplace("");
    model::setClientRegistryKey(model::clientRegistryKeyFor("prod"));
    static int n = 0;
    // The process id keeps test processes running side by side apart, the counter the tests within
    // one process: process 4711 gets "agreq4711-1", then "agreq4711-2". Without them a client
    // could reach another test's server.
    env.environment = "agreq" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
    env.payloadRelpath = "zelshell.exe";
    auto session = win::CurrentSessionID();
    ASSERT_TRUE(session);
    // Built from the same environment and session as the channel's own pipe, so that ask() dials
    // the server started here.
    name_ = agent::agentPipeName(env.environment, *session);
    // An error the channel reports fails the test, even when the answer looks right. The handler
    // shares runs_ with the fixture, so a test can watch through run_ the very run an install
    // request works on.
    channel_ = agent::newAgentChannel(env, [](const base::Error& e) { ADD_FAILURE() << e.message(); },
                                      agent::requestHandlerFor(runs_));
    channel_->serve();
  }
  void TearDown() override {
    // The channel stops first, since its handler works on the directory, the language and the gate
    // that are given up after it.
    channel_->suspend();
    // Lets the gate go for the next test, also when this one left early at a failed assertion.
    otherHolder.reset();
    language.reset();
    Installation::TearDown();
  }
  std::optional<testing_support::TestSystemLanguage> language;

  // Puts core in place as the sole installed module and leaves the package store alone. A test
  // that wants a module to be installable without the server has to cache its package itself after
  // this call.
  void release(const std::function<void(model::launcherState&)>& adjust = {}) {
    std::vector<model::releaseManifestPackage> entries;
    for (const auto* b : {&core, &chess, &board, &bot}) entries.push_back(b->entry);
    versionManifest(entries);
    state(kVersion, {"core"}, adjust);
    placeFiles(core);
  }
  // Without a version directory start-up finds nothing to take for the active version either.
  void noActiveVersion() {
    // Both steps are needed: the state names no version, and the directory that start-up could
    // take for one is gone.
    state("");
    ASSERT_TRUE(base::fs::removeAll(versionDir()));
  }
  // One request line and every event line of its answer.
  std::vector<std::string> ask(const std::string& request) {
    // One connection carries one request: the answer has no end mark of its own, so the server's
    // closing of the pipe is what ends the read.
    win::PipeFile pipe = dialAgent(name_);
    // dialAgent has already recorded the failure, so an empty answer is enough here.
    if (!pipe) return {};
    EXPECT_TRUE(pipe.write(request + "\n"));
    return readToEnd(pipe);
  }
  std::vector<std::string> askQuietly(const std::string& request) {
    // The server runs in this same process, so its output goes to this stdout. The capture has to
    // last until the answer is complete, which it does as the local outlives the return
    // expression.
    testing_support::CaptureStdout out;  // the install prints its own result, as the command does
    return ask(request);
  }

  testing_support::ScratchHKCU hkcu;
  BuiltPackage core = modulePackage("core", {{"zelshell.exe", "MZ"}}, false);
  // The last argument lists the modules this one needs: chess brings in board, and the bot brings
  // in chess.
  BuiltPackage chess = modulePackage("chess", {{"ZELChessDll.gm", "chess"}, {"Data/openings.dat", "e4"}}, true, {"board"});
  BuiltPackage board = modulePackage("board", {{"Data/board.dat", "wood"}});
  BuiltPackage bot = modulePackage("bot-chess-corvane", {{"CPM/CorvaneBot/CorvaneBot.chcpm", "bot"}}, true, {"chess"});
  // The resident run waiting at its consent question while the client installs a module.
  std::shared_ptr<model::runSlot> runs_ = std::make_shared<model::runSlot>();
  // Must stay declared after runs_: members are initialised in declaration order, and this one is
  // taken from the slot.
  std::shared_ptr<model::updateRun> run_ = runs_->current();
  std::string name_;
  std::shared_ptr<agent::agentChannel> channel_;
  model::installLease otherHolder;  // a test's stand-in for another task that holds the gate
};

// The version is shown trimmed, and a missing state is answered with a word for "none" rather than
// an error. The command goes out with blanks around it, so the trimming of requests is covered
// through the pipe as well.
TEST_F(AgentRequests, StatusNamesTheInstalledVersionAndCreatesTheState) {
  struct {
    const char* name;
    std::string active;  // "" : no state file at all
    const char* shown;
  } cases[] = {
      {"no state yet", "", "нет"},
      {"active version", "1.0", "1.0"},
      {"active version with blanks", " 1.0 ", "1.0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)base::fs::removeAll(model::stateDir(dir.path()));
    // The first row gets no state file at all, as opposed to one with an empty version.
    if (!tc.active.empty()) state(tc.active);
    const std::string text = fmt::format("загрузчик {}, стенд {}, установленная версия клиента {}",
                                         model::launcherBuildVersion(), env.environment, tc.shown);
    // The expected line is built as JSON, so that the escaping follows the writer's rules whatever
    // the version text holds.
    EXPECT_EQ(ask(R"({"command":" status "})"),
              std::vector<std::string>{base::json::dump(base::JSON{{"kind", "done"}, {"text", text}},
                                                        base::json::Style::compact)});
    // Holds for the first row too, where no file existed before the request: asking for the status
    // writes one.
    EXPECT_TRUE(base::fs::stat(model::statePath(dir.path())));
  }
}

// In a plan, bytes counts the packages still to be fetched and size the installed size of the
// module with what it needs. With board in the store, bytes drops to the chess package alone while
// size stays the same sum; with chess already in place bytes is 0 and therefore absent.
TEST_F(AgentRequests, PlanAnswersWithWhatTheInstallWouldTake) {
  const int64_t chessSize = chess.entry.installed_size;
  const int64_t boardSize = board.entry.installed_size;
  // Closes each successful plan; a refused one ends in its error line without it.
  const std::string done = R"({"kind":"done","module":"chess"})";
  struct {
    const char* name;
    const char* request;
    // Runs after the release has been laid out, so it can add to the store or take the
    // installation away again.
    std::function<void()> prepare;
    std::vector<std::string> answer;
  } cases[] = {
      {"nothing in the store", R"({"command":"plan","room_type":8})", [] {},
       {fmt::format(R"({{"kind":"plan","module":"chess","bytes":{},"size":{},"modules":["board","chess"]}})",
                    board.entry.size + chess.entry.size, boardSize + chessSize),
        done}},
      {"dependency in the store costs nothing", R"({"command":"plan","room_type":8})", [&] { cache(board); },
       {fmt::format(R"({{"kind":"plan","module":"chess","bytes":{},"size":{},"modules":["board","chess"]}})",
                    chess.entry.size, boardSize + chessSize),
        done}},
      {"installed and ready", R"({"command":"plan","room_type":8})",
       [&] { dir.write("versions/1.0/ZELChessDll.gm", "chess"); },
       {fmt::format(R"({{"kind":"plan","module":"chess","size":{},"modules":["chess"],"installed":true}})",
                    boardSize + chessSize),
        done}},
      {"no game has the room type", R"({"command":"plan","room_type":99})", [] {},
       {R"({"kind":"error","error":"тип комнаты не соответствует ни одной игре: 99","code":"unknown_room"})"}},
      {"no bot has the id", R"({"command":"plan","cp_id":999})", [] {},
       {R"({"kind":"error","error":"CPID не соответствует ни одному боту: 999","code":"unknown_bot"})"}},
      {"no active version", R"({"command":"plan","room_type":8})",
       [&] { noActiveVersion(); },
       {R"({"kind":"error","module":"chess","error":"доустанавливать модуль некуда: активной установки нет","code":"no_install"})"}},
      {"not in the release", R"({"command":"plan","room_type":3})", [] {},
       {R"x({"kind":"error","module":"hearts","error":"модуля нет в выпуске активной установки: hearts в версии 1.0 (module hearts is not available in target version 1.0)","code":"not_in_release"})x"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)base::fs::removeAll(dir.path());
    // Rebuilt for each row on an emptied root, or the board package cached by one row would lower
    // the bytes of the next. The channel keeps running meanwhile: the answers follow what is on
    // disk when the request comes.
    release();
    tc.prepare();
    // The whole list is compared, so an additional line or a missing "done" fails the row too.
    EXPECT_EQ(ask(tc.request), tc.answer);
  }
}

// Follows one install from both sides: the client's event stream, and the run whose progress hook
// is borrowed for the time of the install and handed back afterwards.
TEST_F(AgentRequests, InstallRelaysProgressAndPutsTheHookBack) {
  release();
  // With both packages in the store nothing depends on a server, and the plan line below has no
  // "bytes" because there is nothing to fetch.
  cache(board);
  cache(chess);
  int before = 0;
  // Stands for whoever listened to the run before the request came. It only counts, which is
  // enough to tell whether it was bypassed and later restored.
  run_->setProgressHook([&](const delivery::progressUpdate&) { ++before; });

  const auto lines = askQuietly(R"({"command":"install","room_type":8})");
  // A plan, at least one progress line and the closing event. It has to stop the test, since
  // front() and back() need a line to read.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), fmt::format(R"({{"kind":"plan","module":"chess","size":{},"modules":["board","chess"]}})",
                                       sizeOf(board.files) + sizeOf(chess.files)));
  EXPECT_EQ(lines.back(), R"({"kind":"done","module":"chess"})");
  std::set<std::string> phases, modules;
  // Leaves out the first and the last line, which were checked above. Writing i + 1 < size()
  // rather than i < size() - 1 avoids the wrap of an unsigned 0 - 1.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    base::JSON e = parsed(lines[i]);
    EXPECT_EQ(e["kind"], "progress") << lines[i];
    // Both phases are expected below although the packages came from the store: taking them from
    // there is reported as download as well.
    phases.insert(e["phase"].get<std::string>());
    // An update that belongs to no single module carries no such key, so its absence is allowed.
    if (e.contains("module")) modules.insert(e["module"].get<std::string>());
    EXPECT_FALSE(e.contains("item")) << lines[i];
  }
  EXPECT_EQ(phases, (std::set<std::string>{"download", "install"}));
  EXPECT_EQ(modules, (std::set<std::string>{"board", "chess"}));  // the dependency is reported as itself

  // The disk, the saved state and the run must agree: the file is there, chess is recorded under
  // the active version, and the run knows that its set of modules changed.
  EXPECT_EQ(read(fileOf("ZELChessDll.gm")), "chess");
  EXPECT_EQ(savedState().modules->installed.at("chess"), kVersion);
  EXPECT_TRUE(run_->moduleSetChanged());
  // Waited for rather than checked at once, because the end of the stream can reach the client
  // before the gate is free.
  EXPECT_TRUE(gateFreedSoon());
  EXPECT_EQ(before, 0) << "the previous hook heard nothing while the install ran";
  // One update sent by hand. The count going from 0 to 1 shows that the very hook set above is
  // back, not merely that the relay is gone.
  run_->reportProgress({model::progressStage::download(), 1, 2, "x", 1, 1});
  EXPECT_EQ(before, 1) << "the previous hook is back";
}

// However far an install gets, its last line is the single error. A failure during the download
// comes after the plan was sent; a missing installation or an unknown room is found before it, so
// the error is then the only line.
TEST_F(AgentRequests, FailedInstallsEndWithOneErrorAndFreeTheGate) {
  struct {
    const char* name;
    const char* request;
    std::function<void()> prepare;
    bool planSent;
    const char* module;
    const char* code;
    // Just the beginning is compared, as the rest may hold the network's or the engine's own
    // words.
    const char* errorStart;
  } cases[] = {
      // chess itself must come from a server that does not answer
      {"download fails", R"({"command":"install","room_type":8})", [&] { cache(board); }, true, "chess",
       "internal", "не удалось загрузить chess: "},
      {"no active version", R"({"command":"install","room_type":8})", [&] { noActiveVersion(); }, false, "chess",
       "no_install", "доустанавливать модуль некуда"},
      {"no such game", R"({"command":"install","room_type":99})", [] {}, false, "", "unknown_room",
       "тип комнаты не соответствует ни одной игре"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)base::fs::removeAll(dir.path());
    release();
    tc.prepare();
    delivery::progressReporter none;
    // Clears the hook, so that the check at the end of the row can tell a relay left behind from a
    // hook that was there before.
    run_->setProgressHook(none);
    const auto lines = askQuietly(tc.request);
    ASSERT_FALSE(lines.empty());
    if (tc.planSent) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(parsed(lines.front())["kind"], "plan");
      // Between the plan and the error there may be any number of progress lines, even none, but
      // nothing of another kind.
      for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(parsed(lines[i])["kind"], "progress") << lines[i];
    } else {
      EXPECT_EQ(lines.size(), 1u);
    }
    base::JSON last = parsed(lines.back());
    EXPECT_EQ(last["kind"], "error");
    // A missing key reads as an empty text. This is how the unknown room is checked: no module
    // could be found for it, so its error names none.
    EXPECT_EQ(last.value("module", ""), tc.module);
    EXPECT_EQ(last["code"], tc.code);
    EXPECT_TRUE(base::startsWith(last.value("error", ""), tc.errorStart)) << lines.back();
    // Also keeps the rows apart: with the gate still held, the next install would be answered
    // "busy" instead of with its own error.
    EXPECT_TRUE(gateFreedSoon());
    // setProgressHook returns the hook it replaces, so an empty result means none was installed.
    EXPECT_FALSE(run_->setProgressHook({})) << "no relay left behind";
  }
}

// Install and verify change the installation and need the gate; a plan only reads, so it gets its
// two lines while another task holds it. The refusal comes instead of waiting, with a different
// text for each of the two requests.
TEST_F(AgentRequests, HeldGateAnswersBusyAtOnceButPlansStillRun) {
  release();
  otherHolder = model::tryHoldInstallGate();  // as the window's update worker does
  ASSERT_TRUE(otherHolder);
  EXPECT_EQ(ask(R"({"command":"install","room_type":8})"),
            std::vector<std::string>{
                R"({"kind":"error","module":"chess","error":"загрузчик сейчас занят другой установкой — повторите, когда она закончится","code":"busy"})"});
  // Unlike the install, this names no module, because a verify concerns the whole installation.
  EXPECT_EQ(ask(R"({"command":"verify"})"),
            std::vector<std::string>{
                R"({"kind":"error","error":"загрузчик сейчас занят установкой — повторите, когда она закончится","code":"busy"})"});
  EXPECT_EQ(ask(R"({"command":"plan","room_type":8})").size(), 2u);
  // A refused request must not free a gate it never took; the two checks after this show that the
  // refused install changed nothing either.
  EXPECT_TRUE(model::installGateHeld()) << "the holder keeps the gate";
  EXPECT_FALSE(run_->moduleSetChanged());
  EXPECT_FALSE(base::fs::stat(fileOf("ZELChessDll.gm")));
}

// Both rows start from the same damaged file. Without repair the report says it diverged and the
// file stays "broken"; with repair the bytes are "MZ" again.
TEST_F(AgentRequests, VerifyReportsAndRepairsUnlessToldNotTo) {
  struct {
    const char* name;
    const char* request;
    const char* result;
    const char* fileAfter;
  } cases[] = {
      {"check only", R"({"command":"verify","no_repair":true})", content::kVerifyDiverged, "broken"},
      {"with repair", R"({"command":"verify"})", content::kVerifyRepaired, "MZ"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)base::fs::removeAll(dir.path());
    // Installs afresh for each row, so that the second one doesn't start from the state the first
    // left.
    install({core});
    ASSERT_TRUE(base::fs::writeFile(fileOf("zelshell.exe"), "broken"));
    const auto lines = ask(tc.request);
    // A verify answers with its closing event alone, without a plan or progress before it.
    ASSERT_EQ(lines.size(), 1u);
    base::JSON e = parsed(lines[0]);
    EXPECT_EQ(e["kind"], "done");
    content::verifyReport report;
    ASSERT_TRUE(base::json::decode(e["verify"], report));
    EXPECT_EQ(report.result, tc.result);
    // The text is the notice made from the very report in the same event, so the two can't tell
    // different stories.
    EXPECT_EQ(e.value("text", ""), content::verifyNotice(report));
    EXPECT_FALSE(e.value("text", "").empty());
    EXPECT_EQ(read(fileOf("zelshell.exe")), tc.fileAfter);
    // Looked at without waiting, unlike after an install: here the gate must already be free when
    // the client has seen the end of the stream.
    EXPECT_FALSE(model::installGateHeld());
  }
}

// The code comes from the sentinel inside the error, not from its wording, so any depth of
// wrapping keeps it. If two sentinels are inside, the classifier's own order decides: unknown bot
// wrapped before no install still gives "no_install". An error without a sentinel is "internal".
TEST(AgentErrorCode, ClassifiesBySentinelThroughWrapping) {
  struct {
    base::Error err;
    const char* code;
  } cases[] = {
      {base::errorf("план: {}", content::errNoInstall), "no_install"},
      {base::errorf("a: {}", base::errorf("b: {}", model::errModuleNotInRelease)), "not_in_release"},
      {base::Error(content::errUnknownRoom), "unknown_room"},
      {base::errorf("{}: 5", content::errUnknownBot), "unknown_bot"},
      // the first sentinel in the order wins
      {base::errorf("{} / {}", content::errUnknownBot, content::errNoInstall), "no_install"},
      {base::Error("диск полон"), "internal"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(agent::agentErrorCodeFor(tc.err), tc.code) << tc.err.message();
  }
}

// The relay on a pipe of its own: what reaches the client, the note for a stage the client does not
// know (once), and the hook that comes back.
TEST(AgentProgress, RelaysDownloadAndInstallOnlyAndRestoresTheHook) {
  auto session = win::CurrentSessionID();
  ASSERT_TRUE(session);
  const std::string name = agent::agentPipeName("agprog" + std::to_string(GetCurrentProcessId()), *session);
  // Creating, dialling and connecting in this order lets one thread play both ends: the client
  // finds an existing pipe, and the connect then meets a client that is already there.
  auto server = win::CreateNamedPipe(name, win::pipeInstance::first);
  ASSERT_TRUE(server) << server.error().message();
  auto client = win::DialNamedPipe(name);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(win::ConnectNamedPipe(server->get()));
  win::PipeFile clientEnd(std::move(*client));
  // Declared before the sender that is given it, so it is destroyed after the sender.
  base::taskOwner writers;
  agent::agentSender sender = agent::newAgentSender(writers, std::make_shared<win::PipeFile>(std::move(*server)));

  model::updateRun install;
  std::vector<std::string> earlier;
  // Notes the stage of each update that reaches the earlier hook, which must be just the one sent
  // after the restore.
  install.setProgressHook([&](const delivery::progressUpdate& u) { earlier.push_back(u.Stage.name()); });
  // Started before the relay, so that its note about an unknown stage is caught.
  testing_support::CaptureStderr err;
  // From here to restore() the updates go to the relay and not to the earlier hook. The caller has
  // to keep the returned function, as it is the way back.
  std::function<void()> restore = agent::reportAgentProgress(install, sender);
  // The numbers are done and total: 0 of 300. The zero is left out of the event, so the client
  // gets the total alone.
  install.reportProgress({model::progressStage::download(), 0, 300, "board", 1, 2});
  // An empty module name is left out as well, which gives a line with a phase and amounts only.
  install.reportProgress({model::progressStage::download(), 300, 300, "", 2, 2});
  // Sent twice on purpose: neither reaches the client, and the note must still appear once.
  install.reportProgress({model::progressStage("verify"), 1, 3, "core", 1, 1});
  install.reportProgress({model::progressStage("verify"), 2, 3, "core", 1, 1});
  install.reportProgress({model::progressStage::install(), 1, 2, "chess", 2, 2});
  restore();
  // Comes after the restore, so it must show up in earlier and not on the pipe.
  install.reportProgress({model::progressStage::install(), 2, 2, "", 2, 2});
  const std::string noted = err.text();
  // Must come before the read: readToEnd returns only when the server end closes, and this thread
  // has no later chance to close it.
  sender.finish();

  EXPECT_EQ(readToEnd(clientEnd), (std::vector<std::string>{
                                      R"({"kind":"progress","module":"board","phase":"download","total":300})",
                                      R"({"kind":"progress","phase":"download","done":300,"total":300})",
                                      R"({"kind":"progress","module":"chess","phase":"install","done":1,"total":2})",
                                  }));
  EXPECT_EQ(noted, "ход работы \"verify\" клиенту не пересказан: он знает только загрузку и установку\n");
  EXPECT_EQ(earlier, std::vector<std::string>{"install"});
}

}  // namespace
