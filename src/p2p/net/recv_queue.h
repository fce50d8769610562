// The bytes a stream has received and its reader has not taken yet.
//
// A list of segments, each a run of bytes in a pooled block (see
// net/block.h) that the queue holds a reference to. A payload that arrived
// in a block of its own (the Noise layer's, where it was decrypted) is kept
// there by reference, so a frame's bytes reach the reader without being
// copied at all; anything else (small payloads, and data read into a plain
// buffer) is copied into a block the queue fills itself. Nothing already
// held is ever moved or reallocated, so a reader that falls behind costs no
// reallocation. The reader takes the oldest segment's bytes in place (Lend)
// or copies them out. An empty queue holds no block.
//
// A segment held by reference keeps its whole block alive, and the rest of
// that block may be other streams' data, already read. So only payloads of
// at least kShareMin bytes are kept by reference, and from at most
// kMaxSharedBlocks blocks at a time; beyond that the queue copies.
//
// Not thread-safe: a queue belongs to its stream's strand. Its blocks may
// be released on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/encoding.h"
#include "p2p/net/block.h"

namespace emberlane::p2p::net {

class RecvQueue {
 public:
  // Bytes one block holds (a little over 320 KiB); copies fill a block
  // before taking the next, so a lent run of copies is up to this long.
  static constexpr size_t kChunkCapacity = BlockRef::kCapacity;
  // Payloads shorter than this are copied even when their block could be
  // shared.
  static constexpr size_t kShareMin = 16 * 1024;
  // Blocks other than its own the queue keeps alive at a time (the lent
  // segment's not included).
  static constexpr size_t kMaxSharedBlocks = 4;

  RecvQueue() = default;
  ~RecvQueue() = default;
  RecvQueue(const RecvQueue&) = delete;
  RecvQueue& operator=(const RecvQueue&) = delete;

  bool empty() const { return size_ == 0; }
  // Bytes held, the lent segment not included.
  size_t size() const { return size_; }

  // Appends a copy of data.
  void Append(ByteSpan data);
  // Appends data, which lies in block: by reference when it pays, else as
  // a copy. block may be null (then it is always copied).
  void Append(ByteSpan data, const BlockRef& block);
  // Whether Append(data, block) would keep a reference rather than copy.
  bool WouldShare(size_t len, const BlockRef& block) const;
  // Moves up to out.size() bytes from the front into out; returns how many.
  size_t CopyOut(std::span<uint8_t> out);
  // Takes the bytes of the oldest segment (the queue is not empty; at most
  // kChunkCapacity bytes) and returns them in place. They stay valid until
  // ReturnLent, the next Lend or the queue's end; Clear leaves them alone.
  ByteSpan Lend();
  // The reader is done with what Lend returned.
  void ReturnLent();
  // Drops everything held (but not the lent segment).
  void Clear();

 private:
  struct Segment {
    BlockRef block;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    bool shared = false;      // in a block the queue did not fill itself
    bool new_shared = false;  // the first shared segment of its block in the queue
  };
  void Push(Segment s);
  void PopFront();
  Segment& Front() { return segs_[head_]; }

  // Segments at [head_, segs_.size()); the vector keeps its capacity while
  // data flows and is released once the queue empties.
  std::vector<Segment> segs_;
  size_t head_ = 0;
  BlockRef lent_;  // keeps the lent bytes alive
  // The block copies go to, and how much of it is used; null while the
  // queue is empty.
  BlockRef own_;
  uint32_t own_used_ = 0;
  size_t size_ = 0;
  size_t shared_blocks_ = 0;
};

}  // namespace emberlane::p2p::net
