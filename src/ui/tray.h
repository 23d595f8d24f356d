// ui: the window's notification-area icon (the Tray of ui/types.h): adding it with retries, the tip,
// the update badge, balloons, the context menu, activation by a click, and its removal. The
// operations are methods of Window (ui/window.h) and run on its UI thread, except trayActive (any
// thread) and the adding and removing that SetResident does on its caller's thread; the window's
// tray lock keeps those apart.
//
// Every call to the shell goes through the process's shell notify service (base/services.h), which is
// win::ShellNotifyIcon unless a test replaced it. Shell failures are silent, except a failed add, which
// drives the retries (1 s, 2 s, 4 s) and, after the fourth failure, Tray::OnUnavailable.
#pragma once

#include <windows.h>

#include <array>
#include <chrono>

#include "win/win.h"

namespace ui {

// The one icon of the window: the window's handle and this id (no GUID).
inline constexpr UINT kTrayIconID = 1;
// Behaviour version: the mouse message arrives in the low word of lParam.
inline constexpr UINT kTrayVersion = 3;  // NOTIFYICON_VERSION

// Context menu command ids.
inline constexpr UINT kTrayMenuOpen = 1;
inline constexpr UINT kTrayMenuLaunch = 2;
inline constexpr UINT kTrayMenuExit = 3;
inline constexpr UINT kTrayMenuCheck = 4;
inline constexpr UINT kTrayMenuFlags = TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON;

// Delays before the second, third and fourth attempt to add the icon.
inline constexpr std::array<std::chrono::milliseconds, 3> kTrayRetryDelays = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
// A second activation within this time of the last accepted one is ignored (a double click).
inline constexpr std::chrono::milliseconds kTrayActivateDebounce{500};

}  // namespace ui
