/*
 * Checks Base64 and hex in both directions, with inputs the decoders must refuse.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

namespace emberlane {
namespace {

TEST(Base64, RoundTripsAndRejectsBadInput) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
  }
  // In order: a length that is no multiple of four, one symbol (6 bits) for a whole byte, a
  // character outside the alphabet, padding in front, padding before more data.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Hex, RoundTrips) {
  Bytes b = {0x00, 0xab, 0x10};
  EXPECT_EQ(HexEncode(b), "00ab10");
  EXPECT_EQ(*HexDecode("00AB10"), b);
  // An odd digit count cannot fill whole bytes.
  EXPECT_FALSE(HexDecode("0"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace emberlane
