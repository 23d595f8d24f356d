// The user at a message box, for the window flow tests (header only): waits on a thread of its own
// for a message box of this process to come up, notes its title and text, and presses a button.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/text.h"
#include "support/peer.h"

namespace testing_support {

class messageBoxAnswer {
 public:
  // Presses the button with the command id (IDYES, IDNO, IDOK) of the first box that appears.
  explicit messageBoxAnswer(int button) {
    thread_ = std::thread([this, button] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        if (HWND box = findBox()) {
          wchar_t buf[2048]{};
          GetWindowTextW(box, buf, 2048);
          std::string title = base::narrow(buf);
          std::string text;
          EnumChildWindows(box, collectText, reinterpret_cast<LPARAM>(&text));
          {
            std::lock_guard lock(mu_);
            title_ = title;
            text_ = text;
          }
          PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
          answered_ = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~messageBoxAnswer() {
    stop_ = true;
    thread_.join();
  }
  messageBoxAnswer(const messageBoxAnswer&) = delete;
  messageBoxAnswer& operator=(const messageBoxAnswer&) = delete;

  bool answered() const { return answered_; }
  std::string title() const {
    std::lock_guard lock(mu_);
    return title_;
  }
  // The texts of the box's static controls, joined by line feeds.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  static HWND findBox() { return testing_support::findOwnWindow(L"#32770"); }
  static BOOL CALLBACK collectText(HWND child, LPARAM p) {
    wchar_t cls[32]{};
    GetClassNameW(child, cls, 32);
    if (std::wstring(cls) != L"Static") return TRUE;
    wchar_t buf[2048]{};
    GetWindowTextW(child, buf, 2048);
    auto* text = reinterpret_cast<std::string*>(p);
    std::string t = base::narrow(buf);
    if (t.empty()) return TRUE;
    if (!text->empty()) *text += "\n";
    *text += t;
    return TRUE;
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_{false};
  mutable std::mutex mu_;
  std::string title_, text_;
};

}  // namespace testing_support
