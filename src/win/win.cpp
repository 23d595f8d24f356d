/*
 * Puts a thin layer between the launcher and the Windows API, calling the system mostly through
 * the records of win::fn. Narrow text is converted to UTF-16 on the way in, new objects come back
 * in owning types, and a failure turns into a neutral result such as 0, false or an empty object,
 * or is dropped. No state is kept between calls, so pairs such as BeginPaint and EndPaint or
 * SetCapture and ReleaseCapture are the caller's to keep in order. CreateMutex and ForceForeground
 * depend on the order of their own steps.
 */
#include "win/win.h"

#include <cstddef>
#include <cstring>

#include "base/text.h"
#include "win/procs.h"

namespace win {

// --- layouts and constants, pinned against the SDK -----------------------------------------------
static_assert(sizeof(void*) == 8, "the launcher is a 64-bit program");
// The shell tells the versions of this structure apart by the size stored in it, so a shorter
// layout would lose the later fields.
static_assert(sizeof(::NOTIFYICONDATAW) == 976, "NOTIFYICONDATAW must have the full Vista layout");
static_assert(sizeof(NOTIFYICONDATA) == sizeof(::NOTIFYICONDATAW));
static_assert(offsetof(::NOTIFYICONDATAW, szTip) == 40 && sizeof(::NOTIFYICONDATAW::szTip) == 128 * 2);
static_assert(sizeof(::NOTIFYICONDATAW::szInfo) == 256 * 2 && sizeof(::NOTIFYICONDATAW::szInfoTitle) == 64 * 2);
// The tail adds up to the full size: guidItem at 952 plus 16 bytes is 968, and hBalloonIcon at 968
// plus 8 bytes is 976.
static_assert(offsetof(::NOTIFYICONDATAW, guidItem) == 952);
static_assert(offsetof(::NOTIFYICONDATAW, hBalloonIcon) == 968);
static_assert(sizeof(WNDCLASSEX) == 80);
static_assert(sizeof(TRACKMOUSEEVENT) == 24);
static_assert(sizeof(RECT) == 16 && sizeof(POINT) == 8);
static_assert(sizeof(MSG) == 48);
static_assert(sizeof(PAINTSTRUCT) == 72);
static_assert(sizeof(LOGFONT) == 92 && sizeof(::LOGFONTW::lfFaceName) == 32 * 2);
static_assert(sizeof(TRIVERTEX) == 16 && sizeof(GRADIENT_RECT) == 8);
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

static_assert(kErrorAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(kSynchronize == SYNCHRONIZE);
static_assert(kWaitObject0 == WAIT_OBJECT_0);
static_assert(kWaitAbandoned == WAIT_ABANDONED);
static_assert(kWaitTimeout == WAIT_TIMEOUT);
// One below INFINITE, so a wait cut to this value still ends.
static_assert(kLongestWait == INFINITE - 1);
static_assert(kSwpNoSizeNoMoveNoActivate == (SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE));
static_assert(kTmeLeave == TME_LEAVE);
static_assert(kDtNoPrefix == DT_NOPREFIX);
static_assert(kDtCalcRectWordBreak == (DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX));
static_assert(kDtCalcRectSingleLine == (DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX));
static_assert(kDiNormal == DI_NORMAL);
static_assert(kImageIcon == IMAGE_ICON);
static_assert(kIdYes == IDYES);
// The pointer-valued macros (HWND_BROADCAST, HWND_TOPMOST, HWND_NOTOPMOST, IDC_ARROW, RT_GROUP_ICON,
// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) are no constant expressions; win_tests compares them.

namespace {

// Private helpers of ForceForeground.
void attachThreadInput(DWORD thread, DWORD to, bool attach) { fn::AttachThreadInput(thread, to, attach ? TRUE : FALSE); }
// Gives 0 for a window that no longer exists; ForceForeground relies on that.
DWORD windowThreadID(HWND window) { return fn::GetWindowThreadProcessId(window, nullptr); }
DWORD currentThreadID() { return fn::GetCurrentThreadId(); }

// The results are ignored: the system may refuse the foreground, and there is nothing further to
// try.
void raiseAndActivate(HWND window) {
  fn::BringWindowToTop(window);
  fn::SetForegroundWindow(window);
}

}  // namespace

// --- text ------------------------------------------------------------------------------------------

void copyUTF16(wchar_t* dst, size_t capacity, std::string_view text) {
  // `capacity` counts UTF-16 units including the terminator. With 0 there is no room even for
  // that, and n - 1 below would wrap around.
  if (capacity == 0) return;
  auto w = base::wideZ(text);
  // Text that cannot be converted leaves the destination as it was.
  if (!w) return;
  size_t n = w->size() + 1;  // with the terminator
  // Text of 5 units with a capacity of 4: n goes from 6 to 4, 3 units are copied and the
  // terminator lands in dst[3].
  if (n > capacity) n = capacity;
  std::memcpy(dst, w->c_str(), (n - 1) * sizeof(wchar_t));
  dst[n - 1] = L'\0';
}

// --- closing ---------------------------------------------------------------------------------------

void CloseHandle(HANDLE handle) {
  if (handle == nullptr) return;
  // The fn:: is needed here and in the functions below: the plain name would call the wrapper
  // itself without end.
  fn::CloseHandle(handle);
}
void UnmapViewOfFile(const void* view) {
  if (view == nullptr) return;
  ::UnmapViewOfFile(view);
}
void DestroyIcon(HICON icon) {
  if (icon == nullptr) return;
  fn::DestroyIcon(icon);
}
void DeleteObject(HGDIOBJ object) {
  if (object == nullptr) return;
  fn::DeleteObject(object);
}
void DeleteDC(HDC dc) {
  if (dc == nullptr) return;
  fn::DeleteDC(dc);
}
void DestroyMenu(HMENU menu) {
  if (menu == nullptr) return;
  fn::DestroyMenu(menu);
}

// --- plain wrappers --------------------------------------------------------------------------------

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) { return fn::BeginPaint(window, paint); }
// Has to follow each BeginPaint with the same structure, or the window keeps receiving paint
// messages.
void EndPaint(HWND window, const PAINTSTRUCT* paint) { fn::EndPaint(window, paint); }
void GetClientRect(HWND window, RECT* rect) { fn::GetClientRect(window, rect); }
void GetWindowRect(HWND window, RECT* rect) { fn::GetWindowRect(window, rect); }
MemoryDC CreateCompatibleDC(HDC dc) { return MemoryDC(fn::CreateCompatibleDC(dc)); }
// The bitmap takes its colour format from `dc`. A fresh memory context holds a monochrome bitmap,
// so pass the window's context to get a coloured one.
GdiObject<HBITMAP> CreateCompatibleBitmap(HDC dc, int width, int height) {
  return GdiObject<HBITMAP>(fn::CreateCompatibleBitmap(dc, width, height));
}
// Returns the object selected before. Select it back before the new one is deleted or the context
// goes away.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) { return fn::SelectObject(dc, object); }
void BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop) {
  fn::BitBlt(dst, x, y, width, height, src, srcX, srcY, rop);
}
GdiObject<HBRUSH> CreateSolidBrush(COLORREF colour) { return GdiObject<HBRUSH>(fn::CreateSolidBrush(colour)); }
void FillRect(HDC dc, const RECT* rect, HBRUSH brush) { fn::FillRect(dc, rect, brush); }
GdiObject<HPEN> CreatePen(int style, int width, COLORREF colour) {
  return GdiObject<HPEN>(fn::CreatePen(style, width, colour));
}
// Draws from the current position, set by MoveTo, up to the end point but without that pixel.
void LineTo(HDC dc, int x, int y) { fn::LineTo(dc, x, y); }
void SetBkMode(HDC dc, int mode) { fn::SetBkMode(dc, mode); }
void SetTextColor(HDC dc, COLORREF colour) { fn::SetTextColor(dc, colour); }
GdiObject<HFONT> CreateFontIndirect(const LOGFONT* font) { return GdiObject<HFONT>(fn::CreateFontIndirectW(font)); }
// Drawn by XOR, so a second call with the same rectangle removes the frame again.
void DrawFocusRect(HDC dc, const RECT* rect) { fn::DrawFocusRect(dc, rect); }
void GradientFill(HDC dc, TRIVERTEX* vertices, ULONG vertexCount, void* mesh, ULONG meshCount, ULONG mode) {
  fn::GradientFill(dc, vertices, vertexCount, mesh, meshCount, mode);
}
COLORREF GetSysColor(int index) { return fn::GetSysColor(index); }
int GetSystemMetrics(int index) { return fn::GetSystemMetrics(index); }
int GetSystemMetricsForDpi(int index, UINT dpi) {
  // Without the per-DPI function `dpi` is ignored and the plain metric is returned.
  if (!fn::GetSystemMetricsForDpi.available()) return fn::GetSystemMetrics(index);
  return fn::GetSystemMetricsForDpi(index, dpi);
}
ATOM RegisterClassEx(const WNDCLASSEX* windowClass) { return fn::RegisterClassExW(windowClass); }
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return fn::DefWindowProcW(window, message, wParam, lParam);
}
void ShowWindow(HWND window, int command) { fn::ShowWindow(window, command); }
void UpdateWindow(HWND window) { fn::UpdateWindow(window); }
void DestroyWindow(HWND window) { fn::DestroyWindow(window); }
void TranslateMessage(const MSG* message) { fn::TranslateMessage(message); }
void DispatchMessage(const MSG* message) { fn::DispatchMessageW(message); }
// True means that the message has been handled and must not be translated or dispatched as well.
bool IsDialogMessage(HWND window, MSG* message) { return fn::IsDialogMessageW(window, message) != FALSE; }
void SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
  fn::SetWindowPos(window, insertAfter, x, y, width, height, flags);
}
void ScreenToClient(HWND window, POINT* point) { fn::ScreenToClient(window, point); }
void ClientToScreen(HWND window, POINT* point) { fn::ClientToScreen(window, point); }
void SetCapture(HWND window) { fn::SetCapture(window); }
void ReleaseCapture() { fn::ReleaseCapture(); }
void GetCursorPos(POINT* point) { fn::GetCursorPos(point); }
void SetForegroundWindow(HWND window) { fn::SetForegroundWindow(window); }
void BringWindowToTop(HWND window) { fn::BringWindowToTop(window); }
HWND GetForegroundWindow() { return fn::GetForegroundWindow(); }
Menu CreatePopupMenu() { return Menu(fn::CreatePopupMenu()); }
// The result is the chosen item's id only if `flags` holds TPM_RETURNCMD, and then 0 means that
// nothing was chosen.
UINT TrackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner) {
  return static_cast<UINT>(fn::TrackPopupMenu(menu, flags, x, y, 0, owner, nullptr));
}
void PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  fn::PostMessageW(window, message, wParam, lParam);
}
void SetEvent(HANDLE event) { fn::SetEvent(event); }
void ResetEvent(HANDLE event) { fn::ResetEvent(event); }

