// base: a clean-up that runs when a scope is left, whichever way (return, error, exception).
#pragma once

#include <utility>

namespace base {

template <class F>
class onScopeExit {
 public:
  explicit onScopeExit(F f) : f_(std::move(f)) {}
  ~onScopeExit() { f_(); }
  onScopeExit(const onScopeExit&) = delete;
  onScopeExit& operator=(const onScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace base
