// The tray icon of the window: what reaches the shell (through a recording stand-in for
// Shell_NotifyIconW), the retries after a refused add, the tip, badge and balloon limits, activation,
// and the context menu, all driven by the messages the shell would send to the window.
#include "ui/tray.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/services.h"
#include "base/text.h"
#include "i18n/catalog.h"
#include "icons_fixture.h"
#include "support/peer.h"
#include "support/test_clock.h"
#include "ui/window.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct shellCall {
  DWORD op;
  win::NOTIFYICONDATA data;
  Clock::time_point at;
  bool windowShown;  // the icon's window was on the screen when the shell was called
};

// Stands in for the shell for the life of the object and records every call.
class FakeShell {
 public:
  FakeShell()
      : installed_(base::services{.shellNotify = [this](DWORD op, NOTIFYICONDATAW* d) {
          std::lock_guard lock(mu_);
          // The window hands the shell its own record type.
          calls_.push_back(
              {op, *static_cast<win::NOTIFYICONDATA*>(d), Clock::now(), IsWindowVisible(d->hWnd) != FALSE});
          if (op == NIM_ADD && refuseAdds_ > 0) {
            --refuseAdds_;
            return false;
          }
          if (op == NIM_MODIFY && (d->uFlags & NIF_INFO) != 0 && refuseBalloons_ > 0) {
            --refuseBalloons_;
            return false;
          }
          return true;
        }}) {}
  void refuseAdds(int n) {
    std::lock_guard lock(mu_);
    refuseAdds_ = n;
  }
  void refuseBalloons(int n) {
    std::lock_guard lock(mu_);
    refuseBalloons_ = n;
  }
  std::vector<shellCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<shellCall> calls(DWORD op, UINT flags = 0) const {
    std::vector<shellCall> out;
    for (const auto& c : calls()) {
      if (c.op == op && (flags == 0 || c.data.uFlags == flags)) out.push_back(c);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<shellCall> calls_;
  int refuseAdds_ = 0;
  int refuseBalloons_ = 0;
  base::scopedServices installed_;
};

// Serves the thread's messages until `done` holds or the time is up; a quit message is left for Run.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return done();
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (Clock::now() >= until) return done();
    std::this_thread::sleep_for(5ms);
  }
}
void pump(std::chrono::milliseconds d = 50ms) { pumpUntil([] { return false; }, d); }

std::wstring tipOf(const win::NOTIFYICONDATA& d) { return d.szTip; }

class TrayTest : public ::testing::Test {
 protected:
  FakeShell shell;
  std::shared_ptr<ui::Tray> tray = std::make_shared<ui::Tray>();
  std::shared_ptr<ui::Window> window;

  void SetUp() override {
    if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display for windows";
    tray->Tip = "Zel27 launcher";
  }
  void TearDown() override {
    i18n::SetLanguage("en");
    if (window) {
      window->Quit();
      window->Run();
    }
  }
  void open(bool resident = true) {
    ui::WindowOptions o;
    o.Title = "Zel27";
    o.Hidden = true;
    o.Tray = tray;
    o.Resident = resident;
    auto w = ui::New(o);
    ASSERT_TRUE(w) << w.error().message();
    window = *w;
  }
  HWND hwnd() const { return window->handle(); }
  // The notification the shell sends for a mouse event on the icon (version 3: event in lParam).
  void shellEvent(UINT event) { SendMessageW(hwnd(), ui::kMsgTray, ui::kTrayIconID, event); }
  // Runs Notify on a second thread while this thread serves the window.
  bool notify(const std::string& title, const std::string& text) {
    std::atomic<int> result{-1};
    std::thread t([&] { result = window->Notify(title, text) ? 1 : 0; });
    pumpUntil([&] { return result.load() >= 0; }, 60s);
    t.join();
    return result.load() == 1;
  }
};

