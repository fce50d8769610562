// The Noise framework layer: the published XX test vector (fixed keys and
// prologue, handshake and transport messages byte for byte), the nonce
// layout and limits of CipherState, and X25519 edge cases.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/encoding.h"
#include "p2p/noise/cipher_state.h"
#include "p2p/noise/handshake_state.h"

namespace emberlane::p2p::noise {
namespace {

// Checks the Noise layer from the outside in: a whole XX handshake against known bytes, then
// CipherState, KeyPair and HandshakeState alone. The vector test passes three messages between two
// HandshakeStates, splits each into a sending and a receiving CipherState, and goes on through the
// same message table with those. The CipherState tests share one fixed key and set the counter
// directly, since the output depends on key, counter, associated data and plaintext. Encryption
// and decryption work in place, so tests copy a buffer they need again. A hex string that does not
// decode fails the test and yields empty bytes.
Bytes Hex(std::string_view s) {
  auto b = HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

// Noise_XX_25519_ChaChaPoly_SHA256 from the cacophony test vectors (MIT,
// as distributed with noise-c in tests/vector/cacophony.txt).
struct Vector {
  std::string_view prologue, init_static, init_ephemeral, resp_static, resp_ephemeral;
  // The first three entries are handshake messages, the rest transport messages.
  std::vector<std::pair<std::string_view, std::string_view>> messages;  // payload, ciphertext
};

const Vector kXX = {
    "4a6f686e2047616c74",
    "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1",
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
    "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
    {
        {"4c756477696720766f6e204d69736573",
         "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
        {"4d757272617920526f746862617264",
         "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b"
         "68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83"
         "f23dbd8d162c9326ad"},
        {"462e20412e20486179656b",
         "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fe"
         "a0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
        {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
        {"4a65616e2d426170746973746520536179",
         "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
        {"457567656e2042f6686d20766f6e2042617765726b",
         "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
    },
};

KeyPair Key(std::string_view hex) {
  auto k = KeyPair::FromPrivate(Hex(hex));
  EXPECT_TRUE(k.has_value());
  return k.value_or(KeyPair{});
}

TEST(NoiseVectors, XX25519ChaChaPolySha256) {
  Bytes prologue = Hex(kXX.prologue);
  // The last argument fixes the ephemeral key, which is otherwise random; without it the output
  // could not match the vector. Both sides need the same prologue, because it goes into the
  // handshake hash.
  HandshakeState init(Role::kInitiator, Key(kXX.init_static), prologue, Key(kXX.init_ephemeral));
  HandshakeState resp(Role::kResponder, Key(kXX.resp_static), prologue, Key(kXX.resp_ephemeral));

  // Declared outside the loop because the transport messages continue with the same index.
  size_t i = 0;
  for (; i < 3; ++i) {
    HandshakeState& writer = i % 2 == 0 ? init : resp;
    HandshakeState& reader = i % 2 == 0 ? resp : init;
    ASSERT_TRUE(writer.IsMyTurnToWrite());
    ASSERT_FALSE(reader.IsMyTurnToWrite());
    Bytes payload = Hex(kXX.messages[i].first);
    Bytes msg;
    ASSERT_TRUE(writer.WriteMessage(payload, msg).has_value()) << i;
    // Message 0 is 32 bytes of ephemeral key and 16 of payload in clear, 48 in all. Message 1 has
    // keys to encrypt with: 32, then 48 for the static key and its tag, 15 of payload and a
    // 16-byte tag, 111 in all.
    EXPECT_EQ(HexEncode(msg), kXX.messages[i].second) << "message " << i;
    auto got = reader.ReadMessage(msg);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message();
    EXPECT_EQ(*got, payload) << i;
  }
  ASSERT_TRUE(init.IsFinished() && resp.IsFinished());
  // Each side has now learned the other's static key from the messages, and both hold the same
  // transcript hash.
  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
  EXPECT_EQ(init.remote_static(), resp.local_static().public_key());
  EXPECT_EQ(resp.remote_static(), init.local_static().public_key());

  // Each side's pair is ordered from its own view: first encrypts what it sends, second decrypts
  // what it receives. So the initiator's first matches the responder's second.
  auto ic = init.Split();
  auto rc = resp.Split();
  ASSERT_TRUE(ic && rc);
  for (; i < kXX.messages.size(); ++i) {
    // After the handshake the two sides keep taking turns.
    CipherState& send = i % 2 == 0 ? ic->first : rc->first;
    CipherState& recv = i % 2 == 0 ? rc->second : ic->second;
    Bytes payload = Hex(kXX.messages[i].first);
    Bytes buf = payload;
    // The tag needs 16 bytes beyond the plaintext, and the third argument of EncryptWithAd tells
    // where the plaintext ends.
    buf.resize(payload.size() + kTagLen);
    auto n = send.EncryptWithAd({}, buf, payload.size());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(HexEncode(buf), kXX.messages[i].second) << "message " << i;
    auto m = recv.DecryptWithAd({}, buf);
    ASSERT_TRUE(m.has_value());
    // The returned length leaves out the tag, whose bytes are still in the buffer.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *m), payload);
  }
}

const std::array<uint8_t, kKeyLen> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The nonce is four zero bytes and the 64-bit counter in little-endian
// order; compare with a one-shot OpenSSL encryption at a counter whose
// bytes are all different.
TEST(CipherState, NonceLayout) {
  const uint64_t n = 0x0102030405060708;
  // The low byte 0x08 of the counter comes first after the four zeros, and the high byte 0x01
  // last. A big-endian counter would give another ciphertext.
  const uint8_t iv[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  const Bytes ad = {0xaa, 0xbb};
  Bytes plain(100, 0x5c);

  Bytes want(plain.size() + kTagLen);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), iv), 1);
  // A null output pointer makes OpenSSL take the input as associated data, which has to come
  // before the plaintext.
  ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data(), &outl, plain.data(), static_cast<int>(plain.size())), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, want.data() + outl, &outl), 1);
  // The tag exists only after the Final call. It goes to offset 100, right behind the ciphertext,
  // as EncryptWithAd lays it out.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, want.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);

  CipherState cs;
  ASSERT_TRUE(cs.InitializeKey(kKey));
  // Set after InitializeKey, which starts the counter at zero.
  cs.SetNonce(n);
  Bytes buf = plain;
  buf.resize(plain.size() + kTagLen);
  ASSERT_EQ(cs.EncryptWithAd(ad, buf, plain.size()).value_or(0), want.size());
  EXPECT_EQ(buf, want);
  EXPECT_EQ(cs.nonce(), n + 1);
}

// Encrypting from scattered parts gives the same message as encrypting the
// joined plaintext in place, wherever the parts are cut (chacha20 blocks are
// 64 bytes, poly1305 blocks 16).
TEST(CipherState, PartsEncryptLikeOneBuffer) {
  Bytes plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  // The numbers are ascending positions, not lengths: {12, 13} gives parts of 12, 1 and 987 bytes.
  // {0} and {1000} give an empty part at the front or the end, and {} a single part.
  const std::vector<std::vector<size_t>> cuts = {
      {}, {0}, {1}, {12}, {12, 13}, {16, 64}, {63, 64, 65}, {1, 2, 3, 500, 999}, {1000}};
  for (const auto& cut : cuts) {
    std::vector<ByteSpan> parts;
    size_t prev = 0;
    for (size_t c : cut) {
      parts.push_back(ByteSpan(plain.data() + prev, c - prev));
      prev = c;
    }
    parts.push_back(ByteSpan(plain.data() + prev, plain.size() - prev));

    CipherState a, b;
    ASSERT_TRUE(a.InitializeKey(kKey));
    ASSERT_TRUE(b.InitializeKey(kKey));
    // Both states need the same counter, or the ciphertexts would differ for that reason alone.
    a.SetNonce(5);
    b.SetNonce(5);
    Bytes want = plain;
    want.resize(plain.size() + kTagLen);
    ASSERT_TRUE(a.EncryptWithAd({}, want, plain.size()));
    Bytes got(plain.size() + kTagLen);
    ASSERT_EQ(b.EncryptPartsWithAd({}, parts, got).value_or(0), got.size()) << cut.size();
    EXPECT_EQ(got, want) << "cuts: " << cut.size();
    // However many parts there are, they form one message and use one counter value: 5 becomes 6.
    EXPECT_EQ(b.nonce(), 6u);
  }
  CipherState c;
  ASSERT_TRUE(c.InitializeKey(kKey));
  Bytes small(10);
  ByteSpan one[1] = {ByteSpan(plain.data(), 10)};
  // 10 bytes of plaintext need 26 bytes of output.
  EXPECT_FALSE(c.EncryptPartsWithAd({}, one, small));  // no room for the tag
}

// Before the first key agreement a handshake has no key, and its payload goes out in clear through
// the same calls. No tag is added, so 3 bytes stay 3 and the buffer needs no spare room.
TEST(CipherState, WithoutKeyPassesBytesThrough) {
  CipherState cs;
  Bytes buf = {1, 2, 3};
  EXPECT_EQ(cs.EncryptWithAd({}, buf, 3).value_or(0), 3u);
  EXPECT_EQ(cs.DecryptWithAd({}, buf).value_or(0), 3u);
  EXPECT_EQ(buf, (Bytes{1, 2, 3}));
}

// 2^64-2 is the last usable counter value, for either direction.
TEST(CipherState, NonceExhaustion) {
  CipherState enc, dec;
  ASSERT_TRUE(enc.InitializeKey(kKey) && dec.InitializeKey(kKey));
  // One step below the limit: the next operation uses this value and moves the counter to
  // kMaxNonce, where everything further is refused.
  enc.SetNonce(kMaxNonce - 1);
  dec.SetNonce(kMaxNonce - 1);
  Bytes buf(kTagLen + 4, 0x11);
  ASSERT_TRUE(enc.EncryptWithAd({}, buf, 4).has_value());
  ASSERT_TRUE(dec.DecryptWithAd({}, buf).has_value());

  Bytes more(kTagLen + 4, 0x22);
  auto e = enc.EncryptWithAd({}, more, 4);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "nonce exhausted");
  // The counter is checked before the buffer is touched, so a refused call leaves the caller's
  // plaintext intact.
  EXPECT_EQ(more, Bytes(kTagLen + 4, 0x22));  // untouched
  EXPECT_FALSE(dec.DecryptWithAd({}, more).has_value());
}

// A forged message neither advances the counter nor leaves plaintext
// behind, so the genuine message still decrypts afterwards.
TEST(CipherState, AuthenticationFailure) {
  CipherState enc, dec;
  ASSERT_TRUE(enc.InitializeKey(kKey) && dec.InitializeKey(kKey));
  const Bytes ad = {9, 9};
  Bytes genuine(64 + kTagLen, 0x42);
  ASSERT_TRUE(enc.EncryptWithAd(ad, genuine, 64).has_value());

  struct Case {
    std::string name;
    Bytes msg;
    Bytes ad;
  };
  std::vector<Case> cases;
  // Offsets 0 and 63 are the first and last ciphertext bytes, 64 and 79 the first and last tag
  // bytes.
  for (size_t at : {size_t{0}, size_t{63}, size_t{64}, genuine.size() - 1}) {
    Bytes m = genuine;
    m[at] ^= 0x80;
    cases.push_back({"flip byte " + std::to_string(at), m, ad});
  }
  cases.push_back({"other associated data", genuine, Bytes{9, 8}});
  cases.push_back({"truncated", Bytes(genuine.begin(), genuine.end() - 1), ad});
  cases.push_back({"shorter than a tag", Bytes(kTagLen - 1, 0), ad});
  // Taken by reference because decryption changes the message in place, and the wiping is checked
  // on that same buffer.
  for (auto& c : cases) {
    auto r = dec.DecryptWithAd(c.ad, c.msg);
    EXPECT_FALSE(r.has_value()) << c.name;
    // If a failure moved the counter, the genuine message below would be tried with the wrong
    // nonce.
    EXPECT_EQ(dec.nonce(), 0u) << c.name;
    // A 15-byte input cannot hold a tag and is refused for its length, so no wiping is expected
    // there. From 16 bytes on the whole buffer, tag included, must be zero.
    if (c.msg.size() >= kTagLen) {
      EXPECT_EQ(c.msg, Bytes(c.msg.size(), 0)) << c.name << ": buffer not wiped";
    }
  }
  Bytes m = genuine;
  auto r = dec.DecryptWithAd(ad, m);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 64), Bytes(64, 0x42));
  EXPECT_EQ(dec.nonce(), 1u);
}

