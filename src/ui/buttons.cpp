// The window's clickable elements: the button row, the language box, the footer check box and the
// close button; their mouse states, the keyboard and the language drop-down.
#include <algorithm>

#include "i18n/catalog.h"
#include "ui/paint.h"
#include "ui/window.h"
#include "win/win.h"

namespace ui {

namespace {

// The right and bottom edges lie outside: with left 10 and right 20, x = 19 hits and x = 20 does
// not, so neighbours sharing an edge never both match.
bool contains(const RECT& r, int x, int y) { return r.left <= x && x < r.right && r.top <= y && y < r.bottom; }

// The pressed look needs the cursor over the very element that was pressed. While one is held, the
// others do not turn hot, and the held one looks normal once the cursor is dragged off it.
uint8_t stateOf(const std::shared_ptr<Button>& b, const mouseTracker& m) {
  if (b->Disabled) return stateDisabled;
  if (m.pressed == b && m.hot == b) return statePressed;
  if (!m.pressed && m.hot == b) return stateHot;
  return stateNormal;
}

constexpr UINT kMenuChecked = 8;      // MF_CHECKED
constexpr UINT kTrackReturnCmd = 0x100;  // TPM_RETURNCMD, left-aligned

}  // namespace

// --- setters ---------------------------------------------------------------------------------------

void Window::SetButtons(std::vector<std::shared_ptr<Button>> buttons) {
  // Nulls go first because clickables, focusChain and handleKey pass on or dereference the row's
  // elements without checking them.
  std::erase(buttons, nullptr);
  {
    std::lock_guard lock(mu_);
    buttons_ = std::move(buttons);
    // The old hot and pressed elements may belong to the replaced row, so a release after the swap
    // must not match them.
    mouse_ = {};
  }
  post(kMsgRepaint);
}

void Window::SetCheckbox(const std::string& label, bool checked, std::function<base::Status(bool)> onToggle,
                         const std::string& labelKey) {
  auto box = std::make_shared<Button>();
  box->Label = label;
  box->LabelKey = labelKey;
  box->OnClick = [this] { toggleCheckbox(); };
  {
    std::lock_guard lock(mu_);
    checkbox_ = std::move(box);
    checkboxChecked_ = checked;
    checkboxToggle_ = std::move(onToggle);
  }
  post(kMsgRepaint);
}

void Window::SetLanguageChoice(const std::string& label, std::vector<LanguageOption> options,
                               const std::string& current, std::function<base::Status(const std::string&)> pick,
                               const std::string& labelKey) {
  std::shared_ptr<Button> box;
  // Without options language_ becomes null, which takes the box out of both clickables and
  // focusChain.
  if (!options.empty()) {
    box = std::make_shared<Button>();
    box->Label = label;
    box->LabelKey = labelKey;
    box->OnClick = [this] { pickLanguage(); };
  }
  {
    std::lock_guard lock(mu_);
    language_ = std::move(box);
    languageLabel_ = label;
    languageLabelKey_ = labelKey;
    languageOptions_ = std::move(options);
    languageCurrent_ = current;
    languagePick_ = std::move(pick);
    mouse_ = {};
  }
  post(kMsgRepaint);
}

void Window::RefetchTexts() {
  {
    std::lock_guard lock(mu_);
    auto refetch = [](const std::shared_ptr<Button>& b) {
      // Elements without a key keep the literal label they were given.
      if (b && !b->LabelKey.empty()) b->Label = i18n::T(b->LabelKey);
    };
    for (const auto& b : buttons_) refetch(b);
    refetch(language_);
    refetch(checkbox_);
    refetch(closeButton_);
    if (!languageLabelKey_.empty()) languageLabel_ = i18n::T(languageLabelKey_);
  }
  post(kMsgRepaint);
}

std::string Window::LanguageChoice() const {
  std::lock_guard lock(mu_);
  return languageCurrent_;
}

bool Window::CheckboxChecked() const {
  std::lock_guard lock(mu_);
  return checkboxChecked_;
}

// --- check box and language pick (UI thread) ------------------------------------------------------

void Window::toggleCheckbox() {
  bool old;
  std::function<base::Status(bool)> toggle;
  {
    std::lock_guard lock(mu_);
    old = checkboxChecked_;
    // The new state is set before the callback runs and is put back if it fails. The callback runs
    // without mu_, so it may call methods that lock it, such as CheckboxChecked.
    checkboxChecked_ = !old;
    toggle = checkboxToggle_;
  }
  post(kMsgRepaint);
  if (!toggle) return;
  if (!toggle(!old)) {
    {
      std::lock_guard lock(mu_);
      checkboxChecked_ = old;
    }
    post(kMsgRepaint);
  }
}

void Window::pickLanguage() {
  std::vector<LanguageOption> options;
  std::string current;
  RECT box{};
  {
    std::lock_guard lock(mu_);
    options = languageOptions_;
    current = languageCurrent_;
    if (language_) box = language_->rect;
  }
  if (options.empty()) return;
  win::Menu menu = win::CreatePopupMenu();
  if (!menu) return;
  // The window draws the entries itself, in the box's font, and the list is as wide as the box.
  for (size_t i = 0; i < options.size(); ++i) {
    // Entry ids start at 1 because TrackPopupMenu returns 0 when nothing was picked: the third
    // option has id 3 and is read back as options[2].
    win::AppendOwnerDrawnMenu(menu.get(), options[i].Code == current ? kMenuChecked : 0, i + 1);
  }
  // At least 1, since fitLanguageList takes a width of 0 to mean that no list is open.
  languageListWidth_ = std::max<int>(1, box.right - box.left);
  languageEntryHeight_ = scale(dpi_, 24);
  languageListFitted_ = false;
  HWND h = hwnd_.load();
  win::POINT p{box.left, box.bottom};
  win::ClientToScreen(h, &p);
  // Windows needs the owner in the foreground, or the menu would not close on a click elsewhere;
  // the WM_NULL posted after the menu belongs to the same rule.
  win::SetForegroundWindow(h);
  // Blocks until the list closes. The entries are measured, fitted and drawn during this call, so
  // the width, height and fitted flag must be set before it.
  UINT id = win::TrackPopupMenu(menu.get(), kTrackReturnCmd, p.x, p.y, h);
  languageListWidth_ = 0;
  languageList_ = {};
  writeViewFile();
  win::PostMessage(h, WM_NULL, 0, 0);
  commitLanguagePick(id);
}

void Window::measureLanguageEntry(MEASUREITEMSTRUCT& item) {
  // The system adds its own margins and frame to the entries' width; what they came to the last
  // time is taken off, so that the list's outer width is the box's.
  item.itemWidth = static_cast<UINT>(std::max(1, languageListWidth_ - languageListExtra_));
  item.itemHeight = static_cast<UINT>(languageEntryHeight_);
}

void Window::fitLanguageList(HWND menu) {
  if (languageListWidth_ <= 0 || languageListFitted_ || menu == nullptr) return;
  // Set before the resize below, so a call that arrives while the menu is being resized returns at
  // once. pickLanguage clears it for each opening.
  languageListFitted_ = true;
  RECT r{};
  win::GetWindowRect(menu, &r);
  const int width = r.right - r.left;
  if (width != languageListWidth_) {
    // The correction accumulates between openings. With a box 200 wide and a menu that came out
    // 220, it grows by 20, and the next measurement asks for 180.
    languageListExtra_ += width - languageListWidth_;
    win::SetWindowPos(menu, nullptr, 0, 0, languageListWidth_, r.bottom - r.top,
                      SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    win::GetWindowRect(menu, &r);
  }
  RECT client{};
  win::GetClientRect(menu, &client);
  languageListClient_ = client.right - client.left;
  win::POINT a{r.left, r.top}, b{r.right, r.bottom};
  win::ScreenToClient(hwnd_.load(), &a);
  win::ScreenToClient(hwnd_.load(), &b);
  languageList_ = RECT{a.x, a.y, b.x, b.y};
  writeViewFile();
}

void Window::drawLanguageEntry(const DRAWITEMSTRUCT& item) {
  std::vector<LanguageOption> options;
  std::string current;
  {
    std::lock_guard lock(mu_);
    options = languageOptions_;
    current = languageCurrent_;
  }
  const size_t index = static_cast<size_t>(item.itemID);
  // Ids count from 1, and the options may have been replaced by a shorter list while the menu was
  // open.
  if (index < 1 || index > options.size()) return;
  const LanguageOption& option = options[index - 1];
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  // After the list was widened to the box, the entries' own rectangles are the old width.
  if (languageListClient_ > 0) r.right = std::max<LONG>(r.right, r.left + languageListClient_);
  drawListEntry(dc, dpi_, r, option.Name, option.Code == current, (item.itemState & ODS_SELECTED) != 0);
}

void Window::commitLanguagePick(UINT id) {
  std::vector<LanguageOption> options;
  std::string current;
  std::function<base::Status(const std::string&)> pick;
  {
    std::lock_guard lock(mu_);
    options = languageOptions_;
    current = languageCurrent_;
    pick = languagePick_;
  }
  if (id == 0 || id > options.size()) return;
  const std::string& code = options[id - 1].Code;
  if (code == current) return;
  // Unlike the check box, the choice changes only after the callback has succeeded; a failure
  // leaves the old language current.
  if (pick && !pick(code)) return;
  {
    std::lock_guard lock(mu_);
    languageCurrent_ = code;
  }
  post(kMsgRepaint);
}

// --- mouse (UI thread) ------------------------------------------------------------------------------

std::vector<std::shared_ptr<Button>> Window::clickables() const {
  // Takes no lock itself: callers hold mu_, as hit's callers do too. The order matters to hit,
  // which returns the first match, so a row button wins over a later element it overlaps.
  std::vector<std::shared_ptr<Button>> out = buttons_;
  if (language_) out.push_back(language_);
  if (checkbox_) out.push_back(checkbox_);
  if (closeButton_) out.push_back(closeButton_);
  return out;
}

std::shared_ptr<Button> Window::hit(int x, int y) const {
  for (const auto& b : clickables()) {
    if (!b->Disabled && contains(b->rect, x, y)) return b;
  }
  return nullptr;
}

void Window::refreshStates() {
  std::vector<std::shared_ptr<Button>> elements;
  mouseTracker m;
  {
    std::lock_guard lock(mu_);
    // The shared pointers copied here keep the elements alive if a setter replaces the row once
    // the lock is released.
    elements = clickables();
    m = mouse_;
  }
  HWND h = hwnd_.load();
  for (const auto& b : elements) {
    uint8_t s = stateOf(b, m);
    if (s == b->state) continue;
    b->state = s;
    RECT r = b->rect;
    win::InvalidateRect(h, &r);
  }
}

void Window::mouseMove(int x, int y) {
  // Windows reports the mouse leaving once per request, so the first move after mouseLeave must
  // ask again.
  if (!tracking_) {
    win::TrackMouseLeave(hwnd_.load());
    tracking_ = true;
  }
  if (scrollBarDrag(y)) return;
  {
    std::lock_guard lock(mu_);
    mouse_.hot = hit(x, y);
  }
  refreshStates();
}

void Window::mouseDown(int x, int y) {
  if (scrollBarDown(x, y)) return;
  bool captured;
  {
    std::lock_guard lock(mu_);
    mouse_.hot = hit(x, y);
    if (mouse_.hot) mouse_.pressed = mouse_.hot;
    captured = mouse_.hot != nullptr;
  }
  // Capture brings the release here even when it happens outside the window; otherwise the element
  // would stay pressed.
  if (captured) win::SetCapture(hwnd_.load());
  refreshStates();
}

void Window::mouseUp(int x, int y) {
  if (scrollBarUp()) return;
  std::shared_ptr<Button> target;
  {
    std::lock_guard lock(mu_);
    auto h = hit(x, y);
    // A click counts only when the button is released over the element it went down on; dragging
    // off before the release cancels it.
    if (h && h == mouse_.pressed) target = h;
    // Cleared before ReleaseCapture, which itself signals a capture change: captureLost then finds
    // nothing pressed and leaves the hot element alone.
    mouse_.pressed = nullptr;
    mouse_.hot = h;
  }
  win::ReleaseCapture();
  refreshStates();
  if (target && target->OnClick) {
    // Paints the released look now, because the click may block, as pickLanguage does while its
    // list is open.
    win::UpdateWindow(hwnd_.load());
    auto click = target->OnClick;  // the callback may replace the row and drop the element
    click();
  }
}

void Window::captureLost() {
  scrollDrag_ = {};
  {
    std::lock_guard lock(mu_);
    if (!mouse_.pressed) return;
    mouse_ = {};
  }
  refreshStates();
}

void Window::mouseLeave() {
  tracking_ = false;
  {
    std::lock_guard lock(mu_);
    // The pressed element is kept, so coming back over it with the button still held shows it
    // pressed again.
    mouse_.hot = nullptr;
  }
  refreshStates();
}

// --- keyboard (UI thread) -------------------------------------------------------------------------

std::vector<std::shared_ptr<Button>> Window::focusChain() const {
  // Tab order: language box, enabled row buttons, check box. The close button takes no focus.
  // Callers hold mu_.
  std::vector<std::shared_ptr<Button>> chain;
  if (language_) chain.push_back(language_);
  for (const auto& b : buttons_) {
    if (!b->Disabled) chain.push_back(b);
  }
  if (checkbox_) chain.push_back(checkbox_);
  return chain;
}

bool Window::moveFocus(int delta) {
  std::lock_guard lock(mu_);
  auto chain = focusChain();
  if (chain.empty()) return false;
  auto it = std::find(chain.begin(), chain.end(), focused_);
  // With no valid focus, moving forward starts at the first element and moving back at the last.
  if (it == chain.end()) {
    focused_ = delta > 0 ? chain.front() : chain.back();
    return true;
  }
  auto n = static_cast<long>(chain.size());
  long i = ((it - chain.begin()) + delta) % n;
  // The remainder of a negative number is negative in C++: from index 0 of 4 with delta -1, i is
  // -1 and becomes 3, the last element.
  if (i < 0) i += n;
  focused_ = chain[static_cast<size_t>(i)];
  return true;
}

bool Window::handleKey(int key) {
  std::shared_ptr<Button> focused, language, checkbox, defaultButton;
  {
    std::lock_guard lock(mu_);
    auto chain = focusChain();
    // An element that no longer stands in the window (its row was replaced) counts as no focus, so
    // no key reaches a button the user cannot see.
    if (std::find(chain.begin(), chain.end(), focused_) != chain.end()) focused = focused_;
    language = language_;
    checkbox = checkbox_;
    // Searched from the end, so the default button is the last enabled one in the row.
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) {
      if (!(*it)->Disabled) {
        defaultButton = *it;
        break;
      }
    }
  }
  HWND h = hwnd_.load();
  auto run = [](const std::shared_ptr<Button>& b) {
    if (!b || !b->OnClick) return false;
    // Copied because the callback may replace the row and release the button that owns it.
    auto click = b->OnClick;
    click();
    return true;
  };
  switch (key) {
    case VK_TAB:
      if (!moveFocus(win::KeyDown(VK_SHIFT) ? -1 : +1)) return false;
      break;
    case VK_RETURN: {
      bool ran = false;
      // Enter on the language box or the check box runs the default button instead; Space is the
      // key that activates those two.
      if (focused && focused != language && focused != checkbox) ran = run(focused);
      if (!ran) ran = run(defaultButton);
      if (!ran) return false;
      break;
    }
    case VK_ESCAPE:
      post(WM_CLOSE);
      return true;
    case VK_SPACE:
      if (!run(focused)) return false;
      break;
    case VK_UP:
    case VK_DOWN:
      // On the language box the arrows open the list instead of moving the focus, so only Tab
      // leads away from it.
      if (focused && focused == language) return run(language);
      if (!moveFocus(key == VK_UP ? -1 : +1)) return false;
      break;
    default:
      return scrollKey(key);
  }
  // moveFocus only changes the field, so this repaint is what makes the new focus visible.
  win::InvalidateRect(h);
  return true;
}

}  // namespace ui
