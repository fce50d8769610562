#include "p2p/yamux/write_slot.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace emberlane::p2p::yamux {
namespace {

Error DeadlineReached() { return Error("i/o deadline reached", ErrorKind::kTimeout); }
Error Cancelled() { return Error("operation canceled", ErrorKind::kCancelled); }

// Use as WasCancelled(co_await asio::this_coro::cancellation_state): that
// await never throws, while awaiting anything else in a cancelled coroutine
// does.
bool WasCancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

}  // namespace

awaitable<Result<void>> WriteSlot::Acquire(Waiter& w, const Deadline& deadline, const Check& check) {
  if (closed_) co_return Fail(*closed_);
  if (!held_) {
    held_ = true;
    co_return Result<void>{};
  }
  if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(Cancelled());
  if (!w.timer_) w.timer_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  w.granted_ = false;
  w.queued_ = true;
  waiters_.push_back(&w);

  // However the wait ends, even with the frame destroyed unresumed by a
  // loop being torn down, the queue keeps no pointer to the waiter.
  struct Guard {
    WriteSlot& slot;
    Waiter& w;
    ~Guard() { slot.Leave(w); }
  } guard{*this, w};

  for (;;) {
    w.timer_->expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
    co_await w.timer_->async_wait(use_nothrow);
    if (w.granted_) {
      // Granted wins over everything that may have happened since: the
      // caller holds the slot now and releases it as usual.
      w.granted_ = false;
      co_return Result<void>{};
    }
    Result<void> r = check();
    if (r && closed_) r = Fail(*closed_);
    if (r && deadline && std::chrono::steady_clock::now() >= *deadline) r = Fail(DeadlineReached());
    if (r && WasCancelled(co_await asio::this_coro::cancellation_state)) r = Fail(Cancelled());
    if (!r) co_return r;
  }
}

void WriteSlot::Leave(Waiter& w) {
  if (!w.queued_) return;
  w.queued_ = false;
  auto it = std::find(waiters_.begin(), waiters_.end(), &w);
  if (it != waiters_.end()) waiters_.erase(it);
}

bool WriteSlot::PassOn() {
  if (waiters_.empty()) return false;
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->queued_ = false;
  next->granted_ = true;
  next->timer_->cancel();
  return true;
}

void WriteSlot::Close(Error error) {
  if (closed_) return;
  closed_ = std::move(error);
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (Waiter* w : waiters) {
    w->queued_ = false;
    w->timer_->cancel();
  }
}

}  // namespace emberlane::p2p::yamux
