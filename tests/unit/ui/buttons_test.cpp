// The clickable elements, driven by window messages on the test's own thread (it is the UI thread:
// it calls New and pumps the messages itself).
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/peer.h"
#include "ui/window.h"
#include "win/win.h"

namespace {

// Takes messages off this thread's queue until none is left and returns without waiting for more,
// so what was posted before the call has been dispatched when it returns.
void pump() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    // The quit message is removed but does not end the loop; left in the queue it would end a
    // later message loop on this thread, such as one in the next test.
    if (m.message == WM_QUIT) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// A window on this thread; the log collects what the callbacks did.
class fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display for windows";
    ui::WindowOptions o;
    o.Title = "Buttons";
    o.Footer = "footer";
    auto w = ui::New(o);
    ASSERT_TRUE(w);
    w_ = *w;
  }
  void TearDown() override {
    // TearDown also runs after SetUp skipped the test or failed, and then there is no window.
    if (!w_) return;
    // The Escape test has already destroyed its window by now. The pump that follows keeps
    // leftover messages from the next test, which runs on the same thread.
    if (IsWindow(hwnd())) DestroyWindow(hwnd());
    pump();
  }
  HWND hwnd() const { return w_->handle(); }
  // Lets the posted repaints through and paints, so that every element has its rectangle.
  void paint() {
    pump();
    UpdateWindow(hwnd());
  }
  // The callback is set even on a disabled button, so a click that wrongly got through would show
  // in the log.
  std::shared_ptr<ui::Button> button(const std::string& label, bool disabled = false) {
    auto b = std::make_shared<ui::Button>();
    b->Label = label;
    b->Disabled = disabled;
    b->OnClick = [this, label] { log_.push_back(label); };
    return b;
  }
  // A message sent to a window of the calling thread runs its procedure directly, so a test can
  // check the effects as soon as this returns.
  LRESULT key(WPARAM vk) { return SendMessageW(hwnd(), WM_KEYDOWN, vk, 0); }
  // Only the press carries MK_LBUTTON; a move sent between press and release has no button flag in
  // its WPARAM.
  LRESULT mouse(UINT msg, POINT p) { return SendMessageW(hwnd(), msg, msg == WM_LBUTTONDOWN ? MK_LBUTTON : 0, MAKELPARAM(p.x, p.y)); }
  // Needs the rectangle set by a paint, so call it after paint(): edges 20 and 120 give 70.
  static POINT centre(const ui::Button& b) { return POINT{(b.rect.left + b.rect.right) / 2, (b.rect.top + b.rect.bottom) / 2}; }
  std::shared_ptr<ui::Button> focused() {
    std::lock_guard lock(w_->mu_);
    return w_->focused_;
  }
  std::shared_ptr<ui::Button> languageBox() {
    std::lock_guard lock(w_->mu_);
    return w_->language_;
  }
  std::shared_ptr<ui::Button> checkBox() {
    std::lock_guard lock(w_->mu_);
    return w_->checkbox_;
  }
  // Language box, buttons A, B and a disabled C, and a check box whose toggle succeeds unless told.
  void fullRow() {
    a_ = button("A");
    b_ = button("B");
    c_ = button("C", true);
    // The disabled C stands last on purpose: the default button for Enter must then be B, and Tab
    // must step from B to the check box.
    w_->SetButtons({a_, b_, c_});
    w_->SetLanguageChoice("Game language:", {{"en", "English"}, {"ru", "Русский"}}, "ru",
                          [this](const std::string& code) -> base::Status {
                            // Logged before the failure is decided, so a refused pick still leaves
                            // an entry. The flag is read at each call, so a test can set it after
                            // fullRow.
                            log_.push_back("pick " + code);
                            if (failPick_) return base::errorf("no");
                            return {};
                          });
    w_->SetCheckbox("Autostart", false, [this](bool on) -> base::Status {
      log_.push_back(on ? "toggle on" : "toggle off");
      if (failToggle_) return base::errorf("no");
      return {};
    });
    paint();
  }

  std::shared_ptr<ui::Window> w_;
  std::vector<std::string> log_;
  std::shared_ptr<ui::Button> a_, b_, c_;
  bool failPick_ = false, failToggle_ = false;
};

using Buttons = fixture;
using Keys = fixture;
using Languages = fixture;

