#include "p2p/net/block.h"

#include <array>
#include <new>

namespace emberlane::p2p::net {
namespace {

// Blocks kept per thread for reuse; more than that go back to malloc.
constexpr size_t kMaxCached = 8;

std::atomic<size_t> g_in_use{0};

// A per-thread free list. A block may be taken on one thread and given back
// on another (a coroutine can resume anywhere, a stream can be dropped
// anywhere), which only moves it between lists.
class Pool {
 public:
  ~Pool() {
    for (size_t i = 0; i < count_; ++i) ::operator delete(free_[i]);
  }
  void* Take(size_t size) {
    if (count_ > 0) return free_[--count_];
    return ::operator new(size);
  }
  void Give(void* p) {
    if (count_ < free_.size()) {
      free_[count_++] = p;
    } else {
      ::operator delete(p);
    }
  }

 private:
  std::array<void*, kMaxCached> free_{};
  size_t count_ = 0;
};

Pool& ThreadPool() {
  thread_local Pool pool;
  return pool;
}

}  // namespace

BlockRef BlockRef::Take() {
  g_in_use.fetch_add(1, std::memory_order_relaxed);
  BlockRef b;
  b.h_ = new (ThreadPool().Take(sizeof(Header) + kCapacity)) Header;
  return b;
}

void BlockRef::Give(Header* h) noexcept {
  g_in_use.fetch_sub(1, std::memory_order_relaxed);
  h->~Header();
  ThreadPool().Give(h);
}

size_t BlocksInUse() { return g_in_use.load(std::memory_order_relaxed); }

}  // namespace emberlane::p2p::net
