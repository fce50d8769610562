// Pooled, reference-counted blocks of received bytes.
//
// The Noise layer reads ciphertext into a block and decrypts it there; the
// muxer on top parses the plaintext in place and, for a stream that is not
// read at once, keeps a reference to the payload's bytes instead of copying
// them into a buffer of the stream's own. A block goes back to its thread's
// free list when its last reference goes, so a steady transfer does not
// allocate.
//
// The bytes of a block that were handed out are never written again while
// others hold references: a writer that shares its block only appends past
// what it handed out, and takes a fresh block (unique()) before it would
// reuse the front. References may be dropped on any thread; the count is
// atomic, nothing else in a block is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace emberlane::p2p::net {

class BlockRef {
 public:
  // Bytes in a block: five whole Noise messages (2-byte length + 65535).
  static constexpr size_t kCapacity = 5 * (2 + 65535);

  BlockRef() = default;
  // A block of kCapacity bytes with this reference its only one.
  static BlockRef Take();

  BlockRef(const BlockRef& o) noexcept : h_(o.h_) {
    if (h_ != nullptr) h_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  BlockRef(BlockRef&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  BlockRef& operator=(BlockRef o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~BlockRef() { reset(); }

  void reset() noexcept {
    if (h_ != nullptr && h_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Give(h_);
    h_ = nullptr;
  }

  explicit operator bool() const { return h_ != nullptr; }
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(h_ + 1); }
  // Nobody else holds the block: all of it may be written.
  bool unique() const { return h_ != nullptr && h_->refs.load(std::memory_order_acquire) == 1; }
  bool same(const BlockRef& o) const { return h_ == o.h_; }

 private:
  struct alignas(16) Header {
    std::atomic<uint32_t> refs{1};
  };
  static void Give(Header* h) noexcept;

  Header* h_ = nullptr;
};

// Blocks referenced right now, all threads together (for metrics and tests).
size_t BlocksInUse();

}  // namespace emberlane::p2p::net