TEST_F(Buttons, PressMoveOffAndReleaseElsewhereRunsNothingComingBackRunsOnce) {
  fullRow();
  POINT onA = centre(*a_), off{5, 150};
  mouse(WM_MOUSEMOVE, onA);
  EXPECT_EQ(a_->state, ui::stateHot);
  mouse(WM_LBUTTONDOWN, onA);
  EXPECT_EQ(a_->state, ui::statePressed);
  mouse(WM_MOUSEMOVE, centre(*b_));
  EXPECT_EQ(a_->state, ui::stateNormal);
  EXPECT_EQ(b_->state, ui::stateNormal);  // nothing turns hot while A is held
  mouse(WM_LBUTTONUP, off);
  EXPECT_TRUE(log_.empty());

  mouse(WM_LBUTTONDOWN, onA);
  mouse(WM_MOUSEMOVE, off);
  EXPECT_EQ(a_->state, ui::stateNormal);
  mouse(WM_MOUSEMOVE, onA);
  EXPECT_EQ(a_->state, ui::statePressed);
  mouse(WM_LBUTTONUP, onA);
  EXPECT_EQ(log_, std::vector<std::string>{"A"});
  // The pointer is still over A after the release, so A goes back to hot and not to normal.
  EXPECT_EQ(a_->state, ui::stateHot);
  SendMessageW(hwnd(), WM_MOUSELEAVE, 0, 0);
  EXPECT_EQ(a_->state, ui::stateNormal);
}

TEST_F(Buttons, DisabledButtonIsNeverHotNorPressedAndClicksDoNothing) {
  fullRow();
  POINT onC = centre(*c_);
  mouse(WM_MOUSEMOVE, onC);
  EXPECT_EQ(c_->state, ui::stateDisabled);
  mouse(WM_LBUTTONDOWN, onC);
  EXPECT_EQ(c_->state, ui::stateDisabled);
  mouse(WM_LBUTTONUP, onC);
  EXPECT_TRUE(log_.empty());
}

TEST_F(Buttons, CheckBoxClickTogglesAndAFailedToggleIsUndone) {
  fullRow();
  auto box = checkBox();
  ASSERT_TRUE(box);
  POINT p = centre(*box);
  mouse(WM_LBUTTONDOWN, p);
  mouse(WM_LBUTTONUP, p);
  EXPECT_TRUE(w_->CheckboxChecked());
  // The box is on now, so the next click asks for off; the callback logs "toggle off" and fails,
  // and the box must stay on.
  failToggle_ = true;
  mouse(WM_LBUTTONDOWN, p);
  mouse(WM_LBUTTONUP, p);
  EXPECT_TRUE(w_->CheckboxChecked());
  EXPECT_EQ(log_, (std::vector<std::string>{"toggle on", "toggle off"}));
}

TEST_F(Keys, TabWalksLanguageEnabledButtonsAndCheckBoxAndWraps) {
  fullRow();
  auto lang = languageBox(), box = checkBox();
  // Starts from no focus. C is missing because it is disabled, and the language box at the end
  // proves the wrap.
  const std::shared_ptr<ui::Button> order[] = {lang, a_, b_, box, lang};
  for (const auto& want : order) {
    EXPECT_EQ(key(VK_TAB), 0);
    EXPECT_EQ(focused(), want);
  }
}

TEST_F(Keys, ShiftTabAndUpFromNoFocusLandOnTheCheckBox) {
  fullRow();
  BYTE state[256]{};
  GetKeyboardState(state);
  // A sent key message does not change the thread's key state, so Shift is set there by hand; 0x80
  // is the bit for a key held down.
  state[VK_SHIFT] = 0x80;
  SetKeyboardState(state);
  key(VK_TAB);
  // Released before the checks, so that neither the arrow keys below nor a later test on this
  // thread sees Shift held.
  state[VK_SHIFT] = 0;
  SetKeyboardState(state);
  EXPECT_EQ(focused(), checkBox());
  key(VK_UP);
  EXPECT_EQ(focused(), b_);
  key(VK_DOWN);
  EXPECT_EQ(focused(), checkBox());
}

