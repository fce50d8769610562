/*
 * Checks the overlay's packet framing, in which a two-byte length, high byte first, precedes the
 * packet's bytes. Writing goes through WritePacket on a scripted connection that records its
 * writes, or through AppendFrame into a buffer. Reading goes through ReadPacket on scripted
 * chunks, or through FrameReader, which takes pieces by Feed and keeps an unfinished frame until
 * the next call.
 */
#include "overlay/frame.h"

#include <gtest/gtest.h>

#include "proto/script_conn.h"

namespace emberlane::overlay {
namespace {

using proto::testing::RunSync;
using proto::testing::ScriptConn;

TEST(FrameTest, WritePacket) {
  struct Case {
    size_t len;
    bool ok;
    // Bytes on the wire, prefix included: 3 gives 5. 65535 is the largest length two bytes can
    // hold, so 65536 must fail with nothing written.
    size_t written;
  } cases[] = {{0, true, 2}, {3, true, 5}, {65535, true, 65537}, {65536, false, 0}};
  for (const auto& c : cases) {
    ScriptConn conn;
    Bytes pkt(c.len, 0x41);
    auto r = RunSync(WritePacket(conn, pkt));
    EXPECT_EQ(bool(r), c.ok) << c.len;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "overlay: packet too long");
    }
    size_t total = 0;
    for (const auto& w : conn.writes) total += w.size();
    EXPECT_EQ(total, c.written) << c.len;
    EXPECT_LE(conn.writes.size(), 1u) << "length and packet go out in one write";
    if (c.ok) {
      EXPECT_EQ(conn.writes[0].substr(0, 2), std::string({char(c.len >> 8), char(c.len & 0xff)}));
    }
  }
  Bytes out;
  // A refused packet must leave the buffer untouched, or a stray prefix would put every later
  // frame out of step.
  EXPECT_FALSE(AppendFrame(out, Bytes(65536)));
  EXPECT_TRUE(out.empty());
}

// Chunks may split the prefix or the body. A zero length is a valid empty packet, while a stream
// that ends inside either part, or before it, is an error.
TEST(FrameTest, ReadPacket) {
  struct Case {
    std::vector<std::string> chunks;
    bool ok;
    std::string packet;
  } cases[] = {
      {{std::string("\x00\x03" "ABC", 5)}, true, "ABC"},
      {{std::string("\x00", 1), std::string("\x03" "A", 2), "BC"}, true, "ABC"},
      {{std::string("\x00\x00", 2)}, true, ""},
      {{std::string("\x00\x05" "AB", 4)}, false, ""},
      {{std::string("\x00", 1)}, false, ""},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    ScriptConn conn(c.chunks);
    auto r = RunSync(ReadPacket(conn));
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.packet);
    }
  }
}

// Every way of cutting a stream of frames into two pieces yields the same
// packets, whether a frame (or its length) is cut or not.
TEST(FrameTest, FrameReaderAcrossCuts) {
  Bytes stream;
  std::vector<std::string> want = {"hello", "", std::string(300, 'x'), "z"};
  for (const auto& p : want) ASSERT_TRUE(AppendFrame(stream, Bytes(p.begin(), p.end())));
  // Both ends are included, so the first or second piece is empty once. The 300-byte packet has
  // the prefix 01 2c, which needs both length bytes.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameReader fr;
    std::vector<std::string> got;
    for (ByteSpan piece : {ByteSpan(stream).first(cut), ByteSpan(stream).subspan(cut)}) {
      std::vector<ByteSpan> out;
      fr.Feed(piece, out);
      // The spans own no bytes, so they are copied before the next Feed.
      for (auto p : out) got.emplace_back(p.begin(), p.end());
    }
    EXPECT_EQ(got, want) << "cut at " << cut;
    EXPECT_FALSE(fr.partial());
  }
  // One byte at a time.
  FrameReader fr;
  std::vector<std::string> got;
  for (uint8_t b : stream) {
    std::vector<ByteSpan> out;
    fr.Feed(ByteSpan(&b, 1), out);
    for (auto p : out) got.emplace_back(p.begin(), p.end());
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace emberlane::overlay
