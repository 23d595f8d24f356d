// The hand-over of "verify-install" to a running launcher: the request line, how answer streams end
// in a report or an error (scripted by a pipe server of the test's own), and the whole way through a
// real agent channel.
#include "agent/verify_client.h"

#include <windows.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/channel.h"
#include "agent/requests.h"
#include "base/json.h"
#include "base/services.h"
#include "base/text.h"
#include "content/verify_fixture.h"
#include "model/installgate.h"
#include "support/stdout_capture.h"
#include "base/json_tree.h"

namespace {

using namespace std::chrono_literals;

// Each call gives a new name, made from the process id and a counter, so that servers of different
// cases never meet. Without a session the failure is recorded and 0 stands in, so the caller still
// gets a name.
std::string uniquePipe() {
  static int n = 0;
  auto session = win::CurrentSessionID();
  EXPECT_TRUE(session);
  return agent::agentPipeName("agvc" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n),
                              session.value_or(0));
}

// A one-connection server that reads the request line, writes the script and closes.
struct scriptedServer {
  // The pipe is created here and not in the thread, so a client may dial as soon as the
  // constructor returns, with no retry. The default name is made anew for each server, as default
  // arguments are evaluated at each call.
  explicit scriptedServer(std::string script, std::string pipeName = uniquePipe()) {
    name = std::move(pipeName);
    auto h = win::CreateNamedPipe(name, win::pipeInstance::first);
    EXPECT_TRUE(h) << h.error().message();
    // Leaves the thread unstarted; the destructor allows for that.
    if (!h) return;
    // The thread keeps its own copy of the script but writes into this object's request, so the
    // object must stay where it is until the join. The pipe sits in a shared pointer because
    // captured copies are const in this lambda, while reading and writing change the pipe.
    task = std::thread([this, pipe = std::make_shared<win::PipeFile>(std::move(*h)), script] {
      if (!win::ConnectNamedPipe(pipe->get())) return;
      char buf[512];
      while (request.find('\n') == std::string::npos) {
        auto n = pipe->read(buf, sizeof buf);
        // A client that hangs up without a whole line ends the wait, so request then holds what
        // came, possibly nothing.
        if (!n || *n == 0) break;
        request.append(buf, *n);
      }
      // In pieces, so that lines cross the reads.
      for (size_t i = 0; i < script.size(); i += 7) (void)pipe->write(std::string_view(script).substr(i, 7));
      // Closing is what tells the client that the answer is over, also after a script without a
      // last line feed.
      pipe->close();
    });
  }
  ~scriptedServer() {
    // A test may have joined already to read the request, and joining twice would be an error.
    if (task.joinable()) task.join();
  }
  base::Result<content::verifyReport> ask(content::Repair repair) {
    auto h = win::DialNamedPipe(name);
    EXPECT_TRUE(h) << h.error().message();
    // The error lets the caller's own assertion fail instead of reading a report that isn't there.
    if (!h) return base::Error("no pipe");
    return agent::requestAgentVerify(win::PipeFile(std::move(*h)), repair);
  }
  std::string name;
  // Written by the thread, so it may be read only after task has been joined.
  std::string request;
  std::thread task;
};

// The switch is named only when it is on: the default, with repair, sends the bare command.
TEST(VerifyViaAgent, RequestLineCarriesTheRepairSwitch) {
  for (auto [repair, line] : {std::pair{content::Repair::yes, "{\"command\":\"verify\"}\n"},
                              std::pair{content::Repair::no, "{\"command\":\"verify\",\"no_repair\":true}\n"}}) {
    std::string request;
    {
      scriptedServer server(R"({"kind":"done","verify":{"version":"1.0","result":"ok"}})" "\n");
      ASSERT_TRUE(server.ask(repair));
      // The request is complete and free to read only once the thread has ended.
      server.task.join();
      request = server.request;
    }
    EXPECT_EQ(request, line);
  }
}

