// Shared helpers of the window flow tests (header only): the launcher window on a UI thread of its
// own, a snapshot of what it shows, and a wait for a condition.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/peer.h"
#include "ui/window.h"

namespace testing_support {

#define SKIP_WITHOUT_DISPLAY() \
  if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display for windows"

// The window on a thread of its own, which calls New and Run: its UI thread.
class windowThread {
 public:
  explicit windowThread(ui::WindowOptions options) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, options, &ready] {
      auto w = ui::New(options);
      if (w) window_ = *w;
      ready.set_value();
      if (window_) window_->Run();
    });
    started.wait();
  }
  ~windowThread() {
    if (window_) window_->Quit();
    thread_.join();
  }
  windowThread(const windowThread&) = delete;
  windowThread& operator=(const windowThread&) = delete;
  const std::shared_ptr<ui::Window>& window() const { return window_; }
  ui::Window* operator->() const { return window_.get(); }
  explicit operator bool() const { return window_ != nullptr; }

 private:
  std::thread thread_;
  std::shared_ptr<ui::Window> window_;
};

inline ui::WindowOptions plainWindowOptions(bool hidden = false) {
  ui::WindowOptions o;
  o.Title = "Test window";
  o.Hidden = hidden;
  return o;
}

// What the window shows at one moment.
struct windowView {
  std::string status;
  std::vector<std::string> details;
  double progress = -1;
  bool failed = false;
  std::vector<std::shared_ptr<ui::Button>> buttons;
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& b : buttons) out.push_back(b->Label);
    return out;
  }
  std::shared_ptr<ui::Button> button(const std::string& label) const {
    for (const auto& b : buttons) {
      if (b->Label == label) return b;
    }
    return nullptr;
  }
};

inline windowView viewOf(ui::Window& w) {
  std::lock_guard lock(w.mu_);
  return {w.status_, w.details_, w.progress_, w.failed_, w.buttons_};
}

// Returns as soon as the condition holds: the long default costs nothing when it does, and a busy
// machine does not make a slow condition fail.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
