#include "win/bind.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace win {

namespace {

struct libraryRecord {
  std::wstring file;
  HMODULE module = nullptr;  // nullptr: the library could not be loaded (not tried again)
};

// The binding lock: guards the library records and every function record's first lookup. Both live
// for the whole process (never destroyed), so a first call during exit still binds.
std::mutex& bindingLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::vector<libraryRecord>& libraries() {
  static std::vector<libraryRecord>* libs = new std::vector<libraryRecord>;
  return *libs;
}

// With the binding lock held.
HMODULE libraryLocked(const wchar_t* file) {
  for (auto& r : libraries()) {
    if (_wcsicmp(r.file.c_str(), file) == 0) return r.module;
  }
  // Only the system directory, by full path: a DLL of the same name beside the executable, in the
  // working directory or already loaded from elsewhere is never picked up.
  HMODULE m = nullptr;
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::wstring path(dir, n);
    path += L'\\';
    path += file;
    m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  libraries().push_back(libraryRecord{file, m});
  return m;
}

void* lookupLocked(const wchar_t* file, const char* name) {
  HMODULE m = libraryLocked(file);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(m, name));
}

}  // namespace

void* systemLibrary(const wchar_t* file) {
  std::lock_guard lock(bindingLock());
  return libraryLocked(file);
}

void* findProc(const wchar_t* file, const char* name) {
  std::lock_guard lock(bindingLock());
  return lookupLocked(file, name);
}

void missingProc(const wchar_t* file, const char* name) {
  base::panic("win: " + std::string(name) + " not found in " + base::narrow(file));
}

namespace detail {

void bindProc(const wchar_t* file, const char* name, std::atomic<void*>& addr, std::atomic<bool>& bound) {
  DWORD lastError = GetLastError();  // binding must not disturb the caller's last error
  {
    std::lock_guard lock(bindingLock());
    if (!bound.load(std::memory_order_relaxed)) {
      addr.store(lookupLocked(file, name), std::memory_order_relaxed);
      bound.store(true, std::memory_order_release);
    }
  }
  SetLastError(lastError);
}

}  // namespace detail

}  // namespace win
