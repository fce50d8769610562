// A cancellation signal with an optional deadline, shared by value.
//
// A Context is cancelled by its CancelFunc, by its parent, or when its
// deadline passes. Blocking code polls Done() or sleeps with WaitFor();
// asynchronous code registers a callback with OnCancel() (for example to
// emit an asio cancellation signal or wake a curl multi handle).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace emberlane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that is cancelled by the returned function or with its parent.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is also cancelled when the deadline passes.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  bool Done() const;
  // Why the context ended: "context canceled" (kCancelled) or
  // "context deadline exceeded" (kTimeout); an empty error while it runs.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d or until the context ends; returns true when it ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context ends (at once if it already has). The
  // callback runs on the cancelling thread and must not block. The returned
  // id removes it with RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace emberlane
