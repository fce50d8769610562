#include "p2p/net/recv_queue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>


namespace emberlane::p2p::net {

struct RecvQueue::Chunk {
  Chunk* next = nullptr;
  uint32_t head = 0;  // unread bytes at [head, tail) of data()
  uint32_t tail = 0;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

namespace {

constexpr size_t kChunkAlloc = 256 * 1024;
// Chunks kept per thread for reuse; more than that go back to malloc.
constexpr size_t kMaxCachedChunks = 8;

std::atomic<size_t> g_chunks_in_use{0};

class ChunkPool {
 public:
  ~ChunkPool() {
    for (size_t i = 0; i < count_; ++i) ::operator delete(free_[i]);
  }
  void* Take() {
    g_chunks_in_use.fetch_add(1, std::memory_order_relaxed);
    if (count_ > 0) return free_[--count_];
    return ::operator new(kChunkAlloc);
  }
  void Give(void* p) {
    g_chunks_in_use.fetch_sub(1, std::memory_order_relaxed);
    if (count_ < free_.size()) {
      free_[count_++] = p;
    } else {
      ::operator delete(p);
    }
  }

 private:
  std::array<void*, kMaxCachedChunks> free_{};
  size_t count_ = 0;
};

ChunkPool& Pool() {
  thread_local ChunkPool pool;
  return pool;
}

}  // namespace

const size_t RecvQueue::kChunkCapacity = kChunkAlloc - sizeof(RecvQueue::Chunk);

size_t RecvChunksInUse() { return g_chunks_in_use.load(std::memory_order_relaxed); }

RecvQueue::~RecvQueue() {
  Clear();
  ReturnLent();
}

void RecvQueue::Append(ByteSpan data) {
  while (!data.empty()) {
    if (tail_ == nullptr || tail_->tail == kChunkCapacity) {
      auto* c = new (Pool().Take()) Chunk;
      if (tail_ != nullptr) {
        tail_->next = c;
      } else {
        head_ = c;
      }
      tail_ = c;
    }
    const size_t n = std::min(data.size(), kChunkCapacity - tail_->tail);
    std::memcpy(tail_->data() + tail_->tail, data.data(), n);
    tail_->tail += static_cast<uint32_t>(n);
    size_ += n;
    data = data.subspan(n);
  }
}

size_t RecvQueue::CopyOut(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size() && head_ != nullptr) {
    const size_t n = std::min<size_t>(out.size() - got, head_->tail - head_->head);
    std::memcpy(out.data() + got, head_->data() + head_->head, n);
    head_->head += static_cast<uint32_t>(n);
    got += n;
    size_ -= n;
    if (head_->head == head_->tail) PopFront();
  }
  return got;
}

ByteSpan RecvQueue::Lend() {
  assert(head_ != nullptr);
  ReturnLent();
  Chunk* c = head_;
  head_ = c->next;
  if (head_ == nullptr) tail_ = nullptr;
  c->next = nullptr;
  lent_ = c;
  const size_t n = c->tail - c->head;
  size_ -= n;
  return ByteSpan(c->data() + c->head, n);
}

void RecvQueue::ReturnLent() {
  if (lent_ == nullptr) return;
  lent_->~Chunk();
  Pool().Give(lent_);
  lent_ = nullptr;
}

void RecvQueue::PopFront() {
  Chunk* c = head_;
  head_ = c->next;
  if (head_ == nullptr) tail_ = nullptr;
  c->~Chunk();
  Pool().Give(c);
}

void RecvQueue::Clear() {
  while (head_ != nullptr) PopFront();
  size_ = 0;
}

}  // namespace emberlane::p2p::net
