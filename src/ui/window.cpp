/*
 * Creates the process's one window, runs its message loop and turns each message into drawing,
 * tray work or input handling. A setter stores its values under mu_ and posts a private message
 * without data; handleMessage later picks up whatever is stored by then, so the newest value wins.
 * New must come first, and Run must follow on the same thread, because Windows queues a window's
 * messages on the thread that created it. The two locks are taken in one order, trayMu_ before
 * mu_, and mu_ is released before any call that can send a message back into the window procedure.
 */
#include "ui/window.h"

#include <windowsx.h>

#include <algorithm>

#include "base/console.h"
#include "base/text.h"
#include "base/time.h"
#include "i18n/catalog.h"
#include "ui/paint.h"
#include "win/win.h"

namespace ui {

namespace {

// The process's one window; the window procedure finds it here for every message.
std::mutex gWindowMu;
std::shared_ptr<Window> gWindow;

// Returns a copy, so the caller holds its own reference after the lock is gone.
std::shared_ptr<Window> current() {
  std::lock_guard lock(gWindowMu);
  return gWindow;
}

// The local reference keeps the Window alive for the whole message. gWindowMu is already free when
// handleMessage runs, which matters because calls such as UpdateWindow enter this procedure again
// on the same thread, and a second lock of a plain mutex would hang.
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto w = current()) return w->handleMessage(hwnd, msg, wParam, lParam);
  return win::DefWindowProc(hwnd, msg, wParam, lParam);
}

// Keeps the order of the remaining lines: "a", "", "b" becomes "a", "b". The blank test sees each
// line as it was given, before shownText shortens it.
std::vector<std::string> withoutBlank(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (!base::isBlank(l)) out.push_back(shownText(l));
  }
  return out;
}

}  // namespace

std::string shownText(std::string_view text) { return base::withoutURLQueries(base::withoutServerBodies(text)); }

// --- done signal and balloon reply -------------------------------------------------------------

bool doneSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
// The predicate covers both a spurious wake-up and a signal closed before the wait began; in the
// second case the call returns at once.
void doneSignal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}
bool doneSignal::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; });
}
// The flag changes under the lock, so a waiter cannot miss it between its check and its sleep. The
// notification follows the unlock, so that woken threads do not run straight into a held mutex.
void doneSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void balloonReply::put(bool shown) {
  {
    std::lock_guard lock(mu);
    if (value) return;  // one slot: a second answer never replaces the first
    value = shown;
  }
  cv.notify_all();
}

// --- the thread rule ----------------------------------------------------------------------------------

namespace {

std::mutex gThreadFaultMu;
// Empty means the default in keepsThreadRule: write the text and end the process.
threadFaultHandler gThreadFault;

}  // namespace

threadFaultHandler setThreadFaultHandler(threadFaultHandler handler) {
  std::lock_guard lock(gThreadFaultMu);
  return std::exchange(gThreadFault, std::move(handler));
}

bool Window::keepsThreadRule(const char* call, bool onUIThread) const {
  const DWORD self = ::GetCurrentThreadId();
  // Both sides are booleans, so one comparison serves both rules. Run on the UI thread gives true
  // == true and passes; Notify on a worker gives false == false and passes; Notify on the UI
  // thread gives true == false and is reported.
  if ((self == uiThread_) == onUIThread) return true;
  const std::string what = fmt::format("ui: Window::{} called on thread {}; it {} the window's thread {}", call, self,
                                       onUIThread ? "runs only on" : "never runs on", uiThread_);
  threadFaultHandler handler;
  {
    // The handler is copied out and called without the lock, so it may itself call
    // setThreadFaultHandler.
    std::lock_guard lock(gThreadFaultMu);
    handler = gThreadFault;
  }
  if (!handler) {
    (void)base::writeStderr("panic: " + what + "\n");
    ::ExitProcess(2);
  }
  handler(what);
  return false;
}

// --- creation and the loop ------------------------------------------------------------------------

Window::~Window() = default;