// --- wrappers with fixed arguments or policies ---------------------------------------------------

HMODULE GetModuleHandle() { return fn::GetModuleHandleW(nullptr); }
HCURSOR LoadCursor(const wchar_t* cursorID) { return fn::LoadCursorW(nullptr, cursorID); }
// FALSE leaves the background unerased, so the paint code has to cover the whole area itself.
void InvalidateRect(HWND window, const RECT* rect) { fn::InvalidateRect(window, rect, FALSE); }
// Besides 0 for the quit message this can return -1 on an error, so a loop should go on only while
// the result is above 0.
int GetMessage(MSG* message) { return fn::GetMessageW(message, nullptr, 0, 0); }
void PostQuitMessage() { fn::PostQuitMessage(0); }

HWND CreateWindowEx(DWORD exStyle, const wchar_t* className, const wchar_t* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE instance) {
  return fn::CreateWindowExW(exStyle, className, windowName, style, x, y, width, height, parent, menu, instance,
                             nullptr);
}

// Has to run before the process creates its first window, because the awareness cannot be changed
// reliably after that.
void EnableDpiAwareness() {
  // available() comes first, so a function that is missing is not called. A refusal leads to the
  // older call below, just as a missing function does.
  if (fn::SetProcessDpiAwarenessContext.available() &&
      fn::SetProcessDpiAwarenessContext(reinterpret_cast<DPI_AWARENESS_CONTEXT>(kDpiAwarenessPerMonitorV2)) != FALSE) {
    return;
  }
  fn::SetProcessDPIAware();
}

