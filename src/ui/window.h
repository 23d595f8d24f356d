// ui: the launcher's one window, a borderless popup that draws itself (ui/paint.h), with a row of
// buttons, a language box, a footer check box and the keyboard (ui/buttons.cpp), and, when it is
// given a Tray, the notification-area icon (ui/tray.cpp).
//
// Uses win (every user32/gdi32 call), i18n (its own texts) and base.
//
// Threads: the thread that calls `New` is the UI thread; it runs `Run`, the window procedure,
// painting and every callback. Every setter and query may be called from any thread: it takes the
// window lock only to copy or store values and posts a private message. Only `Notify` waits for the
// UI thread (at most 5 s), so it is never called there. `Confirm`, `ShowError` and
// `PickAuthProfile` belong on the UI thread. A process has at most one window at a time.
// The thread rule is checked where breaking it would hang the caller or the window: `Run` and
// `PickAuthProfile` off the UI thread, and `Notify` on it, are a defect, reported as a fault (one
// "panic:" line on standard error, exit code 2) instead of a loop that never sees a message or a
// wait for itself.
//
// Errors: only `New` fails (base::Result); everything else reports plain results.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "content/verify.h"
#include "ui/paint.h"
#include "ui/types.h"
#include "win/handle.h"

namespace ui {

// The private window messages.
inline constexpr UINT kMsgRepaint = WM_APP + 1;
inline constexpr UINT kMsgTray = WM_APP + 2;
inline constexpr UINT kMsgShow = WM_APP + 3;
inline constexpr UINT kMsgBalloon = WM_APP + 4;
inline constexpr UINT kMsgQuit = WM_APP + 5;
inline constexpr UINT kMsgTrayRetry = WM_APP + 6;
inline constexpr UINT kMsgTitle = WM_APP + 7;  // SetTitle: the window's own text, then a repaint
inline constexpr UINT kMsgTrayTip = WM_APP + 8;
inline constexpr UINT kMsgTrayBadge = WM_APP + 9;

inline constexpr const wchar_t* kWindowClass = L"ZelLauncherWindow";

// How long Notify waits for the UI thread's answer, on the process clock (base::monotonicNow).
inline constexpr std::chrono::milliseconds kNotifyWait{5000};

// Closed once when the message loop ends; any number of threads may wait on it.
class doneSignal {
 public:
  bool closed() const;
  void wait() const;
  // True when closed within the time.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  friend class Window;
  void close();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// The hot and the pressed element (guarded by the window lock).
struct mouseTracker {
  std::shared_ptr<Button> hot;
  std::shared_ptr<Button> pressed;
};

// The one-slot answer of a balloon request.
struct balloonReply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> value;
  void put(bool shown);
};

class Window : public content::verifyProgress {
 public:
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // --- life ---------------------------------------------------------------------------------
  void Run();
  const doneSignal& Done() const { return done_; }
  void Quit();
  void Close();
  void Show();
  bool Visible() const;
  bool Resident() const;
  bool SetResident(bool on);
  bool HidesOnClose() const { return tray_ != nullptr; }
  // The owner of the tasks that act for this window (WindowOptions::Tasks): a button or tray action
  // that must not block the UI thread starts its work there. Any thread.
  const std::shared_ptr<base::taskOwner>& Tasks() const { return tasks_; }

  // --- view -----------------------------------------------------------------------------------
  // A normal headline and detail lines (blank ones dropped); ends a failure view that Fail set, as a
  // new progress does.
  void SetStatus(const std::string& headline, const std::vector<std::string>& details) override;
  void SetStatus(const std::string& headline) { SetStatus(headline, {}); }
  void SetProgress(double fraction) override;
  void Fail(const std::string& headline, const std::vector<std::string>& details = {});
  void SetButtons(std::vector<std::shared_ptr<Button>> buttons);
  // `labelKey`: the catalog key of the label, fetched again by RefetchTexts (empty: none).
  void SetCheckbox(const std::string& label, bool checked, std::function<base::Status(bool)> onToggle,
                   const std::string& labelKey = {});
  void SetLanguageChoice(const std::string& label, std::vector<LanguageOption> options, const std::string& current,
                         std::function<base::Status(const std::string&)> pick, const std::string& labelKey = {});
  // The caption's title (also the window's own text) and the footer line.
  void SetTitle(const std::string& title);
  void SetFooter(const std::string& footer);
  // After a change of the interface language: every label that came from a catalog key (the close
  // button, the row, the check box, the language label) is fetched again; repaints.
  void RefetchTexts();
  std::string LanguageChoice() const;
  bool CheckboxChecked() const;

