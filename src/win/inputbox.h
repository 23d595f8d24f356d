// win: the modal input box, the launcher's only dialog with an edit field (the account profile name
// before a launch). Built from the standard controls (STATIC, EDIT, two BUTTONs) in a window of the
// class "ZelLauncherInputBox"; Tab, Enter and Esc come from the system's dialog keyboard handling.
//
// Threads: the thread that owns the owner window (any thread when there is no owner); the box runs
// its own message loop on that thread and returns when it has closed. Nothing fails: a box that
// cannot be shown returns ("", false).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace win {

inline constexpr const wchar_t* kInputBoxClass = L"ZelLauncherInputBox";
// Child ids of the box's controls.
inline constexpr int kInputBoxEditID = 3;  // the OK and cancel buttons are IDOK (1) and IDCANCEL (2)
// The longest text the box hands back, in UTF-16 units.
inline constexpr int kInputBoxMaxUnits = 128;

// Asks for one line of text. The owner (0: none) takes no input while the box is open and gets the
// focus back afterwards. `font` (0: the system font) is applied to the four controls; the caller keeps
// it and frees it after the call. Returns the text as typed (at most 128 UTF-16 units, not trimmed)
// and true when the user confirmed with OK or Enter; ("", false) after Cancel, Esc or the close box.
// A quit message that arrives meanwhile closes the box unconfirmed and is posted again, so the
// caller's own message loop still ends.
std::pair<std::string, bool> InputBox(HWND owner, std::string_view title, std::string_view prompt,
                                      std::string_view initial, std::string_view okLabel,
                                      std::string_view cancelLabel, HFONT font);

// The window procedure of the box's class.
LRESULT CALLBACK inputBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace win
