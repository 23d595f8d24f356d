// win: the launcher's only door to the Windows user interface, shell and kernel-object functions
// beyond the process basics.
//
// Every function here is bound by name on its first call (win/bind.h, records in win/procs.h), so
// the executable imports nothing but kernel32's basics. The wrappers are thin: text goes in as UTF-8
// and is converted to zero-terminated UTF-16, arguments keep the platform's order, and results come
// back plain (a handle, a flag, a number), never as an error: the caller decides what a failure
// means. Text holding a zero character cannot be converted; each wrapper says what it gives then.
// The few wrappers with a policy of their own (DPI fallback, foreground activation, icon lookup,
// wait conversion) say so below. A function that cannot be bound is a defect and panics; only
// EnableDpiAwareness and GetDpiForWindow probe and fall back.
//
// Threads: binding and the kernel-object wrappers (CreateMutex, MutexExists, CreateEvent, SetEvent,
// ResetEvent, WaitForSingleObject, WaitForMutex, ReleaseMutex, CloseHandle), RegisterWindowMessage
// and PostMessage may be called from any thread (a mutex is owned by the thread that acquired it).
// Window, painting, menu and focus wrappers act on the calling thread's windows and belong on the
// thread that owns the window (nothing here checks that).
//
// Several wrapper names are also the SDK's A/W macros (CreateMutex, PostMessage, MessageBox, ...);
// they expand the same way in every file that includes this header, so `win::CreateMutex` is
// always this package's function.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/bind.h"
#include "win/handle.h"

// The SDK's RGB is a function-like macro; the package's own RGB replaces it for files that
// include this header.
#ifdef RGB
#undef RGB
#endif

