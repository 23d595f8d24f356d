// win: late binding of Windows functions by name.
//
// Every Windows function beyond the process basics of kernel32 is looked up on its first call, from
// a system library loaded from the system directory, so the executable imports nothing else. One
// record per library (its file name; the module once loaded) and one per function (its exported
// name; its library; its address once looked up). Records cost nothing until their first call.
// Binding is thread-safe and happens once per record, under the binding lock; the outcome (also
// "not found") is kept for the rest of the process. Calling a function that cannot be found is a
// defect: the call panics (base::panic), and the top-level guard reports it. Code that has a
// fallback asks `available()` first.
//
//   static const win::Proc<decltype(::RegOpenKeyExW)> pRegOpenKeyExW{L"advapi32.dll", "RegOpenKeyExW"};
//   LSTATUS rc = pRegOpenKeyExW(HKEY_CURRENT_USER, ...);
#pragma once

#include <atomic>
#include <utility>

namespace win {

// Loads a system library (once per file name, from the system directory); nullptr when it cannot be
// loaded. A library that failed to load is not tried again.
void* systemLibrary(const wchar_t* file);
// Looks the function up; nullptr when the library or the function is missing.
void* findProc(const wchar_t* file, const char* name);
[[noreturn]] void missingProc(const wchar_t* file, const char* name);

namespace detail {
// Binds one function record: under the binding lock, once; stores the address (nullptr when the
// function is missing) and then marks the record bound.
void bindProc(const wchar_t* file, const char* name, std::atomic<void*>& addr, std::atomic<bool>& bound);
}  // namespace detail

template <class Sig>
class Proc;

template <class R, class... A>
class Proc<R(A...)> {
 public:
  using Fn = R (*)(A...);
  constexpr Proc(const wchar_t* file, const char* name) : file_(file), name_(name) {}
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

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

  const wchar_t* library() const { return file_; }
  const char* name() const { return name_; }

 private:
  Fn resolve() const {
    if (!bound_.load(std::memory_order_acquire)) detail::bindProc(file_, name_, addr_, bound_);
    return reinterpret_cast<Fn>(addr_.load(std::memory_order_acquire));
  }
  const wchar_t* file_;
  const char* name_;
  mutable std::atomic<void*> addr_{nullptr};
  mutable std::atomic<bool> bound_{false};
};

}  // namespace win
