// win: the function records of the Windows API layer, one per bound function, by library.
//
// Every record is shared by the whole package (the wrappers, the input box, the pipe functions), so
// each function is looked up at most once per process. Records are constant-initialised and bind
// on their first call (win/bind.h). Include this only inside src/win.
#pragma once

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include "win/bind.h"

namespace win::fn {

// Both the type and the export name come from the one argument: decltype(::fn) takes the signature
// from the SDK's declaration and #fn makes the string that is looked up. The library is not
// checked by the compiler; a wrong one shows only when the function is bound. `inline` gives all
// source files the same record.
#define ZEL27_WIN_PROC(fn, lib) inline const Proc<decltype(::fn)> fn{lib, #fn}

// user32.dll (55)
ZEL27_WIN_PROC(GetForegroundWindow, L"user32.dll");
ZEL27_WIN_PROC(GetWindowThreadProcessId, L"user32.dll");
// Attaching has to be undone by a second call with FALSE; ForceForeground does this with a
// destructor.
ZEL27_WIN_PROC(AttachThreadInput, L"user32.dll");
ZEL27_WIN_PROC(BringWindowToTop, L"user32.dll");
ZEL27_WIN_PROC(EnableWindow, L"user32.dll");
ZEL27_WIN_PROC(SetFocus, L"user32.dll");
// Functions that take text are bound with their W suffix, because the library exports no name
// without it.
ZEL27_WIN_PROC(GetWindowTextW, L"user32.dll");
ZEL27_WIN_PROC(CreatePopupMenu, L"user32.dll");
ZEL27_WIN_PROC(AppendMenuW, L"user32.dll");
ZEL27_WIN_PROC(TrackPopupMenu, L"user32.dll");
ZEL27_WIN_PROC(DestroyMenu, L"user32.dll");
ZEL27_WIN_PROC(SetForegroundWindow, L"user32.dll");
ZEL27_WIN_PROC(GetCursorPos, L"user32.dll");
ZEL27_WIN_PROC(RegisterWindowMessageW, L"user32.dll");
ZEL27_WIN_PROC(RegisterClassExW, L"user32.dll");
ZEL27_WIN_PROC(CreateWindowExW, L"user32.dll");
ZEL27_WIN_PROC(DefWindowProcW, L"user32.dll");
ZEL27_WIN_PROC(DestroyWindow, L"user32.dll");
ZEL27_WIN_PROC(PostQuitMessage, L"user32.dll");
ZEL27_WIN_PROC(GetMessageW, L"user32.dll");
ZEL27_WIN_PROC(TranslateMessage, L"user32.dll");
ZEL27_WIN_PROC(DispatchMessageW, L"user32.dll");
ZEL27_WIN_PROC(ShowWindow, L"user32.dll");
ZEL27_WIN_PROC(UpdateWindow, L"user32.dll");
ZEL27_WIN_PROC(InvalidateRect, L"user32.dll");
ZEL27_WIN_PROC(BeginPaint, L"user32.dll");
ZEL27_WIN_PROC(EndPaint, L"user32.dll");
ZEL27_WIN_PROC(GetClientRect, L"user32.dll");
ZEL27_WIN_PROC(GetWindowRect, L"user32.dll");
ZEL27_WIN_PROC(GetSysColor, L"user32.dll");
ZEL27_WIN_PROC(GetSystemMetrics, L"user32.dll");
// Missing on older Windows: test available() before calling. The wrapper in win.cpp falls back to
// GetSystemMetrics.
ZEL27_WIN_PROC(GetSystemMetricsForDpi, L"user32.dll");
ZEL27_WIN_PROC(GetKeyState, L"user32.dll");
ZEL27_WIN_PROC(DrawFocusRect, L"user32.dll");
// Also missing on older Windows; detail::dpiForWindow then answers with the default DPI.
ZEL27_WIN_PROC(GetDpiForWindow, L"user32.dll");
ZEL27_WIN_PROC(FillRect, L"user32.dll");
ZEL27_WIN_PROC(DrawTextW, L"user32.dll");
ZEL27_WIN_PROC(SetWindowPos, L"user32.dll");
ZEL27_WIN_PROC(PostMessageW, L"user32.dll");
ZEL27_WIN_PROC(IsDialogMessageW, L"user32.dll");
ZEL27_WIN_PROC(SendMessageW, L"user32.dll");
// Predefined cursors are shared and must not be destroyed by the caller.
ZEL27_WIN_PROC(LoadCursorW, L"user32.dll");
ZEL27_WIN_PROC(MessageBoxW, L"user32.dll");
ZEL27_WIN_PROC(ScreenToClient, L"user32.dll");
ZEL27_WIN_PROC(ClientToScreen, L"user32.dll");
ZEL27_WIN_PROC(SetCapture, L"user32.dll");
ZEL27_WIN_PROC(ReleaseCapture, L"user32.dll");
ZEL27_WIN_PROC(TrackMouseEvent, L"user32.dll");
ZEL27_WIN_PROC(LoadImageW, L"user32.dll");
ZEL27_WIN_PROC(DrawIconEx, L"user32.dll");
ZEL27_WIN_PROC(CreateIconFromResourceEx, L"user32.dll");
ZEL27_WIN_PROC(DestroyIcon, L"user32.dll");
// Tried first by EnableDpiAwareness; the older function on the next line is used when this one is
// missing or refuses.
ZEL27_WIN_PROC(SetProcessDpiAwarenessContext, L"user32.dll");
ZEL27_WIN_PROC(SetProcessDPIAware, L"user32.dll");
ZEL27_WIN_PROC(SetWindowTextW, L"user32.dll");

// kernel32.dll (17)
ZEL27_WIN_PROC(GetCurrentThreadId, L"kernel32.dll");
ZEL27_WIN_PROC(CreateNamedPipeW, L"kernel32.dll");
// Shares its name with a function in namespace win: inside that namespace the plain name is the
// wrapper, and fn:: picks this record.
ZEL27_WIN_PROC(ConnectNamedPipe, L"kernel32.dll");
ZEL27_WIN_PROC(CreateFileW, L"kernel32.dll");
// Frees the security descriptors and SID strings that the sddl.h functions allocate.
ZEL27_WIN_PROC(LocalFree, L"kernel32.dll");
ZEL27_WIN_PROC(GetCurrentProcessId, L"kernel32.dll");
ZEL27_WIN_PROC(ProcessIdToSessionId, L"kernel32.dll");
// CreateMutex binds this record through get() before it clears the last error, so that the lookup
// cannot disturb the code it reads afterwards.
ZEL27_WIN_PROC(CreateMutexW, L"kernel32.dll");
ZEL27_WIN_PROC(OpenMutexW, L"kernel32.dll");
ZEL27_WIN_PROC(ReleaseMutex, L"kernel32.dll");
ZEL27_WIN_PROC(CloseHandle, L"kernel32.dll");
ZEL27_WIN_PROC(CreateEventW, L"kernel32.dll");
ZEL27_WIN_PROC(SetEvent, L"kernel32.dll");
ZEL27_WIN_PROC(ResetEvent, L"kernel32.dll");
ZEL27_WIN_PROC(WaitForSingleObject, L"kernel32.dll");
ZEL27_WIN_PROC(GetModuleHandleW, L"kernel32.dll");
ZEL27_WIN_PROC(EnumResourceNamesW, L"kernel32.dll");

// gdi32.dll (15)
ZEL27_WIN_PROC(CreateCompatibleDC, L"gdi32.dll");
ZEL27_WIN_PROC(CreateCompatibleBitmap, L"gdi32.dll");
ZEL27_WIN_PROC(SelectObject, L"gdi32.dll");
// For bitmaps, brushes, pens and fonts, which must not be selected into a device context when
// deleted. Memory contexts go to DeleteDC instead.
ZEL27_WIN_PROC(DeleteObject, L"gdi32.dll");
ZEL27_WIN_PROC(DeleteDC, L"gdi32.dll");
ZEL27_WIN_PROC(BitBlt, L"gdi32.dll");
ZEL27_WIN_PROC(CreateSolidBrush, L"gdi32.dll");
ZEL27_WIN_PROC(CreatePen, L"gdi32.dll");
ZEL27_WIN_PROC(MoveToEx, L"gdi32.dll");
ZEL27_WIN_PROC(LineTo, L"gdi32.dll");
ZEL27_WIN_PROC(SetBkMode, L"gdi32.dll");
ZEL27_WIN_PROC(SetTextColor, L"gdi32.dll");
ZEL27_WIN_PROC(CreateFontIndirectW, L"gdi32.dll");
ZEL27_WIN_PROC(GetTextExtentExPointW, L"gdi32.dll");
ZEL27_WIN_PROC(GetTextMetricsW, L"gdi32.dll");

// msimg32.dll (1)
ZEL27_WIN_PROC(GradientFill, L"msimg32.dll");

// shell32.dll (1)
ZEL27_WIN_PROC(Shell_NotifyIconW, L"shell32.dll");

// advapi32.dll (1)
ZEL27_WIN_PROC(ConvertStringSecurityDescriptorToSecurityDescriptorW, L"advapi32.dll");
#undef ZEL27_WIN_PROC

}  // namespace win::fn
