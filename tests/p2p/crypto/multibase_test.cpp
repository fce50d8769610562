/*
 * Checks text encodings of bytes: the multibase functions, which put a one-character prefix in
 * front to name the base, and the plain Base58 and Base32 functions, which have none. Known
 * vectors go through Encode and back through Decode, which also reports the base it found. Further
 * tests cover mixed letter case, malformed text and round trips at a range of lengths, with
 * attention to leading zero bytes and leftover bits.
 */
#include "p2p/crypto/multibase.h"

#include <gtest/gtest.h>

namespace emberlane::p2p::multibase {
namespace {

// Builds the string from a range, so zero bytes inside the data are kept.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The multibase test vectors for every base we read and write: each plain
// text encoded in each base, with the prefix.
TEST(Multibase, MatchesTheMultibaseVectors) {
  struct Case {
    Encoding encoding;
    // Plain texts that start with zero bytes are built with an explicit length, because
    // construction from a bare literal would stop at the first zero. Ten bytes are 80 bits,
    // exactly 16 base32 characters, so the padded form has no '='; eleven bytes take 18 characters
    // and six '='. Each leading zero byte becomes 00 in base16, one 0 in base36 and one 1 in
    // base58.
    std::string plain, text;
  } cases[] = {
      {Encoding::kBase16, "yes mani !", "f796573206d616e692021"},
      {Encoding::kBase16Upper, "yes mani !", "F796573206D616E692021"},
      {Encoding::kBase32, "yes mani !", "bpfsxgidnmfxgsibb"},
      {Encoding::kBase32Upper, "yes mani !", "BPFSXGIDNMFXGSIBB"},
      {Encoding::kBase32Pad, "yes mani !", "cpfsxgidnmfxgsibb"},
      {Encoding::kBase32PadUpper, "yes mani !", "CPFSXGIDNMFXGSIBB"},
      {Encoding::kBase36, "yes mani !", "k2lcpzo5yikidynfl"},
      {Encoding::kBase36Upper, "yes mani !", "K2LCPZO5YIKIDYNFL"},
      {Encoding::kBase58Btc, "yes mani !", "z7paNL19xttacUY"},
      {Encoding::kBase64, "yes mani !", "meWVzIG1hbmkgIQ"},
      {Encoding::kBase64Pad, "yes mani !", "MeWVzIG1hbmkgIQ=="},
      {Encoding::kBase64Url, "yes mani !", "ueWVzIG1hbmkgIQ"},
      {Encoding::kBase64UrlPad, "yes mani !", "UeWVzIG1hbmkgIQ=="},
      {Encoding::kBase16, std::string("\0yes mani !", 11), "f00796573206d616e692021"},
      {Encoding::kBase32, std::string("\0yes mani !", 11), "bab4wk4zanvqw42jaee"},
      {Encoding::kBase32Pad, std::string("\0yes mani !", 11), "cab4wk4zanvqw42jaee======"},
      {Encoding::kBase36, std::string("\0yes mani !", 11), "k02lcpzo5yikidynfl"},
      {Encoding::kBase58Btc, std::string("\0yes mani !", 11), "z17paNL19xttacUY"},
      {Encoding::kBase64, std::string("\0yes mani !", 11), "mAHllcyBtYW5pICE"},
      {Encoding::kBase64UrlPad, std::string("\0yes mani !", 11), "UAHllcyBtYW5pICE="},
      {Encoding::kBase16, std::string("\0\0yes mani !", 12), "f0000796573206d616e692021"},
      {Encoding::kBase32, std::string("\0\0yes mani !", 12), "baaahszltebwwc3tjeaqq"},
      {Encoding::kBase32PadUpper, std::string("\0\0yes mani !", 12), "CAAAHSZLTEBWWC3TJEAQQ===="},
      {Encoding::kBase36Upper, std::string("\0\0yes mani !", 12), "K002LCPZO5YIKIDYNFL"},
      {Encoding::kBase58Btc, std::string("\0\0yes mani !", 12), "z117paNL19xttacUY"},
      {Encoding::kBase64Pad, std::string("\0\0yes mani !", 12), "MAAB5ZXMgbWFuaSAh"},
      {Encoding::kBase16, "", "f"},
      {Encoding::kBase58Btc, "", "z"},
      {Encoding::kBase58Btc, std::string("\0", 1), "z1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.encoding, AsBytes(c.plain)), c.text);
    // Decode fills this in from the prefix. It is reset for each case, so a value left from the
    // previous one cannot satisfy the check.
    Encoding found{};
    auto decoded = Decode(c.text, &found);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
    EXPECT_EQ(Str(*decoded), c.plain) << c.text;
    EXPECT_EQ(found, c.encoding) << c.text;
  }
}

TEST(Multibase, CaseInsensitiveBasesAcceptEitherCase) {
  // The prefix names one case, yet the characters after it may mix both. For instance, the prefix
  // f is followed here by lower and upper case hex digits in one text.
  for (const char* text : {"f68656c6c6f20776F726C64", "F68656c6c6f20776F726C64", "bnbswy3dpeB3W64TMMQ",
                           "Bnbswy3dpeB3W64TMMQ", "cnbswy3dpeB3W64TMMQ======", "Cnbswy3dpeB3W64TMMQ======",
                           "kfUvrsIvVnfRbjWaJo", "KfUVrSIVVnFRbJWAJo"}) {
    auto decoded = Decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().message();
    EXPECT_EQ(Str(*decoded), "hello world") << text;
  }
}

TEST(Multibase, RejectsMalformedText) {
  // The case with surplus padding has 18 characters, the six '=' it needs and eight more. Its
  // length is still a multiple of eight, so the amount of padding has to be checked and not just
  // the total.
  for (const char* text : {
           "",                    // no prefix
           "Zabc",                // base58flickr is not read
           "1abc",                // reserved prefix
           "f0",                  // half a byte
           "fzz",                 // not hex
           "b0",                  // '0' is not base32
           "ba",                  // 5 bits: no whole byte
           "bab4",                // 15 bits: the last character carries no byte
           "bab4wk4zanvqw42jaee=",  // padding on the unpadded base
           "cab4wk4zanvqw42jaee",   // the padded base without its padding
           "cab4wk4zanvqw42jaee==============",  // a whole block of padding too many
           "z0OIl",               // characters outside base58btc
           "m!",                  // not base64
           "mA",                  // 6 bits
           "k-",                  // not base36
       }) {
    EXPECT_FALSE(Decode(text)) << text;
  }
  auto bad = Decode("z12O");
  ASSERT_FALSE(bad);
  // Positions count from after the multibase prefix: in z12O the 1 is byte 0, the 2 is byte 1 and
  // the O is byte 2.
  EXPECT_EQ(bad.error().message(), "illegal base58 data at input byte 2");
  EXPECT_TRUE(bad.error().is(ErrorKind::kInvalid));
}

TEST(Base58, KeepsLeadingZerosAndRoundTripsEveryLength) {
  EXPECT_EQ(Base58Encode(Bytes{}), "");
  // Leading zero bytes do not change the number that base58 encodes, so each is written as a 1 of
  // its own; otherwise three zeros and no bytes would look alike.
  EXPECT_EQ(Base58Encode(Bytes{0, 0, 0}), "111");
  EXPECT_EQ(*Base58Decode("111"), (Bytes{0, 0, 0}));
  EXPECT_EQ(Base58Encode(AsBytes("hello world")), "StV1DL6CwTryKyV");
  EXPECT_EQ(Base58Encode(Bytes{0, 0, 0x28, 0x7f, 0xb4, 0xcd}), "11233QC4");
  Bytes data;
  // The byte is appended after the check, so round n tests exactly n bytes, from 0 to 69.
  for (int n = 0; n < 70; ++n) {
    auto decoded = Base58Decode(Base58Encode(data));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, data) << n;
    // Every third byte is zero, starting with the first, so non-empty inputs have a leading zero
    // as well as zeros inside. The others vary with n: 48 for n = 1, 85 for n = 2, and 270 cut to
    // 14 for n = 7.
    data.push_back(static_cast<uint8_t>(n % 3 == 0 ? 0 : 37 * n + 11));
  }
}

TEST(Base32, RoundTripsEveryLength) {
  // RFC 4648 section 10, lower case and unpadded.
  const char* rfc[] = {"", "my", "mzxq", "mzxw6", "mzxw6yq", "mzxw6ytb", "mzxw6ytboi"};
  std::string plain = "foobar";
  // Takes the prefixes of "foobar" from 0 to 6 bytes, which covers each possible number of
  // leftover bits. One byte is 8 bits and needs two characters; five bytes are 40 bits and fill
  // eight exactly.
  for (size_t n = 0; n <= plain.size(); ++n) {
    EXPECT_EQ(Base32Encode(AsBytes(plain.substr(0, n))), rfc[n]);
    auto decoded = Base32Decode(rfc[n]);
    ASSERT_TRUE(decoded) << rfc[n];
    EXPECT_EQ(Str(*decoded), plain.substr(0, n));
  }
  // Decoding accepts upper case too, although Base32Encode writes lower case.
  EXPECT_EQ(Str(*Base32Decode("MZXW6YTBOI")), "foobar");
}

}  // namespace
}  // namespace emberlane::p2p::multibase