  // --- tray -----------------------------------------------------------------------------------
  void SetTrayTip(const std::string& text);
  void SetTrayUpdateBadge(bool on);
  bool TrayUpdateBadge() const;
  bool Notify(const std::string& title, const std::string& text);

  // --- modal boxes (UI thread) --------------------------------------------------------------------
  bool Confirm(const std::string& title, const std::string& text);
  void ShowError(const std::string& title, const std::string& text);
  // The account profile input box (ui/profiles.cpp): the typed text and whether it was confirmed.
  std::pair<std::string, bool> PickAuthProfile();

  HWND handle() const { return hwnd_.load(); }
  int dpi() const { return dpi_; }

  // --- package-internal: keyboard and mouse (ui/buttons.cpp), UI thread -----------------------
  bool handleKey(int virtualKey);
  void mouseMove(int x, int y);
  void mouseDown(int x, int y);
  void mouseUp(int x, int y);
  void captureLost();
  void mouseLeave();
  void pickLanguage();
  void commitLanguagePick(UINT id);

  // --- package-internal: the details' scrolling (ui/details.cpp), UI thread ---------------------
  // Moves the details to the first shown row `offset` (clamped at the next paint); true when it moved.
  bool scrollDetailsTo(int offset);
  bool scrollDetailsBy(int rows);
  // The wheel: `delta` in WHEEL_DELTA units, three rows a notch.
  void mouseWheel(int delta);
  // A press on the scroll bar: on the thumb it starts a drag, above or below it pages. False when the
  // point is not on the bar.
  bool scrollBarDown(int x, int y);
  bool scrollBarDrag(int y);   // false when no drag runs
  bool scrollBarUp();          // false when no drag ran
  // The keys that scroll the details (Page Up, Page Down, Home, End); false for any other key or
  // when nothing scrolls.
  bool scrollKey(int virtualKey);

  // --- package-internal: the language list's entries, drawn by the window (ui/buttons.cpp) -------
  void measureLanguageEntry(MEASUREITEMSTRUCT& item);
  void drawLanguageEntry(const DRAWITEMSTRUCT& item);
  void fitLanguageList(HWND menu);

  // --- package-internal: what the window shows, for a test's eyes (ui/viewfile.cpp) -------------
  // With the test setting ZEL27_TEST_VIEW_FILE, every paint, show, hide, balloon and opened list
  // writes the view to that file (JSON: headline, detail lines and rows, buttons and bars with their
  // rectangles); nothing otherwise.
  void writeViewFile();

  // --- package-internal: the tray icon (ui/tray.cpp), UI thread unless said -------------------
  bool addTrayIcon();
  void restartTrayIcon();
  bool trayActive() const;  // any thread
  void scheduleTrayRetry();
  void removeTrayIcon();
  bool showBalloon(const std::string& title, const std::string& text);
  void showTrayMenu();
  void showSelf();
  void hideSelf();
  void trayActivate();
  void applyTrayTip();
  void applyTrayIcon();
  // When the icon is not in the notification area: the tray becomes wanted and starts afresh.
  void raiseTrayIcon();

  // The window procedure's work for one message (UI thread).
  LRESULT handleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  friend base::Result<std::shared_ptr<Window>> New(WindowOptions options);
  Window() = default;
  void closeRequest();
  void paint();
  void setDetails(std::vector<std::string> details);  // under mu_
  // Recomputes every element's state from the tracker and invalidates those that changed; the
  // tracker has been changed under the lock already.
  void refreshStates();
  std::vector<std::shared_ptr<Button>> clickables() const;  // under mu_
  std::shared_ptr<Button> hit(int x, int y) const;           // under mu_
  std::vector<std::shared_ptr<Button>> focusChain() const;   // under mu_
  bool moveFocus(int delta);
  void toggleCheckbox();
  void post(UINT msg) const;
  // The thread rule of `call`: true when the calling thread is (onUIThread) or is not the UI thread;
  // otherwise the fault handler has been called and the caller returns without doing anything.
  bool keepsThreadRule(const char* call, bool onUIThread) const;

