// One way to bound an operation by a deadline: a dial and its upgrade, a
// handshake, a protocol exchange, a splice, a name lookup. One deadline
// around the whole span of work, never a deadline per read.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "common/asio.h"
#include "common/error.h"

namespace emberlane {

// Runs op in the calling coroutine and returns its result, unless deadline
// passes before op has ended: then expire runs once, on the caller's
// executor, to end what op is blocked on (it closes the socket or the
// stream, cancels the resolver, sets the event op waits for, emits the
// cancellation op watches), and the result is the timeout error whatever
// op then returns, since what op worked on is gone.
//
// op runs in the caller's coroutine, on the caller's executor (the strand a
// connection's streams live on stays the one they run on), and the caller's
// own cancellation reaches it as before. The call returns only once op has
// ended, so nothing op uses is touched after it; expire owns copies of what
// it touches and never runs once op has ended.
//
// g++ 12 can destroy a temporary of a co_await expression twice: build the
// call into a named local and await that.
//   auto bounded = WithDeadline(by, Error("x: timeout", ErrorKind::kTimeout),
//                               std::move(op), [s] { s->Close(); });
//   auto r = co_await std::move(bounded);
template <class T>
awaitable<Result<T>> WithDeadline(std::chrono::steady_clock::time_point deadline, Error timeout,
                                  awaitable<Result<T>> op, std::function<void()> expire) {
  enum : int { kRunning, kEnded, kExpired };
  auto state = std::make_shared<std::atomic<int>>(kRunning);
  // Destroyed with this frame however op ends (an exception included),
  // which cancels the wait; the handler owns everything it touches.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([state, expire = std::move(expire)](const boost::system::error_code& ec) {
    int running = kRunning;
    if (ec || !state->compare_exchange_strong(running, kExpired)) return;
    if (expire) expire();
  });
  Result<T> r = co_await std::move(op);
  if (state->exchange(kEnded) == kExpired) co_return Fail(std::move(timeout));
  timer.cancel();
  co_return r;
}

}  // namespace emberlane
