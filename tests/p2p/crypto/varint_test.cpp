/*
 * Checks the unsigned varint codec both ways: a table of values is encoded, measured and decoded
 * again, then malformed byte strings must be refused with a specific status.
 */
#include "p2p/crypto/varint.h"

#include <gtest/gtest.h>

#include "common/encoding.h"

namespace emberlane::p2p {
namespace {

TEST(Uvarint, EncodesAndDecodesMinimalForms) {
  struct Case {
    uint64_t value;
    // Seven bits per byte, lowest group first, high bit set when more follow: 300 is 0x2c | 0x80 =
    // ac, then 300 >> 7 = 02.
    const char* hex;
  } cases[] = {{0, "00"},         {1, "01"},         {127, "7f"},
               {128, "8001"},     {255, "ff01"},     {300, "ac02"},
               {16384, "808001"}, {0x72, "72"},      {421, "a503"},
               {(1ull << 63) - 1, "ffffffffffffffff7f"}};
  for (const auto& c : cases) {
    Bytes out;
    AppendUvarint(out, c.value);
    EXPECT_EQ(HexEncode(out), c.hex) << c.value;
    EXPECT_EQ(UvarintSize(c.value), out.size()) << c.value;
    VarintResult r = ReadUvarint(out);
    EXPECT_EQ(r.status, VarintStatus::kOk) << c.hex;
    EXPECT_EQ(r.value, c.value) << c.hex;
    EXPECT_EQ(r.consumed, out.size()) << c.hex;
    // Every strict prefix needs more bytes.
    for (size_t cut = 0; cut < out.size(); ++cut) {
      // Cut 0 makes empty input count as incomplete, not as an error.
      EXPECT_EQ(ReadUvarint(ByteSpan(out).first(cut)).status, VarintStatus::kNeedMore) << c.hex << " cut " << cut;
    }
  }
}

TEST(Uvarint, RejectsNonMinimalAndOverlongInput) {
  // The last byte adds no bits: this is 1, which fits in 01.
  EXPECT_EQ(ReadUvarint(*HexDecode("8100")).status, VarintStatus::kNotMinimal);
  EXPECT_EQ(ReadUvarint(*HexDecode("808000")).status, VarintStatus::kNotMinimal);
  EXPECT_EQ(ReadUvarint(*HexDecode("ffffffffffffffffff01")).status, VarintStatus::kOverflow);
  // Nine bytes carry 63 bits, so a ninth continuation bit is already an overflow, not kNeedMore.
  EXPECT_EQ(ReadUvarint(*HexDecode("ffffffffffffffffff")).status, VarintStatus::kOverflow);
  // Only the first varint is read.
  VarintResult r = ReadUvarint(*HexDecode("ac02ff"));
  EXPECT_EQ(r.status, VarintStatus::kOk);
  EXPECT_EQ(r.value, 300u);
  EXPECT_EQ(r.consumed, 2u);
}

}  // namespace
}  // namespace emberlane::p2p
