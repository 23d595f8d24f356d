// base: errors and results shared by every package.
//
// An Error is a cheap shared, immutable value: a message, zero or more causes, an optional sentinel
// identity, an optional Windows error code and kind flags. Functions return Result<T>
// (std::expected<T, Error>) and never throw across package boundaries. `is()` searches the whole
// chain, every cause of a multi-cause error included. Any thread may use these types.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

// A fixed error identity with its fixed text. Sentinels are const objects with static storage; a
// sentinel may be made "around" another (its parent), and then also counts as that one.
struct Sentinel {
  std::string_view text;
  const Sentinel* parent = nullptr;
};

enum class Kind : unsigned {
  none = 0,
  network = 1,   // the failure happened on the network (connection, DNS, reset, ...)
  timeout = 2,   // the operation ran out of time
  urlParse = 4,  // a request's URL could not be parsed
};

class Error {
 public:
  // An error with a message and no causes.
  explicit Error(std::string message);
  // The error that is the sentinel itself.
  Error(const Sentinel& sentinel);  // NOLINT: a sentinel is used as an error everywhere

  static Error withCauses(std::string message, std::vector<Error> causes);

  const std::string& message() const { return node_->message; }
  const std::vector<Error>& causes() const { return node_->causes; }
  const Sentinel* sentinel() const { return node_->sentinel; }
  std::optional<uint32_t> ownWinCode() const;
  unsigned ownKinds() const { return node_->kinds; }

  // Copies of this error with a Windows error code or a kind flag attached to it.
  Error withWinCode(uint32_t code) const;
  Error withKind(Kind kind) const;

  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    const Sentinel* sentinel = nullptr;
    uint32_t winCode = 0;
    bool hasWinCode = false;
    unsigned kinds = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when the sentinel (or a sentinel made around it) occurs anywhere in the chain.
bool is(const Error& err, const Sentinel& sentinel);
// The first Windows error code in the chain (depth first, the error itself first).
std::optional<uint32_t> winCode(const Error& err);
// True when any error in the chain carries the kind flag.
bool hasKind(const Error& err, Kind kind);

// Result<T>: std::expected with an Error, constructible directly from an Error so that
// `return errorf(...)` works.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}                  // NOLINT
  Result(const Sentinel& s) : Base(std::unexpect, Error(s)) {}            // NOLINT
  Result(Base b) : Base(std::move(b)) {}                                  // NOLINT
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
  using Base = std::expected<void, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}        // NOLINT
  Result(const Sentinel& s) : Base(std::unexpect, Error(s)) {}  // NOLINT
};

using Status = Result<void>;

template <class T>
struct isResult : std::false_type {};
template <class T>
struct isResult<Result<T>> : std::true_type {};

namespace detail {
template <class A>
void collectCause(std::vector<Error>& out, const A& a) {
  using D = std::decay_t<A>;
  if constexpr (std::is_same_v<D, Error>) {
    out.push_back(a);
  } else if constexpr (std::is_same_v<D, Sentinel>) {
    out.push_back(Error(a));
  }
}
}  // namespace detail

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<base::Sentinel> : fmt::formatter<std::string_view> {
  auto format(const base::Sentinel& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.text, ctx);
  }
};

namespace base {

// errorf formats a message; every Error or Sentinel argument is printed by its message and also
// kept as a cause (this is how a cause is wrapped). To print an error without wrapping it, pass
// err.message() instead.
template <class... A>
Error errorf(fmt::format_string<const A&...> f, const A&... args) {
  std::string msg = fmt::format(f, args...);
  std::vector<Error> causes;
  (detail::collectCause(causes, args), ...);
  if (causes.empty()) return Error(std::move(msg));
  return Error::withCauses(std::move(msg), std::move(causes));
}

// wrap(cause, "context") reads "context: <cause>".
Error wrap(const Error& cause, std::string_view context);

// An error that carries a Windows error code; its text is the given message.
Error winError(uint32_t code, std::string message);
// The system's text for a Windows error code (no trailing line break).
std::string systemMessage(uint32_t code);
// "op path: <system text>", carrying the code (the shape of file-operation errors).
Error pathError(std::string_view op, std::string_view path, uint32_t code);

// Ends the process as a defect (an unhandled fault): throws base::Panic, which the top-level guard
// reports before the process ends with exit code 2.
[[noreturn]] void panic(std::string message);

struct Panic {
  std::string message;
};

}  // namespace base

// TRY(expr): evaluates a Result; on error returns the error from the enclosing function, else
// yields the value.
#define TRY(...)                                                                    \
  ({                                                                                \
    auto&& try_result_ = (__VA_ARGS__);                                             \
    static_assert(::base::isResult<std::decay_t<decltype(try_result_)>>::value,     \
                  "TRY needs a base::Result");                                      \
    if (!try_result_) return std::move(try_result_).error();                        \
    std::move(try_result_).value();                                                 \
  })
