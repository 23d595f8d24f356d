#include "win/bind.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace win {

namespace {
struct LibraryRecord {
  std::wstring file;
  HMODULE module = nullptr;
  bool tried = false;
};
std::mutex gLibMu;
std::vector<LibraryRecord>& libraries() {
  static std::vector<LibraryRecord> libs;
  return libs;
}
}  // namespace

void* systemLibrary(const wchar_t* file) {
  std::lock_guard lock(gLibMu);
  for (auto& r : libraries()) {
    if (_wcsicmp(r.file.c_str(), file) == 0) return r.module;
  }
  HMODULE m = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  libraries().push_back(LibraryRecord{file, m, true});
  return m;
}

void* findProc(const wchar_t* file, const char* name) {
  void* m = systemLibrary(file);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m), name));
}

void missingProc(const wchar_t* file, const char* name) {
  base::panic("win: " + std::string(name) + " not found in " + base::narrow(file));
}

}  // namespace win
