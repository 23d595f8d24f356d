// base: a record held by value through a pointer, so that a header can hold a member of a type that it
// only declares ahead.
//
// `base::boxed<T>` is never null and behaves as the T inside: copying copies the T, moving moves it
// (into a box of its own: the source keeps a box of a moved-from T), `->` and `*` reach it (const
// through a const box). The record that holds a box declares its own
// constructors, destructor and assignments and defines them where T is complete (`= default` in its
// .cpp file); only there are the box's members instantiated, so a file that reads no member of T
// never needs T's definition. The JSON codec (base/json.h) reads and writes a boxed member exactly
// as the plain one. Any thread, like the T inside.
#pragma once

#include <memory>
#include <utility>

namespace base {

template <class T>
class boxed {
 public:
  boxed() : p_(std::make_unique<T>()) {}
  explicit boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  boxed(const boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  boxed(boxed&& o) : p_(std::make_unique<T>(std::move(*o.p_))) {}
  boxed& operator=(const boxed& o) {
    *p_ = *o.p_;
    return *this;
  }
  boxed& operator=(boxed&& o) {
    *p_ = std::move(*o.p_);
    return *this;
  }
  ~boxed() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace base
