/*
 * Checks key parsing, serialisation, signing and verification for the four key types, along with
 * SHA-256 and random bytes. Most tests decode hex from kKeyVectors, pass it through
 * UnmarshalPrivateKey or UnmarshalPublicKey, and compare what Marshal, Sign or GetPublic gives
 * back. Others build their input by hand with KeyProto or Concat, or have OpenSSL generate a key
 * and turn it into DER for FromRaw. Several tests pick vectors by position and strip a fixed
 * number of header bytes, so they rely on the table's order: Ed25519, secp256k1, ECDSA, RSA. The
 * parsers return a result that converts to false on failure, which is why ASSERT_TRUE comes before
 * a dereference.
 */
#include "p2p/crypto/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "p2p/crypto/vectors.h"

namespace emberlane::p2p::crypto {
namespace {

using testing::kKeyVectors;
using testing::kSignedMessage;

// Bad hex is recorded as a failure here, but the test carries on with empty bytes, because a fatal
// ASSERT cannot be used in a function that returns a value.
Bytes Hex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

// HexEncode writes lower case, so vector text is lowered before the two are compared. The lambda
// takes unsigned char because std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Joins the parts in order. The spans only refer to their bytes, so these have to stay alive until
// the call returns.
Bytes Concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The protobuf serialisation of a key, built by hand for the tests.
Bytes KeyProto(int type, ByteSpan data) {
  // A protobuf tag is the field number shifted left by three, plus the wire type: 0x08 is field 1
  // as a varint and 0x12 is field 2 as length-delimited bytes. The type is written as a single
  // byte, which is a complete varint only for values below 0x80.
  Bytes out = {0x08, static_cast<uint8_t>(type), 0x12};
  size_t n = data.size();
  // The length goes out as a varint, seven bits at a time with the lowest first, and the top bit
  // marks that more follow. A length of 96 is the single byte 60, while 550 gives a6 (0x26 with
  // the top bit set) and then 04.
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n) | 0x80);
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The DER encoding of an OpenSSL object, for keys that the vectors do not
// cover: DerOf(i2d_PUBKEY, key) and the like.
template <class T>
Bytes DerOf(int (*i2d)(const T*, unsigned char**), const T* obj) {
  // Given a null buffer pointer, an i2d function allocates the output itself and leaves it for the
  // caller to release with OPENSSL_free. On failure it returns a negative count, which std::max
  // turns into an empty range so that the result is empty.
  unsigned char* buf = nullptr;
  int n = i2d(obj, &buf);
  Bytes out(buf, buf + std::max(n, 0));
  OPENSSL_free(buf);
  return out;
}
// SubjectPublicKeyInfo, the DER form that FromRaw expects for RSA and ECDSA public keys.
Bytes SpkiOf(EVP_PKEY* k) { return DerOf(i2d_PUBKEY, k); }
// For the key kinds used here this is PKCS#1 for RSA and SEC1 for EC, the two forms the private
// key parser asks for in its error messages.
Bytes TypeSpecificPrivateOf(EVP_PKEY* k) { return DerOf(i2d_PrivateKey, k); }
// Wraps the key in a PKCS#8 PrivateKeyInfo. EVP_PKEY2PKCS8 returns a new object owned by this
// function, so it is freed once its DER has been copied out.
Bytes Pkcs8Of(EVP_PKEY* k) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  Bytes out = DerOf(i2d_PKCS8_PRIV_KEY_INFO, p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

TEST(Keys, ReadTheLibp2pVectorsAndWriteThemBackUnchanged) {
  for (const auto& v : kKeyVectors) {
    SCOPED_TRACE(v.name);
    auto priv = UnmarshalPrivateKey(Hex(v.private_key));
    // This must be an ASSERT: the lines after it dereference priv, which holds an error instead of
    // a key if parsing failed. The same pattern recurs throughout these tests.
    ASSERT_TRUE(priv) << priv.error().message();
    EXPECT_TRUE(priv->valid());
    EXPECT_EQ(priv->type(), v.type);
    EXPECT_EQ(HexEncode(priv->Marshal()), Lower(v.private_key));
    // The public key derived from the private key is the vector's.
    EXPECT_EQ(HexEncode(priv->GetPublic().Marshal()), Lower(v.public_key));

    auto pub = UnmarshalPublicKey(Hex(v.public_key));
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(pub->type(), v.type);
    EXPECT_EQ(HexEncode(pub->Marshal()), Lower(v.public_key));
    // Ties the two parsing paths together: the key read from public bytes has to equal the one
    // derived from the private key under operator== as well as in its serialised form.
    EXPECT_EQ(*pub, priv->GetPublic());
  }
}

TEST(Keys, VerifyGoLibp2pSignaturesAndSignLikeIt) {
  ByteSpan msg = AsBytes(kSignedMessage);
  for (const auto& v : kKeyVectors) {
    SCOPED_TRACE(v.name);
    auto pub = UnmarshalPublicKey(Hex(v.public_key));
    ASSERT_TRUE(pub);
    Bytes theirs = Hex(v.signature);
    EXPECT_TRUE(pub->Verify(msg, theirs));
    EXPECT_FALSE(pub->Verify(AsBytes("emberlane signed messagE"), theirs));

    auto priv = UnmarshalPrivateKey(Hex(v.private_key));
    ASSERT_TRUE(priv);
    auto ours = priv->Sign(msg);
    ASSERT_TRUE(ours) << ours.error().message();
    // Schemes that draw randomness while signing can produce different bytes each time, so an
    // exact comparison is made only for vectors flagged as deterministic. The others are covered
    // by the Verify call that follows.
    if (v.deterministic) {
      EXPECT_EQ(HexEncode(*ours), v.signature);
    }
    EXPECT_TRUE(pub->Verify(msg, *ours));

    // A changed byte anywhere in the signature fails, as does another
    // key type's signature.
    for (size_t i = 0; i < ours->size(); i += 7) {
      // Works on a fresh copy, so exactly one bit differs from the good signature in each round.
      // With a step of 7, a 64-byte signature is tried at bytes 0, 7 and so on up to 63, ten
      // places in total.
      Bytes bad = *ours;
      bad[i] ^= 0x10;
      EXPECT_FALSE(pub->Verify(msg, bad)) << "byte " << i;
    }
    for (const auto& other : kKeyVectors) {
      // Comparing addresses skips the vector under test itself; both loops use references into the
      // same array, so equal addresses mean the same entry.
      if (&other != &v) {
        EXPECT_FALSE(pub->Verify(msg, Hex(other.signature))) << other.name;
      }
    }
    EXPECT_FALSE(pub->Verify(msg, Bytes{}));
  }
}

TEST(Keys, Ed25519MatchesRfc8032) {
  // RFC 8032 section 7.1, test 1 (empty message) and test 2.
  auto key = PrivateKey::Ed25519FromSeed(Hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  ASSERT_TRUE(key);
  EXPECT_EQ(HexEncode(key->GetPublic().raw()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing uses no randomness, so the whole 64-byte signature can be compared with the
  // published one.
  EXPECT_EQ(HexEncode(*key->Sign(Bytes{})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
            "5f0595bbe24655141438e7a100b");
  auto key2 = PrivateKey::Ed25519FromSeed(Hex("4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108"));
  ASSERT_TRUE(key2);
  EXPECT_EQ(HexEncode(key2->GetPublic().raw()), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // The message here is the single byte 0x72, given as hex and not as text.
  EXPECT_EQ(HexEncode(*key2->Sign(Hex("72"))),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
            "eaeb4302aeeb00d291612bb0c00");
  // A seed has to be exactly 32 bytes; one byte short is refused and not padded.
  EXPECT_FALSE(PrivateKey::Ed25519FromSeed(Bytes(31, 1)));
}

TEST(Keys, Ed25519KeyFileLayout) {
  auto key = PrivateKey::Ed25519FromSeed(Bytes(32, 0x42));
  ASSERT_TRUE(key);
  Bytes file = key->Marshal();
  // Four header bytes plus 64 bytes of data. The header 08 01 12 40 says type 1 and a data length
  // of 0x40, which is 64: the 32-byte seed followed by the 32-byte public key.
  ASSERT_EQ(file.size(), 68u);
  EXPECT_EQ(HexEncode(ByteSpan(file).first(4)), "08011240");
  EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 36), Bytes(32, 0x42));
  EXPECT_EQ(Bytes(file.begin() + 36, file.end()), key->GetPublic().raw());
  Bytes pub = key->GetPublic().Marshal();
  // Here the header ends in 0x20, for 32 bytes of public key, so the total is 4 + 32.
  ASSERT_EQ(pub.size(), 36u);
  EXPECT_EQ(HexEncode(ByteSpan(pub).first(4)), "08011220");
  // 36 bytes are twelve groups of three, which base64 turns into 12 * 4 = 48 characters with no
  // padding.
  EXPECT_EQ(Base64Encode(pub).size(), 48u);
}

TEST(Keys, Ed25519ReadsTheOlder96ByteFormOnlyWhenBothCopiesAgree) {
  Bytes v = Hex(kKeyVectors[0].private_key);
  // Vector 0 has to be the Ed25519 key, since the offsets 4 and 32 used here fit only its layout.
  ByteSpan data = ByteSpan(v).subspan(4);  // seed || public
  ByteSpan pub = data.subspan(32);
  // The 96-byte data is seed, public key, public key again. KeyProto writes the new length,
  // because the header in the vector says 64.
  auto old = UnmarshalPrivateKey(KeyProto(1, Concat({data, pub})));
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->Marshal(), v);  // written back in the 64-byte form

  Bytes other_pub(pub.begin(), pub.end());
  // One flipped bit is enough to make this copy differ, while the first copy inside data still
  // matches the seed. The error expected below is therefore about the copies and not about the
  // seed.
  other_pub[5] ^= 1;
  auto mismatch = UnmarshalPrivateKey(KeyProto(1, Concat({data, other_pub})));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "unmarshal private key: ed25519 private key: the two copies of the public key differ");

  // A stored public key that does not belong to the seed.
  auto wrong = UnmarshalPrivateKey(KeyProto(1, Concat({data.first(32), other_pub})));
  // With 64 bytes there is just one stored public key, so no second copy can disagree. The fault
  // shows up when the stored key is compared with the one derived from the seed.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unmarshal private key: ed25519 private key: public key does not match the seed");
}

TEST(Keys, Secp256k1ReadsUncompressedPointsAndWritesThemCompressed) {
  auto pub = PublicKey::FromRaw(KeyType::kSecp256k1,
                                Hex("047777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca991b41b30efa52"
                                    "b659e9db235c31f9975578a17e2b356a6b84837b5b45c555cfb1"));
  // An uncompressed point is 04, x and y, 65 bytes in all. The compressed form keeps x and
  // replaces y by its parity in the first byte: y ends in b1 here, which is odd, so the output
  // starts with 03 and takes 33 bytes.
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(HexEncode(pub->Marshal()), kKeyVectors[1].public_key);
  EXPECT_TRUE(pub->Verify(AsBytes(kSignedMessage), Hex(kKeyVectors[1].signature)));
}

TEST(Keys, Secp256k1SignaturesHaveLowS) {
  auto key = UnmarshalPrivateKey(Hex(kKeyVectors[1].private_key));
  ASSERT_TRUE(key);
  // This is (n - 1) / 2 for the curve's group order n. If (r, s) verifies as plain ECDSA then so
  // does (r, n - s), and keeping S in the lower half leaves one accepted choice of the two.
  const std::string half = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
  // Without the low-S step, S would land in the upper half for roughly every second message, so
  // forty messages passing by chance is about a one in 2^40 event.
  for (int i = 0; i < 40; ++i) {
    std::string msg = "message " + std::to_string(i);
    auto sig = key->Sign(AsBytes(msg));
    ASSERT_TRUE(sig);
    ASSERT_TRUE(key->GetPublic().Verify(AsBytes(msg), *sig));
    // DER: 30 len 02 rlen r 02 slen s
    const Bytes& d = *sig;
    ASSERT_EQ(d[0], 0x30);
    // Skips 30, len, 02 and rlen, then r itself. With an r of 32 bytes the tag of S is at 36; when
    // r needs a leading zero byte it is 33 bytes long and the tag is at 37.
    size_t s_at = 4 + d[3];
    ASSERT_EQ(d[s_at], 0x02);
    size_t slen = d[s_at + 1];
    // DER integers are signed, so a value with its top bit set gets a 00 in front and grows to 33
    // bytes. A low S never needs that. The limit also keeps the subtraction 64 - s.size() below
    // from wrapping around.
    ASSERT_LE(slen, 32u) << "S with its top bit set";
    std::string s = HexEncode(ByteSpan(d).subspan(s_at + 2, slen));
    // Left padding to 64 digits makes comparing the strings the same as comparing the numbers. A
    // 31-byte S gives 62 digits and gets two zeros.
    s = std::string(64 - s.size(), '0') + s;
    EXPECT_LE(s, half);
  }
}

TEST(Keys, SignAndVerifyWithGeneratedKeysOfEveryType) {
  // The fixed sizes are the 4-byte protobuf header plus the key: 32 bytes for Ed25519, 33 for a
  // compressed secp256k1 point and 91 for the SubjectPublicKeyInfo of a P-256 key.
  struct Case {
    KeyType type;
    size_t marshalled_public_size;  // 0: not fixed
  } cases[] = {{KeyType::kEd25519, 36}, {KeyType::kSecp256k1, 37}, {KeyType::kECDSA, 95}, {KeyType::kRSA, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(KeyTypeName(c.type)));
    auto key = PrivateKey::Generate(c.type);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->type(), c.type);
    if (c.marshalled_public_size) {
      EXPECT_EQ(key->GetPublic().Marshal().size(), c.marshalled_public_size);
    }

    // Reading the key back and serialising it again has to give identical bytes, for freshly
    // generated keys as well as for the vectors.
    auto again = UnmarshalPrivateKey(key->Marshal());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Marshal(), key->Marshal());
    EXPECT_EQ(again->GetPublic(), key->GetPublic());

    auto sig = key->Sign(AsBytes("payload"));
    ASSERT_TRUE(sig);
    auto pub = UnmarshalPublicKey(key->GetPublic().Marshal());
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->Verify(AsBytes("payload"), *sig));
    EXPECT_FALSE(pub->Verify(AsBytes("payloaD"), *sig));
    // A second key of the same type shows that the signature is bound to the key, and that
    // Generate does not return the same key twice.
    auto other = PrivateKey::Generate(c.type);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->GetPublic().Verify(AsBytes("payload"), *sig));
    EXPECT_NE(other->GetPublic(), key->GetPublic());
  }
  // The optional second argument is the RSA size in bits. Generation refuses 1024 bits, just as
  // reading an existing key of that size does.
  EXPECT_FALSE(PrivateKey::Generate(KeyType::kRSA, 1024));
  EXPECT_FALSE(PrivateKey::Generate(static_cast<KeyType>(9)));
}

