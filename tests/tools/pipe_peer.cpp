// pipe_peer: the other process of the agent pipe tests. It reports on standard output, one line per
// event, and ends when its standard input closes.
//
//   pipe_peer hold <name>  takes the pipe name with a first instance: "held" (or "failed <error>");
//                          each client that connects has its request line read, gets the line
//                          {"kind":"done","text":"peer"} and is closed, while the next instance
//                          already waits
//   pipe_peer dial <name>  reads one request line from standard input, dials the pipe (retrying up to
//                          5 s while it does not exist or is busy), writes the line and a line feed,
//                          and prints everything it reads back, then "eof" (or "failed <error>")
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "win/pipe.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool readLine(std::string& line) {
  char buf[16384];
  if (std::fgets(buf, sizeof buf, stdin) == nullptr) return false;
  line = buf;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

int hold(const std::string& name) {
  auto first = win::CreateNamedPipe(name, win::pipeInstance::first);
  if (!first) {
    say("failed " + first.error().message());
    return 1;
  }
  std::thread([name, instance = std::move(*first)]() mutable {
    for (;;) {
      if (!win::ConnectNamedPipe(instance.get())) return;
      auto next = win::CreateNamedPipe(name, win::pipeInstance::further);
      win::PipeFile connection(std::move(instance));
      // The request line first, as a server reads it: a client still writing it would otherwise find
      // the pipe closed under it.
      char c = 0;
      for (;;) {
        auto got = connection.read(&c, 1);
        if (!got || *got == 0 || c == '\n') break;
      }
      (void)connection.write("{\"kind\":\"done\",\"text\":\"peer\"}\n");
      connection.close();
      if (!next) return;
      instance = std::move(*next);
    }
  }).detach();
  say("held");
  std::string line;
  while (readLine(line)) {
  }
  return 0;
}

int dial(const std::string& name) {
  std::string request;
  if (!readLine(request)) return 1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto h = win::DialNamedPipe(name);
    if (h) {
      win::PipeFile pipe(std::move(*h));
      if (!pipe.write(request + "\n")) {
        say("failed write");
        return 1;
      }
      std::string got;
      char buf[4096];
      for (;;) {
        auto n = pipe.read(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      std::fputs(got.c_str(), stdout);
      say("eof");
      return 0;
    }
    if (std::chrono::steady_clock::now() >= until) {
      say("failed " + h.error().message());
      return 1;
    }
    Sleep(20);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  std::string name = argv[2];  // pipe names of the tests are ASCII
  if (mode == "hold") return hold(name);
  if (mode == "dial") return dial(name);
  return 2;
}
