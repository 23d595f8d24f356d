// ui: the records that callers hand to the window (ui/window.h): the options of `New`, the clickable
// elements, the language drop-down entries and the tray icon's settings and callbacks.
//
// Plain data; built by the caller on any thread before it hands them over. The window then keeps
// references (shared pointers) and writes only a `Button`'s `rect` and `state`, on its UI thread.
// Every callback runs on the window's UI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace base {
class taskOwner;
}

namespace ui {

// The look of a clickable element, recomputed after every mouse event.
enum buttonState : uint8_t {
  stateNormal = 0,
  stateHot = 1,
  statePressed = 2,
  stateDisabled = 3,
};

// One clickable element: a button of the row, the language box, the check box or the close button.
struct Button {
  std::string Label;
  // The catalog key the label came from, when it did: the window fetches the label again from it
  // when the interface language changes (Window::RefetchTexts). Empty: the label stays as given.
  std::string LabelKey;
  std::function<void()> OnClick;  // none: the element reacts visually but does nothing
  bool Disabled = false;          // set before the button is handed to the window
  RECT rect{};                    // written by the layout at every paint; zero until the first
  uint8_t state = stateNormal;    // buttonState
};

// One entry of the language drop-down.
struct LanguageOption {
  std::string Code;  // e.g. "gr"
  std::string Name;  // e.g. "Ελληνικά"
};

// The notification-area icon's settings and callbacks, kept by the window for its whole life.
struct Tray {
  std::string Tip;                       // replaced by Window::SetTrayTip (under the window lock)
  std::vector<uint8_t> UpdateIcon;       // ICO file bytes shown while the update badge is on
  std::vector<uint8_t> BaseIcon;         // ICO file bytes; empty: the executable's first icon
  std::function<void()> OnLaunch;        // menu item Play exists only when set
  std::function<void()> OnActivate;      // left click or balloon click; none: show the window
  std::function<void()> OnCheck;         // menu item "Check for updates" exists only when set
  std::function<bool()> OnExit;          // false keeps the launcher running; none or true: destroy
  std::function<void()> OnUnavailable;   // the icon could not be added after all attempts
};

// What `New` needs to open the window.
struct WindowOptions {
  std::string Title;
  COLORREF Accent = 0;           // 0x00BBGGRR; 0: the system's active-caption colour at each paint
  std::string Footer;            // empty: none
  bool Hidden = false;           // create without showing
  std::shared_ptr<ui::Tray> Tray;  // none: no tray icon, a close request destroys the window
  bool Resident = false;         // only with a tray: stay in the tray, add the icon at once
  std::string ShowMessage;       // registered message that shows the window; empty: none
  std::string ShownEvent;        // named event set after such a show; empty: none
  std::string QuitMessage;       // registered message that quits the window; empty: none
  // The window will get a language box: its row's place is kept from the start, so that the bar and
  // the details do not move when the box arrives.
  bool LanguageRow = false;
  // The owner of the tasks that act for the window (its buttons' and its tray's work, its own
  // timers): the run's, which ends them at the run's end. None: the window makes one of its own,
  // which ends them when the window is destroyed.
  std::shared_ptr<base::taskOwner> Tasks;
};

}  // namespace ui