namespace win {

// --- constants the wrappers pass or test (checked against the SDK's macros in win.cpp) -----------
inline constexpr uint32_t kErrorAlreadyExists = 183;     // ERROR_ALREADY_EXISTS
inline constexpr uint32_t kSynchronize = 0x00100000;     // SYNCHRONIZE
inline constexpr uint32_t kWaitObject0 = 0;              // WAIT_OBJECT_0
inline constexpr uint32_t kWaitAbandoned = 0x80;         // WAIT_ABANDONED
inline constexpr uint32_t kWaitTimeout = 0x102;          // WAIT_TIMEOUT
inline constexpr uint32_t kLongestWait = 0xFFFFFFFE;     // the longest finite wait (INFINITE - 1)
inline constexpr uintptr_t kHwndBroadcast = 0xFFFF;      // HWND_BROADCAST: every top-level window
inline constexpr intptr_t kHwndTopmost = -1;             // HWND_TOPMOST
inline constexpr intptr_t kHwndNoTopmost = -2;           // HWND_NOTOPMOST
inline constexpr uint32_t kSwpNoSizeNoMoveNoActivate = 0x13;  // SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE
inline constexpr intptr_t kDpiAwarenessPerMonitorV2 = -4;     // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
inline constexpr uint32_t kDefaultDpi = 96;
inline constexpr uint32_t kTmeLeave = 2;                 // TME_LEAVE
inline constexpr uint32_t kDtNoPrefix = 0x800;           // DT_NOPREFIX: "&" is a character, not a mnemonic
inline constexpr uint32_t kDtCalcRectWordBreak = 0xC10;  // DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX
inline constexpr uint32_t kDtCalcRectSingleLine = 0xC20; // DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX
inline constexpr uint32_t kDiNormal = 3;                 // DI_NORMAL
inline constexpr uintptr_t kRtGroupIcon = 14;            // RT_GROUP_ICON
inline constexpr uint32_t kImageIcon = 1;                // IMAGE_ICON
inline constexpr uintptr_t kIdcArrow = 0x7F00;           // IDC_ARROW
inline constexpr int kIdYes = 6;                         // IDYES
inline constexpr uint32_t kIconResourceVersion = 0x00030000;  // CreateIconFromResourceEx's format

inline HWND broadcastWindow() { return reinterpret_cast<HWND>(kHwndBroadcast); }

// --- structures: the platform's own layouts under the platform's names -----------------------
using RECT = ::RECT;
using POINT = ::POINT;
using MSG = ::MSG;
using PAINTSTRUCT = ::PAINTSTRUCT;
using WNDCLASSEX = ::WNDCLASSEXW;
using LOGFONT = ::LOGFONTW;
using TRIVERTEX = ::TRIVERTEX;
using GRADIENT_RECT = ::GRADIENT_RECT;
using TRACKMOUSEEVENT = ::TRACKMOUSEEVENT;
using SECURITY_ATTRIBUTES = ::SECURITY_ATTRIBUTES;

// Converts `text` to UTF-16 with a terminating zero into `dst` (`capacity` units). Text holding a
// zero character leaves `dst` untouched. A longer text is cut: the unit at the last index becomes
// the terminator, so at most capacity - 1 units arrive. Only the converted units (terminator
// included) are written; the units behind them keep their old values.
void copyUTF16(wchar_t* dst, size_t capacity, std::string_view text);
template <size_t N>
void copyUTF16(wchar_t (&dst)[N], std::string_view text) {
  copyUTF16(dst, N, text);
}

// The tray icon record in the full wide layout of Windows Vista and later (it ends with the item
// GUID and the balloon icon). Starts zeroed with cbSize set.
struct NOTIFYICONDATA : ::NOTIFYICONDATAW {
  NOTIFYICONDATA() : ::NOTIFYICONDATAW{} { cbSize = sizeof(::NOTIFYICONDATAW); }
  // The 128-unit tip.
  void SetTip(std::string_view text) { copyUTF16(szTip, text); }
  // The 64-unit balloon title and the 256-unit balloon text.
  void SetBalloon(std::string_view title, std::string_view text) {
    copyUTF16(szInfoTitle, title);
    copyUTF16(szInfo, text);
  }
};

// red + green << 8 + blue << 16: a COLORREF.
constexpr COLORREF RGB(uint8_t red, uint8_t green, uint8_t blue) {
  return static_cast<COLORREF>(red) | (static_cast<COLORREF>(green) << 8) | (static_cast<COLORREF>(blue) << 16);
}

// --- plain wrappers: the Windows function's arguments, called once, its raw result -------------
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
void EndPaint(HWND window, const PAINTSTRUCT* paint);
void GetClientRect(HWND window, RECT* rect);
void GetWindowRect(HWND window, RECT* rect);  // screen coordinates
MemoryDC CreateCompatibleDC(HDC dc);
GdiObject<HBITMAP> CreateCompatibleBitmap(HDC dc, int width, int height);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);  // the previously selected object
// DeleteObject, DeleteDC, DestroyIcon, DestroyMenu, CloseHandle: win/handle.h.
void BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop);
GdiObject<HBRUSH> CreateSolidBrush(COLORREF colour);
void FillRect(HDC dc, const RECT* rect, HBRUSH brush);
GdiObject<HPEN> CreatePen(int style, int width, COLORREF colour);
void LineTo(HDC dc, int x, int y);
void SetBkMode(HDC dc, int mode);
void SetTextColor(HDC dc, COLORREF colour);
GdiObject<HFONT> CreateFontIndirect(const LOGFONT* font);
void DrawFocusRect(HDC dc, const RECT* rect);
void GradientFill(HDC dc, TRIVERTEX* vertices, ULONG vertexCount, void* mesh, ULONG meshCount, ULONG mode);
COLORREF GetSysColor(int index);
int GetSystemMetrics(int index);
// The metric at that DPI; GetSystemMetrics where the system lacks the function.
int GetSystemMetricsForDpi(int index, UINT dpi);
ATOM RegisterClassEx(const WNDCLASSEX* windowClass);  // non-zero on success
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void ShowWindow(HWND window, int command);
void UpdateWindow(HWND window);
void DestroyWindow(HWND window);
void TranslateMessage(const MSG* message);
void DispatchMessage(const MSG* message);
bool IsDialogMessage(HWND window, MSG* message);
void SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags);
void ScreenToClient(HWND window, POINT* point);
void ClientToScreen(HWND window, POINT* point);
void SetCapture(HWND window);
void ReleaseCapture();
void GetCursorPos(POINT* point);
void SetForegroundWindow(HWND window);
void BringWindowToTop(HWND window);
HWND GetForegroundWindow();
Menu CreatePopupMenu();
// The chosen command id when the flags ask for it (TPM_RETURNCMD); reserved 0, no exclusion rectangle.
UINT TrackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner);
// Window kBroadcast (0xFFFF) posts to every top-level window. The result is not reported.
void PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void SetEvent(HANDLE event);
void ResetEvent(HANDLE event);

