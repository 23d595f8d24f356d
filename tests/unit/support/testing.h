// Shared helpers of the unit tests (header only): a scratch directory per test and a scratch
// registry hive for HKEY_CURRENT_USER (Windows only; the host build has no registry).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "base/winpath.h"

namespace testing_support {

inline unsigned long processId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// A fresh directory under the temp folder, removed (links not followed) when the test ends.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = base::winpath::join({base::fs::tempDir(), fmt::format("zel27-test-{}-{}", processId(), ++n)});
    (void)base::fs::removeAll(path_);
    auto s = base::fs::mkdirAll(path_);
    if (!s) ADD_FAILURE() << s.error().message();
  }
  ~TempDir() { (void)base::fs::removeAll(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return base::winpath::join({path_, rel}); }
  // Writes a file (creating its directories) and returns its path.
  std::string write(const std::string& rel, const std::string& data) const {
    std::string p = *this / rel;
    (void)base::fs::mkdirAll(base::winpath::dir(p));
    auto s = base::fs::writeFile(p, data);
    if (!s) ADD_FAILURE() << s.error().message();
    return p;
  }

 private:
  std::string path_;
};

#ifdef _WIN32
// Redirects HKEY_CURRENT_USER of this process to a scratch key for the life of the object, and
// deletes the scratch key afterwards.
class ScratchHKCU {
 public:
  ScratchHKCU() {
    name_ = fmt::format("Software\\zel27-tests\\{}-{}", GetCurrentProcessId(), GetTickCount64());
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, base::wide(name_).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    key_ = k;
    RegOverridePredefKey(HKEY_CURRENT_USER, key_);
  }
  ~ScratchHKCU() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, base::wide(name_).c_str());
  }

 private:
  std::string name_;
  HKEY key_ = nullptr;
};
#endif

inline std::string sourcePath(const std::string& rel) {
  std::string root = ZEL27_SOURCE_DIR;
#ifdef _WIN32
  return "Z:" + base::replaceAll(root, "/", "\\") + "\\" + base::replaceAll(rel, "/", "\\");
#else
  return root + "/" + rel;
#endif
}

}  // namespace testing_support
