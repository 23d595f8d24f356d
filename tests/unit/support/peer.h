// Shared helpers of the unit tests (header only): a second process for the tests that need one
// (tests/tools/instance_peer.cpp, pipe_peer.cpp, built beside the test binaries), spoken to over its
// standard input and output, and a capture of this process's standard error.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace testing_support {

// The directory of the running test binary.
inline std::wstring binaryDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

// One running peer program (instance_peer by default; any program of tests/tools beside the test
// binaries). The destructor closes its input (it then ends) and waits for it; one that does not end
// within 10 s is terminated.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args, const std::wstring& program = L"instance_peer.exe") {
    std::wstring exe = binaryDir() + L"\\" + program;
    std::wstring cmd = L"\"" + exe + L"\"";
    for (const auto& a : args) cmd += L" \"" + base::wide(a) + L"\"";
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
    CreatePipe(&outRead, &outWrite, &sa, 0);
    CreatePipe(&inRead, &inWrite, &sa, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = outWrite;
    PROCESS_INFORMATION pi{};
    // Wine's process creation can fail for a moment on a loaded machine (the new process died
    // before it reached the server: ERROR_INTERNAL_ERROR, or ran out of resources); that is the
    // machine, not the code under test, so such a start is tried again a few times.
    BOOL started = FALSE;
    DWORD code = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
      if (attempt > 0) Sleep(200 * attempt);
      started = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
      code = started ? 0 : GetLastError();
      if (code != ERROR_INTERNAL_ERROR && code != ERROR_NOT_ENOUGH_MEMORY && code != ERROR_NO_SYSTEM_RESOURCES) break;
    }
    if (!started) {
      ADD_FAILURE() << "cannot start " << base::narrow(program) << ": code " << code;
    } else {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      pid_ = pi.dwProcessId;
    }
    CloseHandle(outWrite);
    CloseHandle(inRead);
    out_ = outRead;
    in_ = inWrite;
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    closeInput();
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) TerminateProcess(process_, 9);
      CloseHandle(process_);
    }
    if (out_ != nullptr) CloseHandle(out_);
  }

  // The next line the peer printed, without its line end; "" when it printed nothing more within
  // the time-out or ended.
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      DWORD avail = 0;
      if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &avail, nullptr)) return "";  // ended
      if (avail > 0) {
        std::string chunk(avail, '\0');
        DWORD got = 0;
        if (!ReadFile(out_, chunk.data(), avail, &got, nullptr)) return "";
        buffered_.append(chunk, 0, got);
        continue;
      }
      if (std::chrono::steady_clock::now() >= until) return "";
      Sleep(10);
    }
  }

  // The peer's process id (0 when it did not start).
  DWORD pid() const { return pid_; }

  // Sends one command and returns the peer's answer line.
  std::string command(const std::string& cmd) {
    std::string l = cmd + "\n";
    DWORD put = 0;
    WriteFile(in_, l.data(), static_cast<DWORD>(l.size()), &put, nullptr);
    return line();
  }

  void closeInput() {
    if (in_ != nullptr) {
      CloseHandle(in_);
      in_ = nullptr;
    }
  }

  // Waits for the peer to end (after closeInput).
  bool ended(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return process_ != nullptr && WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  }
  // The peer's exit code once it ended (STILL_ACTIVE before).
  DWORD exitCode() const {
    DWORD code = STILL_ACTIVE;
    if (process_ != nullptr) GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE out_ = nullptr;
  HANDLE in_ = nullptr;
  std::string buffered_;
};

// A visible top-level window of this process with the class `cls` other than `except`; 0 when none. The
// window tests of several packages run side by side on one display, so a search by class alone could
// find another test process's window.
inline HWND findOwnWindow(const wchar_t* cls, HWND except = nullptr) {
  struct search {
    const wchar_t* cls;
    HWND except;
    HWND found = nullptr;
  } s{cls, except};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<search*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t name[64]{};
        GetClassNameW(w, name, 64);
        if (pid != GetCurrentProcessId() || w == s->except || !IsWindowVisible(w) || std::wstring(name) != s->cls)
          return TRUE;
        s->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// Whether this session can make windows at all (Wine needs an X display for that).
inline bool windowsAvailable() {
  static const bool available = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZelTestProbeWindow";
    RegisterClassExW(&wc);
    // A busy machine may be slow to bring up Wine's desktop for the first window of a prefix: with a
    // display named, the probe tries again for a while before it counts as none.
    const bool named = GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0;
    for (int attempt = 0;; ++attempt) {
      HWND w = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                               wc.hInstance, nullptr);
      if (w != nullptr) {
        DestroyWindow(w);
        return true;
      }
      if (!named || attempt >= 30) break;
      Sleep(1000);
    }
    // A run that brought up a display for its window tests (scripts/test) must not pass them by
    // skipping every one: no window there is a failure of the run, told once.
    if (GetEnvironmentVariableW(L"ZEL27_UNIT_WINDOWS_REQUIRED", nullptr, 0) > 0) {
      std::fprintf(stderr, "no window could be made, yet this run needs them (ZEL27_UNIT_WINDOWS_REQUIRED)\n");
      std::fflush(stderr);
      ExitProcess(3);
    }
    return false;
  }();
  return available;
}

// Collects what this process writes through one of its standard handles (STD_OUTPUT_HANDLE,
// STD_ERROR_HANDLE) while the object lives. The pipe is read only at the end, so it is large enough
// for everything a test writes.
class CaptureStdHandle {
 public:
  explicit CaptureStdHandle(DWORD which) : which_(which) {
    saved_ = GetStdHandle(which_);
    CreatePipe(&read_, &write_, nullptr, 1 << 20);
    SetStdHandle(which_, write_);
  }
  CaptureStdHandle(const CaptureStdHandle&) = delete;
  CaptureStdHandle& operator=(const CaptureStdHandle&) = delete;
  ~CaptureStdHandle() { restore(); }
  // Stops capturing and returns everything written.
  std::string text() {
    restore();
    return text_;
  }

 private:
  void restore() {
    if (write_ == nullptr) return;
    SetStdHandle(which_, saved_);
    CloseHandle(write_);
    write_ = nullptr;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(read_, buf, sizeof buf, &got, nullptr) && got > 0) text_.append(buf, got);
    CloseHandle(read_);
  }
  DWORD which_;
  HANDLE saved_ = nullptr;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  std::string text_;
};

struct CaptureStderr : CaptureStdHandle {
  CaptureStderr() : CaptureStdHandle(STD_ERROR_HANDLE) {}
};

}  // namespace testing_support
