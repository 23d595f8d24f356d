// The agent pipe server with real pipes: framing of the request line, answers and the end of the
// stream, clients that say nothing or go away, the writer queue that never blocks the sender, serve
// and suspend, the first-instance rule against another process, and the failure note. The request
// handler is the tests' own: it answers from what the request names.
#include "agent/channel.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipe_client.h"

#include "base/fs.h"
#include "base/text.h"
#include "support/peer.h"
#include "support/peer.h"
#include "support/testing.h"
#include "base/json_tree.h"

namespace {

using namespace std::chrono_literals;
using agent::agentRequest;
using agent::agentSender;
using model::launcherEnv;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// Polls until the condition holds or the time-out has passed: returns as soon as it holds, so the long
// default costs nothing then, and a busy machine does not make a slow condition fail.
template <class F>
bool eventually(F cond, std::chrono::milliseconds timeout = 60s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    Sleep(10);
  }
  return true;
}

// What the handler saw and did. Shared with the connection tasks, which may outlive a test.
struct handlerState {
  std::mutex mu;
  std::vector<agentRequest> seen;
  std::atomic<int> finished{0};
  agent::agentSignal release;  // "verify" waits for it
  std::atomic<long long> sendMillis{-1};
  agentSender lastSender;
};

// status: one "done"; plan: a plan event and "done"; install by room type: that many progress events
// of about 1 KB each and "done"; install by CPID: refused as busy; verify: waits for the release.
agent::agentRequestHandler testHandler(std::shared_ptr<handlerState> st) {
  return [st](const agentRequest& req, const agentSender& sender, launcherEnv env) {
    {
      std::lock_guard lock(st->mu);
      st->seen.push_back(req);
    }
    agent::agentEvent e;
    if (req.command == "status") {
      e.kind = "done";
      e.text = "status of " + env.environment;
      sender.send(e);
    } else if (req.command == "plan") {
      e.kind = "plan";
      e.module = "room-" + std::to_string(req.roomType);
      e.bytes = 10;
      e.modules = std::vector<std::string>{e.module};
      sender.send(e);
      agent::agentEvent done;
      done.kind = "done";
      done.module = e.module;
      sender.send(done);
    } else if (req.command == "install" && req.cpID > 0) {
      sender.fail("занят", agent::kCodeBusy, "bot-" + std::to_string(req.cpID));
    } else if (req.command == "install") {
      auto t0 = std::chrono::steady_clock::now();
      for (int64_t i = 1; i <= req.roomType; ++i) {
        agent::agentEvent p;
        p.kind = "progress";
        p.module = "m";
        p.phase = "download";
        p.done = i;
        p.total = req.roomType;
        p.text = std::string(1000, 'x');
        sender.send(p);
      }
      agent::agentEvent done;
      done.kind = "done";
      done.module = "m";
      sender.send(done);
      {
        std::lock_guard lock(st->mu);
        st->lastSender = sender;
      }
      st->sendMillis = since(t0).count();
    } else if (req.command == "verify") {
      st->release.wait(60s);
      e.kind = "done";
      e.text = "verified";
      sender.send(e);
    }
    st->finished++;
  };
}

using agenttest::dialAgent;
using agenttest::readToEnd;

class AgentChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    env_.environment = "agt" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
    env_.rootDir = root_.path();
    auto session = win::CurrentSessionID();
    ASSERT_TRUE(session);
    name_ = agent::agentPipeName(env_.environment, *session);
  }
  void TearDown() override {
    for (auto& c : channels_) c->suspend();
    state_->release.close();
  }
  // A channel of this test's environment whose failures are counted.
  std::shared_ptr<agent::agentChannel> channel() {
    auto c = agent::newAgentChannel(
        env_,
        [f = failures_](const base::Error& err) {
          std::lock_guard lock(f->mu);
          f->errors.push_back(err);
        },
        testHandler(state_));
    channels_.push_back(c);
    return c;
  }
  std::vector<std::string> ask(const std::string& request) {
    win::PipeFile pipe = dialAgent(name_);
    if (!pipe) return {};
    EXPECT_TRUE(pipe.write(request));
    return readToEnd(pipe);
  }
  std::vector<base::Error> failures() {
    std::lock_guard lock(failures_->mu);
    return failures_->errors;
  }

  struct failureLog {
    std::mutex mu;
    std::vector<base::Error> errors;
  };
  testing_support::TempDir root_;
  launcherEnv env_;
  std::string name_;
  std::shared_ptr<handlerState> state_ = std::make_shared<handlerState>();
  std::shared_ptr<failureLog> failures_ = std::make_shared<failureLog>();
  std::vector<std::shared_ptr<agent::agentChannel>> channels_;
};

