/*
 * Builds errors as shared nodes and searches the trees they form. Attaching a code or kind makes a
 * new node; the searches test the error itself, then recurse into its causes in order and stop at
 * the first match.
 */
#include "base/error.h"

#include "base/text.h"

namespace base {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), {}, nullptr, 0, false, 0})) {}

Error::Error(const Sentinel& sentinel)
    : node_(std::make_shared<Node>(Node{std::string(sentinel.text), {}, &sentinel, 0, false, 0})) {}

Error Error::withCauses(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<Node>(Node{std::move(message), std::move(causes), nullptr, 0, false, 0}));
}

std::optional<uint32_t> Error::ownWinCode() const {
  // The flag is separate because 0 can itself be an attached code.
  if (!node_->hasWinCode) return std::nullopt;
  return node_->winCode;
}

Error Error::withWinCode(uint32_t code) const {
  // Other Error values may share this node, so the change goes into a copy; sameAs no longer
  // matches the original.
  auto n = std::make_shared<Node>(*node_);
  n->winCode = code;
  n->hasWinCode = true;
  return Error(std::move(n));
}

Error Error::withKind(Kind kind) const {
  auto n = std::make_shared<Node>(*node_);
  // Kinds accumulate: network (1) then timeout (2) gives 3.
  n->kinds |= static_cast<unsigned>(kind);
  return Error(std::move(n));
}

bool is(const Error& err, const Sentinel& sentinel) {
  for (const Sentinel* s = err.sentinel(); s != nullptr; s = s->parent) {
    // Matched by address, not text. An error made from a child sentinel matches its parent, but
    // not the reverse.
    if (s == &sentinel) return true;
  }
  for (const Error& c : err.causes()) {
    if (is(c, sentinel)) return true;
  }
  return false;
}

std::optional<uint32_t> winCode(const Error& err) {
  // An outer code hides inner ones: 5 wrapped around a cause with 2 yields 5.
  if (auto c = err.ownWinCode()) return c;
  for (const Error& c : err.causes()) {
    if (auto code = winCode(c)) return code;
  }
  return std::nullopt;
}

bool hasKind(const Error& err, Kind kind) {
  if (err.ownKinds() & static_cast<unsigned>(kind)) return true;
  for (const Error& c : err.causes()) {
    if (hasKind(c, kind)) return true;
  }
  return false;
}

// Only cause is kept as a cause, since context is plain text; its code, kinds and sentinel stay
// reachable through the searches.
Error wrap(const Error& cause, std::string_view context) { return errorf("{}: {}", context, cause); }

Error winError(uint32_t code, std::string message) { return Error(std::move(message)).withWinCode(code); }

Error pathError(std::string_view op, std::string_view path, uint32_t code) {
  return winError(code, fmt::format("{} {}: {}", op, path, systemMessage(code)));
}

void panic(std::string message) { throw Panic{std::move(message)}; }

}  // namespace base