// The steps depend on each other: the object is published before the native window exists, the DPI
// is known before anything is sized, and the tray message is registered before the icon is added.
// The error returns after publication call drop first, so that gWindow does not keep a window that
// never opened.
base::Result<std::shared_ptr<Window>> New(WindowOptions options) {
  std::shared_ptr<Window> w(new Window());
  w->uiThread_ = ::GetCurrentThreadId();
  w->title_ = options.Title;
  w->accent_ = options.Accent;
  w->footer_ = options.Footer;
  w->tray_ = options.Tray;
  w->tasks_ = options.Tasks ? options.Tasks : std::make_shared<base::taskOwner>();
  // Both flags start equal: true only when a tray was given and Resident was asked for. With a
  // tray alone, the icon waits for the first raiseTrayIcon, for example from a close request.
  w->resident_ = w->trayEnabled_ = options.Tray != nullptr && options.Resident;
  w->hidden_ = options.Hidden;
  w->languageRow_ = options.LanguageRow;
  w->status_ = i18n::T("window.status.initial");
  {
    std::lock_guard lock(gWindowMu);
    // Has to precede CreateWindowEx, which sends the first messages before it returns; windowProc
    // finds their window here.
    gWindow = w;
  }
  auto drop = [&] {
    std::lock_guard lock(gWindowMu);
    // Clears the slot only while it still holds this window, so another one stored meanwhile
    // stays.
    if (gWindow == w) gWindow.reset();
  };

  // The process's DPI awareness has to be settled before its first window is created; otherwise
  // Windows may report 96 DPI and stretch the picture.
  win::EnableDpiAwareness();

  win::WNDCLASSEX wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_VREDRAW | CS_HREDRAW;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = win::GetModuleHandle();
  wc.hCursor = win::LoadCursor(reinterpret_cast<const wchar_t*>(win::kIdcArrow));
  wc.lpszClassName = kWindowClass;
  win::RegisterClassEx(&wc);  // an existing class (a second window of the process) is fine

  auto title = base::wideZ(options.Title);
  if (!title) {
    drop();
    return title.error();
  }
  DWORD style = WS_POPUP | (options.Hidden ? 0 : WS_VISIBLE);
  // Cleared first, so that a code read afterwards is the call's own.
  SetLastError(0);
  HWND hwnd = win::CreateWindowEx(0, kWindowClass, title->c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, 520, 320,
                                  nullptr, nullptr, wc.hInstance);
  if (hwnd == nullptr) {
    const DWORD code = GetLastError();
    drop();
    // Without a display Wine fails the call and sets no code: "Success" would be the wrong word.
    if (code == 0) return base::Error("не удалось создать окно: система не сообщила причину (код ошибки 0)");
    return base::winError(code, "не удалось создать окно: " + base::systemMessage(code));
  }
  // Normally the same value that handleMessage stored at the first creation message.
  w->hwnd_ = hwnd;

  w->dpi_ = static_cast<int>(win::GetDpiForWindow(hwnd));
  const int dpi = w->dpi_;
  // What a menu adds to its entries' width (margins, frame): about this much until an opened list
  // tells (ui/buttons.cpp).
  w->languageListExtra_ = scale(dpi, 20);
  // The window was created at 520 by 320 unscaled, since its DPI is known only once it exists. At
  // 144 DPI this gives 780 by 480, and on a 1920 by 1080 screen the corner lands at 570, 300.
  int width = scale(dpi, 520), height = scale(dpi, 320);
  int x = (win::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  int y = (win::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  win::SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER);

  w->closeButton_ = std::make_shared<Button>();
  w->closeButton_->LabelKey = "button.close";
  w->closeButton_->Label = i18n::T(w->closeButton_->LabelKey);
  // A raw pointer on purpose: the window owns the button, so a shared pointer in its callback
  // would form a cycle and keep both alive for ever. The click posts WM_CLOSE and thus takes the
  // same path as any other close request.
  Window* self = w.get();
  w->closeButton_->OnClick = [self] { self->post(WM_CLOSE); };

  w->icon_ = win::LoadAppIcon(scale(dpi, 24));

  if (!options.ShowMessage.empty()) w->showMessage_ = win::RegisterWindowMessage(options.ShowMessage);
  if (!options.QuitMessage.empty()) w->quitMessage_ = win::RegisterWindowMessage(options.QuitMessage);
  if (!options.ShownEvent.empty()) w->shownEvent_ = win::CreateEvent(options.ShownEvent);
  if (w->tray_) w->taskbarCreated_ = win::RegisterWindowMessage("TaskbarCreated");

  if (w->trayEnabled_) {
    std::lock_guard tray(w->trayMu_);
    // A failed first attempt does not fail New; the retries arrive later as kMsgTrayRetry and need
    // the loop in Run.
    if (!w->addTrayIcon()) w->scheduleTrayRetry();
  }

  if (!options.Hidden) {
    win::ShowWindow(hwnd, SW_SHOW);
    win::UpdateWindow(hwnd);
    win::ForceForeground(hwnd);
  }
  return w;
}

void Window::Run() {
  // GetMessage sees only the calling thread's queue: elsewhere the loop would wait for ever.
  if (!keepsThreadRule("Run", true)) return;
  win::MSG msg{};
  // Zero means WM_QUIT, posted on WM_DESTROY, and a negative result means an error; both end the
  // loop.
  while (win::GetMessage(&msg) > 0) {
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  std::shared_ptr<balloonReply> pending;
  {
    std::lock_guard lock(mu_);
    pending = std::move(balloonDone_);
  }
  // A Notify still waiting gets its "not shown" now, as no message will be handled any more. One
  // that stores its request after this point sees done_ closed within a slice of its wait.
  if (pending) pending->put(false);
  done_.close();
}

// Does nothing while there is no window handle. The values stay stored all the same, because
// setters write them before posting.
void Window::post(UINT msg) const {
  HWND h = hwnd_.load();
  if (h != nullptr) win::PostMessage(h, msg, 0, 0);
}

void Window::Quit() {
  // However often and from whichever threads Quit is called, one kMsgQuit is posted. Its handler
  // destroys the window directly, without the hiding that WM_CLOSE does when there is a tray.
  std::call_once(once_, [this] { post(kMsgQuit); });
}

void Window::Close() { post(WM_CLOSE); }
void Window::Show() { post(kMsgShow); }

bool Window::Visible() const {
  std::lock_guard lock(mu_);
  return !hidden_;
}

bool Window::Resident() const {
  std::lock_guard lock(mu_);
  return resident_;
}

// Returns whether the icon is in place when the call ends, so a true request can still give false
// while retries are pending. Switching off removes the icon only if the window is visible: a
// hidden window keeps it, as the user's way back.
bool Window::SetResident(bool on) {
  if (!tray_) return false;
  bool hidden;
  {
    std::lock_guard lock(mu_);
    resident_ = on;
    hidden = hidden_;
  }
  // mu_ is released by now, which keeps the lock order. raiseTrayIcon takes trayMu_ a second time
  // on this thread, which is why that mutex is recursive.
  std::lock_guard tray(trayMu_);
  if (on) {
    raiseTrayIcon();
    return trayActive();
  }
  if (!hidden) {
    {
      std::lock_guard lock(mu_);
      trayEnabled_ = false;
    }
    removeTrayIcon();
    return false;
  }
  return trayActive();
}

// --- view setters -----------------------------------------------------------------------------------

void Window::setDetails(std::vector<std::string> details) {
  // Other lines are read from their start; the same lines again (a repaint, a refetch) keep their place.
  if (details != details_) detailsOffset_ = 0;
  details_ = std::move(details);
}

void Window::SetStatus(const std::string& headline, const std::vector<std::string>& details) {
  {
    std::lock_guard lock(mu_);
    status_ = shownText(headline);
    setDetails(withoutBlank(details));
    // A status that follows a failure is not that failure: it is not shown in the failure's red
    // (a tray check after a failed launch says "You have the latest version").
    failed_ = false;
  }
  post(kMsgRepaint);
}

// Only the bar and the failure flag change: after a Fail, its headline and details stay on view,
// no longer marked as failed, until the next SetStatus.
void Window::SetProgress(double fraction) {
  {
    std::lock_guard lock(mu_);
    progress_ = fraction;
    // New progress belongs to a run that goes on, so it ends a failure view shown before.
    failed_ = false;
  }
  post(kMsgRepaint);
}

void Window::Fail(const std::string& headline, const std::vector<std::string>& details) {
  {
    std::lock_guard lock(mu_);
    failed_ = true;
    status_ = shownText(headline);
    setDetails(withoutBlank(details));
    // Back to the value the field starts with, so no fraction of the broken run remains.
    progress_ = -1;
  }
  post(kMsgRepaint);
}

void Window::SetTitle(const std::string& title) {
  {
    std::lock_guard lock(mu_);
    title_ = title;
  }
  post(kMsgTitle);
}

void Window::SetFooter(const std::string& footer) {
  {
    std::lock_guard lock(mu_);
    footer_ = footer;
  }
  post(kMsgRepaint);
}

void Window::SetTrayTip(const std::string& text) {
  if (!tray_) return;  // a window without a tray has no tip to keep
  {
    std::lock_guard lock(mu_);
    tray_->Tip = text;
  }
  post(kMsgTrayTip);
}

// Posts only on a real change. The flag starts false, so a first call with false does nothing.
void Window::SetTrayUpdateBadge(bool on) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = trayBadge_ != on;
    trayBadge_ = on;
  }
  if (changed) post(kMsgTrayBadge);
}