TEST_F(TrayTest, ResidentWindowAddsTheIconAndRemovesItAtTheEnd) {
  tray->BaseIcon = ui_fixture::twoSizeIcon();
  open();
  auto calls = shell.calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& add = calls[0].data;
  EXPECT_EQ(calls[0].op, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(add.cbSize, 976u);
  EXPECT_EQ(add.hWnd, hwnd());
  EXPECT_EQ(add.uID, 1u);
  EXPECT_EQ(add.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(add.uCallbackMessage, 0x8002u);
  EXPECT_NE(add.hIcon, nullptr);
  EXPECT_EQ(tipOf(add), L"Zel27 launcher");
  EXPECT_EQ(calls[1].op, static_cast<DWORD>(NIM_SETVERSION));
  EXPECT_EQ(calls[1].data.uID, 1u);
  EXPECT_EQ(calls[1].data.uVersion, 3u);
  EXPECT_TRUE(window->trayActive());

  window->Quit();
  window->Run();
  auto del = shell.calls(NIM_DELETE);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].data.hWnd, add.hWnd);
  EXPECT_EQ(del[0].data.uID, 1u);
  window.reset();
}

TEST_F(TrayTest, IconFromTheTraysOwnImage) {
  tray->BaseIcon = ui_fixture::twoSizeIcon();
  open();
  auto adds = shell.calls(NIM_ADD);
  ASSERT_EQ(adds.size(), 1u);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(adds[0].data.hIcon, &info));
  BITMAP bm{};
  GetObjectW(info.hbmColor, sizeof(bm), &bm);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  int small = GetSystemMetrics(SM_CXSMICON);
  EXPECT_EQ(bm.bmWidth, small < 1 ? 16 : small);
}

TEST_F(TrayTest, ClosingToTheTrayAddsTheIconAndHintsOnce) {
  open(/*resident=*/false);
  EXPECT_TRUE(shell.calls().empty()) << "the icon is not wanted yet";
  shell.refuseBalloons(1);
  struct Step {
    size_t adds, balloons;  // totals after this close request
  };
  // The first hint is refused by the shell, so the second close tries again; then never again.
  const Step steps[] = {{1, 1}, {1, 2}, {1, 2}};
  for (const auto& s : steps) {
    window->Show();
    pumpUntil([&] { return IsWindowVisible(hwnd()) != FALSE; }, 60s);
    SendMessageW(hwnd(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hwnd()));
    EXPECT_FALSE(window->Visible());
    EXPECT_EQ(shell.calls(NIM_ADD).size(), s.adds);
    EXPECT_EQ(shell.calls(NIM_MODIFY, NIF_INFO).size(), s.balloons);
  }
  // The window goes first: neither the add (which can keep the shell busy for a while) nor the
  // balloon finds it still on the screen.
  for (const auto& c : shell.calls()) EXPECT_FALSE(c.windowShown) << "shell call " << c.op << " while shown";
  auto hint = shell.calls(NIM_MODIFY, NIF_INFO).back().data;
  EXPECT_EQ(std::wstring(hint.szInfoTitle), L"Zel27");
  // The hint says what a click and a right-click on the icon do.
  EXPECT_EQ(base::narrow(hint.szInfo), i18n::T("tray.hideHint"));
  EXPECT_NE(std::wstring(hint.szInfo).find(L"right-click"), std::wstring::npos) << base::narrow(hint.szInfo);
  EXPECT_EQ(hint.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
}

TEST_F(TrayTest, TipAndBalloonTextsAreCutToTheirFields) {
  open();
  shell.clear();
  window->SetTrayTip(std::string(200, 't'));
  pump();
  auto tips = shell.calls(NIM_MODIFY, NIF_TIP);
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tipOf(tips[0].data), std::wstring(127, L't'));
  EXPECT_EQ(tips[0].data.uID, 1u);

  // A tip that cannot be converted leaves the field empty.
  window->SetTrayTip(std::string("bad\0tip", 7));
  pump();
  tips = shell.calls(NIM_MODIFY, NIF_TIP);
  ASSERT_EQ(tips.size(), 2u);
  EXPECT_EQ(tipOf(tips[1].data), L"");

  EXPECT_TRUE(notify(std::string(100, 'T'), std::string(300, 'b')));
  auto balloons = shell.calls(NIM_MODIFY, NIF_INFO);
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(std::wstring(balloons[0].data.szInfoTitle), std::wstring(63, L'T'));
  EXPECT_EQ(std::wstring(balloons[0].data.szInfo), std::wstring(255, L'b'));
  EXPECT_EQ(balloons[0].data.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));

  // The shell's refusal is the answer.
  shell.refuseBalloons(1);
  EXPECT_FALSE(notify("title", "text"));
}