namespace detail {

// The record is a parameter, so the case of a missing function can be tried with another record. A
// DPI of 0, the answer for an invalid window, also becomes the default.
UINT dpiForWindow(const Proc<decltype(::GetDpiForWindow)>& getDpi, HWND window) {
  if (!getDpi.available()) return kDefaultDpi;
  UINT dpi = getDpi(window);
  return dpi != 0 ? dpi : kDefaultDpi;
}

uint32_t waitMilliseconds(std::chrono::nanoseconds timeout) {
  // 1.5 ms becomes 1, while 999 microseconds becomes 0, which makes the wait a mere check of the
  // current state.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();  // cut toward zero
  if (ms <= 0) return 0;
  // A longer wait than 32 bits can say is the longest finite one, never a wrapped short wait or
  // INFINITE.
  if (ms > static_cast<int64_t>(kLongestWait)) return kLongestWait;
  // The value fits by now. 50 days are 4,320,000,000 ms, more than 32 bits hold, and were cut to
  // kLongestWait above; a bare cast would have left 25,032,704 ms, about 7 hours.
  return static_cast<uint32_t>(ms);
}

}  // namespace detail

UINT GetDpiForWindow(HWND window) { return detail::dpiForWindow(fn::GetDpiForWindow, window); }

// The top bit says "down" and the lowest bit "toggled": 0x0001, a key that is switched on but not
// held, gives false. The state is that of the last message the thread took from its queue.
bool KeyDown(int virtualKey) { return (static_cast<uint16_t>(fn::GetKeyState(virtualKey)) & 0x8000) != 0; }

