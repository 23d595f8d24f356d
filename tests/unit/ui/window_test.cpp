#include "ui/window.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/services.h"
#include "base/text.h"
#include "support/peer.h"
#include "support/test_clock.h"
#include "support/window_thread.h"
#include "ui/paint.h"
#include "ui/tray.h"
#include "win/win.h"

namespace {

using namespace std::chrono_literals;

using testing_support::eventually;

// Notify on a process clock that stands still: its answer, and whether that came without the clock
// moving (answered, or refused, rather than given up after its wait). A Notify that waited for its time
// would wait for ever there: after a minute the clock is moved past the wait, and `beforeItsTime` is
// false.
struct notifyAnswer {
  bool shown = false;
  bool beforeItsTime = false;
};
notifyAnswer notifyOnStandingClock(ui::Window& w) {
  testing_support::TestClock clock;
  std::atomic<bool> returned{false}, moved{false};
  std::thread watchdog([&] {
    if (eventually([&] { return returned.load(); }, 60s)) return;
    moved = true;
    clock.advance(ui::kNotifyWait + 1s);
  });
  const bool shown = w.Notify("title", "text");
  returned = true;
  watchdog.join();
  return {shown, !moved.load()};
}

// The window on a thread of its own, which calls New and Run: its UI thread.
class uiThread {
 public:
  explicit uiThread(ui::WindowOptions options) {
    auto ready = std::make_shared<std::promise<void>>();
    auto started = ready->get_future();
    thread_ = std::thread([this, options, ready] {
      id_ = GetCurrentThreadId();
      auto w = ui::New(options);
      if (w) window_ = *w;
      ready->set_value();
      if (window_) window_->Run();
    });
    started.wait();
  }
  ~uiThread() {
    if (window_) window_->Quit();
    thread_.join();
  }
  ui::Window& operator*() const { return *window_; }
  ui::Window* operator->() const { return window_.get(); }
  explicit operator bool() const { return window_ != nullptr; }
  DWORD id() const { return id_; }
  HWND hwnd() const { return window_->handle(); }
  // A round trip to the UI thread (sent messages are answered before posted ones are handled).
  void sync() const { SendMessageW(hwnd(), WM_NULL, 0, 0); }

 private:
  std::thread thread_;
  std::shared_ptr<ui::Window> window_;
  DWORD id_ = 0;
};

ui::WindowOptions options(const std::string& title = "Test window") {
  ui::WindowOptions o;
  o.Title = title;
  o.Accent = win::RGB(0, 0, 200);
  o.Footer = "footer";
  return o;
}

TEST(Window, OpensACentredPopupAndQuitEndsTheLoopOnce) {
  SKIP_WITHOUT_DISPLAY();
  uiThread w(options());
  ASSERT_TRUE(w);
  HWND h = w.hwnd();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_TRUE(w->Visible());
  wchar_t cls[64]{};
  GetClassNameW(h, cls, 64);
  EXPECT_STREQ(cls, L"ZelLauncherWindow");
  EXPECT_TRUE(GetWindowLongW(h, GWL_STYLE) & WS_POPUP);
  RECT r{};
  GetWindowRect(h, &r);
  const int dpi = w->dpi();
  EXPECT_EQ(r.right - r.left, ui::scale(dpi, 520));
  EXPECT_EQ(r.bottom - r.top, ui::scale(dpi, 320));
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - ui::scale(dpi, 520)) / 2);
  EXPECT_FALSE(w->HidesOnClose());

  w->Quit();
  w->Quit();
  EXPECT_TRUE(w->Done().waitFor(60s));
  EXPECT_FALSE(IsWindow(h));
  // After the end, setters still store and post into nothing; Notify answers at once.
  w->SetStatus("after", {"x"});
  EXPECT_FALSE(w->Notify("t", "x"));
}

