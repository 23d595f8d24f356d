// win: late binding of Windows functions by name.
//
// Every Windows function beyond the process basics of kernel32 is looked up on its first call, from
// a system library loaded from the system directory, so the executable imports nothing else. One
// record per library and one per function; binding is thread-safe and happens once. A function that
// cannot be found is a defect: the call panics (base::panic), and the top-level guard reports it.
//
//   static win::Proc<decltype(::RegOpenKeyExW)> pRegOpenKeyExW{L"advapi32.dll", "RegOpenKeyExW"};
//   LSTATUS rc = pRegOpenKeyExW(HKEY_CURRENT_USER, ...);
#pragma once

#include <atomic>
#include <utility>

namespace win {

// Loads a system library (once per file name, from the system directory); nullptr when it cannot be
// loaded.
void* systemLibrary(const wchar_t* file);
// Looks the function up; nullptr when the library or the function is missing.
void* findProc(const wchar_t* file, const char* name);
[[noreturn]] void missingProc(const wchar_t* file, const char* name);

template <class Sig>
class Proc;

template <class R, class... A>
class Proc<R(A...)> {
 public:
  using Fn = R (*)(A...);
  constexpr Proc(const wchar_t* file, const char* name) : file_(file), name_(name) {}

  // True when the function exists (probes without panicking).
  bool available() const { return resolve() != nullptr; }

  Fn get() const {
    Fn f = resolve();
    if (f == nullptr) missingProc(file_, name_);
    return f;
  }

  template <class... B>
  R operator()(B&&... args) const {
    return get()(std::forward<B>(args)...);
  }

 private:
  Fn resolve() const {
    void* p = addr_.load(std::memory_order_acquire);
    if (p == nullptr) {
      p = findProc(file_, name_);
      if (p != nullptr) addr_.store(p, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(p);
  }
  const wchar_t* file_;
  const char* name_;
  mutable std::atomic<void*> addr_{nullptr};
};

}  // namespace win