TEST(Keys, EmptyKeysNeitherSignNorVerify) {
  PrivateKey priv;
  EXPECT_FALSE(priv.valid());
  EXPECT_FALSE(priv.Sign(AsBytes("x")));
  PublicKey pub;
  EXPECT_FALSE(pub.valid());
  // Verify returns a plain bool, so an empty key shows up as a signature that does not verify and
  // not as a separate error.
  EXPECT_FALSE(pub.Verify(AsBytes("x"), Bytes(64)));
}

TEST(Keys, ProtobufFieldsInAnyOrderAndUnknownFieldsAreRead) {
  Bytes pub = Hex(kKeyVectors[0].public_key);
  // Drops the four header bytes 08 01 12 20, leaving the bare 32-byte key to be placed behind a
  // data tag of its own.
  ByteSpan raw = ByteSpan(pub).subspan(4);
  // Data first, then type.
  auto reversed = UnmarshalPublicKey(Concat({Hex("1220"), raw, Hex("0801")}));
  ASSERT_TRUE(reversed) << reversed.error().message();
  EXPECT_EQ(reversed->Marshal(), pub);
  // Unknown fields of every wire type are skipped.
  auto extra = UnmarshalPublicKey(Concat({pub, Hex("1801"), Hex("2203616263"), Hex("290102030405060708"),
                                          Hex("2d01020304")}));
  // The extras are 18 01 (field 3, varint), 22 03 and three bytes (field 4, length-delimited), 29
  // and eight bytes (field 5, fixed64), and 2d and four bytes (field 5, fixed32). They are not
  // kept: Marshal writes back only type and data.
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->Marshal(), pub);
  // RSA is type 0, and its type field is still written.
  EXPECT_EQ(HexEncode(ByteSpan(UnmarshalPublicKey(Hex(kKeyVectors[3].public_key))->Marshal()).first(4)), "080012a6");
}