TEST_F(Keys, EnterRunsTheFocusedButtonElseTheDefaultOneSpaceRunsTheFocusedElement) {
  fullRow();
  key(VK_RETURN);  // no focus: the rightmost enabled button
  EXPECT_EQ(log_, std::vector<std::string>{"B"});
  log_.clear();
  key(VK_TAB);
  key(VK_TAB);  // A
  key(VK_RETURN);
  key(VK_SPACE);
  EXPECT_EQ(log_, (std::vector<std::string>{"A", "A"}));
  log_.clear();
  key(VK_TAB);
  key(VK_TAB);  // the check box
  // Enter does not toggle the focused check box but runs the default button B; only Space toggles
  // it.
  key(VK_RETURN);
  EXPECT_EQ(log_, std::vector<std::string>{"B"});
  EXPECT_FALSE(w_->CheckboxChecked());
  key(VK_SPACE);
  EXPECT_TRUE(w_->CheckboxChecked());
  // A key that runs a callback shows nothing pressed.
  EXPECT_EQ(a_->state, ui::stateNormal);
  EXPECT_EQ(b_->state, ui::stateNormal);
}

TEST_F(Keys, NothingToRunOrFocusIsNotHandled) {
  // No elements at all: Tab, Enter, Space and arrows go to the default procedure.
  paint();
  // Called directly because its result tells whether the key was handled, which the message's
  // return value need not show.
  EXPECT_FALSE(w_->handleKey(VK_TAB));
  EXPECT_FALSE(w_->handleKey(VK_RETURN));
  EXPECT_FALSE(w_->handleKey(VK_SPACE));
  EXPECT_FALSE(w_->handleKey(VK_DOWN));
  EXPECT_FALSE(w_->handleKey('A'));
}

TEST_F(Keys, AFocusedButtonThatWasReplacedCountsAsNoFocus) {
  fullRow();
  key(VK_TAB);
  key(VK_TAB);  // A
  auto d = button("D");
  w_->SetButtons({d});
  paint();
  EXPECT_FALSE(w_->handleKey(VK_SPACE));
  key(VK_RETURN);
  EXPECT_EQ(log_, std::vector<std::string>{"D"});
}

TEST_F(Keys, EscapeIsACloseRequest) {
  fullRow();
  EXPECT_EQ(key(VK_ESCAPE), 0);
  EXPECT_TRUE(IsWindow(hwnd()));  // posted, not done at once
  pump();
  EXPECT_FALSE(IsWindow(hwnd()));  // no tray: the window is destroyed
}

TEST_F(Languages, PickRunsTheCallbackOnlyForAnotherLanguageAndKeepsTheOldOneOnError) {
  fullRow();
  // The cases share one window and run in order. Ids count from 1 (1 is "en", 2 is "ru"), and the
  // successful pick comes last because it changes the current language.
  struct {
    UINT id;
    bool fail;
    std::string shown;
    std::vector<std::string> log;
  } cases[] = {
      {0, false, "ru", {}},                // no choice
      {3, false, "ru", {}},                // past the list
      {2, false, "ru", {}},                // the current language
      {1, true, "ru", {"pick en"}},        // the callback failed
      {1, false, "en", {"pick en"}},       // taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    log_.clear();
    failPick_ = c.fail;
    w_->commitLanguagePick(c.id);
    EXPECT_EQ(w_->LanguageChoice(), c.shown);
    EXPECT_EQ(log_, c.log);
  }
}

TEST_F(Languages, DownOnTheFocusedBoxOpensTheListInListOrder) {
  fullRow();
  key(VK_TAB);
  ASSERT_EQ(focused(), languageBox());
  // The menu's own loop reads these: the first item, then Enter.
  PostMessageW(hwnd(), WM_KEYDOWN, VK_DOWN, 0);
  // Both keys must be queued before the list opens: the call below returns only once the menu has
  // closed, and without them it would wait for input.
  PostMessageW(hwnd(), WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(key(VK_DOWN), 0);
  EXPECT_EQ(log_, std::vector<std::string>{"pick en"});
  EXPECT_EQ(w_->LanguageChoice(), "en");
}

TEST_F(Languages, AnEmptyListRemovesTheRow) {
  fullRow();
  w_->SetLanguageChoice("Game language:", {}, "ru", nullptr);
  paint();
  EXPECT_FALSE(languageBox());
  key(VK_TAB);
  EXPECT_EQ(focused(), a_);
}

}  // namespace