TEST(AgentPipeName, EnvironmentKeyAndSession) {
  EXPECT_EQ(agent::agentPipeName("prod", 1), "\\\\.\\pipe\\zel27-launcher-prod-s1");
  EXPECT_EQ(agent::agentPipeName("  beta ", 3), "\\\\.\\pipe\\zel27-launcher-beta-s3");
  EXPECT_EQ(agent::agentPipeName(" ", 0), "\\\\.\\pipe\\zel27-launcher-prod-s0");
}

// One request per connection, answered by its events and the end of the stream.
TEST_F(AgentChannelTest, RequestLinesAndTheirAnswers) {
  channel()->serve();
  struct answer {
    std::string head, tail;  // a line is head exactly when tail is empty, else starts with head and ends with tail
  };
  struct exchange {
    const char* name;
    std::string request;
    std::vector<answer> answers;
  };
  const std::string status = "{\"kind\":\"done\",\"text\":\"status of " + env_.environment + "\"}";
  const std::string badTail = "\",\"code\":\"bad_request\"}";
  const std::vector<exchange> cases = {
      {"status", "{\"command\":\"status\"}\n", {{status, ""}}},
      {"windows line end", "{\"command\":\"status\"}\r\n", {{status, ""}}},
      {"plan", "{\"command\":\"plan\",\"room_type\":8}\n",
       {{"{\"kind\":\"plan\",\"module\":\"room-8\",\"bytes\":10,\"modules\":[\"room-8\"]}", ""},
        {"{\"kind\":\"done\",\"module\":\"room-8\"}", ""}}},
      {"refused by the handler", "{\"command\":\"install\",\"cp_id\":5}\n",
       {{"{\"kind\":\"error\",\"module\":\"bot-5\",\"error\":\"занят\",\"code\":\"busy\"}", ""}}},
      {"only the first line counts", "{\"command\":\"status\"}\n{\"command\":\"plan\",\"room_type\":1}\n",
       {{status, ""}}},
      {"not json", "not json\n", {{"{\"kind\":\"error\",\"error\":\"запрос не разбирается: ", badTail}}},
      {"invalid", "{\"command\":\"plan\"}\n",
       {{"{\"kind\":\"error\",\"error\":\"в запросе plan не назван ни тип комнаты, ни CPID\",\"code\":\"bad_request\"}",
         ""}}},
      {"blank line", "   \n", {{"{\"kind\":\"error\",\"error\":\"пустой запрос\",\"code\":\"bad_request\"}", ""}}},
      {"9000 bytes without a line feed are cut at 8192", std::string(9000, 'x'),
       {{"{\"kind\":\"error\",\"error\":\"запрос не разбирается: ", badTail}}},
      {"8192 blanks are no line at all", std::string(8192, ' '),
       {{"{\"kind\":\"error\",\"error\":\"запрос не прочитан: ", badTail}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = ask(c.request);
    ASSERT_EQ(lines.size(), c.answers.size()) << (lines.empty() ? "" : lines[0]);
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto& want = c.answers[i];
      if (want.tail.empty()) {
        EXPECT_EQ(lines[i], want.head);
      } else {
        EXPECT_TRUE(base::startsWith(lines[i], want.head) && base::endsWith(lines[i], want.tail)) << lines[i];
      }
    }
  }
  EXPECT_TRUE(failures().empty());
}

// A request whose client goes away before its line feed is still carried out when it reads as a
// valid request; a client that goes away having said nothing costs nothing.
TEST_F(AgentChannelTest, ClientsThatGoAway) {
  channel()->serve();
  {
    win::PipeFile silent = dialAgent(name_);
    ASSERT_TRUE(silent);
  }
  {
    win::PipeFile partial = dialAgent(name_);
    ASSERT_TRUE(partial.write("{\"command\":\"install\",\"room_type\":2}"));
  }
  ASSERT_TRUE(eventually([&] { return state_->finished.load() == 1; }))
      << (failures().empty() ? std::string("no failure") : failures()[0].message());
  {
    std::lock_guard lock(state_->mu);
    ASSERT_EQ(state_->seen.size(), 1u);
    EXPECT_EQ(state_->seen[0].command, "install");
    EXPECT_EQ(state_->seen[0].roomType, 2);
  }
  EXPECT_EQ(ask("{\"command\":\"status\"}\n").size(), 1u);
  EXPECT_TRUE(failures().empty());
}

// A client that connects and sends nothing keeps only its own instance: the next one is served.
TEST_F(AgentChannelTest, SilentClientDoesNotHoldUpOthers) {
  channel()->serve();
  win::PipeFile first = dialAgent(name_);
  ASSERT_TRUE(first);
  EXPECT_EQ(ask("{\"command\":\"status\"}\n").size(), 1u);
  {
    // Answered while the first client still says nothing: no wait on it came before.
    std::lock_guard lock(state_->mu);
    ASSERT_EQ(state_->seen.size(), 1u);
    EXPECT_EQ(state_->seen[0].command, "status");
  }
  ASSERT_TRUE(first.write("{\"command\":\"plan\",\"room_type\":3}\n"));
  EXPECT_EQ(readToEnd(first).size(), 2u);
}

// The handler's sends never wait for the client: with a client that reads nothing, 501 events of
// about 1 KB go out in no time, progress that does not fit into the pipe and the queue of 64 is
// dropped, the final event never, and the writer ends once the client reads again.
TEST_F(AgentChannelTest, SlowReaderNeverBlocksTheSender) {
  channel()->serve();
  win::PipeFile pipe = dialAgent(name_);
  ASSERT_TRUE(pipe.write("{\"command\":\"install\",\"room_type\":500}\n"));
  ASSERT_TRUE(eventually([&] { return state_->sendMillis.load() >= 0; }));
  // All sent while the client read nothing; a wait in a send, however short, would add up over 501.
  EXPECT_LT(state_->sendMillis.load(), 10000);
  agentSender sender;
  {
    std::lock_guard lock(state_->mu);
    sender = state_->lastSender;
  }
  EXPECT_FALSE(sender.waitFlushed(200ms)) << "the writer waits in a write the client does not read";

  auto lines = readToEnd(pipe);
  EXPECT_TRUE(sender.waitFlushed(60s));
  EXPECT_GE(lines.size(), agent::kSenderQueueEvents);
  EXPECT_LT(lines.size(), 501u) << "nothing was dropped: the pipe took everything";
  int64_t last = 0;
  for (size_t i = 0; i < lines.size(); ++i) {  // whole events, in the order they were sent
    auto e = agent::parseAgentEvent(lines[i]);
    ASSERT_TRUE(e) << lines[i];
    if (i + 1 == lines.size()) {
      EXPECT_EQ(e->event.kind, "done") << "the answer was dropped";
      break;
    }
    EXPECT_EQ(e->event.kind, "progress");
    EXPECT_GT(e->event.done, last);
    last = e->event.done;
  }
}

TEST_F(AgentChannelTest, ServeTwiceThenSuspend) {
  // A suspend that had to wait for the server's end past its 3 s says so on stderr.
  auto c = channel();
  {
    testing_support::CaptureStderr err;
    c->suspend();  // nothing runs yet
    EXPECT_EQ(err.text(), "");
  }
  c->serve();
  c->serve();
  EXPECT_EQ(ask("{\"command\":\"status\"}\n").size(), 1u);
  {
    testing_support::CaptureStderr err;
    c->suspend();
    EXPECT_EQ(err.text(), "") << "the server did not end within the suspend's wait";
  }
  // Had the second serve started a server of its own, that one would still answer.
  auto gone = win::DialNamedPipe(name_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(base::winCode(gone.error()), std::optional<uint32_t>(ERROR_FILE_NOT_FOUND));

  c->serve();  // and up again
  EXPECT_EQ(ask("{\"command\":\"status\"}\n").size(), 1u);
  c->suspend();
  EXPECT_TRUE(failures().empty());
}

// Suspend stops accepting; a request already running goes on to its answer.
TEST_F(AgentChannelTest, SuspendLeavesRunningRequests) {
  auto c = channel();
  c->serve();
  win::PipeFile pipe = dialAgent(name_);
  ASSERT_TRUE(pipe.write("{\"command\":\"verify\"}\n"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state_->mu);
    return state_->seen.size() == 1;
  }));
  testing_support::CaptureStderr err;
  c->suspend();
  EXPECT_EQ(err.text(), "") << "the server did not end within the suspend's wait";
  EXPECT_EQ(state_->finished.load(), 0) << "suspend waited for the running request";
  EXPECT_FALSE(win::DialNamedPipe(name_));

  state_->release.close();
  auto lines = readToEnd(pipe);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"kind\":\"done\",\"text\":\"verified\"}");
  EXPECT_TRUE(failures().empty());
}

