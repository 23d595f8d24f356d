// The modal input box, driven the way a user drives it: a second thread finds the box, types into its
// text field and presses keys or buttons while the box's loop runs on the test thread.
#include "win/inputbox.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/peer.h"

namespace {

using namespace std::chrono_literals;

// The open box other than `except`; 0 when none appears within a minute (a busy machine may be slow to
// show one; the wait ends as soon as it is there).
HWND findBox(HWND except = nullptr) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (HWND w = testing_support::findOwnWindow(win::kInputBoxClass, except)) return w;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

std::string text(HWND w) {
  wchar_t buf[512] = {};
  int n = GetWindowTextW(w, buf, 512);
  return base::narrow(std::wstring_view(buf, n));
}

std::string className(HWND w) {
  wchar_t buf[64] = {};
  int n = GetClassNameW(w, buf, 64);
  return base::narrow(std::wstring_view(buf, n));
}

// Types the text into the box's field, one character message per UTF-16 unit, as the keyboard would.
void type(HWND box, const std::string& s) {
  HWND edit = GetDlgItem(box, win::kInputBoxEditID);
  for (wchar_t c : base::wide(s)) PostMessageW(edit, WM_CHAR, c, 0);
}
void key(HWND box, UINT vk) { PostMessageW(GetDlgItem(box, win::kInputBoxEditID), WM_KEYDOWN, vk, 0); }
// A left click inside the button, queued behind what was typed.
void click(HWND box, int id) {
  HWND button = GetDlgItem(box, id);
  PostMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  PostMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
}

// Opens a box on this thread and runs `act` on a second thread once it is visible.
std::pair<std::string, bool> runBox(HWND owner, const std::string& initial, std::function<void(HWND box)> act,
                                    HFONT font = nullptr) {
  std::thread driver([&] {
    HWND box = findBox();
    if (box == nullptr) {
      ADD_FAILURE() << "no input box appeared";
      return;
    }
    act(box);
  });
  auto got = win::InputBox(owner, "Account for launch", "Profile name:", initial, "Launch", "Cancel", font);
  driver.join();
  return got;
}

class InputBox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display for windows";
  }
};

TEST_F(InputBox, AnswersByHowItWasClosed) {
  struct Case {
    const char* name;
    std::function<void(HWND)> close;
    bool accepted;
  };
  const Case cases[] = {
      {"Enter", [](HWND box) { key(box, VK_RETURN); }, true},
      {"OK button", [](HWND box) { click(box, IDOK); }, true},
      {"Esc", [](HWND box) { key(box, VK_ESCAPE); }, false},
      {"Cancel button", [](HWND box) { click(box, IDCANCEL); }, false},
      {"close box", [](HWND box) { PostMessageW(box, WM_CLOSE, 0, 0); }, false},
  };
  for (const auto& c : cases) {
    std::string before = "not read";
    auto got = runBox(nullptr, "", [&](HWND box) {
      before = text(GetDlgItem(box, win::kInputBoxEditID));  // every box starts empty
      type(box, "  Игрок Main_2 ");
      c.close(box);
    });
    EXPECT_EQ(before, "") << c.name;
    EXPECT_EQ(got.second, c.accepted) << c.name;
    // Typed blanks come back unchanged; an unconfirmed box gives nothing at all.
    EXPECT_EQ(got.first, c.accepted ? "  Игрок Main_2 " : "") << c.name;
    EXPECT_EQ(testing_support::findOwnWindow(win::kInputBoxClass), nullptr) << c.name << ": the box is still there";
  }
}

TEST_F(InputBox, ReturnsAtMost128Units) {
  auto got = runBox(nullptr, "", [](HWND box) {
    type(box, std::string(200, 'x'));
    key(box, VK_RETURN);
  });
  EXPECT_TRUE(got.second);
  EXPECT_EQ(got.first, std::string(128, 'x'));
}

TEST_F(InputBox, InitialTextIsConfirmedAsIs) {
  auto got = runBox(nullptr, "preset", [](HWND box) { key(box, VK_RETURN); });
  EXPECT_EQ(got, std::make_pair(std::string("preset"), true));
}

