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
//   pipe_peer orphan <name> <answer>
//                          takes the pipe name with a first instance, hands the instance to a child
//                          process of its own and ends: the name is then served by a program whose
//                          creator is gone. Prints "held" once the child serves; the child answers
//                          every client with the line <answer> and prints "request <line>" for each
//                          request line it read, until its standard input closes
//   pipe_peer session      prints the Windows session number of this process
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/text.h"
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

// One connection after the other on the same instance: the request line is read and told, the answer
// written, the client let go.
void answerOn(HANDLE instance, const std::string& answer) {
  for (;;) {
    if (!win::ConnectNamedPipe(instance)) return;
    std::string request;
    char c = 0;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(instance, &c, 1, &got, nullptr) || got == 0 || c == '\n') break;
      request.push_back(c);
    }
    if (!request.empty()) say("request " + request);
    const std::string line = answer + "\n";
    DWORD put = 0;
    (void)WriteFile(instance, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
    FlushFileBuffers(instance);
    DisconnectNamedPipe(instance);
  }
}

int orphan(const std::string& name, const std::string& answer) {
  auto first = win::CreateNamedPipe(name, win::pipeInstance::first);
  if (!first) {
    say("failed " + first.error().message());
    return 1;
  }
  SetHandleInformation(first->get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The answer is JSON: its quotes escaped for the child's command line (no backslashes in it).
  std::wstring escaped;
  for (wchar_t ch : base::wide(answer)) {
    if (ch == L'"') escaped.push_back(L'\\');
    escaped.push_back(ch);
  }
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" adopt " +
                     std::to_wstring(reinterpret_cast<uintptr_t>(first->get())) + L" " +
                     std::to_wstring(GetCurrentProcessId()) + L" \"" + escaped + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    say("failed start " + std::to_string(GetLastError()));
    return 1;
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  // The child says "held" itself once it serves; this process ends now, leaving the instance to it.
  return 0;
}

int adopt(const std::string& handle, const std::string& creator, const std::string& answer) {
  HANDLE instance = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(handle)));
  // Served only once the creator is gone for good: ended, and its id no longer names a process (the
  // system keeps an ended process for a moment while anyone still holds it).
  const DWORD creatorID = static_cast<DWORD>(std::stoul(creator));
  if (HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, creatorID)) {
    WaitForSingleObject(parent, INFINITE);
    CloseHandle(parent);
  }
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
    HANDLE still = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, creatorID);
    if (still == nullptr) break;
    CloseHandle(still);
    if (std::chrono::steady_clock::now() >= until) {
      say("failed the creator stays");
      return 1;
    }
    Sleep(50);
  }
  std::thread([instance, answer] { answerOn(instance, answer); }).detach();
  say("held");
  std::string line;
  while (readLine(line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "session") {
    auto session = win::CurrentSessionID();
    say(session ? std::to_string(*session) : "failed " + session.error().message());
    return session ? 0 : 1;
  }
  if (argc < 3) return 2;
  std::string name = argv[2];  // pipe names of the tests are ASCII
  if (mode == "hold") return hold(name);
  if (mode == "dial") return dial(name);
  if (mode == "orphan" && argc >= 4) return orphan(name, argv[3]);
  if (mode == "adopt" && argc >= 5) return adopt(name, argv[3], argv[4]);
  return 2;
}
