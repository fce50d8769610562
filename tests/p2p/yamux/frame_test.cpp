/*
 * Checks the yamux header codec against 12-byte hex vectors, decoding each one at every truncation
 * and whole, then encoding the accepted ones back to the same text.
 */
#include "p2p/yamux/frame.h"

#include <gtest/gtest.h>

namespace emberlane::p2p::yamux {
namespace {

TEST(YamuxHeader, DecodesWholeAndNeedsMoreAtEveryCut) {
  struct Case {
    // Big-endian fields in the order version, type, flags, stream id, length: 0001 0006 00000002
    // 00040000 is version 0, type 1, flags 6, stream 2, length 0x40000.
    const char* hex;
    DecodeStatus status;
    Header header;
  } cases[] = {
      {"000000010000000100000005", DecodeStatus::kOk, {FrameType::kData, kFlagSyn, 1, 5}},
      {"000100060000000200040000", DecodeStatus::kOk,
       {FrameType::kWindowUpdate, kFlagAck | kFlagFin, 2, 0x40000}},
      {"000100080000000300000000", DecodeStatus::kOk, {FrameType::kWindowUpdate, kFlagRst, 3, 0}},
      {"000200010000000012345678", DecodeStatus::kOk, {FrameType::kPing, kFlagSyn, 0, 0x12345678}},
      {"000300000000000000000001", DecodeStatus::kOk, {FrameType::kGoAway, 0, 0, 1}},
      // Unknown flag bits are kept; ids and lengths use all 32 bits.
      {"0000fff0ffffffffffffffff", DecodeStatus::kOk, {FrameType::kData, 0xfff0, 0xffffffff, 0xffffffff}},
      {"010000000000000100000000", DecodeStatus::kBadVersion, {}},
      {"ff0000000000000100000000", DecodeStatus::kBadVersion, {}},
      {"000400000000000100000000", DecodeStatus::kBadType, {}},
      {"00ff00000000000100000000", DecodeStatus::kBadType, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes b = *HexDecode(c.hex);
    // A shorter row would send first(cut) below past the end of the buffer.
    ASSERT_EQ(b.size(), kHeaderSize);
    // Rows with a bad version or type must also give kNeedMore here, so nothing is refused before
    // all 12 bytes are in.
    for (size_t cut = 0; cut < kHeaderSize; ++cut) {
      EXPECT_EQ(DecodeHeader(ByteSpan(b).first(cut)).status, DecodeStatus::kNeedMore) << cut;
    }
    b.push_back(0xaa);  // the next frame's bytes are not looked at
    auto r = DecodeHeader(b);
    ASSERT_EQ(r.status, c.status);
    if (c.status != DecodeStatus::kOk) continue;
    EXPECT_EQ(r.header, c.header);
    auto encoded = EncodeHeader(c.header);
    // Compared as text, so rows must use the digit case HexEncode produces.
    EXPECT_EQ(HexEncode(encoded), c.hex);
  }
}

}  // namespace
}  // namespace emberlane::p2p::yamux