// The refusal is the UI thread's answer, not the end of Notify's wait: it comes on a process clock
// that stands still (were it the wait's end, the clock is moved past it after a minute).
TEST_F(TrayTest, BalloonWithoutTheIconIsRefusedAtOnce) {
  open(/*resident=*/false);
  testing_support::TestClock clock;
  std::atomic<int> result{-1};
  std::thread t([&] { result = window->Notify("title", "text") ? 1 : 0; });
  const bool answered = pumpUntil([&] { return result.load() >= 0; }, 60s);
  if (!answered) clock.advance(ui::kNotifyWait + 1s);
  pumpUntil([&] { return result.load() >= 0; }, 60s);
  t.join();
  EXPECT_TRUE(answered) << "refused only when its wait ran out";
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(shell.calls().empty());
}

TEST_F(TrayTest, RefusedAddIsRetriedThenGivenUp) {
  shell.refuseAdds(100);
  std::atomic<int> unavailable{0};
  tray->OnUnavailable = [&] { ++unavailable; };
  open();
  EXPECT_EQ(shell.calls(NIM_ADD).size(), 1u) << "the first attempt comes with the window, before any delay";
  EXPECT_FALSE(window->Visible());
  ASSERT_TRUE(pumpUntil([&] { return unavailable.load() > 0; }, 60s)) << "never gave up";
  auto adds = shell.calls(NIM_ADD);
  ASSERT_EQ(adds.size(), 4u);
  // Attempts after 1, 2 and 4 s: the schedule, and each gap at least its delay (a busy machine only
  // makes a gap longer; a few seconds more are still no step of a longer schedule).
  const std::chrono::milliseconds gaps[] = {1000ms, 2000ms, 4000ms};
  ASSERT_EQ(ui::kTrayRetryDelays.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ui::kTrayRetryDelays[i], gaps[i]) << i;
    auto gap = adds[i + 1].at - adds[i].at;
    EXPECT_GE(gap, gaps[i] - 50ms) << i;
    EXPECT_LT(gap, gaps[i] + 5000ms) << i;
  }
  EXPECT_TRUE(shell.calls(NIM_SETVERSION).empty());
  // The launcher must not stay invisible.
  EXPECT_TRUE(window->Visible());
  EXPECT_TRUE(IsWindowVisible(hwnd()));
  EXPECT_FALSE(window->trayActive());
  // Nothing more is tried: no retry waits any longer, and what the last one posted has been served.
  ASSERT_TRUE(pumpUntil([&] { return window->tasks_->running() == 0; }, 60s)) << "a retry still waits";
  pump(0ms);
  EXPECT_EQ(shell.calls(NIM_ADD).size(), 4u);
  EXPECT_EQ(unavailable.load(), 1);
}

TEST_F(TrayTest, RetrySucceedsAfterOneRefusal) {
  shell.refuseAdds(1);
  std::atomic<int> unavailable{0};
  tray->OnUnavailable = [&] { ++unavailable; };
  open();
  ASSERT_TRUE(pumpUntil([&] { return window->trayActive(); }, 60s));
  auto calls = shell.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(calls[1].op, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(calls[2].op, static_cast<DWORD>(NIM_SETVERSION));
  EXPECT_EQ(unavailable.load(), 0);
  EXPECT_FALSE(window->Visible());
}

TEST_F(TrayTest, BadgeAndShellRestart) {
  tray->BaseIcon = ui_fixture::twoSizeIcon();
  tray->UpdateIcon = ui_fixture::twoSizeIcon(ui_fixture::kBlue, ui_fixture::kRed);
  open();
  HICON normal = shell.calls(NIM_ADD).at(0).data.hIcon;
  shell.clear();

  window->SetTrayUpdateBadge(true);
  pump();
  auto icons = shell.calls(NIM_MODIFY, NIF_ICON);
  ASSERT_EQ(icons.size(), 1u);
  HICON badge = icons[0].data.hIcon;
  EXPECT_NE(badge, nullptr);
  EXPECT_NE(badge, normal);

  // The shell restarts: the icon comes back with the normal image and the current tip; the badge
  // image only with the badge's next change.
  window->SetTrayTip("update 2.0 is available");
  pump();
  shell.clear();
  SendMessageW(hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  auto calls = shell.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(calls[0].data.hIcon, normal);
  EXPECT_EQ(tipOf(calls[0].data), L"update 2.0 is available");
  EXPECT_EQ(calls[1].op, static_cast<DWORD>(NIM_SETVERSION));

  window->SetTrayUpdateBadge(false);
  pump();
  window->SetTrayUpdateBadge(true);
  pump();
  icons = shell.calls(NIM_MODIFY, NIF_ICON);
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].data.hIcon, normal);
  EXPECT_EQ(icons[1].data.hIcon, badge);  // made once, kept
}

