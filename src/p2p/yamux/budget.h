// Receive memory a peer may make us hold: the budget that yamux stream
// windows draw from.
//
// A stream's receive window is what the peer may send it before anyone
// reads, so every live stream holds its window's worth of the budget: taken
// when the stream opens (yamux's fixed initial 256 KiB) and again whenever
// auto-tuning grows the window, and returned when the stream is gone or,
// but for the bytes nobody has read yet, when its connection closes. A
// stream that cannot take its share is refused (an inbound one is reset, an
// outbound one fails to open); a window that cannot grow stays as it is.
// Budgets chain: a connection's draws from its peer's, which every
// connection to that peer shares, which draws from the host's. Thread-safe.
#pragma once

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

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  const std::shared_ptr<MemoryBudget>& parent() const { return parent_; }

 private:
  const size_t limit_;
  const std::shared_ptr<MemoryBudget> parent_;
  std::atomic<size_t> used_{0};
};

}  // namespace emberlane::p2p::yamux
