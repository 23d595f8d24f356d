/*
 * Shows a modal box with one line of text to edit and returns the text with a flag telling whether
 * it was confirmed. InputBox keeps the box's state on its own stack, publishes it through gState,
 * creates the window and runs a message loop until the state is marked done. The window procedure
 * reaches that state through gState, so it is installed before the window exists and put back on
 * return. OK, Cancel and closing the window all end in finish, which stores the outcome and
 * destroys the box.
 */
#include "win/inputbox.h"

#include <mutex>

#include "base/text.h"
#include "win/procs.h"
#include "win/win.h"

namespace win {

namespace {

// Size of the whole window, caption and borders included; the controls are placed in client
// coordinates inside it.
constexpr int kBoxWidth = 420;
constexpr int kBoxHeight = 170;
constexpr DWORD kBoxStyle = WS_CAPTION | WS_SYSMENU;
constexpr DWORD kPromptStyle = WS_CHILD | WS_VISIBLE;
constexpr DWORD kEditStyle = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kOKStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;
constexpr DWORD kCancelStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
// Pins the combined bits: for the box, 0x00C00000 for the caption and 0x00080000 for the system
// menu give 0x00C80000.
static_assert(kBoxStyle == 0x00C80000 && kPromptStyle == 0x50000000 && kEditStyle == 0x50810080 &&
              kOKStyle == 0x50010001 && kCancelStyle == 0x50010000);
// 80 bytes is the 64-bit layout; a 32-bit build stops here.
static_assert(sizeof(WNDCLASSEX) == 80);

// Lives on InputBox's stack, so pointers to it are good only until that call returns. The result
// is filled only on acceptance.
struct inputBoxState {
  HWND hwnd = nullptr;
  HWND edit = nullptr;
  std::string result;
  bool accepted = false;
  bool done = false;
};

// The box that is open now; a box opened from inside another's loop installs its own and puts the
// outer one back when it returns.
std::mutex gStateMu;
inputBoxState* gState = nullptr;

inputBoxState* currentState() {
  std::lock_guard lock(gStateMu);
  return gState;
}
inputBoxState* installState(inputBoxState* s) {
  std::lock_guard lock(gStateMu);
  inputBoxState* previous = gState;
  gState = s;
  return previous;
}

// Registered once per process; a failed registration is not retried.
bool classRegistered() {
  static const bool registered = [] {
    WNDCLASSEX wc{};
    wc.cbSize = sizeof(wc);
    wc.style = 0;
    wc.lpfnWndProc = inputBoxProc;
    wc.hInstance = win::GetModuleHandle();
    wc.hCursor = win::LoadCursor(MAKEINTRESOURCEW(kIdcArrow));
    // A class brush may be a system colour index plus one, which keeps index 0 apart from a null
    // brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kInputBoxClass;
    return win::RegisterClassEx(&wc) != 0;
  }();
  return registered;
}

// A text that cannot be converted (it holds a zero character) gives the control no text.
struct wideText {
  explicit wideText(std::string_view s) {
    auto w = base::wideZ(s);
    if (w) {
      text = std::move(*w);
      ok = true;
    }
  }
  // Points into this object, which must outlive the call that uses it.
  const wchar_t* get() const { return ok ? text.c_str() : nullptr; }
  std::wstring text;
  bool ok = false;
};

// For a child window the menu parameter carries the control's id, which comes back in the low word
// of WM_COMMAND's wParam.
HWND child(HWND box, const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w, int h, int id) {
  wideText t(text);
  return win::CreateWindowEx(0, cls, t.get(), style, x, y, w, h, box, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                        win::GetModuleHandle());
}

// The text is read before DestroyWindow, which destroys the edit control along with the box.
void finish(HWND window, bool accept) {
  inputBoxState* s = currentState();
  if (s == nullptr) return;
  if (accept && s->edit != nullptr) {
    wchar_t buf[kInputBoxMaxUnits + 1] = {};
    // The size passed counts the terminating zero, hence the extra unit; longer text is cut. An
    // empty field gives n = 0 and is still accepted, with an empty result.
    int n = fn::GetWindowTextW(s->edit, buf, kInputBoxMaxUnits + 1);
    s->result = base::narrow(std::wstring_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    s->accepted = true;
  }
  s->done = true;
  win::DestroyWindow(window);
}

}  // namespace

LRESULT CALLBACK inputBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // With no state installed there is nothing to finish, so messages get the default handling.
  if (currentState() == nullptr) return win::DefWindowProc(window, message, wParam, lParam);
  switch (message) {
    case WM_CLOSE:
      finish(window, false);
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        // Comes from the button or, through IsDialogMessage, from Enter; Escape arrives as
        // IDCANCEL in the same way.
        case IDOK:
          finish(window, true);
          return 0;
        case IDCANCEL:
          finish(window, false);
          return 0;
      }
      break;
  }
  return win::DefWindowProc(window, message, wParam, lParam);
}