// The request is used up when the leave message is sent, so it has to be made again once the mouse
// is back in the window.
void TrackMouseLeave(HWND window) {
  TRACKMOUSEEVENT t{};
  t.cbSize = sizeof(t);
  t.dwFlags = kTmeLeave;
  t.hwndTrack = window;
  t.dwHoverTime = 0;
  fn::TrackMouseEvent(&t);
}

void MoveTo(HDC dc, int x, int y) { fn::MoveToEx(dc, x, y, nullptr); }

void DrawText(HDC dc, std::string_view text, RECT* rect, UINT format) {
  auto w = base::wideZ(text);
  if (!w) return;
  fn::DrawTextW(dc, w->c_str(), static_cast<int>(w->size()), rect, format);
}

void DrawText(HDC dc, std::wstring_view text, RECT* rect, UINT format) {
  // A text with a NUL inside is not drawn at all. It needs no terminator, as its length is passed
  // along.
  if (text.find(L'\0') != std::wstring_view::npos) return;
  fn::DrawTextW(dc, text.data(), static_cast<int>(text.size()), rect, format);
}

int MeasureText(HDC dc, std::string_view text, int width) {
  // The calculating format draws nothing: it keeps the width and moves the bottom edge. Text that
  // wraps into 3 lines of 16 pixels gives 48; text that cannot be converted leaves the rectangle
  // alone and gives 0. The font must already be selected into `dc`.
  RECT r{0, 0, width, 0};
  DrawText(dc, text, &r, kDtCalcRectWordBreak);
  return r.bottom - r.top;
}

int MeasureTextWidth(HDC dc, std::string_view text) {
  RECT r{};
  // On a single line the right edge is moved to the end of the text, so the starting width of 0
  // does not matter.
  DrawText(dc, text, &r, kDtCalcRectSingleLine);
  return r.right - r.left;
}

std::vector<int> TextPrefixWidths(HDC dc, std::wstring_view text) {
  if (text.empty()) return {};
  std::vector<int> widths(text.size());
  SIZE total{};
  // The widths are running totals: {7, 15, 22} puts the second unit between 7 and 15. The null
  // pointer for the fitting count makes the system ignore the 0 given as the greatest width.
  if (!fn::GetTextExtentExPointW(dc, text.data(), static_cast<int>(text.size()), 0, nullptr, widths.data(), &total)) {
    return {};
  }
  return widths;
}

int LineHeight(HDC dc) {
  TEXTMETRICW tm{};
  if (!fn::GetTextMetricsW(dc, &tm)) return 0;
  return static_cast<int>(tm.tmHeight + tm.tmExternalLeading);
}

