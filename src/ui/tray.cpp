#include "ui/tray.h"

#include "base/services.h"
#include "i18n/catalog.h"
#include "ui/icons.h"
#include "ui/window.h"

namespace ui {

namespace {

bool shellNotify(DWORD operation, win::NOTIFYICONDATA* data) {
  if (auto s = base::currentServices(); s->shellNotify) return s->shellNotify(operation, data);
  return win::ShellNotifyIcon(operation, data);
}

win::NOTIFYICONDATA iconRecord(HWND hwnd, UINT flags) {
  win::NOTIFYICONDATA d;
  d.hWnd = hwnd;
  d.uID = kTrayIconID;
  d.uFlags = flags;
  return d;
}

}  // namespace

bool Window::addTrayIcon() {
  std::lock_guard tray(trayMu_);
  if (tray_ == nullptr) return false;
  std::string tip;
  {
    std::lock_guard lock(mu_);
    if (!trayEnabled_) return false;
    tip = tray_->Tip;
  }
  if (!trayIcon_) {
    // The image drawn for the window's DPI, so that it stays sharp above 96 DPI.
    trayIcon_ = iconFromBytes(tray_->BaseIcon, smallIconSize(dpi_));
    if (!trayIcon_) trayIcon_ = win::LoadAppIcon(smallIconSize(dpi_));
  }
  // Without an image of its own the icon borrows the window's, which stays the window's.
  HICON normal = trayIcon_ ? trayIcon_.get() : icon_.get();

  // The normal image, also while the badge is on: the badge returns with its next change.
  win::NOTIFYICONDATA d = iconRecord(handle(), NIF_MESSAGE | NIF_ICON | NIF_TIP);
  d.uCallbackMessage = kMsgTray;
  d.hIcon = normal;
  d.SetTip(tip);
  bool added = shellNotify(NIM_ADD, &d);
  if (added) {
    win::NOTIFYICONDATA v = iconRecord(handle(), 0);
    v.uVersion = kTrayVersion;
    shellNotify(NIM_SETVERSION, &v);
  }
  std::lock_guard lock(mu_);
  trayAdded_ = added;
  return added;
}

void Window::restartTrayIcon() {
  std::lock_guard tray(trayMu_);
  trayAttempt_ = 0;
  if (!addTrayIcon()) scheduleTrayRetry();
}

void Window::scheduleTrayRetry() {
  {
    std::lock_guard tray(trayMu_);
    if (tray_ == nullptr) return;
    {
      std::lock_guard lock(mu_);
      if (!trayEnabled_ || trayAdded_) return;
    }
    if (trayAttempt_ < static_cast<int>(kTrayRetryDelays.size())) {
      auto delay = kTrayRetryDelays[trayAttempt_++];
      HWND hwnd = handle();
      // The timer only posts; the UI thread tries again. The window's end cuts the wait short.
      tasks_->start([hwnd, delay](std::stop_token stop) {
        if (base::sleepFor(stop, delay) && hwnd != nullptr) win::PostMessage(hwnd, kMsgTrayRetry, 0, 0);
      });
      return;
    }
  }
  // Every attempt failed: say so, and never leave the launcher invisible.
  if (tray_->OnUnavailable) tray_->OnUnavailable();
  if (!Visible()) showSelf();
}

void Window::removeTrayIcon() {
  std::lock_guard tray(trayMu_);
  if (trayActive()) {
    win::NOTIFYICONDATA d = iconRecord(handle(), 0);
    shellNotify(NIM_DELETE, &d);
    std::lock_guard lock(mu_);
    trayAdded_ = false;
  }
  // The next add makes the normal image again; the badge image is kept.
  trayIcon_.reset();
}

bool Window::showBalloon(const std::string& title, const std::string& text) {
  std::lock_guard tray(trayMu_);
  if (!trayActive()) return false;
  win::NOTIFYICONDATA d = iconRecord(handle(), NIF_INFO);
  d.dwInfoFlags = NIIF_INFO;
  d.SetBalloon(title, text);
  if (!shellNotify(NIM_MODIFY, &d)) return false;
  lastBalloon_ = text;
  writeViewFile();
  return true;
}

void Window::applyTrayTip() {
  std::lock_guard tray(trayMu_);
  if (handle() == nullptr || tray_ == nullptr || !trayActive()) return;
  win::NOTIFYICONDATA d = iconRecord(handle(), NIF_TIP);
  {
    std::lock_guard lock(mu_);
    d.SetTip(tray_->Tip);
  }
  shellNotify(NIM_MODIFY, &d);
}

void Window::applyTrayIcon() {
  std::lock_guard tray(trayMu_);
  if (handle() == nullptr || tray_ == nullptr || !trayActive()) return;
  bool badge;
  {
    std::lock_guard lock(mu_);
    badge = trayBadge_;
  }
  HICON normal = trayIcon_ ? trayIcon_.get() : icon_.get();
  HICON image = normal;
  if (badge) {
    if (!trayBadgeIcon_) trayBadgeIcon_ = iconFromBytes(tray_->UpdateIcon, smallIconSize(dpi_));
    if (trayBadgeIcon_) image = trayBadgeIcon_.get();
  }
  if (image == nullptr) return;
  win::NOTIFYICONDATA d = iconRecord(handle(), NIF_ICON);
  d.hIcon = image;
  shellNotify(NIM_MODIFY, &d);
}

void Window::showTrayMenu() {
  if (tray_ == nullptr) return;
  HWND hwnd = handle();
  UINT chosen = 0;
  {
    win::Menu menu = win::CreatePopupMenu();
    if (!menu) return;
    // The texts are fetched each time: the interface language may have changed.
    win::AppendMenu(menu.get(), MF_STRING, kTrayMenuOpen, i18n::T("tray.menu.open"));
    if (tray_->OnCheck) win::AppendMenu(menu.get(), MF_STRING, kTrayMenuCheck, i18n::T("tray.menu.check"));
    if (tray_->OnLaunch) win::AppendMenu(menu.get(), MF_STRING, kTrayMenuLaunch, i18n::T("tray.menu.launch"));
    win::AppendMenu(menu.get(), MF_SEPARATOR, 0, "");
    win::AppendMenu(menu.get(), MF_STRING, kTrayMenuExit, i18n::T("tray.menu.exit"));

    // Foreground first, and a message after, or the menu does not close when the user clicks
    // elsewhere.
    win::SetForegroundWindow(hwnd);
    POINT at{};
    win::GetCursorPos(&at);
    chosen = win::TrackPopupMenu(menu.get(), kTrayMenuFlags, at.x, at.y, hwnd);
    win::PostMessage(hwnd, WM_NULL, 0, 0);
  }
  switch (chosen) {
    case kTrayMenuOpen:
      showSelf();  // directly, without OnActivate
      break;
    case kTrayMenuLaunch:
      if (tray_->OnLaunch) tray_->OnLaunch();
      break;
    case kTrayMenuExit:
      if (!tray_->OnExit || tray_->OnExit()) win::DestroyWindow(hwnd);
      break;
    case kTrayMenuCheck:
      if (tray_->OnCheck) tray_->OnCheck();
      break;
    default:
      break;
  }
}

void Window::trayActivate() {
  auto now = std::chrono::steady_clock::now();
  if (lastTrayActivate_ != std::chrono::steady_clock::time_point{} && now - lastTrayActivate_ < kTrayActivateDebounce) {
    return;
  }
  lastTrayActivate_ = now;
  if (tray_ != nullptr && tray_->OnActivate) {
    tray_->OnActivate();
  } else {
    showSelf();
  }
}

}  // namespace ui
