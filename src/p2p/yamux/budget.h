// Receive memory a peer may make us hold: the budget that yamux streams
// charge the bytes they received and nobody has read yet to.
//
// A data frame is charged when it arrives and given back as the application
// reads it, or when its stream goes; a frame that does not fit resets its
// stream (see session.h). Budgets chain: a connection's draws from its
// peer's, which every connection to that peer shares, which draws from the
// host's. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

namespace emberlane::p2p::yamux {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit, std::shared_ptr<MemoryBudget> parent = nullptr)
      : limit_(limit), parent_(std::move(parent)) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes here and up the chain, or nothing at all.
  bool Reserve(size_t n) {
    size_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - cur) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    if (parent_ && !parent_->Reserve(n)) {
      used_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void Release(size_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (parent_) parent_->Release(n);
  }

  // What could still be reserved here and up the chain.
  size_t Available() const {
    const size_t used = used_.load(std::memory_order_relaxed);
    const size_t here = used < limit_ ? limit_ - used : 0;
    return parent_ ? std::min(here, parent_->Available()) : here;
  }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  const std::shared_ptr<MemoryBudget> parent_;
  std::atomic<size_t> used_{0};
};

}  // namespace emberlane::p2p::yamux
