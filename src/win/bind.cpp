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

// The system directory's path ("" when it cannot be read).
std::wstring systemDirectory() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(dir, n) : std::wstring();
}

// Libraries that a system library loads by name on its first use of them, named beside it. Windows
// looks for such a library only where SetDefaultDllDirectories allows (the system directory; main
// sets that first thing), but not every loader does: Wine's resolves a library's delay-loaded
// imports through the process's own search path, the executable's folder first. So they are loaded
// from the system directory together with the library that needs them, and the load by name then
// finds them loaded.
struct loadsByName {
  const wchar_t* library;
  const wchar_t* needs;
};
constexpr loadsByName kLoadsByName[] = {
    {L"winhttp.dll", L"crypt32.dll"},
};

// With the binding lock held.
HMODULE libraryLocked(const wchar_t* file);

void loadWhatItLoadsByName(const wchar_t* file) {
  for (const auto& row : kLoadsByName) {
    if (_wcsicmp(row.library, file) == 0) (void)libraryLocked(row.needs);
  }
}

// With the binding lock held.
HMODULE libraryLocked(const wchar_t* file) {
  for (auto& r : libraries()) {
    if (_wcsicmp(r.file.c_str(), file) == 0) return r.module;
  }
  // Only the system directory, by full path: a DLL of the same name beside the executable, in the
  // working directory or already loaded from elsewhere is never picked up.
  HMODULE m = nullptr;
  const std::wstring sys = systemDirectory();
  if (!sys.empty()) {
    const std::wstring path = sys + L'\\' + file;
    m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  libraries().push_back(libraryRecord{file, m});
  if (m != nullptr) loadWhatItLoadsByName(file);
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
