// The account profile picker: the Ctrl+Alt test on the keyboard state, and the input box that the
// window opens for it, in two languages.
#include "ui/profiles.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "i18n/catalog.h"
#include "support/peer.h"
#include "ui/window.h"
#include "win/inputbox.h"

namespace {

using namespace std::chrono_literals;

// Sets this thread's view of the keyboard: only the given keys are down.
void holdKeys(std::initializer_list<int> keys) {
  BYTE state[256] = {};
  // The high bit of a key's byte marks it as down, and the virtual-key code is the index into the
  // 256 bytes.
  for (int k : keys) state[k] = 0x80;
  SetKeyboardState(state);
}

TEST(AuthProfileRequested, NeedsBothCtrlAndAlt) {
  struct Case {
    std::initializer_list<int> keys;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{VK_CONTROL}, false},
      {{VK_MENU}, false},
      {{VK_SHIFT, VK_MENU}, false},
      {{VK_CONTROL, VK_MENU}, true},
      {{VK_CONTROL, VK_MENU, VK_SHIFT}, true},
  };
  for (const auto& c : cases) {
    holdKeys(c.keys);
    EXPECT_EQ(ui::AuthProfileRequested(), c.want) << c.keys.size() << " keys";
  }
  // The last case leaves Ctrl, Alt and Shift down, so they are released here before other tests
  // run on this thread.
  holdKeys({});
}

std::string text(HWND w) {
  wchar_t buf[256] = {};
  // The count leaves out the terminating null and is 0 on failure, which gives an empty string; a
  // text over 255 units is cut.
  int n = GetWindowTextW(w, buf, 256);
  return base::narrow(std::wstring_view(buf, n));
}

TEST(PickAuthProfile, AsksInTheWindowsLanguageAndReturnsWhatWasTyped) {
  if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display for windows";
  ui::WindowOptions o;
  o.Title = "Zel27";
  o.Hidden = true;
  auto w = ui::New(o);
  ASSERT_TRUE(w) << w.error().message();
  auto window = *w;

  struct Case {
    const char* lang;
    const char* title;
    const char* prompt;
    const char* ok;
    const char* cancel;
    UINT key;
    // The text and whether the box was accepted: Enter gives the typed name with true, Esc an
    // empty string with false although the same characters were typed.
    std::pair<std::string, bool> want;
  };
  const Case cases[] = {
      {"en", "Account for launch", "Profile name (letters, digits, - and _):", "Launch", "Cancel", VK_RETURN,
       {" Main Player_2", true}},
      {"ru", "Учётная запись для запуска", "Имя профиля (буквы, цифры, - и _):", "Запустить", "Отмена", VK_ESCAPE,
       {"", false}},
  };
  for (const auto& c : cases) {
    i18n::SetLanguage(c.lang);
    // PickAuthProfile holds this thread until the box is closed, so a second thread, started
    // before the call, has to play the user.
    std::thread driver([&] {
      HWND box = nullptr;
      for (auto until = std::chrono::steady_clock::now() + 60s; box == nullptr && std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(10ms)) {
        box = testing_support::findOwnWindow(win::kInputBoxClass);
      }
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(GetWindow(box, GW_OWNER), window->handle());
      // The box is modal: its owner takes no input while it is open, and must be enabled again
      // once the call returns.
      EXPECT_FALSE(IsWindowEnabled(window->handle()));
      EXPECT_EQ(text(box), c.title);
      EXPECT_EQ(text(GetDlgItem(box, 0)), c.prompt);
      EXPECT_EQ(text(GetDlgItem(box, IDOK)), c.ok);
      EXPECT_EQ(text(GetDlgItem(box, IDCANCEL)), c.cancel);
      HWND edit = GetDlgItem(box, win::kInputBoxEditID);
      EXPECT_EQ(text(edit), "");
      // "Segoe UI", 15 pixels high whatever the DPI.
      LOGFONTW lf{};
      ASSERT_NE(GetObjectW(reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0)), sizeof(lf), &lf), 0);
      // A negative height asks for the character height, without the internal leading that a
      // positive one would include.
      EXPECT_EQ(lf.lfHeight, -15);
      EXPECT_EQ(lf.lfWeight, 400);
      EXPECT_EQ(lf.lfCharSet, 204);
      EXPECT_EQ(std::wstring(lf.lfFaceName), L"Segoe UI");
      // Posted messages keep their order in the box's queue, so the whole text is in the edit
      // field before the closing key arrives.
      for (wchar_t ch : std::wstring(L" Main Player_2")) PostMessageW(edit, WM_CHAR, ch, 0);
      PostMessageW(edit, WM_KEYDOWN, c.key, 0);
    });
    auto got = window->PickAuthProfile();
    // The driver uses this iteration's variables by reference, so it must end before they go out
    // of scope.
    driver.join();
    EXPECT_EQ(got, c.want) << c.lang;  // as typed: nothing checked or trimmed here
    EXPECT_TRUE(IsWindowEnabled(window->handle()));
  }
  i18n::SetLanguage("en");
  // The quit request comes first so that Run ends instead of waiting for more messages.
  window->Quit();
  window->Run();
}

}  // namespace
