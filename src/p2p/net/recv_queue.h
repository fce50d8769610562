// The bytes a stream has received and its reader has not taken yet.
//
// Kept in a list of fixed-size chunks rather than one growing buffer: when
// the reader falls behind (it is writing what it read to a slower socket),
// new frames are appended to the last chunk or to a fresh one, and nothing
// already held is ever moved or reallocated. The reader takes the oldest
// chunk's bytes in place (Lend) or copies them out. Chunks come from a small
// per-thread free list, so a steady transfer does not allocate, and an empty
// queue holds no chunk at all.
//
// Not thread-safe: a queue belongs to its stream's strand. A chunk may be
// freed on another thread than the one it came from, which only moves it
// between free lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/encoding.h"

namespace emberlane::p2p::net {

class RecvQueue {
 public:
  // Bytes one chunk holds: a little under 256 KiB (room for four full
  // frames), so that a lent chunk makes one large write for a reader that
  // passes it on.
  static const size_t kChunkCapacity;

  RecvQueue() = default;
  ~RecvQueue();
  RecvQueue(const RecvQueue&) = delete;
  RecvQueue& operator=(const RecvQueue&) = delete;

  bool empty() const { return size_ == 0; }
  // Bytes held, the lent chunk not included.
  size_t size() const { return size_; }

  // Appends a copy of data.
  void Append(ByteSpan data);
  // Moves up to out.size() bytes from the front into out; returns how many.
  size_t CopyOut(std::span<uint8_t> out);
  // Takes the bytes of the oldest chunk (not empty; at most kChunkCapacity)
  // and returns them in place. They stay valid until ReturnLent, the next
  // Lend or the queue's end; Clear leaves them alone.
  ByteSpan Lend();
  // The reader is done with what Lend returned.
  void ReturnLent();
  // Drops everything held (but not the lent chunk).
  void Clear();

 private:
  struct Chunk;
  void PopFront();

  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  Chunk* lent_ = nullptr;
  size_t size_ = 0;
};

// Chunks held by all RecvQueues right now (lent ones included), all threads
// together: for tests.
size_t RecvChunksInUse();

}  // namespace emberlane::p2p::net
