// instance_peer: the "other launcher" of the single-instance tests. It holds kernel objects, answers
// the show request with a hidden top-level window, and reports on standard output, one line per
// event; it obeys one command per line on standard input and ends when its input closes.
//
//   instance_peer mutex <name>                 "created" or "existed" (or "failed"); "close" closes it
//   instance_peer event <name>                 "ready"; "set", "reset" and "close" act on the event
//   instance_peer message <name>               the registered message id, then waits
//   instance_peer broadcast <name>             posts the registered message to every top-level window
//                                              (as the uninstaller asks a launcher to quit): "posted"
//   instance_peer window <show> <shown-event>  "ready" (or "nowindow"); "shown" on each show request
//   instance_peer gate <environment> [window]  claims the environment's single-instance mutex quietly:
//                                              "claimed" or "refused"; with "window" also answers the
//                                              environment's show request like the launcher window;
//                                              "close" gives the mutex up
//
// Every acknowledgement of a command is the command itself echoed ("closed" for "close").
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "model/env.h"
#include "engine/instance.h"
#include "win/win.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One line of standard input without its line end; false at the end of the input.
bool readCommand(std::string& line) {
  char buf[256];
  if (std::fgets(buf, sizeof buf, stdin) == nullptr) return false;
  line = buf;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

UINT gShowMessage = 0;
HANDLE gShownEvent = nullptr;

LRESULT CALLBACK peerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (gShowMessage != 0 && message == gShowMessage) {
    win::SetEvent(gShownEvent);
    say("shown");
    return 0;
  }
  return win::DefWindowProc(window, message, wParam, lParam);
}

// A hidden top-level window that sets the shown event on the show message; runs the message loop
// until the input ends. False when no window could be made (no display).
bool answerShowRequests(const std::string& showMessage, const std::string& shownEvent) {
  gShowMessage = win::RegisterWindowMessage(showMessage);
  static win::Handle shown = win::CreateEvent(shownEvent);
  gShownEvent = shown.get();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = peerWindowProc;
  wc.hInstance = win::GetModuleHandle();
  wc.lpszClassName = L"ZelInstancePeer";
  win::RegisterClassEx(&wc);
  HWND window = win::CreateWindowEx(0, L"ZelInstancePeer", L"instance peer", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                    nullptr, nullptr, wc.hInstance);
  if (window == nullptr) return false;
  say("ready");
  // The input ends the process; the window thread only pumps messages.
  std::thread([] {
    std::string line;
    while (readCommand(line)) {
    }
    ExitProcess(0);
  }).detach();
  MSG msg;
  while (win::GetMessage(&msg) > 0) {
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  return true;
}

int runMutex(const std::string& name) {
  win::createdMutex m = win::CreateMutex(name);
  say(!m.handle ? "failed" : m.alreadyExisted ? "existed" : "created");
  std::string line;
  while (readCommand(line)) {
    if (line == "close") {
      m.handle.reset();
      say("closed");
    }
  }
  return 0;
}

int runEvent(const std::string& name) {
  win::Handle event = win::CreateEvent(name);
  say(event ? "ready" : "failed");
  std::string line;
  while (readCommand(line)) {
    if (line == "set") {
      win::SetEvent(event.get());
      say("set");
    } else if (line == "reset") {
      win::ResetEvent(event.get());
      say("reset");
    } else if (line == "close") {
      event.reset();
      say("closed");
    }
  }
  return 0;
}

int runMessage(const std::string& name) {
  say(std::to_string(win::RegisterWindowMessage(name)));
  std::string line;
  while (readCommand(line)) {
  }
  return 0;
}

int runBroadcast(const std::string& name) {
  win::PostMessage(win::broadcastWindow(), win::RegisterWindowMessage(name), 0, 0);
  say("posted");
  return 0;
}

int runWindow(const std::string& show, const std::string& shown) {
  if (!answerShowRequests(show, shown)) {
    say("nowindow");
    std::string line;
    while (readCommand(line)) {
    }
  }
  return 0;
}

int runGate(const std::string& environment, bool window) {
  model::launcherEnv env;
  env.environment = environment;
  say(engine::claimSingleInstanceQuietly(env) ? "claimed" : "refused");
  if (window) {
    if (!answerShowRequests(engine::instanceShowMessageName(env), engine::instanceShownEventName(env))) {
      say("nowindow");
    }
  }
  std::string line;
  while (readCommand(line)) {
    if (line == "close") {
      engine::releaseSingleInstance();
      say("closed");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "mutex" && argc == 3) return runMutex(argv[2]);
  if (mode == "event" && argc == 3) return runEvent(argv[2]);
  if (mode == "message" && argc == 3) return runMessage(argv[2]);
  if (mode == "broadcast" && argc == 3) return runBroadcast(argv[2]);
  if (mode == "window" && argc == 4) return runWindow(argv[2], argv[3]);
  if (mode == "gate" && (argc == 3 || argc == 4)) return runGate(argv[2], argc == 4 && std::strcmp(argv[3], "window") == 0);
  std::fputs("usage: instance_peer mutex|event|message|broadcast <name> | window <show> <shown> | gate <env> [window]\n", stderr);
  return 2;
}
