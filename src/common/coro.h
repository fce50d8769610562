// Coroutine building blocks on top of the runtime: a one-shot event, running
// an awaitable on another executor, and tying one to a Context.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"

namespace emberlane {

// A one-shot event that any thread may set and coroutines await; setting it
// before anyone waits is fine (the wait then completes at once).
class AsyncEvent {
 public:
  explicit AsyncEvent(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void Set() {
    if (!set_.exchange(true)) ch_.try_send(boost::system::error_code{});
  }
  bool is_set() const { return set_; }
  awaitable<void> Wait() {
    if (waited_) co_return;
    co_await ch_.async_receive(use_nothrow);
    waited_ = true;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
  std::atomic<bool> set_{false};
  bool waited_ = false;
};

// Runs op as a coroutine of its own on ex and waits for it; the caller's
// cancellation reaches it. Returns what co_spawn gives: the exception that
// ended op (a cancelled wait), or its result.
//
// The cancellation is forwarded through a signal both sides share. Asio's
// own forwarding to a coroutine spawned on another executor dispatches a raw
// pointer to a signal that is freed as soon as the spawned coroutine
// completes, so a cancellation racing the completion would emit on freed
// memory.
template <class T, class Executor>
awaitable<std::tuple<std::exception_ptr, T>> RunOn(Executor ex, awaitable<T> op) {
  auto forward = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([forward, ex](asio::cancellation_type type) {
      asio::dispatch(ex, [forward, type] { forward->emit(type); });
    });
  }
  auto r = co_await asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(forward->slot(), use_nothrow));
  if (caller.is_connected()) caller.clear();
  co_return r;
}

// Runs op as a coroutine of its own (on a strand of the caller's executor)
// that ctx's cancellation reaches through its cancellation slot, and waits
// for it. When ctx has ended, the result is ctx's error.
template <class T>
awaitable<Result<T>> WithContext(Context ctx, awaitable<Result<T>> op) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto id = ctx.OnCancel([signal, strand] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  auto [ep, r] = co_await asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(signal->slot(), use_nothrow));
  ctx.RemoveCallback(id);
  if (ctx.Done() && (ep || !r)) co_return Fail(ctx.Err());
  if (ep) co_return Fail(Error("operation canceled", ErrorKind::kCancelled));
  co_return std::move(r);
}

}  // namespace emberlane
