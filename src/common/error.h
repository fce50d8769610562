// Errors as values. An Error carries the text a user sees and a kind that
// callers branch on; wrapping builds "context: cause" and keeps the kind.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace emberlane {

enum class ErrorKind {
  kGeneric,
  kEndOfStream,  // the peer closed its side cleanly
  kTimeout,      // a deadline passed
  kCancelled,    // the caller cancelled
  kNotFound,     // a file or record does not exist
  kInvalid,      // malformed input
  kHelp,         // "-h" or "-help" was given to a flag set
  kReset,        // a stream or connection was reset by the peer
  kRefused,      // the peer or a policy refused
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // Returns "context: message" with the same kind.
  Error Wrap(std::string_view context) const {
    std::string m;
    m.reserve(context.size() + 2 + message_.size());
    m.append(context).append(": ").append(message_);
    return Error(std::move(m), kind_);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// The system error text for an errno value, in the short lower-case form
// ("no such file or directory").
std::string ErrnoText(int err);

// An operating system error in the form "OP PATH: TEXT", as file operations
// report it ("open /x/state.json: no such file or directory").
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace emberlane

// Propagates the error of a Result-returning expression, else yields its value.
#define EMB_TRY(var, expr)                                   \
  auto var##_res_ = (expr);                                  \
  if (!var##_res_) return ::tl::unexpected(var##_res_.error()); \
  auto var = std::move(*var##_res_)

#define EMB_CHECK(expr)                                         \
  do {                                                          \
    auto emb_res_ = (expr);                                     \
    if (!emb_res_) return ::tl::unexpected(emb_res_.error());   \
  } while (0)