// Another process serves the name: the first instance is retried for 3 s and then the channel is
// unavailable, told in one line that names the holder; clients keep reaching the other process.
TEST_F(AgentChannelTest, AnotherProcessKeepsTheName) {
  testing_support::Peer holder({"hold", name_}, L"pipe_peer.exe");
  ASSERT_EQ(holder.line(), "held");

  auto c = channel();
  auto t0 = std::chrono::steady_clock::now();
  c->serve();
  ASSERT_TRUE(eventually([&] { return !failures().empty(); }));
  EXPECT_GE(since(t0), 2900ms);
  auto err = failures()[0];
  EXPECT_EQ(err.message(), fmt::format("имя канала {} уже занято другой программой (процесс {})", name_, holder.pid()));
  EXPECT_TRUE(base::is(err, agent::errAgentPipeTaken));
  EXPECT_EQ(base::winCode(err), std::optional<uint32_t>(ERROR_ACCESS_DENIED));

  auto lines = ask("{\"command\":\"status\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"kind\":\"done\",\"text\":\"peer\"}");
  // A server that ended by itself still counts as running until suspend: serve starts none.
  EXPECT_EQ(c->serversStarted(), 1u);
  c->serve();
  EXPECT_EQ(c->serversStarted(), 1u) << "serve started a second server";
  EXPECT_EQ(failures().size(), 1u);
  c->suspend();
}

