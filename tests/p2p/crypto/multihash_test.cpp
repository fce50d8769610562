/*
 * Checks multihashes, which are a hash code, a digest length and the digest, with code and length
 * written as varints. Sum hashes its input and wraps the result, Encode wraps bytes that are
 * already a digest, and Decode splits a buffer back into code and digest.
 */
#include "p2p/crypto/multihash.h"

#include <gtest/gtest.h>

namespace emberlane::p2p::multihash {
namespace {

// Dereferences without a check, so the text has to be valid hex.
Bytes Hex(const char* h) { return *HexDecode(h); }

// From the multihash test vectors: sha2-256, whole and truncated. The inputs
// are hashed as the text written there.
TEST(Multihash, MatchesTheSha256Vectors) {
  // In the first row 12 is the code for sha2-256, 0a is the length 10, and the first ten bytes of
  // the full digest follow.
  struct Case {
    const char* input;
    size_t bytes;
    const char* mh;
  } cases[] = {
      {"431fb5d4c9b735ba1a34d0df045118806ae2336f2c", 10, "120affb31f07aa15348368c9"},
      {"431fb5d4c9b735ba1a34d0df045118806ae2336f2c", 20, "1214ffb31f07aa15348368c90c73a834dbf9f8710365"},
      {"431fb5d4c9b735ba1a34d0df045118806ae2336f2c", 32,
       "1220ffb31f07aa15348368c90c73a834dbf9f8710365860fa0fd4ddce9ac2782cc17"},
      {"2d6db2d7882fa8b7d56e74b8e24036deb475de8c94", 32,
       "12203afa34fba2f3572ac56d80f52002e8727dd95f17a2e7c9376a3147a96d3e78ac"},
      {"f6896cafdd752d9615f22017dfce1a281fb0598038", 20, "12144577ee99ca45b00bae3afe7f3a50cbafb109ef1a"},
  };
  for (const auto& c : cases) {
    auto mh = Sum(kSha2_256, AsBytes(c.input), c.bytes);
    ASSERT_TRUE(mh);
    EXPECT_EQ(HexEncode(*mh), c.mh);
    auto view = Decode(*mh);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->code, kSha2_256);
    EXPECT_EQ(view->digest.size(), c.bytes);
  }
  // Leaving out the length keeps the whole 32-byte digest.
  EXPECT_EQ(HexEncode(*Sum(kSha2_256, AsBytes("431fb5d4c9b735ba1a34d0df045118806ae2336f2c"))),
            "1220ffb31f07aa15348368c90c73a834dbf9f8710365860fa0fd4ddce9ac2782cc17");
  // A truncated digest is allowed, but SHA-256 has only 32 bytes to give, so 33 is refused.
  EXPECT_FALSE(Sum(kSha2_256, Bytes{1}, 33));
  EXPECT_FALSE(Sum(0x13, Bytes{1}));  // sha2-512 is not offered
}

TEST(Multihash, IdentityCarriesTheDataItself) {
  EXPECT_EQ(HexEncode(*Sum(kIdentity, AsBytes("abc"))), "0003616263");
  EXPECT_EQ(HexEncode(Encode(kIdentity, Bytes{})), "0000");
  // 200 is above 127, so the length takes two varint bytes, c8 01, after the code 00.
  Bytes big(200, 7);
  Bytes mh = Encode(kIdentity, big);
  EXPECT_EQ(HexEncode(ByteSpan(mh).first(3)), "00c801");
  auto view = Decode(mh);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->digest.size(), 200u);
}

TEST(Multihash, DecodeRejectsMalformedBuffers) {
  // In 8000 the code zero is spelled with two bytes where one would do. In 0080 the code is
  // complete, but the length byte announces another that never comes.
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"", "multihash shorter than 2 bytes"},
      {"12", "multihash shorter than 2 bytes"},
      {"1220", "multihash states a digest of 32 bytes but 0 follow"},
      {"120100ff", "multihash states a digest of 1 bytes but 2 follow"},
      {"8000", "multihash code varint not minimally encoded"},
      {"0080", "multihash truncated in its length"},
      {"ffffffffffffffffff01", "multihash code varint too long"},
  };
  for (const auto& c : cases) {
    auto r = Decode(Hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().message(), c.error) << c.hex;
    EXPECT_TRUE(r.error().is(ErrorKind::kInvalid));
  }
  // Codes other than the two we hash with still decode.
  auto view = Decode(Hex("1302abcd"));
  ASSERT_TRUE(view);
  // This is the code that Sum refuses above: Decode needs only a consistent length, not a hash it
  // can compute.
  EXPECT_EQ(view->code, 0x13u);
}

}  // namespace
}  // namespace emberlane::p2p::multihash
