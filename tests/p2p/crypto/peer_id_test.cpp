/*
 * Checks peer IDs, which are multihashes of a serialised public key, in their binary, base58 and
 * CID text forms. Short keys are carried whole in an identity multihash, so ExtractPublicKey can
 * recover them, while longer keys are represented by their SHA-256 digest. The tests derive IDs
 * from the vector keys, read them back from text and bytes, and compare the exact error for
 * malformed input. Parsing an ID and extracting its key are separate steps, and an ID can pass the
 * first and fail the second.
 */
#include "p2p/crypto/peer_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "p2p/crypto/multibase.h"
#include "p2p/crypto/vectors.h"

namespace emberlane::p2p {
namespace {

using testing::kKeyVectors;

// Dereferences without a check, so the input has to be valid hex.
Bytes Hex(std::string_view h) { return *HexDecode(h); }

TEST(PeerId, DerivedFromTheVectorKeysAsGoLibp2pDoes) {
  for (const auto& v : kKeyVectors) {
    SCOPED_TRACE(v.name);
    auto pub = crypto::UnmarshalPublicKey(Hex(v.public_key));
    ASSERT_TRUE(pub);
    auto id = PeerId::FromPublicKey(*pub);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->ToString(), v.peer_id);
    EXPECT_EQ(id->ToCidString(), v.cid);
    EXPECT_TRUE(id->MatchesPublicKey(*pub));
    auto priv = crypto::UnmarshalPrivateKey(Hex(v.private_key));
    ASSERT_TRUE(priv);
    // Going through the private key has to lead to the same identity as the stored public key.
    EXPECT_EQ(*PeerId::FromPublicKey(priv->GetPublic()), *id);

    // Both text forms read back to the same ID.
    EXPECT_EQ(*PeerId::Decode(v.peer_id), *id);
    EXPECT_EQ(*PeerId::Decode(v.cid), *id);
    EXPECT_EQ(*PeerId::FromBytes(id->bytes()), *id);
  }
}

TEST(PeerId, ShortKeysAreInlinedAndLongOnesHashed) {
  // Ed25519 (36 bytes serialised) and secp256k1 (37) are inlined; ECDSA and
  // RSA keys are longer than 42 bytes and hashed with SHA-256.
  for (const auto& v : kKeyVectors) {
    // Starts from the text alone, so a key found below can only have come from inside the ID.
    auto id = PeerId::Decode(v.peer_id);
    ASSERT_TRUE(id);
    auto key = id->ExtractPublicKey();
    if (v.type == crypto::KeyType::kEd25519 || v.type == crypto::KeyType::kSecp256k1) {
      EXPECT_EQ(id->bytes()[0], 0x00) << v.name;
      ASSERT_TRUE(key) << v.name;
      EXPECT_EQ(HexEncode(key->Marshal()), v.public_key);
    } else {
      EXPECT_EQ(HexEncode(ByteSpan(id->bytes()).first(2)), "1220") << v.name;
      ASSERT_FALSE(key) << v.name;
      EXPECT_EQ(key.error().message(), "peer ID does not embed its public key");
    }
  }
  // The expected bytes read as 00 for the identity code, 24 for a length of 36, then the
  // serialised key: 08 01 12 20 and 32 key bytes.
  auto ed = PeerId::Decode("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(HexEncode(ed->bytes()), "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
}

TEST(PeerId, EveryEd25519PeerIdStartsWith12D3KooW) {
  for (int i = 0; i < 20; ++i) {
    auto key = crypto::PrivateKey::GenerateEd25519();
    ASSERT_TRUE(key);
    auto id = PeerId::FromPublicKey(key->GetPublic());
    ASSERT_TRUE(id);
    std::string text = id->ToString();
    // The first six bytes, 00 24 08 01 12 20, are the same for every Ed25519 key. The leading zero
    // becomes the 1, and the other five fix the highest base58 digits whatever the 32 key bytes
    // are.
    EXPECT_EQ(text.substr(0, 8), "12D3KooW") << text;
    EXPECT_EQ(text.size(), 52u);
    // Two bytes of multihash header plus the 36-byte serialised key.
    EXPECT_EQ(id->bytes().size(), 38u);
    EXPECT_EQ(*PeerId::Decode(text), *id);
    // After the multibase prefix b, the CID starts with the bytes 01 72. Their first 15 bits are
    // 00000 00101 11001, which base32 writes as a, f, z.
    EXPECT_EQ(id->ToCidString().substr(0, 4), "bafz");
  }
}

TEST(PeerId, DecodesTheDocumentedExamplesInEveryForm) {
  auto sha = PeerId::Decode("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(sha);
  for (const char* text : {"bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
                           "BAFZBEIE5745RPV2M6TJYUUGYWY4D5EWRQGQQHFNF445HE3OMZPJBX5XQXE"}) {
    auto id = PeerId::Decode(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message();
    EXPECT_EQ(*id, *sha);
  }
  EXPECT_EQ(sha->ToCidString(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  // The same CID in base36 and base58btc multibase.
  Bytes cid = Hex("0172");
  // A CID is the version 01, the codec 72 for libp2p-key and then the multihash, which is exactly
  // what bytes() holds.
  cid.insert(cid.end(), sha->bytes().begin(), sha->bytes().end());
  for (auto enc : {multibase::Encoding::kBase36, multibase::Encoding::kBase58Btc, multibase::Encoding::kBase16}) {
    EXPECT_EQ(*PeerId::Decode(multibase::Encode(enc, cid)), *sha);
  }
  auto ed = PeerId::Decode("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->ToString(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_TRUE(ed->ExtractPublicKey());
  // A base36 IPNS-style name of an Ed25519 key.
  auto ipns = PeerId::Decode("k51qzi5uqu5dkwkqm42v9j9kqcam2jiuvloi16g72i4i4amoo2m8u3ol3mqu6s");
  ASSERT_TRUE(ipns);
  // ToString gives the base58 form whichever text form the ID was read from.
  EXPECT_EQ(ipns->ToString(), "12D3KooWNZuG8phqhoNK9KWcUhwfzA3biDKNCUNVWEaJgigr6Acj");
}

TEST(PeerId, RejectsTextsThatAreNotPeerIds) {
  // Texts starting with 1 or Qm are read as bare base58, the others by their multibase prefix.
  // "Qm" decodes to 05 62, so 0x62 = 98 is taken as the digest length. "11" is two zero bytes, an
  // identity multihash of nothing. "bai" decodes to the single byte 02, which is read as the CID
  // version.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "invalid peer ID: empty text"},
      {"1", "invalid peer ID: multihash shorter than 2 bytes"},
      {"Qm", "invalid peer ID: multihash states a digest of 98 bytes but 0 follow"},
      {"11", "invalid peer ID: identity multihash with an empty digest"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",
       "invalid peer ID: multihash states a digest of 2 bytes but 31 follow"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N0", "invalid peer ID: illegal base58 data at input byte 46"},
      {"x", "invalid peer ID: unsupported multibase encoding 'x'"},
      {"12D3KooW BAD", "invalid peer ID: illegal base58 data at input byte 8"},
      // dag-pb and raw CIDs are content, not peers.
      {"bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
       "invalid peer ID: CID codec 0x70 is not libp2p-key (0x72)"},
      {"zb2rhe5P4gXftAwvA4eXQ5HJwsER2owDyS9sKaQRRVQPn93bA",
       "invalid peer ID: CID codec 0x55 is not libp2p-key (0x72)"},
      {"b", "invalid peer ID: malformed CID"},
      {"bai", "invalid peer ID: unsupported CID version 2"},
      {std::string(300, '1'), "invalid peer ID: text too long"},
  };
  for (const auto& c : cases) {
    auto r = PeerId::Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
    EXPECT_TRUE(r.error().is(ErrorKind::kInvalid)) << c.text;
  }
}

TEST(PeerId, FromBytesAcceptsOnlyIdentityAndFullSha256Multihashes) {
  EXPECT_TRUE(PeerId::FromBytes(Hex("1220" + std::string(64, 'a'))));
  EXPECT_TRUE(PeerId::FromBytes(Hex("000401020304")));
  // Both the stated length and the rule for the code are checked. 1221 with 33 bytes is consistent
  // but the wrong size for SHA-256, while 1220 with 33 bytes contradicts itself. The message
  // prints the code in decimal, so 0x13 appears as 19.
  struct Case {
    std::string hex;
    const char* error;
  } cases[] = {
      {"", "invalid peer ID: multihash shorter than 2 bytes"},
      {"0000", "invalid peer ID: identity multihash with an empty digest"},
      {"1214" + std::string(40, 'a'), "invalid peer ID: sha2-256 multihash with a 20-byte digest"},
      {"1320" + std::string(64, 'a'), "invalid peer ID: multihash code 19 is neither identity nor sha2-256"},
      {"122100" + std::string(64, 'a'), "invalid peer ID: sha2-256 multihash with a 33-byte digest"},
      {"122000" + std::string(64, 'a'), "invalid peer ID: multihash states a digest of 32 bytes but 33 follow"},
  };
  for (const auto& c : cases) {
    auto r = PeerId::FromBytes(Hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().message(), c.error) << c.hex;
  }
}

TEST(PeerId, AnInlinedKeyMustHashToTheId) {
  // The secp256k1 vector key in its uncompressed form: a valid key, but not
  // in the canonical serialisation, so it is not the key of this identity
  // multihash.
  Bytes uncompressed = Hex(
      "0802124104"
      "7777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca991b41b30efa52b659e9db235c31f9975578a17e2b356a6b"
      "84837b5b45c555cfb1");
  // Identity code 00 and length 0x45, which is 69: four header bytes and the 65-byte uncompressed
  // point.
  Bytes mh = Hex("0045");
  mh.insert(mh.end(), uncompressed.begin(), uncompressed.end());
  auto id = PeerId::FromBytes(mh);
  // Reading the ID succeeds, because FromBytes looks at the multihash and not at the key inside.
  // The mismatch appears on extraction: this key serialises in compressed form to 37 bytes, so its
  // own ID would begin 00 25 and not 00 45.
  ASSERT_TRUE(id);
  auto key = id->ExtractPublicKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "peer ID embeds a key that does not hash to it");
  // An identity multihash of something that is not a key.
  auto junk = PeerId::FromBytes(Hex("0003616263"));
  // Likewise accepted as an ID, although the three bytes abc cannot be read as a key.
  ASSERT_TRUE(junk);
  EXPECT_FALSE(junk->ExtractPublicKey());
  EXPECT_FALSE(PeerId().ExtractPublicKey());
}

TEST(PeerId, EmptyOrderedAndHashable) {
  PeerId none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.ToString(), "");
  EXPECT_FALSE(PeerId::FromPublicKey(crypto::PublicKey()));
  // An empty ID and an empty key do not count as a match, so two missing values cannot pass for
  // one identity.
  EXPECT_FALSE(none.MatchesPublicKey(crypto::PublicKey()));

  std::unordered_set<PeerId> set;
  for (const auto& v : kKeyVectors) set.insert(*PeerId::Decode(v.peer_id));
  // The CID text of the first vector gives an ID that is already in the set. The size stays at
  // four only if hashing and equality ignore the text form it was read from.
  set.insert(*PeerId::Decode(kKeyVectors[0].cid));
  EXPECT_EQ(set.size(), 4u);
  auto a = *PeerId::Decode(kKeyVectors[0].peer_id);
  auto b = *PeerId::Decode(kKeyVectors[2].peer_id);
  EXPECT_TRUE(a < b);  // 0x00... sorts before 0x12...
  EXPECT_NE(a, b);
  auto other_key = crypto::UnmarshalPublicKey(Hex(kKeyVectors[1].public_key));
  // A valid key of another identity is refused, here a secp256k1 key against an Ed25519 ID.
  EXPECT_FALSE(a.MatchesPublicKey(*other_key));
}

}  // namespace
}  // namespace emberlane::p2p