bool Window::TrayUpdateBadge() const {
  std::lock_guard lock(mu_);
  return trayBadge_;
}

bool Window::Notify(const std::string& title, const std::string& text) {
  // The balloon is shown by the UI thread, which would be waiting here for itself.
  if (!keepsThreadRule("Notify", false)) return false;
  if (hwnd_.load() == nullptr || done_.closed()) return false;
  // Shared with the UI thread, so an answer that comes after this call gave up still has a valid
  // object to land in.
  auto reply = std::make_shared<balloonReply>();
  {
    std::lock_guard lock(mu_);
    balloonTitle_ = title;
    balloonText_ = text;
    balloonDone_ = reply;
  }
  post(kMsgBalloon);
  // On the process clock, which a test moves past the wait; in slices, so that a window that ends
  // meanwhile is seen.
  const base::TimePoint until = base::monotonicNow() + kNotifyWait;
  std::unique_lock lock(reply->mu);
  while (!reply->value) {
    // Checked before each slice, with reply->mu held except during the wait itself. The answer is
    // tested first by the loop condition, so one that arrived in the last slice still counts after
    // the time is up.
    if (done_.closed() || base::monotonicNow() >= until) return false;
    const base::TimePoint slice = std::min(until, base::monotonicNow() + std::chrono::milliseconds(20));
    (void)base::waitUntil(reply->cv, lock, slice, [&] { return reply->value.has_value(); });
  }
  return *reply->value;
}

