// A capture of this process's standard output for the tests of commands that print a JSON document.
#pragma once

#include <windows.h>

#include <string>

namespace testing_support {

// Collects what base::writeStdout writes while the object lives (the test framework's own output
// goes through the C runtime and is not captured).
class CaptureStdout {
 public:
  CaptureStdout() {
    saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
    CreatePipe(&read_, &write_, nullptr, 1 << 20);
    SetStdHandle(STD_OUTPUT_HANDLE, write_);
  }
  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;
  ~CaptureStdout() { restore(); }
  // Stops capturing and returns everything written.
  std::string text() {
    restore();
    return text_;
  }

 private:
  void restore() {
    if (write_ == nullptr) return;
    SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    CloseHandle(write_);
    write_ = nullptr;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(read_, buf, sizeof buf, &got, nullptr) && got > 0) text_.append(buf, got);
    CloseHandle(read_);
  }
  HANDLE saved_ = nullptr;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  std::string text_;
};

}  // namespace testing_support