// The thread rule: Run and PickAuthProfile off the UI thread, and Notify on it, would hang; each is a
// fault reported with the call and both threads, and the call returns without doing anything.
TEST(Window, CallsThatBreakTheThreadRuleAreFaults) {
  SKIP_WITHOUT_DISPLAY();
  std::mutex mu;
  std::vector<std::string> faults;
  auto previous = ui::setThreadFaultHandler([&](const std::string& what) {
    std::lock_guard lock(mu);
    faults.push_back(what);
  });
  auto w = ui::New(options());  // this thread becomes the UI thread
  ASSERT_TRUE(w);
  const DWORD uiID = GetCurrentThreadId();
  DWORD otherID = 0;
  std::pair<std::string, bool> picked{"x", true};
  std::thread other([&] {
    otherID = GetCurrentThreadId();
    (*w)->Run();
    picked = (*w)->PickAuthProfile();
  });
  other.join();
  const notifyAnswer itself = notifyOnStandingClock(**w);
  EXPECT_FALSE(itself.shown);
  EXPECT_TRUE(itself.beforeItsTime) << "it waited for itself";
  EXPECT_EQ(picked, (std::pair<std::string, bool>{"", false}));
  const auto off = fmt::format("called on thread {}; it runs only on the window's thread {}", otherID, uiID);
  const auto on = fmt::format("called on thread {}; it never runs on the window's thread {}", uiID, uiID);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(faults, (std::vector<std::string>{"ui: Window::Run " + off, "ui: Window::PickAuthProfile " + off,
                                                "ui: Window::Notify " + on}));
  }
  // On the right threads the calls keep working: the loop runs here and ends with Quit.
  (*w)->Quit();
  (*w)->Run();
  EXPECT_TRUE((*w)->Done().closed());
  std::lock_guard lock(mu);
  EXPECT_EQ(faults.size(), 3u);
  ui::setThreadFaultHandler(previous);
}

TEST(Window, TextThatCannotBeConvertedFailsNew) {
  auto w = ui::New(options(std::string("bad\0title", 9)));
  EXPECT_FALSE(w);
}

TEST(Window, HiddenWindowShowsOnShowAndCloseWithoutTrayDestroysIt) {
  SKIP_WITHOUT_DISPLAY();
  auto o = options();
  o.Hidden = true;
  o.Resident = true;  // without a tray this has no effect
  uiThread w(o);
  ASSERT_TRUE(w);
  EXPECT_FALSE(IsWindowVisible(w.hwnd()));
  EXPECT_FALSE(w->Visible());
  EXPECT_FALSE(w->Resident());
  EXPECT_FALSE(w->SetResident(true));
  w->Show();
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(w.hwnd()) && w->Visible(); }));
  w->Close();
  EXPECT_TRUE(w->Done().waitFor(60s));
}