TEST_F(TrayTest, BadgeWithoutAnImageShowsTheNormalOne) {
  tray->BaseIcon = ui_fixture::twoSizeIcon();
  tray->UpdateIcon = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'c', 'o', 'n'};
  open();
  HICON normal = shell.calls(NIM_ADD).at(0).data.hIcon;
  window->SetTrayUpdateBadge(true);
  pump();
  auto icons = shell.calls(NIM_MODIFY, NIF_ICON);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].data.hIcon, normal);
}

TEST_F(TrayTest, NoImageAtAllSendsNoIconChange) {
  // The test program carries no icon resource and the tray gives no image of its own.
  ASSERT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
  open();
  window->SetTrayUpdateBadge(true);
  pump();
  EXPECT_TRUE(shell.calls(NIM_MODIFY, NIF_ICON).empty());
}

TEST_F(TrayTest, ActivationIsDebounced) {
  std::atomic<int> activated{0};
  tray->OnActivate = [&] { ++activated; };
  open();
  auto first = Clock::now();
  shellEvent(WM_LBUTTONUP);
  shellEvent(WM_LBUTTONUP);  // the second half of a double click
  EXPECT_EQ(activated.load(), 1);
  shellEvent(WM_MOUSEMOVE);  // other notifications are ignored
  shellEvent(WM_LBUTTONDBLCLK);
  EXPECT_EQ(activated.load(), 1);
  std::this_thread::sleep_until(first + 600ms);
  shellEvent(NIN_BALLOONUSERCLICK);
  EXPECT_EQ(activated.load(), 2);
  shellEvent(WM_LBUTTONUP);
  EXPECT_EQ(activated.load(), 2);
  EXPECT_FALSE(window->Visible()) << "OnActivate decides what happens";
}

TEST_F(TrayTest, ActivationWithoutCallbackShowsTheWindow) {
  open();
  shellEvent(WM_LBUTTONUP);
  EXPECT_TRUE(window->Visible());
  EXPECT_TRUE(IsWindowVisible(hwnd()));
}

// --- the context menu ---------------------------------------------------------------------------

struct menuItem {
  UINT id;  // 0 for the separator
  std::string text;
  bool operator==(const menuItem&) const = default;
};
void PrintTo(const menuItem& m, std::ostream* os) { *os << m.id << ":" << m.text; }

// On a second thread: waits for the popup menu, reads its items, then picks the item `pick` with the
// keyboard (0: Esc).
class MenuDriver {
 public:
  explicit MenuDriver(UINT pick) {
    thread_ = std::thread([this, pick] {
      HWND popup = nullptr;
      for (auto until = Clock::now() + 60s; popup == nullptr && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        popup = testing_support::findOwnWindow(L"#32768");
      }
      if (popup == nullptr) return;
      HMENU menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
      int downs = 0, selectable = 0;
      for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t buf[128] = {};
        MENUITEMINFOW mi{};
        mi.cbSize = sizeof(mi);
        mi.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
        mi.dwTypeData = buf;
        mi.cch = 128;
        GetMenuItemInfoW(menu, i, TRUE, &mi);
        bool separator = (mi.fType & MFT_SEPARATOR) != 0;
        items_.push_back({separator ? 0 : mi.wID, separator ? "" : base::narrow(buf)});
        if (separator) continue;
        ++selectable;
        if (mi.wID == pick) downs = selectable;
      }
      for (int i = 0; i < downs; ++i) PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
      PostMessageW(popup, WM_KEYDOWN, downs > 0 ? VK_RETURN : VK_ESCAPE, 0);
    });
  }
  ~MenuDriver() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<menuItem> read() {
    thread_.join();
    return items_;
  }

 private:
  std::thread thread_;
  std::vector<menuItem> items_;
};

