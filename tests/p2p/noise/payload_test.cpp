// The hand-written NoiseHandshakePayload codec: field numbers and wire
// types as peers send them, unknown fields skipped, malformed or truncated
// input refused.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "p2p/noise/payload.h"

namespace emberlane::p2p::noise {
namespace {

// Encoding is compared with literal protobuf bytes, and decoding is checked from hex tables of
// accepted and refused inputs. Two tests also join both directions, decoding what was encoded and
// encoding what was decoded. Hex that does not parse becomes two arbitrary bytes here instead of
// an empty input, because an empty input is itself a valid message.
Bytes Hex(std::string_view s) { return HexDecode(s).value_or(Bytes{0xde, 0xad}); }

// Fills every field, and includes an empty entry in the first extension list, which must survive
// the round trip.
HandshakePayload Full() {
  HandshakePayload p;
  p.identity_key = {0x08, 0x01, 0x12, 0x02, 0xaa, 0xbb};
  p.identity_sig = Bytes(64, 0x5e);
  p.extensions = NoiseExtensions{{Bytes{1, 2}, Bytes{}}, {"/yamux/1.0.0"}};
  return p;
}

TEST(Payload, EncodesFieldsInOrder) {
  HandshakePayload p;
  p.identity_key = {0xaa};
  p.identity_sig = {0xbb, 0xcc};
  // 0a is field 1 with a length, here 1 byte; 12 is field 2, here 2 bytes.
  EXPECT_EQ(HexEncode(EncodePayload(p)), "0a01aa1202bbcc");
  p.extensions = NoiseExtensions{{Bytes{0x01}}, {"m"}};
  // 22 is field 4 with 6 bytes, which hold a nested message: field 1 with 01 and field 2 with "m".
  EXPECT_EQ(HexEncode(EncodePayload(p)), "0a01aa1202bbcc2206" "0a0101" "12016d");
  // A failed decode gives a default payload, which differs from Full() and so fails the
  // comparison.
  EXPECT_EQ(DecodePayload(EncodePayload(Full())).value_or(HandshakePayload{}), Full());
}

TEST(Payload, DecodesWhatPeersSend) {
  HandshakePayload base;
  base.identity_key = {0xaa};
  base.identity_sig = {0xbb, 0xcc};
  HandshakePayload with_muxer = base;
  with_muxer.extensions = NoiseExtensions{{}, {"/yamux/1.0.0"}};
  HandshakePayload empty_ext = base;
  // Extensions that are present but empty are not the same as none, and the decoder must keep the
  // two apart.
  empty_ext.extensions = NoiseExtensions{};
  HandshakePayload two_muxers = base;
  two_muxers.extensions = NoiseExtensions{{}, {"a", "b"}};

  struct Case {
    std::string name;
    std::string hex;
    HandshakePayload want;
  };
  // A repeated single field takes its last value, but a repeated extensions field is merged, so
  // its two muxer lists become "a", "b". The high tag 82f104 is 80002, which is field 10000 with
  // wire type 2. The ten-byte varint ending in 01 is the largest 64-bit value and is still
  // accepted.
  const std::vector<Case> cases = {
      {"empty message", "", HandshakePayload{}},
      {"fields out of order", "1202bbcc0a01aa", base},
      {"last value of a field wins", "0a01ff0a01aa1202bbcc", base},
      {"unknown varint field", "0a01aa18ffffffffffffffffff011202bbcc", base},
      {"unknown fixed64 field", "0a01aa29010203040506070812" "02bbcc", base},
      {"unknown fixed32 field", "0a01aa2d0102030412" "02bbcc", base},
      {"unknown bytes field, high number", "0a01aa" "82f1040300ffee" "1202bbcc", base},
      {"empty extensions", "0a01aa1202bbcc2200", empty_ext},
      {"stream muxers", "0a01aa1202bbcc220e120c2f79616d75782f312e302e30", with_muxer},
      {"unknown field inside extensions", "0a01aa1202bbcc2206" "1a01ff" "120161" "2203120162", two_muxers},
  };
  for (const auto& c : cases) {
    auto got = DecodePayload(Hex(c.hex));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Payload, RefusesMalformedInput) {
  struct Case {
    std::string name;
    std::string hex;
    std::string error;
  };
  // The tenth byte of a varint has room for one bit, so an ending of 02 overflows. The huge length
  // is 2^64-1, which would wrap if added to a position instead of being compared with the bytes
  // left. In 2203120561 the outer length fits, but the inner field claims 5 bytes and has 1.
  const std::vector<Case> cases = {
      {"identity_key as varint", "0801", "wrong wire type for identity_key"},
      {"identity_sig as fixed32", "1501020304", "wrong wire type for identity_sig"},
      {"extensions as varint", "2001", "wrong wire type for extensions"},
      {"stream_muxers as varint", "22021001", "wrong wire type for stream_muxers"},
      {"field number zero", "0201aa", "invalid field number"},
      {"group wire type", "1b", "unsupported wire type 3"},
      {"end group wire type", "1c", "unsupported wire type 4"},
      {"wire type 7", "1f", "unsupported wire type 7"},
      {"length past the end", "0a05aabb", "truncated field"},
      {"huge length", "0affffffffffffffffff01", "truncated field"},
      {"varint longer than 64 bits", "18ffffffffffffffffff02", "varint overflows 64 bits"},
      {"varint of 11 bytes", "18ffffffffffffffffffff00", "varint overflows 64 bits"},
      {"key cut inside varint", "0a01aa80", "truncated varint"},
      {"extension length past its end", "2203120561", "truncated field"},
      {"fixed64 cut short", "19010203", "truncated field"},
  };
  for (const auto& c : cases) {
    auto got = DecodePayload(Hex(c.hex));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), "noise: decode handshake payload: " + c.error) << c.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalid) << c.name;
  }
}

// Every prefix of a valid encoding either ends on a field boundary (a
// valid, shorter message) or is refused.
TEST(Payload, EveryTruncationRefusedUnlessOnFieldBoundary) {
  const Bytes wire = EncodePayload(Full());
  const size_t after_key = 2 + Full().identity_key.size();
  const size_t after_sig = after_key + 2 + Full().identity_sig.size();
  // With a tag and a length byte for each field, the ends are at 8 for the key, 74 for the
  // signature and 96 for the extensions.
  const std::set<size_t> boundaries = {0, after_key, after_sig, wire.size()};
  for (size_t len = 0; len <= wire.size(); ++len) {
    Bytes prefix(wire.begin(), wire.begin() + len);
    auto got = DecodePayload(prefix);
    EXPECT_EQ(got.has_value(), boundaries.count(len) == 1) << "prefix " << len;
    if (got) {
      // Encoding the result again must give the same prefix, so an accepted prefix was read
      // completely.
      EXPECT_EQ(EncodePayload(*got), prefix) << "prefix " << len;
    }
  }
}

}  // namespace
}  // namespace emberlane::p2p::noise
