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
    const size_t before = RecvChunksInUse();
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
    EXPECT_EQ(RecvChunksInUse(), before);
  }
}

// A reader still using a view when the stream is reset: Clear drops what is
// queued, the view stays intact, and data appended later goes elsewhere.
TEST(RecvQueueTest, ClearLeavesTheLentViewAlone) {
  const size_t before = RecvChunksInUse();
  {
    RecvQueue q;
    q.Append(Pattern(0, 1000));
    ByteSpan v = q.Lend();
    q.Append(Pattern(1000, 500));
    q.Clear();
    EXPECT_TRUE(q.empty());
    q.Append(Pattern(5000, 2000));
    EXPECT_EQ(Bytes(v.begin(), v.end()), Pattern(0, 1000));
    EXPECT_EQ(RecvChunksInUse(), before + 2);
    // The next lend gives the old view back first.
    ByteSpan w = q.Lend();
    EXPECT_EQ(Bytes(w.begin(), w.end()), Pattern(5000, 2000));
    EXPECT_EQ(RecvChunksInUse(), before + 1);
  }
  EXPECT_EQ(RecvChunksInUse(), before);
}

}  // namespace
}  // namespace emberlane::p2p::yamux
