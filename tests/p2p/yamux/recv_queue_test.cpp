#include "p2p/yamux/recv_queue.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace emberlane::p2p::yamux {
namespace {

uint8_t At(size_t i) { return static_cast<uint8_t>(i % 251); }

Bytes Pattern(size_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = At(from + i);
  return b;
}

// Bytes go in in pieces of one size and come out in reads of another,
// lent or copied; whatever the sizes, they come out whole and in order,
// and every chunk is given back at the end.
TEST(RecvQueueTest, BytesComeOutInOrderAcrossChunks) {
  const size_t cap = RecvQueue::kChunkCapacity;
  struct Case {
    const char* name;
    size_t total, piece, read;
    bool lend;
  };
  const Case cases[] = {
      {"frames, lent", 3 * cap + 1000, 65507, 0, true},
      {"frames, small copies", 2 * cap + 7, 65507, 1000, false},
      {"tiny pieces, one large copy", cap + 300, 13, 3 * cap, false},
      {"exactly one chunk, lent", cap, cap, 0, true},
      {"pieces larger than a chunk, copies across chunk ends", 4 * cap, cap + 5, cap - 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = net::BlocksInUse();
    {
      RecvQueue q;
      for (size_t put = 0; put < c.total; put += c.piece) q.Append(Pattern(put, std::min(c.piece, c.total - put)));
      EXPECT_EQ(q.size(), c.total);
      Bytes out;
      Bytes buf(std::max<size_t>(c.read, 1));
      while (!q.empty()) {
        if (c.lend) {
          ByteSpan v = q.Lend();
          ASSERT_FALSE(v.empty());
          ASSERT_LE(v.size(), cap);
          out.insert(out.end(), v.begin(), v.end());
          q.ReturnLent();
        } else {
          size_t n = q.CopyOut(buf);
          ASSERT_GT(n, 0u);
          out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
      }
      EXPECT_EQ(out, Pattern(0, c.total));
      EXPECT_EQ(q.size(), 0u);
    }
    EXPECT_EQ(net::BlocksInUse(), before);
  }
}

// A reader still using a view when the stream is reset: Clear drops what is
// queued, the view stays intact, and data appended later goes elsewhere.
TEST(RecvQueueTest, ClearLeavesTheLentViewAlone) {
  const size_t before = net::BlocksInUse();
  {
    RecvQueue q;
    q.Append(Pattern(0, 1000));
    ByteSpan v = q.Lend();
    q.Append(Pattern(1000, 500));
    q.Clear();
    EXPECT_TRUE(q.empty());
    q.Append(Pattern(5000, 2000));
    EXPECT_EQ(Bytes(v.begin(), v.end()), Pattern(0, 1000));
    EXPECT_EQ(net::BlocksInUse(), before + 2);
    // The next lend gives the old view back first.
    ByteSpan w = q.Lend();
    EXPECT_EQ(Bytes(w.begin(), w.end()), Pattern(5000, 2000));
    EXPECT_EQ(net::BlocksInUse(), before + 1);
  }
  EXPECT_EQ(net::BlocksInUse(), before);
}

// A block standing in for the Noise layer's: pieces of the pattern laid out
// in it one after the other, each handed to the queue with the block.
struct SourceBlock {
  net::BlockRef block = net::BlockRef::Take();
  size_t used = 0;
  ByteSpan Put(size_t from, size_t n) {
    Bytes p = Pattern(from, n);
    std::copy(p.begin(), p.end(), block.data() + used);
    used += n;
    return ByteSpan(block.data() + used - n, n);
  }
};

// Payloads that arrive in a block are kept there (a lent view points into
// that block: no copy was made) when they are large; small ones are copied.
// Mixed with plain copies and read either way, the bytes come out whole and
// in order, and every block is given back once the queue and its sources
// are gone.
TEST(RecvQueueTest, LargePayloadsStayInTheirBlock) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;  // payload sizes, every third one a plain copy
    size_t read;                 // 0: lend
  };
  const size_t share = RecvQueue::kShareMin;
  const Case cases[] = {
      {"frames, lent", {65523, 65523, 65523, 65523, 65523}, 0},
      {"frames and small ones, lent", {65523, 100, 65523, share - 1, share, 7, 65523}, 0},
      {"frames and small ones, copied in odd sizes", {65523, 100, 65523, share - 1, share, 7, 65523}, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = net::BlocksInUse();
    {
      std::vector<SourceBlock> sources(2);
      RecvQueue q;
      std::vector<const uint8_t*> shared_at;  // where each kept payload lies
      size_t put = 0;
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        const size_t n = c.pieces[i];
        SourceBlock& src = sources[i % 2];
        ByteSpan piece = src.Put(put, n);
        if (i % 3 == 2) {
          q.Append(piece);
        } else {
          const bool share_it = q.WouldShare(n, src.block);
          EXPECT_EQ(share_it, n >= share) << "piece " << i;
          if (share_it) shared_at.push_back(piece.data());
          q.Append(piece, src.block);
        }
        put += n;
      }
      EXPECT_EQ(q.size(), put);
      // The queue keeps its blocks alive after their sources let go.
      sources.clear();
      Bytes out;
      Bytes buf(std::max<size_t>(c.read, 1));
      size_t lent_shared = 0;
      while (!q.empty()) {
        if (c.read == 0) {
          ByteSpan v = q.Lend();
          if (std::find(shared_at.begin(), shared_at.end(), v.data()) != shared_at.end()) ++lent_shared;
          out.insert(out.end(), v.begin(), v.end());
        } else {
          size_t n = q.CopyOut(buf);
          ASSERT_GT(n, 0u);
          out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
      }
      EXPECT_EQ(out, Pattern(0, put));
      if (c.read == 0) EXPECT_EQ(lent_shared, shared_at.size());
    }
    EXPECT_EQ(net::BlocksInUse(), before);
  }
}

// A kept payload keeps its whole block alive, so a reader that falls behind
// keeps at most kMaxSharedBlocks blocks besides the queue's own: payloads
// from further blocks are copied, and more from a block already kept are
// not.
TEST(RecvQueueTest, KeepsFewBlocksAlive) {
  const size_t before = net::BlocksInUse();
  const size_t kBlocks = RecvQueue::kMaxSharedBlocks + 3;
  {
    RecvQueue q;
    size_t put = 0, copied = 0;
    for (size_t round = 0; round < 2; ++round) {
      std::vector<SourceBlock> sources(kBlocks);
      for (size_t i = 0; i < kBlocks; ++i) {
        ByteSpan piece = sources[i].Put(put, 65523);
        put += piece.size();
        if (!q.WouldShare(piece.size(), sources[i].block)) copied += piece.size();
        q.Append(piece, sources[i].block);
        // A second payload from the same block costs nothing more.
        ByteSpan again = sources[i].Put(put, 65523);
        put += again.size();
        const bool kept = q.WouldShare(again.size(), sources[i].block);
        EXPECT_EQ(kept, i < RecvQueue::kMaxSharedBlocks && round == 0) << "round " << round << " block " << i;
        if (!kept) copied += again.size();
        q.Append(again, sources[i].block);
      }
    }
    // The kept blocks and the ones the copies went to.
    const size_t own = (copied + RecvQueue::kChunkCapacity - 1) / RecvQueue::kChunkCapacity;
    EXPECT_EQ(net::BlocksInUse(), before + RecvQueue::kMaxSharedBlocks + own);
    Bytes out(put);
    EXPECT_EQ(q.CopyOut(out), put);
    EXPECT_EQ(out, Pattern(0, put));
    // Once the kept blocks are read, new payloads are kept again.
    SourceBlock src;
    EXPECT_TRUE(q.WouldShare(65523, src.block));
  }
  EXPECT_EQ(net::BlocksInUse(), before);
}

}  // namespace
}  // namespace emberlane::p2p::yamux