// The reader passes over blank lines and any kind that doesn't end the answer, until "done" or
// "error" comes. A "done" needs a report to count, and a stream that closes before either one is
// an error of its own, even if progress came first.
TEST(VerifyViaAgent, AnswerStreamsEndInAReportOrAnError) {
  // The count of 3 is checked in each good row, to show that the report's fields come across and
  // not just its result.
  const std::string report = R"({"version":"1.0","result":"unrepaired","checked_files":3})";
  struct {
    const char* name;
    std::string script;
    const char* result;  // "" : an error
    const char* error;   // the error's text, or its start when it ends with "*"
  } cases[] = {
      {"skips blank, progress, plan and unknown kinds",
       "\n   \r\n{\"kind\":\"progress\",\"phase\":\"download\"}\n{\"kind\":\"plan\"}\n{\"kind\":\"hello\"}\n"
       "{\"kind\":\" done \",\"text\":\"notice\",\"verify\":" + report + "}\n",
       "unrepaired", ""},
      {"last line without a line feed", "{\"kind\":\"done\",\"verify\":" + report + "}", "unrepaired", ""},
      {"a long line across many reads", "{\"kind\":\"progress\",\"text\":\"" + std::string(10000, 'x') + "\"}\n" +
       "{\"kind\":\"done\",\"verify\":" + report + "}\n", "unrepaired", ""},
      {"refusal", R"({"kind":"error","error":"занято","code":"busy"})" "\n", "", "загрузчик отказал (busy): занято"},
      {"done without a report", R"({"kind":"done","text":"всё"})" "\n", "",
       "загрузчик ответил без отчёта о проверке"},
      {"stream ends first", R"({"kind":"progress"})" "\n", "", "канал закрылся, не сказав, чем кончилась проверка"},
      {"nothing at all", "", "", "канал закрылся, не сказав, чем кончилась проверка"},
      {"not an event", "oops\n", "", "событие не разбирается: *"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    scriptedServer server(tc.script);
    auto got = server.ask(content::Repair::yes);
    // Looks at the first character: an empty expected result marks a row that must end in an
    // error.
    if (*tc.result) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->result, tc.result);
      EXPECT_EQ(got->checked_files, 3);
      continue;
    }
    ASSERT_FALSE(got);
    std::string want = tc.error;
    // The star is a mark of this table and not part of the text: it is cut off, and what precedes
    // it must begin the message.
    if (want.ends_with("*")) {
      EXPECT_TRUE(base::startsWith(got.error().message(), want.substr(0, want.size() - 1))) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

// With no pipe of that name the caller gets its own sentinel, apart from a refusal by a running
// launcher, and nothing is printed. handOver below relies on that difference to decide whether to
// try again.
TEST(VerifyViaAgent, NoServerIsAgentUnavailable) {
  model::launcherEnv env;
  env.environment = "agvc-none-" + std::to_string(GetCurrentProcessId());
  testing_support::CaptureStdout out;
  base::Status s = agent::runVerifyInstallViaAgent(content::Repair::yes, env);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::is(s.error(), agent::errAgentUnavailable));
  EXPECT_TRUE(base::startsWith(s.error().message(), "канал загрузчика недоступен: подключиться к каналу "))
      << s.error().message();
  EXPECT_EQ(out.text(), "");
}

// A program of another account that created the pipe's name first gets nothing and is not believed:
// the hand-over says so, and its forged report is never printed.
TEST(VerifyViaAgent, AServerOfAnotherUserIsNeitherAskedNorBelieved) {
  model::launcherEnv env;
  env.environment = "agvc-foreign-" + std::to_string(GetCurrentProcessId());
  // The same name the hand-over derives from env, so the forger's server is the one it will find.
  const std::string name = agent::agentPipeName(env.environment, win::CurrentSessionID().value());
  scriptedServer forger(R"({"kind":"done","verify":{"version":"6.6.6","result":"ok"}})" "\n", name);
  // Both ends really belong to this process, so the lookup of the server's user is replaced by one
  // that names another account. It has to be in place before the hand-over runs.
  base::scopedServices otherUser(
      base::services{.pipeServerUser = [](void*) { return base::Result<std::string>("S-1-5-21-1111-2222-3333-1001"); }});
  testing_support::CaptureStdout out;
  base::Status s = agent::runVerifyInstallViaAgent(content::Repair::yes, env);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::is(s.error(), agent::errAgentUnavailable));
  // One error answers to both sentinels: the general one that the caller acts on and the one that
  // gives the reason.
  EXPECT_TRUE(base::is(s.error(), win::errPipeServerForeign)) << s.error().message();
  EXPECT_EQ(out.text(), "");
  // The forger's thread ends when the client hangs up. Only after that is its request final, and
  // an empty one proves that nothing was sent.
  forger.task.join();
  EXPECT_EQ(forger.request, "") << "the request went to the other account's server";
}