TEST(Keys, MalformedInputIsReportedWithWhatIsWrong) {
  // Reading the short inputs takes the tag rule, field number times eight plus wire type: 0a is
  // field 1 with type 2, 10 is field 2 with type 0, and 1b is field 3 with type 3. In 088100 the
  // varint 81 00 spells 1 with a needless second byte. In 08011205aabb five bytes are promised and
  // two follow. The DER cases carry 05 00, a NULL, which is well-formed DER but not a key.
  struct Case {
    std::string hex;
    const char* error;
  } cases[] = {
      {"", "missing key type"},
      {"0801", "missing key data"},
      {"1200", "missing key type"},
      {"08041200", "unknown key type 4"},
      {"08011205aabb", "truncated protobuf field 2"},
      {"0a00", "protobuf field 1 has wire type 2"},
      {"1001", "protobuf field 2 has wire type 0"},
      {"1b", "unsupported protobuf wire type 3"},
      {"0080", "protobuf field number 0"},
      {"08", "truncated protobuf varint"},
      {"088100", "malformed protobuf varint"},
      {"0801121f" + std::string(62, 'a'), "ed25519 public key must be 32 bytes, got 31"},
      {"08021220" + std::string(64, '0'), "secp256k1 public key must be a 33-byte compressed or 65-byte uncompressed point"},
      {"08021221" + std::string("05") + std::string(64, '1'), "secp256k1 public key must be a 33-byte compressed or 65-byte uncompressed point"},
      {"08021221" + std::string("02") + std::string(64, 'f'), "secp256k1 public key is not a point on the curve"},
      {"080012020500", "malformed RSA public key (want DER SubjectPublicKeyInfo)"},
      {"080312020500", "malformed ECDSA public key (want DER SubjectPublicKeyInfo)"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalPublicKey(Hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    // The text is compared in full, including the prefix that UnmarshalPublicKey puts in front, so
    // rewording an error means updating this table.
    EXPECT_EQ(r.error().message(), std::string("unmarshal public key: ") + c.error) << c.hex;
    EXPECT_TRUE(r.error().is(ErrorKind::kInvalid)) << c.hex;
  }

  // A secp256k1 private key is a scalar from 1 to n - 1, so both zero and n itself are refused;
  // the long value is n. A bare 32-byte Ed25519 seed is not accepted in this format either, as the
  // public key has to follow it.
  struct PrivCase {
    std::string hex;
    const char* error;
  } priv_cases[] = {
      {"", "missing key type"},
      {"08011220" + std::string(64, 'a'), "ed25519 private key must be 64 or 96 bytes, got 32"},
      {"08021220" + std::string(64, '0'), "secp256k1 private key is out of range"},
      {"08021220fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "secp256k1 private key is out of range"},
      {"0802121f" + std::string(62, '1'), "secp256k1 private key must be 32 bytes, got 31"},
      {"080012020500", "malformed RSA private key (want DER PKCS#1)"},
      {"080312020500", "malformed ECDSA private key (want DER SEC1)"},
  };
  for (const auto& c : priv_cases) {
    auto r = UnmarshalPrivateKey(Hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().message(), std::string("unmarshal private key: ") + c.error) << c.hex;
  }
  // The largest valid secp256k1 scalar is n - 1.
  EXPECT_TRUE(UnmarshalPrivateKey(Hex("08021220fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140")));
}

TEST(Keys, RsaKeysOutsideTheAllowedSizesAreRefused) {
  EVP_PKEY* small = EVP_RSA_gen(1024);
  ASSERT_NE(small, nullptr);
  // FromRaw takes the key data without the protobuf wrapper, and its errors come without the
  // "unmarshal" prefix.
  auto pub = PublicKey::FromRaw(KeyType::kRSA, SpkiOf(small));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().message(), "RSA key of 1024 bits is below the 2048-bit minimum");
  // The size limit applies to both halves of the key, so the private form is tried separately, in
  // PKCS#1.
  auto priv = PrivateKey::FromRaw(KeyType::kRSA, TypeSpecificPrivateOf(small));
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().message(), "RSA key of 1024 bits is below the 2048-bit minimum");
  EVP_PKEY_free(small);
}

TEST(Keys, DerMustBeExactlyOneStructureOfTheRightKind) {
  Bytes rsa_spki = Hex(kKeyVectors[3].public_key);
  rsa_spki.erase(rsa_spki.begin(), rsa_spki.begin() + 5);  // 08 00 12 a6 04
  ASSERT_TRUE(PublicKey::FromRaw(KeyType::kRSA, rsa_spki));
  // The bytes are a valid RSA key, but the caller's type has to agree with the algorithm named
  // inside the DER.
  EXPECT_FALSE(PublicKey::FromRaw(KeyType::kECDSA, rsa_spki));
  Bytes trailing = rsa_spki;
  // A DER decoder stops at the end of the first structure, so leftover bytes are noticed only if
  // the consumed length is checked against the input.
  trailing.push_back(0);
  EXPECT_FALSE(PublicKey::FromRaw(KeyType::kRSA, trailing));

  Bytes ec_priv = Hex(kKeyVectors[2].private_key);
  // Only four bytes are removed here, against five for RSA: the length 0x79 (121) fits in one
  // varint byte, while a6 04 (550) needs two.
  ec_priv.erase(ec_priv.begin(), ec_priv.begin() + 4);  // 08 03 12 79
  ASSERT_TRUE(PrivateKey::FromRaw(KeyType::kECDSA, ec_priv));
  EXPECT_FALSE(PrivateKey::FromRaw(KeyType::kRSA, ec_priv));
  trailing = ec_priv;
  trailing.push_back(0);
  EXPECT_FALSE(PrivateKey::FromRaw(KeyType::kECDSA, trailing));

  // The same EC key wrapped in PKCS#8 is not the SEC1 form.
  EVP_PKEY* p256 = EVP_EC_gen("P-256");
  ASSERT_NE(p256, nullptr);
  // Accepting the plain form of this same key first shows that the next refusal is due to the
  // PKCS#8 wrapper and not to the key.
  EXPECT_TRUE(PrivateKey::FromRaw(KeyType::kECDSA, TypeSpecificPrivateOf(p256)));
  EXPECT_FALSE(PrivateKey::FromRaw(KeyType::kECDSA, Pkcs8Of(p256)));
  EVP_PKEY_free(p256);
}

TEST(Keys, EcdsaKeysOnOtherNistCurvesWorkButSecp256k1IsNotEcdsa) {
  for (const char* curve : {"P-384", "P-521"}) {
    EVP_PKEY* k = EVP_EC_gen(curve);
    ASSERT_NE(k, nullptr);
    // The private key goes in as SEC1 and the public key as SubjectPublicKeyInfo, both from one
    // OpenSSL key, so the verification below also shows that the two encodings belong together.
    auto priv = PrivateKey::FromRaw(KeyType::kECDSA, TypeSpecificPrivateOf(k));
    ASSERT_TRUE(priv) << curve << ": " << priv.error().message();
    auto sig = priv->Sign(AsBytes("m"));
    ASSERT_TRUE(sig);
    auto pub = PublicKey::FromRaw(KeyType::kECDSA, SpkiOf(k));
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->Verify(AsBytes("m"), *sig));
    EVP_PKEY_free(k);
  }
  EVP_PKEY* k1 = EVP_EC_gen("secp256k1");
  ASSERT_NE(k1, nullptr);
  // OpenSSL can encode a secp256k1 key as an ordinary EC SubjectPublicKeyInfo, so the curve has to
  // be checked after the DER has parsed. That curve has a key type of its own, with raw points in
  // place of DER.
  auto pub = PublicKey::FromRaw(KeyType::kECDSA, SpkiOf(k1));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().message(), "unsupported ecdsa curve secp256k1");
  EVP_PKEY_free(k1);
}

