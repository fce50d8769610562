// The write slot of a yamux connection: the right to write on it, held by
// one coroutine at a time and passed on in the order the others asked for it.
//
// A connection's bytes must reach the socket in the order the session framed
// them, so its writers take turns. The slot is a FIFO lock for coroutines
// that all run on one strand (nothing here is thread-safe): a writer that
// finds it free takes it at once; the others queue, and Release hands it
// straight to the first in line, so no writer can slip in between and none
// is woken for nothing. A waiter gives up, leaving the queue behind it as it
// was, when its own state says so (its check), at its deadline, when its
// coroutine is cancelled, or when the slot is closed.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "common/asio.h"
#include "common/error.h"

namespace emberlane::p2p::yamux {

class WriteSlot {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Tells a waiter woken without the slot whether it still wants it: an
  // error ends the wait with that error.
  using Check = std::function<Result<void>()>;

  // A writer's place in the queue, kept by the writer and used for each of
  // its waits in turn (at most one at a time).
  class Waiter {
   public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Makes a pending Acquire run its check again and re-read its deadline:
    // for changes the slot cannot see (the writer was closed, its deadline
    // moved). Does nothing when the writer is not queued.
    void Wake() {
      if (queued_) timer_->cancel();
    }
    bool queued() const { return queued_; }

   private:
    friend class WriteSlot;
    std::unique_ptr<asio::steady_timer> timer_;  // made on the first wait
    bool queued_ = false;
    bool granted_ = false;  // handed the slot while queued
  };

  WriteSlot() = default;
  WriteSlot(const WriteSlot&) = delete;
  WriteSlot& operator=(const WriteSlot&) = delete;

  // Takes the slot if it is free and open.
  bool TryAcquire() {
    if (held_ || closed_) return false;
    held_ = true;
    return true;
  }

  // Takes the slot: at once when it is free, else once every waiter queued
  // before has had its turn. Without the slot it fails, out of the queue,
  // with check's error when woken and check fails, with the close error after
  // Close, with kTimeout ("i/o deadline reached") once deadline has passed,
  // and with kCancelled when the calling coroutine is cancelled. deadline is
  // read again at every wake, so the writer may move it and Wake() the
  // waiter. check and deadline must outlive the wait: co_await the call at
  // once.
  awaitable<Result<void>> Acquire(Waiter& w, const Deadline& deadline, const Check& check);

  // By the holder: hands the slot to the first waiter and returns true; with
  // nobody waiting the caller keeps it and gets false.
  bool PassOn();
  // By the holder: hands the slot to the first waiter, else frees it.
  void Release() {
    if (!PassOn()) held_ = false;
  }

  // Fails every waiter and every later Acquire with error. The holder keeps
  // the slot until it releases it; from then on nobody can take it, so the
  // owner may write its last words without it.
  void Close(Error error);

  bool held() const { return held_; }
  bool has_waiters() const { return !waiters_.empty(); }
  size_t num_waiters() const { return waiters_.size(); }
  bool closed() const { return closed_.has_value(); }

 private:
  void Leave(Waiter& w);

  bool held_ = false;
  std::optional<Error> closed_;
  std::deque<Waiter*> waiters_;
};

}  // namespace emberlane::p2p::yamux
