// window_poke: what a user's hands do to the launcher's window, for the screenshot script
// (tools/window_shots.py): it finds the top-level window of class "ZelLauncherWindow" and posts to it.
//
//   window_poke keys <vk> [<vk> ...]   a key press (WM_KEYDOWN) per virtual-key code, in order
//   window_poke close                   a close request (WM_CLOSE): the close box
//   window_poke tray <event>            the tray icon's notification (WM_APP+2) with that mouse event,
//                                       e.g. 517 (WM_RBUTTONUP) for the context menu
//   window_poke click <x> <y>           a left click of the mouse at that point of the window's client
//                                       area (the pointer really moves there)
//   window_poke find                    only looks
//   window_poke shown <class>           only looks for a visible top-level window of that class
//                                       (e.g. "tooltips_class32": the tray's balloon, which the shell
//                                       shows a moment after it was asked for)
//
// Prints "posted" (or "found"), or "nowindow" with exit code 1 when there is no such window.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr UINT kMsgTray = WM_APP + 2;

int usage() {
  std::fputs("usage: window_poke keys <vk>... | close | tray <event> | click <x> <y> | find | shown <class>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "shown" && argc == 3) {
    const std::string name = argv[2];
    const std::wstring wide(name.begin(), name.end());
    for (HWND w = FindWindowExW(nullptr, nullptr, wide.c_str(), nullptr); w != nullptr;
         w = FindWindowExW(nullptr, w, wide.c_str(), nullptr)) {
      if (IsWindowVisible(w)) {
        std::puts("found");
        return 0;
      }
    }
    std::puts("nowindow");
    return 1;
  }
  HWND window = FindWindowW(L"ZelLauncherWindow", nullptr);
  if (window == nullptr) {
    std::puts("nowindow");
    return 1;
  }
  if (mode == "find") {
    std::puts("found");
    return 0;
  }
  if (mode == "keys" && argc >= 3) {
    for (int i = 2; i < argc; ++i) {
      PostMessageW(window, WM_KEYDOWN, static_cast<WPARAM>(std::strtoul(argv[i], nullptr, 10)), 1);
      Sleep(100);
    }
  } else if (mode == "close" && argc == 2) {
    PostMessageW(window, WM_CLOSE, 0, 0);
  } else if (mode == "click" && argc == 4) {
    POINT at{std::atoi(argv[2]), std::atoi(argv[3])};
    ClientToScreen(window, &at);
    SetCursorPos(at.x, at.y);
    mouse_event(MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
    mouse_event(MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
  } else if (mode == "tray" && argc == 3) {
    PostMessageW(window, kMsgTray, 1, static_cast<LPARAM>(std::strtoul(argv[2], nullptr, 10)));
  } else {
    return usage();
  }
  std::puts("posted");
  return 0;
}
