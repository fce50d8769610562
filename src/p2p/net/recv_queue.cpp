#include "p2p/net/recv_queue.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace emberlane::p2p::net {
namespace {

// Segment slots kept for reuse once the queue empties; a queue that grew
// past this during a burst gives its array back.
constexpr size_t kKeptSlots = 16;

}  // namespace

bool RecvQueue::WouldShare(size_t len, const BlockRef& block) const {
  if (!block || len < kShareMin) return false;
  // A block this queue already keeps alive costs nothing more.
  for (size_t i = segs_.size(); i > head_; --i) {
    const Segment& s = segs_[i - 1];
    if (s.shared) return s.block.same(block) || shared_blocks_ < kMaxSharedBlocks;
  }
  return shared_blocks_ < kMaxSharedBlocks;
}

void RecvQueue::Append(ByteSpan data, const BlockRef& block) {
  if (data.empty()) return;
  if (!WouldShare(data.size(), block)) {
    Append(data);
    return;
  }
  bool first = true;
  for (size_t i = segs_.size(); i > head_; --i) {
    if (segs_[i - 1].shared) {
      first = !segs_[i - 1].block.same(block);
      break;
    }
  }
  if (first) ++shared_blocks_;
  Push(Segment{block, data.data(), static_cast<uint32_t>(data.size()), true, first});
}

void RecvQueue::Append(ByteSpan data) {
  while (!data.empty()) {
    if (!own_ || own_used_ == kChunkCapacity) {
      own_ = BlockRef::Take();
      own_used_ = 0;
    }
    const size_t n = std::min(data.size(), kChunkCapacity - own_used_);
    uint8_t* dst = own_.data() + own_used_;
    std::memcpy(dst, data.data(), n);
    own_used_ += static_cast<uint32_t>(n);
    // Copies that follow each other in the own block make one segment.
    if (segs_.size() > head_) {
      Segment& last = segs_.back();
      if (!last.shared && last.block.same(own_) && last.data + last.len == dst) {
        last.len += static_cast<uint32_t>(n);
        size_ += n;
        data = data.subspan(n);
        continue;
      }
    }
    Push(Segment{own_, dst, static_cast<uint32_t>(n), false, false});
    data = data.subspan(n);
  }
}

void RecvQueue::Push(Segment s) {
  size_ += s.len;
  segs_.push_back(std::move(s));
}

size_t RecvQueue::CopyOut(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size() && head_ < segs_.size()) {
    Segment& s = Front();
    const size_t n = std::min<size_t>(out.size() - got, s.len);
    std::memcpy(out.data() + got, s.data, n);
    s.data += n;
    s.len -= static_cast<uint32_t>(n);
    got += n;
    size_ -= n;
    if (s.len == 0) PopFront();
  }
  return got;
}

ByteSpan RecvQueue::Lend() {
  assert(head_ < segs_.size());
  Segment& s = Front();
  BlockRef keep = s.block;
  const ByteSpan out(s.data, s.len);
  size_ -= s.len;
  s.len = 0;
  PopFront();
  lent_ = std::move(keep);
  return out;
}

void RecvQueue::ReturnLent() { lent_.reset(); }

void RecvQueue::PopFront() {
  Segment& s = Front();
  if (s.new_shared) {
    // The next segment of the same block, if any, now counts for it.
    bool carried = false;
    for (size_t i = head_ + 1; i < segs_.size(); ++i) {
      if (segs_[i].shared) {
        if (segs_[i].block.same(s.block) && !segs_[i].new_shared) {
          segs_[i].new_shared = true;
          carried = true;
        }
        break;
      }
    }
    if (!carried) --shared_blocks_;
  }
  s.block.reset();
  ++head_;
  if (head_ == segs_.size()) {
    head_ = 0;
    if (segs_.capacity() > kKeptSlots) {
      std::vector<Segment>().swap(segs_);
    } else {
      segs_.clear();
    }
    // Copies start afresh; the block stays alive while a lent segment uses it.
    own_.reset();
    own_used_ = 0;
  } else if (head_ >= kKeptSlots && 2 * head_ >= segs_.size()) {
    // A reader that never catches up: drop the used slots now and then.
    segs_.erase(segs_.begin(), segs_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void RecvQueue::Clear() {
  while (head_ < segs_.size()) {
    size_ -= Front().len;
    PopFront();
  }
  assert(size_ == 0 && shared_blocks_ == 0);
}

}  // namespace emberlane::p2p::net