// Asked to stop while it still waits for the name, the server ends at once and reports nothing.
TEST_F(AgentChannelTest, SuspendWhileWaitingForTheNameIsNoFailure) {
  auto a = channel();
  a->serve();
  EXPECT_EQ(ask("{\"command\":\"status\"}\n").size(), 1u);
  auto b = channel();
  const uint64_t refused = agent::firstInstanceRefusals();
  b->serve();
  // Suspended once it has been refused the name at least once: it waits for the name then.
  ASSERT_TRUE(eventually([&] { return agent::firstInstanceRefusals() > refused; }));
  testing_support::CaptureStderr err;
  b->suspend();
  EXPECT_EQ(err.text(), "") << "the server did not end within the suspend's wait";
  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(ask("{\"command\":\"status\"}\n").size(), 1u);  // the first server goes on
}

// A client in another process talks to the server like the game client does.
TEST_F(AgentChannelTest, ClientInAnotherProcess) {
  channel()->serve();
  testing_support::Peer client({"dial", name_}, L"pipe_peer.exe");
  EXPECT_EQ(client.command("{\"command\":\"plan\",\"cp_id\":4}"),
            "{\"kind\":\"plan\",\"module\":\"room-0\",\"bytes\":10,\"modules\":[\"room-0\"]}");
  EXPECT_EQ(client.line(), "{\"kind\":\"done\",\"module\":\"room-0\"}");
  EXPECT_EQ(client.line(), "eof");
}

TEST_F(AgentChannelTest, UnavailableNoteGoesToStderrAndState) {
  testing_support::CaptureStderr err;
  agent::noteAgentUnavailable(base::Error("создать канал X: отказано"), env_);
  const std::string line =
      "канал для клиента не поднят: доустановить игру из клиента не получится (создать канал X: отказано)";
  EXPECT_EQ(err.text(), line + "\n");
  auto state = base::fs::readFile(root_ / "state\\state.json");
  ASSERT_TRUE(state) << state.error().message();
  auto j = base::json::parse(*state);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["diagnostics"]["last_error_code"], "agent_pipe_unavailable");
  EXPECT_EQ((*j)["diagnostics"]["last_error_message"], line);
}

}  // namespace