TEST(Window, SettersFromAnotherThreadLandOnTheUiThread) {
  SKIP_WITHOUT_DISPLAY();
  uiThread w(options());
  ASSERT_TRUE(w);
  std::atomic<DWORD> clickedOn{0};
  auto b = std::make_shared<ui::Button>();
  b->Label = "Go";
  b->OnClick = [&] { clickedOn = GetCurrentThreadId(); };
  w->SetButtons({b});
  // The UI thread lays the button out when it paints.
  ASSERT_TRUE(eventually([&] {
    w.sync();
    return b->rect.right != 0;
  }));
  RECT r = b->rect;
  LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  SendMessageW(w.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(w.hwnd(), WM_LBUTTONUP, 0, at);
  EXPECT_EQ(clickedOn.load(), w.id());
  EXPECT_NE(clickedOn.load(), GetCurrentThreadId());

  // Blank detail lines are dropped; the kept ones keep their blanks.
  w->SetStatus("headline", {"", "  ", " a "});
  {
    std::lock_guard lock(w->mu_);
    EXPECT_EQ(w->status_, "headline");
    EXPECT_EQ(w->details_, std::vector<std::string>{" a "});
  }
  w->Fail("failed", {"\t", "why"});
  {
    std::lock_guard lock(w->mu_);
    EXPECT_TRUE(w->failed_);
    EXPECT_EQ(w->progress_, -1);
    EXPECT_EQ(w->details_, std::vector<std::string>{"why"});
  }
  // A retry's progress ends the failure view, and so does a status that follows it.
  w->SetProgress(0);
  {
    std::lock_guard lock(w->mu_);
    EXPECT_FALSE(w->failed_);
  }
  w->Fail("failed", {"why"});
  w->SetStatus("You have the latest version");
  {
    std::lock_guard lock(w->mu_);
    EXPECT_FALSE(w->failed_);
  }
}

TEST(Window, AddressesAreShownWithoutTheirQueries) {
  SKIP_WITHOUT_DISPLAY();
  uiThread w(options());
  ASSERT_TRUE(w);
  // A server's error page is not for the user's eyes: its status line is.
  w->Fail("fetch https://h/m?install_id=1",
          {"GET https://h/m?install_id=1: 503",
           "пакет: " + base::serverRefusal("404 File not found", "<!DOCTYPE HTML>\n<html lang=\"en\">")});
  std::lock_guard lock(w->mu_);
  EXPECT_EQ(w->status_, "fetch https://h/m");
  EXPECT_EQ(w->details_, (std::vector<std::string>{"GET https://h/m: 503", "пакет: статус 404 File not found"}));
}

// The window painted now, on its own thread; what it drew then.
ui::paintedView paintedNow(const uiThread& w) {
  w.sync();
  InvalidateRect(w.hwnd(), nullptr, FALSE);
  UpdateWindow(w.hwnd());  // sends WM_PAINT to the UI thread and waits for it
  // ... unless the UI thread's own loop took the WM_PAINT first: the region is then already valid and
  // UpdateWindow returns while that paint is still drawing. A message sent after it is handled only
  // once that paint has ended.
  w.sync();
  return w->painted_;
}

TEST(Window, DetailsThatDoNotFitScrollToTheirEnd) {
  SKIP_WITHOUT_DISPLAY();
  uiThread w(options());
  ASSERT_TRUE(w);
  std::vector<std::string> lines;
  for (int i = 1; i <= 14; ++i) lines.push_back("line " + std::to_string(i) + " of what happened");
  w->SetStatus("Headline", lines);
  ASSERT_TRUE(eventually([&] { return !paintedNow(w).details.empty(); }));
  ui::paintedView p = paintedNow(w);
  ASSERT_GT(p.detailsFit.maxOffset, 0) << "14 lines do not fit";
  EXPECT_EQ(p.details.front(), L"line 1 of what happened");
  EXPECT_LT(p.scrollThumb.bottom - p.scrollThumb.top, p.scrollTrack.bottom - p.scrollTrack.top) << "a bar shows more";

  // Page Down to the end shows every line once.
  std::set<std::wstring> seen(p.details.begin(), p.details.end());
  for (int i = 0; i < 20 && p.detailsFit.offset < p.detailsFit.maxOffset; ++i) {
    SendMessageW(w.hwnd(), WM_KEYDOWN, VK_NEXT, 0);
    p = paintedNow(w);
    seen.insert(p.details.begin(), p.details.end());
  }
  EXPECT_EQ(p.detailsFit.offset, p.detailsFit.maxOffset);
  EXPECT_EQ(p.details.back(), L"line 14 of what happened");
  EXPECT_EQ(seen.size(), lines.size());
  EXPECT_EQ(p.scrollThumb.bottom, p.scrollTrack.bottom) << "the thumb at the track's end";

  // The wheel goes back three rows a notch, Home to the start, End to the end.
  const int end = p.detailsFit.offset;
  SendMessageW(w.hwnd(), WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
  EXPECT_EQ(paintedNow(w).detailsFit.offset, end - 3);
  SendMessageW(w.hwnd(), WM_KEYDOWN, VK_HOME, 0);
  EXPECT_EQ(paintedNow(w).detailsFit.offset, 0);
  SendMessageW(w.hwnd(), WM_KEYDOWN, VK_END, 0);
  EXPECT_EQ(paintedNow(w).detailsFit.offset, end);

  // A press on the track above the thumb pages back; the thumb drags.
  p = paintedNow(w);
  const int x = (p.scrollTrack.left + p.scrollTrack.right) / 2;
  SendMessageW(w.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, p.scrollTrack.top + 1));
  SendMessageW(w.hwnd(), WM_LBUTTONUP, 0, MAKELPARAM(x, p.scrollTrack.top + 1));
  EXPECT_EQ(paintedNow(w).detailsFit.offset, end - std::max(1, p.detailsFit.page - 1));
  p = paintedNow(w);
  const int grip = (p.scrollThumb.top + p.scrollThumb.bottom) / 2;
  SendMessageW(w.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, grip));
  SendMessageW(w.hwnd(), WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, grip - 1000));
  SendMessageW(w.hwnd(), WM_LBUTTONUP, 0, MAKELPARAM(x, grip - 1000));
  EXPECT_EQ(paintedNow(w).detailsFit.offset, 0);

  // Other lines are read from their start.
  SendMessageW(w.hwnd(), WM_KEYDOWN, VK_END, 0);
  lines.push_back("one more");
  w->SetStatus("Headline", lines);
  EXPECT_TRUE(eventually([&] { return paintedNow(w).detailsFit.offset == 0; }));
}