bool Window::Confirm(const std::string& title, const std::string& text) {
  // Only Yes gives true; No and a box that could not be opened both count as a refusal.
  return win::MessageBox(hwnd_.load(), shownText(text), title, MB_YESNO | MB_ICONQUESTION) == win::kIdYes;
}

void Window::ShowError(const std::string& title, const std::string& text) {
  win::MessageBox(hwnd_.load(), shownText(text), title, MB_ICONERROR);
}

// --- showing, hiding and the tray's part of closing ---------------------------------------------

bool Window::trayActive() const {
  std::lock_guard lock(mu_);
  return trayAdded_;
}

void Window::raiseTrayIcon() {
  std::lock_guard tray(trayMu_);
  if (trayActive()) return;
  {
    std::lock_guard lock(mu_);
    trayEnabled_ = true;
  }
  restartTrayIcon();
}

// ShowWindow and UpdateWindow can bring WM_PAINT straight into paint, which locks mu_; the flag is
// therefore set after them, and writeViewFile, which locks mu_ too, runs after the release.
void Window::showSelf() {
  HWND h = hwnd_.load();
  win::ShowWindow(h, SW_RESTORE);
  win::SetForegroundWindow(h);
  win::UpdateWindow(h);
  {
    std::lock_guard lock(mu_);
    hidden_ = false;
  }
  writeViewFile();
}

void Window::hideSelf() {
  win::ShowWindow(hwnd_.load(), SW_HIDE);
  {
    std::lock_guard lock(mu_);
    hidden_ = true;
  }
  writeViewFile();
}

void Window::closeRequest() {
  if (!tray_) {
    win::DestroyWindow(hwnd_.load());
    return;
  }
  // Hidden first: the shell may take a while to take the icon, and the window must not linger.
  hideSelf();
  raiseTrayIcon();
  if (!hideHintShown_ && trayActive()) {
    std::string title;
    {
      std::lock_guard lock(mu_);
      title = title_;
    }
    std::lock_guard tray(trayMu_);
    // Stores the result of the attempt: a hint that could not be shown is tried again at the next
    // close, and one that was shown does not return.
    hideHintShown_ = showBalloon(title, i18n::T("tray.hideHint"));
  }
}