TEST_F(TrayTest, MenuHoldsTheItemsOfTheSetCallbacks) {
  struct Case {
    const char* lang;
    bool check, launch;
    std::vector<menuItem> want;
  };
  const Case cases[] = {
      {"en", false, false, {{1, "Open"}, {0, ""}, {3, "Exit"}}},
      {"en", true, true, {{1, "Open"}, {4, "Check for updates"}, {2, "Play"}, {0, ""}, {3, "Exit"}}},
      {"ru", false, true, {{1, "Открыть"}, {2, "Играть"}, {0, ""}, {3, "Выход"}}},
      {"ru", true, false, {{1, "Открыть"}, {4, "Проверить обновления"}, {0, ""}, {3, "Выход"}}},
  };
  open();
  for (const auto& c : cases) {
    // The texts are fetched when the menu opens, so a language change shows at once.
    i18n::SetLanguage(c.lang);
    tray->OnCheck = c.check ? std::function<void()>([] {}) : nullptr;
    tray->OnLaunch = c.launch ? std::function<void()>([] {}) : nullptr;
    MenuDriver driver(0);
    shellEvent(WM_RBUTTONUP);
    EXPECT_EQ(driver.read(), c.want) << c.lang << " check=" << c.check << " launch=" << c.launch;
  }
  EXPECT_FALSE(window->Visible()) << "a menu dismissed with Esc does nothing";
}

TEST_F(TrayTest, MenuCommandsRunTheirCallbacks) {
  std::vector<std::string> ran;
  tray->OnActivate = [&] { ran.push_back("activate"); };
  tray->OnCheck = [&] { ran.push_back("check"); };
  tray->OnLaunch = [&] { ran.push_back("launch"); };
  tray->OnExit = [&] {
    ran.push_back("exit");
    return false;  // keep running
  };
  open();
  struct Case {
    UINT pick;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {ui::kTrayMenuCheck, {"check"}},
      {ui::kTrayMenuLaunch, {"launch"}},
      {ui::kTrayMenuExit, {"exit"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    ran.clear();
    shell.clear();
    {
      MenuDriver driver(c.pick);
      shellEvent(WM_RBUTTONUP);
    }
    pump();
    EXPECT_EQ(ran, c.ran) << c.pick;
    // Exit answered "keep running": the window and its icon stay.
    EXPECT_TRUE(IsWindow(hwnd())) << c.pick;
    EXPECT_TRUE(shell.calls(NIM_DELETE).empty()) << c.pick;
    EXPECT_FALSE(window->Visible()) << c.pick;
  }

  // Open shows the window directly, without OnActivate.
  ran.clear();
  {
    MenuDriver driver(ui::kTrayMenuOpen);
    shellEvent(WM_RBUTTONUP);
  }
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(window->Visible());
}

TEST_F(TrayTest, MenuExitEndsTheWindow) {
  struct Case {
    const char* name;
    std::function<bool()> onExit;
  };
  const Case cases[] = {
      {"exit agreed", [] { return true; }},
      {"no exit callback", nullptr},
  };
  for (const auto& c : cases) {
    tray->OnExit = c.onExit;
    open();
    shell.clear();
    {
      MenuDriver driver(ui::kTrayMenuExit);
      shellEvent(WM_RBUTTONUP);
    }
    EXPECT_FALSE(IsWindow(hwnd())) << c.name;
    EXPECT_EQ(shell.calls(NIM_DELETE).size(), 1u) << c.name;
    window->Run();  // returns at once: the loop's quit message is waiting
    EXPECT_TRUE(window->Done().closed()) << c.name;
    window.reset();
  }
}

}  // namespace