// Every prefix and every one-byte change of every vector is either refused
// with an error or read as a usable key; nothing crashes or hangs.
TEST(Keys, DamagedInputNeverCrashes) {
  for (const auto& v : kKeyVectors) {
    SCOPED_TRACE(v.name);
    for (const char* hex : {v.private_key, v.public_key}) {
      // Compares pointers, not text: hex is one of the two pointers in the list above.
      const bool is_private = hex == v.private_key;
      // Returns whether the bytes gave a usable key. Private keys are also made to sign, which
      // exercises damaged key material beyond the parser.
      auto read = [&](ByteSpan b) -> bool {
        if (is_private) {
          auto k = UnmarshalPrivateKey(b);
          return k && k->Sign(AsBytes("x")).has_value();
        }
        auto k = UnmarshalPublicKey(b);
        return k && k->valid();
      };
      Bytes good = Hex(hex);
      // The uncut input is left out, since cut stays below the size. A proper prefix has to fail:
      // either a field is missing or the stated length exceeds the bytes that follow.
      for (size_t cut = 0; cut < good.size(); ++cut) {
        EXPECT_FALSE(read(ByteSpan(good).first(cut))) << "prefix " << cut;
      }
      // An RSA private key takes a signature to check, so it gets a sample:
      // one byte in 29, one change each.
      const bool sample = is_private && v.type == KeyType::kRSA;
      for (size_t i = 0; i < good.size(); i += sample ? 29 : 1) {
        // The masks flip the lowest bit, the top bit and the whole byte. In a tag or length byte
        // these change the wire type, the varint continuation, or both.
        for (uint8_t mask : {0x01, 0x80, 0xff}) {
          Bytes bad = good;
          bad[i] ^= mask;
          // The result is ignored on purpose, since a changed input can still be a valid key:
          // altering one bit of a secp256k1 scalar usually gives another scalar in range.
          read(bad);
          if (sample) break;
        }
      }
    }
  }
}

TEST(Crypto, Sha256AndRandomBytes) {
  EXPECT_EQ(HexEncode(Sha256(Bytes{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  uint8_t a[32] = {};
  uint8_t b[32] = {};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Both buffers start as zeros, so a call that reported success without writing would leave them
  // equal and fail here. Two random 32-byte values match with a chance of 1 in 2^256.
  EXPECT_FALSE(std::equal(std::begin(a), std::end(a), std::begin(b)));
  // An empty request succeeds and is not treated as an error.
  EXPECT_TRUE(RandomBytes(std::span<uint8_t>()));
}

}  // namespace
}  // namespace emberlane::p2p::crypto