// --- the window procedure -----------------------------------------------------------------------------

void Window::paint() {
  HWND h = hwnd_.load();
  win::PAINTSTRUCT ps{};
  HDC dc = win::BeginPaint(h, &ps);
  win::RECT client{};
  win::GetClientRect(h, &client);
  const int width = client.right - client.left, height = client.bottom - client.top;

  paintView v;
  v.dpi = dpi_;
  v.accent = accent_;
  v.icon = icon_.get();
  v.closeButton = closeButton_;
  v.languageRow = languageRow_;
  {
    std::lock_guard lock(mu_);
    v.detailsOffset = detailsOffset_;
    v.footer = footer_;
    v.title = title_;
    v.status = status_;
    v.details = details_;
    v.progress = progress_;
    v.failed = failed_;
    v.buttons = buttons_;
    v.language = language_;
    v.languageLabel = languageLabel_;
    v.languageCurrent = languageCurrent_;
    v.languageOptions = languageOptions_;
    v.checkbox = checkbox_;
    v.checked = checkboxChecked_;
    v.focused = focused_;
  }

  if (dc != nullptr && width > 0 && height > 0) {
    win::MemoryDC mem = win::CreateCompatibleDC(dc);
    win::GdiObject<HBITMAP> bitmap = win::CreateCompatibleBitmap(dc, width, height);
    if (mem && bitmap) {
      HGDIOBJ old = win::SelectObject(mem.get(), bitmap.get());
      painted_ = drawWindow(mem.get(), width, height, v);
      win::BitBlt(dc, 0, 0, width, height, mem.get(), 0, 0, 0xCC0020);
      // GDI does not delete a bitmap that is still selected into a device context, so the old one
      // goes back before bitmap and mem are released at the end of the block.
      win::SelectObject(mem.get(), old);
      // The offset as the rows allow it, so that the next scroll starts from what is shown.
      std::lock_guard lock(mu_);
      // Written back only if nobody moved the offset during the drawing. If 12 was drawn and the
      // rows allow 9, it becomes 9; if a setter reset it to 0 meanwhile, the 0 stays.
      if (detailsOffset_ == v.detailsOffset) detailsOffset_ = painted_.detailsFit.offset;
    }
  }
  // Needed even when nothing was drawn, since every BeginPaint must be paired with an EndPaint.
  win::EndPaint(h, &ps);
  writeViewFile();
}