// X25519 with a low-order point yields an all-zero secret: refused.
TEST(KeyPair, RejectsLowOrderAndMalformedPoints) {
  auto kp = KeyPair::Generate();
  ASSERT_TRUE(kp.has_value());
  Bytes one(32, 0);
  one[0] = 1;
  // The points 0 and 1 have low order, and the scalars of X25519 are multiples of 8, so the result
  // is zero for any private key. The third entry is one byte short of a point.
  for (const Bytes& point : {Bytes(32, 0), one, Bytes(31, 9)}) {
    EXPECT_FALSE(kp->Dh(point).has_value()) << HexEncode(point);
  }
  auto other = KeyPair::Generate();
  ASSERT_TRUE(other.has_value());
  auto ab = kp->Dh(other->public_key());
  auto ba = other->Dh(kp->public_key());
  ASSERT_TRUE(ab && ba);
  // Both sides reach the same secret, each from its own private key and the other's public key.
  EXPECT_EQ(*ab, *ba);
}

// Messages out of turn or after a failure are refused instead of
// corrupting the state.
TEST(HandshakeState, OutOfTurnAndAfterFailure) {
  auto s1 = KeyPair::Generate();
  auto s2 = KeyPair::Generate();
  ASSERT_TRUE(s1 && s2);
  HandshakeState init(Role::kInitiator, *s1, {});
  HandshakeState resp(Role::kResponder, *s2, {});
  Bytes out;
  EXPECT_FALSE(resp.WriteMessage({}, out).has_value());
  // The length would suit a first message; the refusal is about whose turn it is. The write that
  // follows succeeds, so the refused call left the state usable.
  EXPECT_FALSE(init.ReadMessage(Bytes(32, 1)).has_value());
  ASSERT_TRUE(init.WriteMessage({}, out).has_value());
  // Unlike a call out of turn, a message that fails to parse ends the handshake. Here 31 bytes
  // cannot hold the 32-byte ephemeral key.
  EXPECT_FALSE(resp.ReadMessage(Bytes(31, 1)).has_value());  // too short
  // This is the initiator's genuine first message, which a new responder would accept.
  EXPECT_FALSE(resp.ReadMessage(out).has_value());           // failed for good
  EXPECT_FALSE(resp.IsMyTurnToWrite());
  EXPECT_FALSE(resp.Split().has_value());
}

}  // namespace
}  // namespace emberlane::p2p::noise