TEST(Window, AFailureKeepsItsLastLineInView) {
  SKIP_WITHOUT_DISPLAY();
  uiThread w(options());
  ASSERT_TRUE(w);
  std::vector<std::string> lines(12, "a long error of the update that says what went wrong");
  lines.push_back("Last attempt: 12:00:00");
  w->Fail("Could not update the client", lines);
  ASSERT_TRUE(eventually([&] { return !paintedNow(w).details.empty(); }));
  const ui::paintedView p = paintedNow(w);
  EXPECT_GT(p.detailsFit.maxOffset, 0);
  EXPECT_EQ(p.details.back(), L"Last attempt: 12:00:00");
  SendMessageW(w.hwnd(), WM_KEYDOWN, VK_END, 0);
  EXPECT_EQ(paintedNow(w).details.back(), L"Last attempt: 12:00:00");
}

// The screen under a window's rectangle, as the user sees it.
struct screenShot {
  int width = 0, height = 0;
  std::vector<COLORREF> pixels;
  COLORREF at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
screenShot grabScreen(RECT r) {
  screenShot shot;
  shot.width = r.right - r.left;
  shot.height = r.bottom - r.top;
  if (shot.width <= 0 || shot.height <= 0) return shot;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = shot.width;
  bi.bmiHeader.biHeight = -shot.height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, shot.width, shot.height, screen, r.left, r.top, SRCCOPY);
  const auto* p = static_cast<const uint32_t*>(bits);
  for (int i = 0; i < shot.width * shot.height; ++i) shot.pixels.push_back(win::RGB((p[i] >> 16) & 0xFF, (p[i] >> 8) & 0xFF, p[i] & 0xFF));
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return shot;
}

// The open pop-up menu of the process's windows, or none.
HWND openMenu() {
  HWND menu = FindWindowW(L"#32768", nullptr);
  return menu != nullptr && IsWindowVisible(menu) ? menu : nullptr;
}