void SetWindowText(HWND window, std::string_view text) {
  auto w = base::wideZ(text);
  if (!w) return;
  fn::SetWindowTextW(window, w->c_str());
}

void DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height) {
  fn::DrawIconEx(dc, x, y, icon, width, height, 0, nullptr, kDiNormal);
}

int MessageBox(HWND owner, std::string_view text, std::string_view caption, UINT flags) {
  auto t = base::wideZ(text);
  auto c = base::wideZ(caption);
  // Text that cannot be converted is passed as null and the box is still shown; a null caption
  // makes the system use its own default title.
  return fn::MessageBoxW(owner, t ? t->c_str() : nullptr, c ? c->c_str() : nullptr, flags);
}

void AppendMenu(HMENU menu, UINT flags, UINT_PTR itemID, std::string_view text) {
  auto w = base::wideZ(text);
  // No item is added in this case, so the positions of later items move up by one.
  if (!w) return;
  fn::AppendMenuW(menu, flags, itemID, w->c_str());
}

void AppendOwnerDrawnMenu(HMENU menu, UINT flags, UINT_PTR itemID) {
  // An owner-drawn item has no text; the id takes its place and comes back as the item data in the
  // measure and draw messages.
  fn::AppendMenuW(menu, flags | MF_OWNERDRAW, itemID, reinterpret_cast<const wchar_t*>(itemID));
}

bool ShellNotifyIcon(DWORD message, NOTIFYICONDATA* data) { return fn::Shell_NotifyIconW(message, data) != FALSE; }

UINT RegisterWindowMessage(std::string_view name) {
  auto w = base::wideZ(name);
  // 0 means failure. Check for it before comparing messages with the result, since 0 is also the
  // number of WM_NULL.
  if (!w) return 0;
  return fn::RegisterWindowMessageW(w->c_str());
}

createdMutex CreateMutex(std::string_view name) {
  auto w = base::wideZ(name);
  if (!w) return {};
  // Bind before clearing the last error, so that only CreateMutexW can set it.
  auto create = fn::CreateMutexW.get();
  ::SetLastError(0);
  // FALSE: the mutex is created or opened without being taken, so the caller still has to get it
  // with WaitForMutex.
  HANDLE h = create(nullptr, FALSE, w->c_str());
  // Read before anything else runs, since a later call could replace the code that tells a new
  // mutex from an existing one.
  DWORD lastError = ::GetLastError();
  if (h == nullptr) return {};
  return createdMutex{Handle(h), lastError == kErrorAlreadyExists};
}

bool MutexExists(std::string_view name) {
  auto w = base::wideZ(name);
  if (!w) return false;
  HANDLE h = fn::OpenMutexW(kSynchronize, FALSE, w->c_str());
  if (h == nullptr) return false;
  // An open handle would keep the mutex in existence after its real holders have gone.
  CloseHandle(h);
  return true;
}

Handle CreateEvent(std::string_view name) {
  auto w = base::wideZ(name);
  if (!w) return {};
  // Manual reset and not set at first: once set, it releases all waiters until ResetEvent. If the
  // name exists already, that event is opened and keeps its state.
  return Handle(fn::CreateEventW(nullptr, TRUE, FALSE, w->c_str()));
}

bool WaitForSingleObject(HANDLE object, std::chrono::nanoseconds timeout) {
  // Timeout, failure and an abandoned mutex all give false, so mutexes need WaitForMutex, which
  // tells them apart.
  return fn::WaitForSingleObject(object, detail::waitMilliseconds(timeout)) == kWaitObject0;
}

mutexWait WaitForMutex(HANDLE mutex, std::chrono::nanoseconds timeout) {
  switch (fn::WaitForSingleObject(mutex, detail::waitMilliseconds(timeout))) {
    case kWaitObject0:
      return mutexWait::acquired;
    case kWaitAbandoned:
      // The caller owns the mutex in this case too and must release it, but the previous owner
      // ended while holding it, so the data it guards may be half changed.
      return mutexWait::abandoned;
    case kWaitTimeout:
      return mutexWait::timedOut;
    default:
      return mutexWait::failed;
  }
}

