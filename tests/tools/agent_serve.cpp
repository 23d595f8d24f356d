// agent_serve: a running launcher as far as the agent channel goes, for the end-to-end tests. It
// claims the single-instance mutex of the environment quietly, serves the agent pipe with the real
// request handler on the data root, and reports on standard output, one line each:
//
//   agent_serve <root> [environment]   "serving <pipe name>" once the pipe answers (or "claim lost" /
//                                       "unavailable <error>"); then reads commands from standard
//                                       input: "hold" takes the install gate ("held" or "busy"),
//                                       "release" frees it ("released"); ends when its input closes.
//
// What the request handlers print themselves (the install's result) goes to the null device, as in
// a launcher that serves the channel from its window.
#include <windows.h>

#include <cstdio>
#include <string>

#include "agent/channel.h"
#include "agent/requests.h"
#include "model/installgate.h"
#include "engine/instance.h"
#include "support/run_env.h"
#include "win/pipe.h"

namespace {

HANDLE reportTo = nullptr;

void say(const std::string& line) {
  std::string l = line + "\n";
  DWORD put = 0;
  WriteFile(reportTo, l.data(), static_cast<DWORD>(l.size()), &put, nullptr);
}

bool readLine(std::string& line) {
  char buf[256];
  if (std::fgets(buf, sizeof buf, stdin) == nullptr) return false;
  line = buf;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  reportTo = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  SetStdHandle(STD_OUTPUT_HANDLE, nul);

  model::launcherEnv env = testing_support::runEnv(argv[1]);
  if (argc > 2) env.environment = argv[2];
  env.payloadRelpath = "zelshell.exe";
  model::setClientRegistryKey(model::clientRegistryKeyFor(env.environment));
  if (!engine::claimSingleInstanceQuietly(env)) {
    say("claim lost");
    return 1;
  }
  auto session = win::CurrentSessionID();
  if (!session) {
    say("unavailable " + session.error().message());
    return 1;
  }
  const std::string name = agent::agentPipeName(env.environment, *session);
  auto channel = agent::newAgentChannel(
      env, [](const base::Error& err) { say("unavailable " + err.message()); },
      agent::requestHandlerFor(std::make_shared<model::runSlot>()));
  channel->serve();
  // The pipe is up once a dial gets through; the server answers that empty connection and closes it.
  for (int i = 0;; ++i) {
    if (win::DialNamedPipe(name)) break;
    if (i == 500) {
      say("unavailable no pipe");
      return 1;
    }
    Sleep(10);
  }
  say("serving " + name);

  model::installLease holding;
  std::string line;
  while (readLine(line)) {
    if (line == "hold") {
      model::installLease took = model::tryHoldInstallGate();
      say(took ? "held" : "busy");
      if (took) holding = std::move(took);
    } else if (line == "release" && holding) {
      holding.reset();
      say("released");
    }
  }
  channel->suspend();
  return 0;
}