 public:
  // --- fields: the UI thread's unless noted "mu_" ----------------------------------------------
  std::atomic<HWND> hwnd_{nullptr};
  DWORD uiThread_ = 0;
  int dpi_ = 96;
  COLORREF accent_ = 0;
  std::string footer_;  // mu_
  win::Icon icon_;
  std::chrono::steady_clock::time_point lastTrayActivate_{};
  bool tracking_ = false;
  mouseTracker mouse_;  // mu_
  std::shared_ptr<Button> closeButton_;
  bool hideHintShown_ = false;
  std::shared_ptr<ui::Tray> tray_;
  std::shared_ptr<base::taskOwner> tasks_;  // set by New, never changed
  bool trayAdded_ = false;  // mu_
  win::Icon trayIcon_;
  int trayAttempt_ = 0;
  bool trayBadge_ = false;  // mu_
  win::Icon trayBadgeIcon_;
  UINT showMessage_ = 0, quitMessage_ = 0, taskbarCreated_ = 0;
  win::Handle shownEvent_;
  mutable std::mutex mu_;
  // Serialises the tray icon work of the UI thread with SetResident's on its caller's thread.
  // Taken before mu_, never while a tray callback or the menu runs.
  mutable std::recursive_mutex trayMu_;
  bool trayEnabled_ = false, resident_ = false, hidden_ = false;  // mu_
  std::string title_, status_;                                    // mu_
  std::vector<std::string> details_;                              // mu_
  double progress_ = -1;                                          // mu_
  bool failed_ = false;                                           // mu_
  std::vector<std::shared_ptr<Button>> buttons_;                  // mu_
  std::string balloonTitle_, balloonText_;                        // mu_
  std::shared_ptr<balloonReply> balloonDone_;                     // mu_
  std::shared_ptr<Button> language_;                              // mu_
  std::string languageLabel_, languageLabelKey_;                  // mu_
  std::vector<LanguageOption> languageOptions_;                   // mu_
  std::string languageCurrent_;                                   // mu_
  std::function<base::Status(const std::string&)> languagePick_;  // mu_
  std::shared_ptr<Button> checkbox_;                              // mu_
  std::function<base::Status(bool)> checkboxToggle_;              // mu_
  std::shared_ptr<Button> focused_;                               // mu_
  bool checkboxChecked_ = false;                                  // mu_
  bool languageRow_ = false;                                      // set by New
  int detailsOffset_ = 0;                                         // mu_: the first shown row
  // What the last paint drew (scroll bar, rows) and a drag of the scroll bar's thumb: UI thread.
  paintedView painted_;
  struct {
    bool active = false;
    int startY = 0, startOffset = 0;
  } scrollDrag_;
  // The open language list (UI thread): its box width and entry height, 0 while closed; whether its
  // width was checked in this opening, its client width then, and what the system adds to the
  // entries' width (learnt at an opening).
  int languageListWidth_ = 0, languageEntryHeight_ = 0;
  bool languageListFitted_ = false;
  int languageListClient_ = 0, languageListExtra_ = 0;
  RECT languageList_{};  // the open list's window, client coordinates, for the view file
  std::string lastBalloon_;                                       // UI thread: for the view file
  uint64_t viewSequence_ = 0;                                     // UI thread

 private:
  doneSignal done_;
  std::once_flag once_;
};

// A text as the window shows it: without a server's quoted answer body (base::withoutServerBodies:
// the status line stays) and without address queries (base::withoutURLQueries). SetStatus, Fail, Confirm and ShowError show
// their texts so.
std::string shownText(std::string_view text);

// Opens the window; the calling thread becomes its UI thread.
base::Result<std::shared_ptr<Window>> New(WindowOptions options);

// What happens when a window call breaks its thread rule: the handler gets the fault's text. The
// default (an empty handler) writes "panic: <text>" on standard error and ends the process with exit
// code 2, as the top-level guard does; tests put a recorder in its place. Returns the previous one.
using threadFaultHandler = std::function<void(const std::string&)>;
threadFaultHandler setThreadFaultHandler(threadFaultHandler handler);

// S(n): n pixels at 96 DPI scaled to `dpi`, truncated.
constexpr int scale(int dpi, int n) { return dpi * n / 96; }

}  // namespace ui