std::pair<std::string, bool> InputBox(HWND owner, std::string_view title, std::string_view prompt,
                                      std::string_view initial, std::string_view okLabel,
                                      std::string_view cancelLabel, HFONT font) {
  if (!classRegistered()) return {"", false};

  inputBoxState state;
  inputBoxState* previous = installState(&state);
  // Puts the outer state back on every return below, including the one for a failed window.
  struct restore {
    inputBoxState* previous;
    ~restore() { installState(previous); }
  } restorePrevious{previous};

  // Centres on the primary screen: at 1920 by 1080, x = (1920 - 420) / 2 = 750 and y = (1080 -
  // 170) / 2 = 455.
  int x = (win::GetSystemMetrics(SM_CXSCREEN) - kBoxWidth) / 2;
  int y = (win::GetSystemMetrics(SM_CYSCREEN) - kBoxHeight) / 2;
  wideText caption(title);
  HWND box = win::CreateWindowEx(0, kInputBoxClass, caption.get(), kBoxStyle, x, y, kBoxWidth, kBoxHeight, owner, nullptr,
                            win::GetModuleHandle());
  if (box == nullptr) return {"", false};
  state.hwnd = box;

  // Creation order is also the Tab order: edit, OK, Cancel. The prompt has no WS_TABSTOP and is
  // skipped.
  HWND controls[] = {
      child(box, L"STATIC", prompt, kPromptStyle, 16, 14, 372, 20, 0),
      state.edit = child(box, L"EDIT", initial, kEditStyle, 16, 40, 372, 24, kInputBoxEditID),
      child(box, L"BUTTON", okLabel, kOKStyle, 190, 82, 100, 28, IDOK),
      child(box, L"BUTTON", cancelLabel, kCancelStyle, 298, 82, 100, 28, IDCANCEL),
  };
  if (font != nullptr) {
    for (HWND c : controls) {
      if (c != nullptr) fn::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), 1);
    }
  }

  // Disabling the owner is what makes the box modal towards it.
  if (owner != nullptr) fn::EnableWindow(owner, FALSE);
  win::ShowWindow(box, SW_SHOW);
  fn::SetFocus(state.edit);

  // Messages for the launcher's other windows on this thread are served here meanwhile.
  bool quit = false;
  WPARAM quitCode = 0;
  MSG msg{};
  while (!state.done) {
    // Zero means WM_QUIT, whose exit code is kept for later; a negative value is a failure and
    // only ends the loop.
    int r = win::GetMessage(&msg);
    if (r <= 0) {
      if (r == 0) {
        quit = true;
        quitCode = msg.wParam;
      }
      break;
    }
    // Handles Tab, Enter and Escape; a message it has processed must not be dispatched again.
    if (win::IsDialogMessage(box, &msg)) continue;
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  // The loop ended without a close (quit or a failing queue): the box goes unconfirmed.
  if (!state.done) {
    state.done = true;
    win::DestroyWindow(box);
  }

  if (owner != nullptr) {
    // Enabled first, because a disabled window cannot take the focus.
    fn::EnableWindow(owner, TRUE);
    fn::SetFocus(owner);
  }
  // The quit message belongs to the caller's loop: hand it on.
  if (quit) fn::PostQuitMessage(static_cast<int>(quitCode));
  return {state.result, state.accepted};
}

}  // namespace win