// A case that returns has dealt with the message; one that breaks leaves it to DefWindowProc at
// the end.
LRESULT Window::handleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd_.load() == nullptr) hwnd_ = hwnd;  // messages of the creation itself
  // A window of an earlier New that is still going away is not this window.
  if (hwnd != hwnd_.load()) return win::DefWindowProc(hwnd, msg, wParam, lParam);
  // Registered messages first; an id of 0 (not registered) never matches.
  if (msg != 0) {
    if (msg == showMessage_) {
      showSelf();
      if (shownEvent_) win::SetEvent(shownEvent_.get());
      return 0;
    }
    if (msg == quitMessage_) {
      Quit();
      return 0;
    }
    if (msg == taskbarCreated_) {
      {
        std::lock_guard lock(mu_);
        // The shell broadcasts this message when it has created its taskbar anew, and the earlier
        // icons are gone with the old one. The flag is cleared first because it still describes
        // the old taskbar.
        trayAdded_ = false;
      }
      std::lock_guard tray(trayMu_);
      restartTrayIcon();
      return 0;
    }
  }
  switch (msg) {
    case kMsgRepaint:
      win::InvalidateRect(hwnd);
      return 0;
    case kMsgTray:
      switch (LOWORD(lParam)) {
        case WM_LBUTTONUP:
        case NIN_BALLOONUSERCLICK:
          trayActivate();
          break;
        case WM_RBUTTONUP:
          showTrayMenu();
          break;
        default:
          break;
      }
      return 0;
    case kMsgShow:
      showSelf();
      return 0;
    case kMsgBalloon: {
      std::string title, text;
      std::shared_ptr<balloonReply> reply;
      {
        std::lock_guard lock(mu_);
        title = std::move(balloonTitle_);
        text = std::move(balloonText_);
        reply = std::move(balloonDone_);
        // A moved-from string has unspecified content, so both are emptied explicitly.
        balloonTitle_.clear();
        balloonText_.clear();
        balloonDone_.reset();
      }
      bool shown;
      {
        std::lock_guard tray(trayMu_);
        shown = showBalloon(title, text);
      }
      // Answered after trayMu_ is released. The reply is null when an earlier kMsgBalloon already
      // took the stored request.
      if (reply) reply->put(shown);
      return 0;
    }
    case kMsgQuit:
      win::DestroyWindow(hwnd);
      return 0;
    case kMsgTitle: {
      std::string title;
      {
        std::lock_guard lock(mu_);
        title = title_;
      }
      win::SetWindowText(hwnd, title);
      win::InvalidateRect(hwnd);
      return 0;
    }
    case kMsgTrayRetry: {
      std::lock_guard tray(trayMu_);
      if (!addTrayIcon()) scheduleTrayRetry();
      return 0;
    }
    case kMsgTrayTip: {
      std::lock_guard tray(trayMu_);
      applyTrayTip();
      return 0;
    }
    case kMsgTrayBadge: {
      std::lock_guard tray(trayMu_);
      applyTrayIcon();
      return 0;
    }
    case WM_DESTROY: {
      {
        std::lock_guard tray(trayMu_);
        // Done while the window handle is still valid, because the shell knows the icon by that
        // handle and its id.
        removeTrayIcon();
      }
      icon_.reset();
      shownEvent_.reset();
      win::PostQuitMessage();
      return 0;
    }
    case WM_PAINT:
      paint();
      return 0;
    case WM_ERASEBKGND:
      // Claims the background as erased: paint covers the whole client area, and a separate erase
      // would flicker.
      return 1;
    case WM_CLOSE:
      closeRequest();
      return 0;
    // The top strip, 40 pixels at 96 DPI and 60 at 144, counts as a caption, so Windows itself
    // moves the borderless window when it is dragged there. The close button is cut out as client
    // area, otherwise its clicks would not reach mouseDown. Its rectangle is empty until the first
    // paint, so until then the whole strip drags.
    case WM_NCHITTEST: {
      // Screen coordinates are negative on a monitor left of or above the main one; these macros
      // keep the sign, which LOWORD would lose.
      win::POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      win::ScreenToClient(hwnd, &p);
      if (p.y < scale(dpi_, 40)) {
        RECT r = closeButton_ ? closeButton_->rect : RECT{};
        bool overClose = p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
        return overClose ? HTCLIENT : HTCAPTION;
      }
      return HTCLIENT;
    }
    case WM_KEYDOWN:
      if (handleKey(static_cast<int>(wParam))) return 0;
      break;
    case WM_MOUSEMOVE:
      mouseMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return 0;
    case WM_LBUTTONDOWN:
      mouseDown(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return 0;
    case WM_LBUTTONUP:
      mouseUp(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return 0;
    case WM_CAPTURECHANGED:
      captureLost();
      return 0;
    case WM_MOUSELEAVE:
      mouseLeave();
      return 0;
    case WM_MOUSEWHEEL:
      mouseWheel(GET_WHEEL_DELTA_WPARAM(wParam));
      return 0;
    case WM_MEASUREITEM:
      if (auto* item = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam); item != nullptr && item->CtlType == ODT_MENU) {
        measureLanguageEntry(*item);
        return TRUE;
      }
      break;
    case WM_DRAWITEM:
      if (auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam); item != nullptr && item->CtlType == ODT_MENU) {
        drawLanguageEntry(*item);
        return TRUE;
      }
      break;
    case WM_ENTERIDLE:
      // Sent to the owner while an open menu waits for input; lParam is then the menu's window,
      // which exists only by this time.
      if (wParam == MSGF_MENU) fitLanguageList(reinterpret_cast<HWND>(lParam));
      return 0;
    default:
      break;
  }
  return win::DefWindowProc(hwnd, msg, wParam, lParam);
}

}  // namespace ui
