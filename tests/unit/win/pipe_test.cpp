// The named-pipe functions with real pipes: names held, instances, the connect race, the client's
// dial, the security descriptor an instance carries, and reads and writes across the two ends.
#include "win/pipe.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/services.h"
#include "base/text.h"

namespace {

using namespace std::chrono_literals;

std::string uniquePipeName() {
  static int n = 0;
  return "\\\\.\\pipe\\zel27-pipe-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
}

std::string text(const base::Error& e) { return e.message(); }

TEST(PipeIdentity, SessionAndUser) {
  auto session = win::CurrentSessionID();
  ASSERT_TRUE(session) << session.error().message();
  DWORD expected = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &expected));
  EXPECT_EQ(*session, expected);

  auto sid = win::CurrentUserSID();
  ASSERT_TRUE(sid) << sid.error().message();
  EXPECT_TRUE(base::startsWith(*sid, "S-1-5-")) << *sid;
  PSID parsed = nullptr;  // the independent reader of the SID text
  ASSERT_TRUE(ConvertStringSidToSidW(base::wide(*sid).c_str(), &parsed));
  LocalFree(parsed);
}

TEST(PipeSecurity, OnlyUserSystemAndAdministrators) {
  EXPECT_EQ(win::pipeSecurity("S-1-5-21-1-2-3-1001"),
            "O:S-1-5-21-1-2-3-1001D:P(A;;GA;;;S-1-5-21-1-2-3-1001)(A;;GA;;;SY)(A;;GA;;;BA)");
}

TEST(PipeSecurity, DescriptorErrors) {
  auto bad = win::securityDescriptorFromSDDL("D:P(not sddl");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::startsWith(text(bad.error()), "разобрать права канала: ")) << text(bad.error());
  EXPECT_TRUE(base::winCode(bad.error()).has_value());

  auto zero = win::securityDescriptorFromSDDL(std::string("O:SY\0x", 6));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(base::startsWith(text(zero.error()), "права канала \"O:SY\\x00x\": ")) << text(zero.error());
}

// The descriptor of a live instance, read back through the system and written as SDDL again.
TEST(PipeSecurity, InstanceCarriesTheDescriptor) {
  auto sid = win::CurrentUserSID();
  ASSERT_TRUE(sid);
  auto server = win::CreateNamedPipe(uniquePipeName(), win::pipeInstance::first);
  ASSERT_TRUE(server) << server.error().message();
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(server->get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &sd),
            ERROR_SUCCESS);
  wchar_t* sddl = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sddl, nullptr));
  std::string got = base::narrow(sddl);
  LocalFree(sddl);
  LocalFree(sd);
  EXPECT_EQ(got, "O:" + *sid + "D:P(A;;GA;;;" + *sid + ")(A;;GA;;;SY)(A;;GA;;;BA)");
}

TEST(NamedPipe, FirstInstanceRefusedWhileTheNameIsServed) {
  std::string name = uniquePipeName();
  auto first = win::CreateNamedPipe(name, win::pipeInstance::first);
  ASSERT_TRUE(first) << first.error().message();

  auto again = win::CreateNamedPipe(name, win::pipeInstance::first);
  ASSERT_FALSE(again);
  EXPECT_EQ(base::winCode(again.error()), std::optional<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(base::startsWith(text(again.error()), "создать канал " + name + ": ")) << text(again.error());

  auto further = win::CreateNamedPipe(name, win::pipeInstance::further);
  EXPECT_TRUE(further) << further.error().message();

  // Once every instance is closed the name is free for a new first instance.
  first->reset();
  further->reset();
  EXPECT_TRUE(win::CreateNamedPipe(name, win::pipeInstance::first));
}

// A client that connected before the server's wait is accepted, also one that has gone already: what
// it wrote is read, then the end of the stream (a server must not take its leaving for its own failure).
TEST(NamedPipe, ClientThatConnectedBeforeTheWaitIsAccepted) {
  struct {
    const char* name;
    std::string wrote;
    bool gone;
  } cases[] = {
      {"still there", "", false},
      {"wrote and went away", "{\"command\":\"status\"}", true},
      {"went away silent", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = uniquePipeName();
    auto server = win::CreateNamedPipe(name, win::pipeInstance::first);
    ASSERT_TRUE(server);
    auto client = win::DialNamedPipe(name);
    ASSERT_TRUE(client) << client.error().message();
    win::PipeFile cf(std::move(*client));
    if (!c.wrote.empty()) {
      ASSERT_TRUE(cf.write(c.wrote));
    }
    if (c.gone) cf.close();
    auto connected = win::ConnectNamedPipe(server->get());
    ASSERT_TRUE(connected) << connected.error().message();
    if (!c.gone) continue;
    win::PipeFile s(std::move(*server));
    std::string all;
    char buf[64];
    for (;;) {
      auto got = s.read(buf, sizeof buf);
      ASSERT_TRUE(got) << got.error().message();
      if (*got == 0) break;
      all.append(buf, *got);
    }
    EXPECT_EQ(all, c.wrote);
  }
}

// A dial that waited (WaitNamedPipe) for a free instance would end with ERROR_SEM_TIMEOUT: the codes
// below are the answers of a dial that does not wait.
TEST(NamedPipe, DialFailsAtOnce) {
  std::string name = uniquePipeName();
  auto none = win::DialNamedPipe(name);
  ASSERT_FALSE(none);
  EXPECT_EQ(base::winCode(none.error()), std::optional<uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(text(none.error()), "подключиться к каналу " + name + ": " + base::systemMessage(ERROR_FILE_NOT_FOUND));

  // The only instance is taken: the next client is told "busy" without waiting.
  auto server = win::CreateNamedPipe(name, win::pipeInstance::first);
  ASSERT_TRUE(server);
  auto first = win::DialNamedPipe(name);
  ASSERT_TRUE(first);
  auto busy = win::DialNamedPipe(name);
  ASSERT_FALSE(busy);
  EXPECT_EQ(base::winCode(busy.error()), std::optional<uint32_t>(ERROR_PIPE_BUSY));
}

TEST(NamedPipe, NamesHoldingAZeroCharacterAreRefused) {
  std::string name("\\\\.\\pipe\\a\0b", 12);
  auto server = win::CreateNamedPipe(name, win::pipeInstance::first);
  ASSERT_FALSE(server);
  EXPECT_TRUE(base::startsWith(text(server.error()), "имя канала \"\\\\\\\\.\\\\pipe\\\\a\\x00b\": "))
      << text(server.error());
  auto client = win::DialNamedPipe(name);
  ASSERT_FALSE(client);
  EXPECT_TRUE(base::startsWith(text(client.error()), "имя канала ")) << text(client.error());
}

// Bytes cross in both directions; a read after the other end closed gives 0, a write fails.
TEST(PipeFile, ReadsWritesAndTheEndOfTheOtherSide) {
  std::string name = uniquePipeName();
  auto server = win::CreateNamedPipe(name, win::pipeInstance::first);
  ASSERT_TRUE(server);
  auto dialled = win::DialNamedPipe(name);
  ASSERT_TRUE(dialled);
  ASSERT_TRUE(win::ConnectNamedPipe(server->get()));
  win::PipeFile s(std::move(*server)), c(std::move(*dialled));

  ASSERT_TRUE(c.write("hello\n"));
  char buf[64];
  auto got = s.read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "hello\n");
  ASSERT_TRUE(s.write("world\n"));
  got = c.read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "world\n");

  // What the server wrote before closing stays readable for the client.
  ASSERT_TRUE(s.write("last\n"));
  s.close();
  got = c.read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "last\n");
  got = c.read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_FALSE(c.write("anyone?\n"));
}