TEST(Window, LanguageListOpensWithItsEntriesPainted) {
  SKIP_WITHOUT_DISPLAY();
  uiThread w(options());
  ASSERT_TRUE(w);
  const std::vector<ui::LanguageOption> languages = {
      {"en", "English"}, {"fr", "Fran\u00e7ais"}, {"de", "Deutsch"}, {"pt", "Portugu\u00eas"},
      {"ru", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439"}, {"es", "Espa\u00f1ol"}, {"tr", "T\u00fcrk\u00e7e"},
      {"it", "Italiano"}, {"nl", "Nederlands"}, {"gr", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac"},
      {"bg", "\u0411\u044a\u043b\u0433\u0430\u0440\u0441\u043a\u0438"}};
  std::atomic<int> picks{0};
  std::string picked;
  w->SetLanguageChoice("Game language:", languages, "en", [&](const std::string& code) -> base::Status {
    picked = code;
    ++picks;
    return {};
  });
  ASSERT_TRUE(eventually([&] {
    w.sync();
    std::lock_guard lock(w->mu_);
    return w->language_ && w->language_->rect.right != 0;
  }));

  // Opened from the keyboard as a user does: Tab to the box, Down.
  PostMessageW(w.hwnd(), WM_KEYDOWN, VK_TAB, 0);
  PostMessageW(w.hwnd(), WM_KEYDOWN, VK_DOWN, 0);
  HWND menu = nullptr;
  ASSERT_TRUE(eventually([&] { return (menu = openMenu()) != nullptr; }));
  RECT r{};
  // The list is as wide as its box, and opens below it.
  RECT box{};
  {
    std::lock_guard lock(w->mu_);
    box = w->language_->rect;
  }
  POINT corner{box.left, box.bottom};
  ClientToScreen(w.hwnd(), &corner);
  EXPECT_TRUE(eventually([&] {
    GetWindowRect(menu, &r);
    return r.right - r.left == box.right - box.left;
  })) << "list " << r.right - r.left << " px, box " << box.right - box.left << " px";
  EXPECT_EQ(r.left, corner.x);
  const int bands = static_cast<int>(languages.size());
  ASSERT_GE(r.bottom - r.top, bands * 8) << "room for every entry";
  // Every entry's band has ink of its own on a background that is not all one colour: the list is
  // painted, not an empty box.
  auto painted = [&](screenShot& shot) {
    shot = grabScreen(r);
    if (shot.pixels.empty()) return false;
    const COLORREF background = shot.at(shot.width / 2, 1);
    const int band = (shot.height - 4) / bands;
    for (int i = 0; i < bands; ++i) {
      int ink = 0;
      for (int y = 2 + i * band; y < 2 + (i + 1) * band; ++y) {
        for (int x = 2; x < shot.width - 2; ++x) ink += shot.at(x, y) != background ? 1 : 0;
      }
      if (ink < 10) return false;
    }
    return true;
  };
  screenShot shot;
  EXPECT_TRUE(eventually([&] { return painted(shot); })) << "the open list shows no entries";
  std::set<COLORREF> colours(shot.pixels.begin(), shot.pixels.end());
  EXPECT_GT(colours.size(), 2u);

  // A click on the second entry picks it; the box then shows it.
  const int band = (r.bottom - r.top) / bands;
  SetCursorPos((r.left + r.right) / 2, r.top + band + band / 2);
  mouse_event(MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
  mouse_event(MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
  ASSERT_TRUE(eventually([&] { return picks.load() == 1; }));
  EXPECT_EQ(picked, "fr");
  EXPECT_TRUE(eventually([&] { return w->LanguageChoice() == "fr"; }));
  EXPECT_TRUE(eventually([&] { return openMenu() == nullptr; }));
}

TEST(Window, CaptionDragsTheWindowExceptOverTheCloseButton) {
  SKIP_WITHOUT_DISPLAY();
  uiThread w(options());
  ASSERT_TRUE(w);
  RECT wr{};
  GetWindowRect(w.hwnd(), &wr);
  const int dpi = w->dpi();
  RECT close = ui::closeButtonRect(dpi, wr.right - wr.left);
  auto test = [&](int x, int y) {
    return SendMessageW(w.hwnd(), WM_NCHITTEST, 0, MAKELPARAM(wr.left + x, wr.top + y));
  };
  // The close button can be hit only once it has been painted.
  ASSERT_TRUE(eventually([&] { return test((close.left + close.right) / 2, (close.top + close.bottom) / 2) == HTCLIENT; }));
  EXPECT_EQ(test(100, 5), HTCAPTION);
  EXPECT_EQ(test(close.left - 1, close.top + 2), HTCAPTION);
  EXPECT_EQ(test(100, ui::scale(dpi, 40) - 1), HTCAPTION);
  EXPECT_EQ(test(100, ui::scale(dpi, 40)), HTCLIENT);
}

TEST(Window, NotifyGivesUpAfterFiveSecondsWhileTheUiThreadIsBusy) {
  SKIP_WITHOUT_DISPLAY();
  uiThread w(options());
  ASSERT_TRUE(w);
  // Without a tray icon no balloon can be shown: the UI thread says so, and the wait is not needed.
  const notifyAnswer noIcon = notifyOnStandingClock(*w);
  EXPECT_FALSE(noIcon.shown);
  EXPECT_TRUE(noIcon.beforeItsTime);

  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> busy{false};
  auto b = std::make_shared<ui::Button>();
  b->OnClick = [&] {
    busy = true;
    WaitForSingleObject(release, 30000);
  };
  w->SetButtons({b});
  ASSERT_TRUE(eventually([&] {
    w.sync();
    return b->rect.right != 0;
  }));
  LPARAM at = MAKELPARAM(b->rect.left + 2, b->rect.top + 2);
  PostMessageW(w.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(w.hwnd(), WM_LBUTTONUP, 0, at);
  ASSERT_TRUE(eventually([&] { return busy.load(); }));  // the UI thread is inside the click
  {
    // The click holds the UI thread for 30 s: Notify waits its five seconds on the clock, and gives up.
    testing_support::TestClock clock;
    std::atomic<int> answer{-1};
    std::thread notifier([&] { answer = w->Notify("title", "text") ? 1 : 0; });
    ASSERT_TRUE(testing_support::TestClock::waitersIdle());
    clock.advance(ui::kNotifyWait - 100ms);
    ASSERT_TRUE(testing_support::TestClock::waitersIdle());
    EXPECT_EQ(answer.load(), -1) << "it gave up before its time";
    clock.advance(200ms);
    EXPECT_TRUE(eventually([&] { return answer.load() >= 0; }));
    notifier.join();
    EXPECT_EQ(answer.load(), 0);
  }
  SetEvent(release);
  w.sync();
  CloseHandle(release);
}

TEST(Window, ShowMessageShowsAHiddenWindowAndSetsTheShownEvent) {
  SKIP_WITHOUT_DISPLAY();
  const std::string key = "uitest-" + std::to_string(GetCurrentProcessId());
  auto o = options();
  o.Hidden = true;
  o.ShowMessage = "ZelLauncherShowWindow." + key;
  o.ShownEvent = "Local\\ZelLauncherShown-" + key;
  o.QuitMessage = "ZelLauncherQuit." + key;
  uiThread w(o);
  ASSERT_TRUE(w);
  ASSERT_FALSE(IsWindowVisible(w.hwnd()));

  // What a second start does: open and reset the event, broadcast, wait up to 2 s.
  win::Handle shown = win::CreateEvent(o.ShownEvent);
  ASSERT_TRUE(shown);
  win::ResetEvent(shown.get());
  win::PostMessage(win::broadcastWindow(), win::RegisterWindowMessage(o.ShowMessage), 0, 0);
  EXPECT_TRUE(win::WaitForSingleObject(shown.get(), 2s));
  EXPECT_TRUE(IsWindowVisible(w.hwnd()));
  EXPECT_TRUE(w->Visible());

  win::PostMessage(win::broadcastWindow(), win::RegisterWindowMessage(o.QuitMessage), 0, 0);
  EXPECT_TRUE(w->Done().waitFor(60s));
}

// --- with a tray: the shell is played by a recorder ---------------------------------------------------

struct shellCall {
  DWORD op;
  UINT flags;
};

class fakeShell {
 public:
  explicit fakeShell(bool acceptBalloons = true)
      : balloons_(acceptBalloons), installed_(base::services{.shellNotify = [this](DWORD op, NOTIFYICONDATAW* d) {
          std::lock_guard lock(mu_);
          calls_.push_back({op, d->uFlags});
          if (op == NIM_MODIFY && (d->uFlags & NIF_INFO)) return balloons_;
          return true;
        }}) {}
  int count(DWORD op, UINT flag = 0) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.op == op && (flag == 0 || (c.flags & flag)) ? 1 : 0;
    return n;
  }
  void acceptBalloons(bool on) {
    std::lock_guard lock(mu_);
    balloons_ = on;
  }

 private:
  std::mutex mu_;
  std::vector<shellCall> calls_;
  bool balloons_;
  base::scopedServices installed_;
};

TEST(WindowTray, CloseHidesToTheTrayAndTheHintCountsOnlyOnceShown) {
  SKIP_WITHOUT_DISPLAY();
  fakeShell shell(false);
  auto o = options();
  o.Tray = std::make_shared<ui::Tray>();
  uiThread w(o);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->HidesOnClose());
  EXPECT_EQ(shell.count(NIM_ADD), 0);  // not resident: no icon yet

  // Posted after each request: once the shell sees the tip, the UI thread has handled the request.
  auto settle = [&] {
    int tips = shell.count(NIM_MODIFY, NIF_TIP);
    w->SetTrayTip("tip");
    return eventually([&] { return shell.count(NIM_MODIFY, NIF_TIP) > tips; });
  };
  w->Close();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(w->Visible());
  EXPECT_FALSE(IsWindowVisible(w.hwnd()));
  EXPECT_FALSE(w->Done().closed());
  EXPECT_EQ(shell.count(NIM_ADD), 1);
  EXPECT_EQ(shell.count(NIM_MODIFY, NIF_INFO), 1);  // refused: tried again next time

  shell.acceptBalloons(true);
  w->Show();
  w->Close();
  ASSERT_TRUE(settle());
  EXPECT_EQ(shell.count(NIM_MODIFY, NIF_INFO), 2);
  w->Show();
  w->Close();
  ASSERT_TRUE(settle());
  EXPECT_EQ(shell.count(NIM_MODIFY, NIF_INFO), 2);  // shown once: never again
  EXPECT_EQ(shell.count(NIM_ADD), 1);               // the icon stayed
}

TEST(WindowTray, ResidenceAddsAtStartAndTurningItOffRemovesOnlyWhileVisible) {
  SKIP_WITHOUT_DISPLAY();
  fakeShell shell;
  auto o = options();
  o.Tray = std::make_shared<ui::Tray>();
  o.Hidden = o.Resident = true;
  uiThread w(o);
  ASSERT_TRUE(w);
  EXPECT_FALSE(IsWindowVisible(w.hwnd()));
  EXPECT_TRUE(w->Resident());
  EXPECT_EQ(shell.count(NIM_ADD), 1);

  EXPECT_TRUE(w->SetResident(false));  // hidden: the icon stays
  EXPECT_EQ(shell.count(NIM_DELETE), 0);
  w->Show();
  ASSERT_TRUE(eventually([&] { return w->Visible(); }));
  EXPECT_FALSE(w->SetResident(false));  // visible: removed
  EXPECT_EQ(shell.count(NIM_DELETE), 1);
  EXPECT_TRUE(w->SetResident(true));
  EXPECT_EQ(shell.count(NIM_ADD), 2);

  // The shell restarted: the icon is added afresh.
  SendMessageW(w.hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(shell.count(NIM_ADD), 3);

  w->SetTrayUpdateBadge(true);
  EXPECT_TRUE(w->TrayUpdateBadge());
  w->SetTrayTip("tip");
  w.sync();
  EXPECT_EQ(o.Tray->Tip, "tip");
}

}  // namespace