TEST_F(InputBox, LayoutTextsAndFont) {
  HFONT font = CreateFontW(-15, 0, 0, 0, FW_NORMAL, 0, 0, 0, RUSSIAN_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, L"Segoe UI");
  struct Control {
    int id;
    const char* cls;
    const char* text;
    RECT at;  // x, y, width, height in the box's client area
    LONG style;
  };
  const Control controls[] = {
      {0, "Static", "Profile name:", {16, 14, 372, 20}, 0x50000000},
      // The edit control draws its own border: it takes WS_BORDER (0x00800000) out of its style.
      {win::kInputBoxEditID, "Edit", "", {16, 40, 372, 24}, 0x50010080},
      {IDOK, "Button", "Launch", {190, 82, 100, 28}, 0x50010001},
      {IDCANCEL, "Button", "Cancel", {298, 82, 100, 28}, 0x50010000},
  };
  auto got = runBox(
      nullptr, "",
      [&](HWND box) {
        EXPECT_EQ(text(box), "Account for launch");
        RECT r{};
        GetWindowRect(box, &r);
        EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - 420) / 2);
        EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - 170) / 2);
        EXPECT_EQ(r.right - r.left, 420);
        EXPECT_EQ(r.bottom - r.top, 170);
        EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(box, GWL_STYLE)) & 0x00CF0000u, 0x00C80000u);
        for (const auto& c : controls) {
          HWND w = GetDlgItem(box, c.id);
          ASSERT_NE(w, nullptr) << c.cls;
          EXPECT_STRCASEEQ(className(w).c_str(), c.cls);
          EXPECT_EQ(text(w), c.text) << c.cls;
          RECT cr{};
          GetWindowRect(w, &cr);
          MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&cr), 2);
          EXPECT_EQ(cr.left, c.at.left) << c.cls;
          EXPECT_EQ(cr.top, c.at.top) << c.cls;
          EXPECT_EQ(cr.right - cr.left, c.at.right) << c.cls;
          EXPECT_EQ(cr.bottom - cr.top, c.at.bottom) << c.cls;
          EXPECT_EQ(GetWindowLongW(w, GWL_STYLE) & c.style, c.style) << c.cls;
          EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0)), font) << c.cls;
        }
        PostMessageW(box, WM_CLOSE, 0, 0);
      },
      font);
  EXPECT_FALSE(got.second);
  DeleteObject(font);
}

// --- the owner, nesting and the quit message ------------------------------------------------------

LRESULT CALLBACK ownerProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
std::pair<std::string, bool> gInner;

LRESULT CALLBACK ownerProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP) {  // a box opened from inside the outer box's loop
    gInner = win::InputBox(w, "inner", "inner", "", "OK", "Cancel", nullptr);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

HWND makeOwner() {
  static const ATOM cls = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ownerProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZelTestInputBoxOwner";
    return RegisterClassExW(&wc);
  }();
  EXPECT_NE(cls, 0);
  return CreateWindowExW(0, L"ZelTestInputBoxOwner", L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                         nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

TEST_F(InputBox, OwnerTakesNoInputWhileOpen) {
  HWND owner = makeOwner();
  ASSERT_NE(owner, nullptr);
  std::atomic<bool> enabledWhileOpen{true};
  auto got = runBox(owner, "", [&](HWND box) {
    enabledWhileOpen = IsWindowEnabled(owner) != FALSE;
    EXPECT_EQ(GetWindow(box, GW_OWNER), owner);
    key(box, VK_ESCAPE);
  });
  EXPECT_FALSE(got.second);
  EXPECT_FALSE(enabledWhileOpen.load());
  EXPECT_TRUE(IsWindowEnabled(owner));
  EXPECT_EQ(GetFocus(), owner);
  DestroyWindow(owner);
}

TEST_F(InputBox, NestedBoxLeavesTheOuterOneItsOwnAnswer) {
  HWND owner = makeOwner();
  ASSERT_NE(owner, nullptr);
  gInner = {"not run", false};
  auto got = runBox(nullptr, "", [&](HWND outer) {
    type(outer, "outer");
    PostMessageW(owner, WM_APP, 0, 0);
    HWND inner = findBox(outer);
    ASSERT_NE(inner, nullptr);
    type(inner, "inner");
    key(inner, VK_RETURN);
    // The inner box is gone once its answer is in; the outer one still answers for itself.
    for (auto until = std::chrono::steady_clock::now() + 60s; IsWindow(inner) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    key(outer, VK_RETURN);
  });
  EXPECT_EQ(gInner, std::make_pair(std::string("inner"), true));
  EXPECT_EQ(got, std::make_pair(std::string("outer"), true));
  DestroyWindow(owner);
}

TEST_F(InputBox, QuitMessageClosesTheBoxAndIsHandedOn) {
  DWORD uiThread = GetCurrentThreadId();
  auto got = runBox(nullptr, "", [&](HWND box) {
    type(box, "typed");
    PostThreadMessageW(uiThread, WM_QUIT, 7, 0);
  });
  EXPECT_EQ(got, std::make_pair(std::string(), false));
  EXPECT_EQ(testing_support::findOwnWindow(win::kInputBoxClass), nullptr);
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit message was swallowed";
  EXPECT_EQ(msg.wParam, 7u);
}

}  // namespace