// --- wrappers with fixed arguments or policies --------------------------------------------------
// The executable's own module.
HMODULE GetModuleHandle();
// A system cursor (no instance), e.g. IDC_ARROW.
HCURSOR LoadCursor(const wchar_t* cursorID);
// Marks the rectangle (the whole client area when none) for repainting, without erasing.
void InvalidateRect(HWND window, const RECT* rect = nullptr);
// Every window of the thread, no filter: > 0 a message, 0 the quit message, -1 an error.
int GetMessage(MSG* message);
// The quit message with exit code 0.
void PostQuitMessage();
// Class and window name are UTF-16 already; no creation parameter. 0 on failure.
HWND CreateWindowEx(DWORD exStyle, const wchar_t* className, const wchar_t* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE instance);
// Per-monitor v2 awareness when the system has it, else the old system-wide awareness.
void EnableDpiAwareness();
// The window's DPI; 96 when the function is missing or answers 0.
UINT GetDpiForWindow(HWND window);
// True when the key's state has bit 15 set.
bool KeyDown(int virtualKey);
// One WM_MOUSELEAVE when the cursor leaves the window.
void TrackMouseLeave(HWND window);
// MoveToEx without the previous position.
void MoveTo(HDC dc, int x, int y);
// DrawTextW with the text's length; `rect` may change (DT_CALCRECT). Unconvertible text: nothing.
void DrawText(HDC dc, std::string_view text, RECT* rect, UINT format);
void DrawText(HDC dc, std::wstring_view text, RECT* rect, UINT format);
// The height of the text word-wrapped to `width`, every "&" counted as itself.
int MeasureText(HDC dc, std::string_view text, int width);
// The width of the text on one line, every "&" counted as itself.
int MeasureTextWidth(HDC dc, std::string_view text);
// GetTextExtentExPointW in the selected font: element i is the width of the text's first i + 1
// UTF-16 units. Empty for an empty text or when the call fails.
std::vector<int> TextPrefixWidths(HDC dc, std::wstring_view text);
// The selected font's line pitch, tmHeight + tmExternalLeading (GetTextMetricsW); 0 when the call
// fails.
int LineHeight(HDC dc);
// SetWindowTextW: the window's own text (its taskbar caption). Unconvertible text: nothing.
void SetWindowText(HWND window, std::string_view text);
// DrawIconEx with step 0, no flicker-free brush, DI_NORMAL.
void DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height);
// The id of the pressed button (IDYES is 6). Unconvertible text or caption is passed as none.
int MessageBox(HWND owner, std::string_view text, std::string_view caption, UINT flags);
// Unconvertible text: no item is added.
void AppendMenu(HMENU menu, UINT flags, UINT_PTR itemID, std::string_view text);
// An entry that its owner window draws (MF_OWNERDRAW); the item data is the id.
void AppendOwnerDrawnMenu(HMENU menu, UINT flags, UINT_PTR itemID);
// Shell_NotifyIconW; true when it succeeded.
bool ShellNotifyIcon(DWORD message, NOTIFYICONDATA* data);
// The system-wide id of the message name (equal in every process); 0 when the name cannot be
// converted or registration fails.
UINT RegisterWindowMessage(std::string_view name);

struct createdMutex {
  Handle handle;               // empty when the call failed or the name cannot be converted
  bool alreadyExisted = false;  // the handle then refers to the existing mutex
};
// A named mutex, no security attributes, not initially owned.
createdMutex CreateMutex(std::string_view name);
// True when a mutex of that name exists (opened with SYNCHRONIZE and closed at once).
bool MutexExists(std::string_view name);
// A named manual-reset event, initially not signalled; an existing event of that name is opened
// instead (without telling the difference). Empty when the call failed or the name cannot be
// converted.
Handle CreateEvent(std::string_view name);
// Waits up to `timeout` (whole milliseconds, cut toward zero; negative waits 0 ms). True only when
// the object was signalled; a time-out, an abandoned mutex or a failure give false.
bool WaitForSingleObject(HANDLE object, std::chrono::nanoseconds timeout);

// How a wait for a mutex ended. An abandoned mutex (its owner ended without releasing it) is owned
// by the waiter now, like an acquired one.
enum class mutexWait { acquired, abandoned, timedOut, failed };
// Waits up to `timeout` (as WaitForSingleObject) to own the mutex. Ownership belongs to the calling
// thread, which must also release it.
mutexWait WaitForMutex(HANDLE mutex, std::chrono::nanoseconds timeout);
// Gives up the calling thread's ownership of the mutex; false when it did not own it.
bool ReleaseMutex(HANDLE mutex);

// Brings the window in front of whatever the user is doing (not topmost, but raised and
// activated), attaching to the foreground thread's input only for the call. 0: nothing.
void ForceForeground(HWND window);

// A resource name as EnumResourceNames gives it: an integer id, or a string copied out of the
// enumeration (the system's string lives only during the callback).
class resourceName {
 public:
  resourceName() = default;
  static resourceName fromEnum(const wchar_t* name);
  bool empty() const { return id_ == 0 && text_.empty(); }
  bool isID() const { return id_ != 0; }
  uintptr_t id() const { return id_; }
  const std::wstring& text() const { return text_; }
  // The form Windows takes (MAKEINTRESOURCE or the string); valid while this object lives.
  const wchar_t* get() const;

 private:
  uintptr_t id_ = 0;
  std::wstring text_;
};
// The first resource of the type in the module; empty when there is none.
resourceName firstResourceName(HMODULE module, const wchar_t* resourceType);
// The module's first icon group, loaded square at `size` pixels; empty when there is none.
Icon LoadModuleIcon(HMODULE module, int size);
// The executable's first icon group at `size` pixels; empty when there is none.
Icon LoadAppIcon(int size);
// An icon from one image of an icon file (its bytes as they lie in the file); empty for empty
// bytes without any call.
Icon CreateIconFromResource(std::span<const uint8_t> imageBytes, int width, int height);

namespace detail {
// The wait conversion of WaitForSingleObject.
uint32_t waitMilliseconds(std::chrono::nanoseconds timeout);
// GetDpiForWindow's fallback through a given binding.
UINT dpiForWindow(const Proc<decltype(::GetDpiForWindow)>& getDpi, HWND window);
}  // namespace detail

}  // namespace win