// The running launcher's side is the real channel with the real handler.
class VerifyThroughChannel : public verifytest::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    // Made from the process id alone, so the tests of this fixture share one name within a
    // process; the suspend in TearDown has to end one server before the next comes up.
    env.environment = "agvc-live-" + std::to_string(GetCurrentProcessId());
    channel_ = agent::newAgentChannel(env, [](const base::Error& e) { ADD_FAILURE() << e.message(); },
                                      agent::requestHandlerFor(std::make_shared<model::runSlot>()));
    channel_->serve();
  }
  void TearDown() override {
    // The channel goes first, while the installation its handler works on is still there.
    channel_->suspend();
    Installation::TearDown();
  }
  // The hand-over, retried while the server comes up; what it printed.
  base::Status handOver(content::Repair repair, std::string& printed) {
    base::Status s;
    // 3000 rounds of 20 ms make the minute; the first success or final error ends it at once.
    for (int i = 0; i < 3000; ++i) {  // up to a minute on a busy machine
      // A new capture for each attempt, so printed holds the output of the last one only.
      testing_support::CaptureStdout out;
      s = agent::runVerifyInstallViaAgent(repair, env);
      printed = out.text();
      // Only an unreachable channel is worth another try. A refusal such as "busy" is an answer
      // and goes straight back to the caller.
      if (s || !base::is(s.error(), agent::errAgentUnavailable)) break;
      Sleep(20);
    }
    return s;
  }
  std::shared_ptr<agent::agentChannel> channel_;
};

TEST_F(VerifyThroughChannel, PrintsTheRunningLaunchersReport) {
  verifytest::BuiltPackage core = verifytest::buildPackage({.id = "core-1.0", .files = {{"zelshell.exe", "MZ"}}});
  install({core});
  ASSERT_TRUE(base::fs::writeFile(fileOf("zelshell.exe"), "broken"));
  std::string printed;
  // Without repair, so the damaged file must still read "broken" at the end: the check reported it
  // and left it alone.
  base::Status s = handOver(content::Repair::no, printed);
  ASSERT_TRUE(s) << s.error().message();
  auto doc = base::json::parse(printed);
  ASSERT_TRUE(doc) << printed;
  EXPECT_EQ((*doc)["result"], "diverged");
  EXPECT_EQ((*doc)["state_path"], model::statePath(dir.path()));
  // The report is printed for people: indented by two blanks, one key to a line, and closed by a
  // line feed.
  EXPECT_TRUE(printed.ends_with("}\n") && printed.find("\n  \"result\"") != std::string::npos) << printed;
  EXPECT_EQ(read(fileOf("zelshell.exe")), "broken");
}

TEST_F(VerifyThroughChannel, BusyLauncherRefuses) {
  // Taken before the hand-over, so that the handler finds the gate held and refuses.
  model::installLease other = model::tryHoldInstallGate();
  ASSERT_TRUE(other);
  std::string printed;
  base::Status s = handOver(content::Repair::yes, printed);
  // Freed only after the answer is in; any earlier and the verify could have run.
  other.reset();
  ASSERT_FALSE(s);
  // The client puts the code and its own opening before the launcher's text, which it passes on
  // unchanged.
  EXPECT_EQ(s.error().message(),
            "загрузчик отказал (busy): загрузчик сейчас занят установкой — повторите, когда она закончится");
  EXPECT_EQ(printed, "");
}

}  // namespace