// Works only on the thread that got the mutex; elsewhere it returns false.
bool ReleaseMutex(HANDLE mutex) { return fn::ReleaseMutex(mutex) != FALSE; }

void ForceForeground(HWND window) {
  if (window == nullptr) return;
  HWND topmost = reinterpret_cast<HWND>(kHwndTopmost);
  HWND notTopmost = reinterpret_cast<HWND>(kHwndNoTopmost);
  // Making the window topmost and then taking that back lifts it above the ordinary windows
  // without leaving it pinned there. Neither call moves, resizes or activates it.
  fn::SetWindowPos(window, topmost, 0, 0, 0, 0, kSwpNoSizeNoMoveNoActivate);
  fn::SetWindowPos(window, notTopmost, 0, 0, 0, 0, kSwpNoSizeNoMoveNoActivate);

  HWND foreground = fn::GetForegroundWindow();
  if (foreground == nullptr || foreground == window) {
    raiseAndActivate(window);
    return;
  }
  DWORD foregroundThread = windowThreadID(foreground);
  DWORD current = currentThreadID();
  // 0 means that the foreground window has gone meanwhile, and a thread cannot be attached to
  // itself; both cases go on without attaching.
  if (foregroundThread == 0 || foregroundThread == current) {
    raiseAndActivate(window);
    return;
  }
  struct inputDetacher {
    DWORD current, foreground;
    ~inputDetacher() { attachThreadInput(current, foreground, false); }
  };
  // While attached, this thread shares the input state of the foreground thread, which lets the
  // activation below through where the system might otherwise refuse it.
  attachThreadInput(current, foregroundThread, true);
  // Detaches when the function is left, which is after raiseAndActivate.
  inputDetacher undo{current, foregroundThread};
  raiseAndActivate(window);
}

// --- icons -----------------------------------------------------------------------------------------

resourceName resourceName::fromEnum(const wchar_t* name) {
  resourceName r;
  // A resource name is either a number below 65536 or a pointer to text, so this has to be known
  // before it is read as a string. The value 101 is stored as id 101; null also passes the test
  // and leaves the id at 0, the empty name.
  if (IS_INTRESOURCE(name)) {
    r.id_ = reinterpret_cast<uintptr_t>(name);
  } else if (name != nullptr) {
    r.text_ = name;
  }
  return r;
}

const wchar_t* resourceName::get() const {
  if (id_ != 0) return MAKEINTRESOURCEW(id_);
  if (text_.empty()) return nullptr;
  // The pointer leads into this object, so it is valid only while the object lives unchanged.
  return text_.c_str();
}

resourceName firstResourceName(HMODULE module, const wchar_t* resourceType) {
  resourceName first;
  auto take = [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
    // The string form of a name is valid only during this call: copy it.
    *reinterpret_cast<resourceName*>(param) = resourceName::fromEnum(name);
    return FALSE;  // only the first name
  };
  // `take` captures nothing, as the system needs a plain function pointer, so the address of
  // `first` travels in the last argument. Stopping early makes the call report failure, so its
  // result is ignored and an empty `first` means that nothing was found.
  fn::EnumResourceNamesW(module, resourceType, take, reinterpret_cast<LONG_PTR>(&first));
  return first;
}

Icon LoadModuleIcon(HMODULE module, int size) {
  resourceName name = firstResourceName(module, MAKEINTRESOURCEW(kRtGroupIcon));
  if (name.empty()) return {};
  // The flags are 0, so the icon is not a shared one and the returned Icon has to destroy it.
  return Icon(static_cast<HICON>(fn::LoadImageW(module, name.get(), kImageIcon, size, size, 0)));
}

Icon LoadAppIcon(int size) { return LoadModuleIcon(GetModuleHandle(), size); }

Icon CreateIconFromResource(std::span<const uint8_t> imageBytes, int width, int height) {
  if (imageBytes.empty()) return {};
  // The cast is there because the parameter is not declared const. TRUE asks for an icon rather
  // than a cursor.
  return Icon(fn::CreateIconFromResourceEx(const_cast<PBYTE>(imageBytes.data()), static_cast<DWORD>(imageBytes.size()),
                                           TRUE, kIconResourceVersion, width, height, 0));
}

}  // namespace win