// A first instance of its own that records what one client wrote before it closed its end.
struct recordingServer {
  recordingServer() {
    auto h = win::CreateNamedPipe(name, win::pipeInstance::first);
    EXPECT_TRUE(h) << h.error().message();
    if (!h) return;
    task = std::thread([this, pipe = std::make_shared<win::PipeFile>(std::move(*h))] {
      if (!win::ConnectNamedPipe(pipe->get())) return;
      char buf[256];
      for (;;) {
        auto n = pipe->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        written.append(buf, *n);
      }
    });
  }
  ~recordingServer() { finish(); }
  void finish() {
    if (task.joinable()) task.join();
  }
  std::string name = uniquePipeName();
  std::string written;
  std::thread task;
};

// Whoever creates a pipe's name first serves it: the launcher's own client sends nothing to a server
// that runs as another user, nor to one whose user it cannot tell, and says which it was. (One user
// only under Wine: the other account's server is the lookup's answer.)
TEST(OwnUsersPipe, OnlyAServerOfThisUserIsTalkedTo) {
  {
    recordingServer server;
    auto h = win::DialOwnUsersPipe(server.name);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(win::PipeServerProcessID(h->get()).value_or(0), GetCurrentProcessId());
    win::PipeFile client(std::move(*h));
    ASSERT_TRUE(client.write("hello"));
    client.close();
    server.finish();
    EXPECT_EQ(server.written, "hello");
  }
  struct {
    const char* why;
    base::Result<std::string> answer;
    const base::Sentinel& refusal;
  } cases[] = {
      {"another account", std::string("S-1-5-21-1111-2222-3333-1001"), win::errPipeServerForeign},
      {"cannot be told", base::Error("процесс 4242: The parameter is incorrect."), win::errPipeServerUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    recordingServer server;
    void* asked = nullptr;
    base::scopedServices lookup(base::services{.pipeServerUser = [&](void* client) {
      asked = client;
      return c.answer;
    }});
    auto h = win::DialOwnUsersPipe(server.name);
    ASSERT_FALSE(h);
    EXPECT_TRUE(base::is(h.error(), c.refusal)) << h.error().message();
    EXPECT_TRUE(base::startsWith(h.error().message(), std::string(c.refusal.text) + ": " + server.name)) << h.error().message();
    if (c.answer) {
      EXPECT_NE(h.error().message().find(*c.answer), std::string::npos) << h.error().message();
    }
    EXPECT_NE(asked, nullptr) << "the server's user was never asked for";
    server.finish();
    EXPECT_EQ(server.written, "") << "something was sent to the refused server";
  }
}

// The server's process is the one that made the instance, whoever connects; the holder of a name is
// found without sending anything.
TEST(OwnUsersPipe, TheHolderOfANameIsTheProcessThatServesIt) {
  recordingServer server;
  auto holder = win::PipeHolderProcessID(server.name);
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, GetCurrentProcessId());
  server.finish();
  EXPECT_EQ(server.written, "");
  auto user = win::ProcessUserSID(GetCurrentProcessId());
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, win::CurrentUserSID().value());
  EXPECT_FALSE(win::PipeHolderProcessID(uniquePipeName()));
}

}  // namespace
