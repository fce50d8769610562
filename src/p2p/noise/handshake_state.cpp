/*
 * Runs the three-message key exchange, from X25519 keys to two transport ciphers. HandshakeState
 * picks the fields of a message by step_, and MixDh feeds each shared secret into SymmetricState,
 * which replaces its chaining key and cipher key. Each field also enters the running hash, which
 * serves as associated data for the next encryption, so both sides must process the same bytes in
 * the same order or decryption fails. A message that fails midway leaves failed_ set, since hash
 * and keys may already have moved on.
 */
#include "p2p/noise/handshake_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace emberlane::p2p::noise {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Hashes a followed by b as one input, so h_ can be chained with new data without joining them in
// a buffer; b may be empty.
Hash Sha256(ByteSpan a, ByteSpan b) {
  Hash out{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned int len = 0;
  // SHA-256 of in-memory data only fails when memory does: treat that as fatal.
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md, a.data(), a.size()) != 1 || EVP_DigestUpdate(md, b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(md, out.data(), &len) != 1) {
    EVP_MD_CTX_free(md);
    OPENSSL_die("noise: sha256 failed", __FILE__, __LINE__);
  }
  EVP_MD_CTX_free(md);
  return out;
}

Result<Hash> HmacSha256(ByteSpan key, ByteSpan data) {
  Hash out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
          nullptr ||
      len != kHashLen) {
    // Empties the thread's OpenSSL error queue, so a later call does not pick up a stale entry.
    ERR_clear_error();
    return Fail("hmac failed");
  }
  return out;
}

// HKDF with two outputs, built on HMAC-SHA256 as the Noise framework defines it.
Result<std::pair<Hash, Hash>> Hkdf2(const Hash& chaining_key, ByteSpan ikm) {
  EMB_TRY(temp_key, HmacSha256(chaining_key, ikm));
  const uint8_t one = 0x01;
  EMB_TRY(out1, HmacSha256(temp_key, ByteSpan(&one, 1)));
  // The second output also covers the first: its input is the 32 bytes of out1 followed by 0x02,
  // 33 bytes in all.
  uint8_t buf[kHashLen + 1];
  std::memcpy(buf, out1.data(), kHashLen);
  buf[kHashLen] = 0x02;
  EMB_TRY(out2, HmacSha256(temp_key, buf));
  OPENSSL_cleanse(temp_key.data(), temp_key.size());
  OPENSSL_cleanse(buf, sizeof buf);
  return std::make_pair(out1, out2);
}

}  // namespace

// ---------------------------------------------------------------- KeyPair

Result<KeyPair> KeyPair::FromPkey(EVP_PKEY* raw) {
  // Owns raw from the start, so the key is freed if reading the public half fails; on success
  // release() passes it to the shared pointer with the same deleter.
  PkeyPtr pkey(raw);
  KeyPair kp;
  size_t len = kDhLen;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), kp.pub_.data(), &len) != 1 || len != kDhLen) {
    ERR_clear_error();
    return Fail("x25519 public key unavailable");
  }
  kp.pkey_ = std::shared_ptr<EVP_PKEY>(pkey.release(), PkeyFree());
  return kp;
}

Result<KeyPair> KeyPair::Generate() {
  // Must start as null, which tells EVP_PKEY_keygen to allocate the key.
  EVP_PKEY* pkey = nullptr;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &pkey) != 1) {
    ERR_clear_error();
    return Fail("x25519 key generation failed");
  }
  return FromPkey(pkey);
}

Result<KeyPair> KeyPair::FromPrivate(ByteSpan priv) {
  if (priv.size() != kDhLen) return Fail("x25519 private key must be 32 bytes", ErrorKind::kInvalid);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (pkey == nullptr) {
    ERR_clear_error();
    return Fail("x25519 private key rejected", ErrorKind::kInvalid);
  }
  return FromPkey(pkey);
}

Result<std::array<uint8_t, kDhLen>> KeyPair::Dh(ByteSpan remote_public) const {
  if (!pkey_) return Fail("no x25519 key");
  if (remote_public.size() != kDhLen) return Fail("x25519 public key must be 32 bytes", ErrorKind::kInvalid);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_public.data(), remote_public.size()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey_.get(), nullptr));
  std::array<uint8_t, kDhLen> out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret, which is what a low-order
  // remote point yields.
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kDhLen) {
    ERR_clear_error();
    return Fail("x25519 key agreement failed", ErrorKind::kInvalid);
  }
  return out;
}

// --------------------------------------------------------- SymmetricState

SymmetricState::SymmetricState(std::string_view protocol_name) {
  ByteSpan name = AsBytes(protocol_name);
  // A name that fits is used as it is, padded by the zeros h_ starts with. kProtocolName is
  // exactly 32 bytes, so it fills h_ unhashed and unpadded.
  if (name.size() <= kHashLen) {
    std::copy(name.begin(), name.end(), h_.begin());
  } else {
    h_ = Sha256(name, {});
  }
  ck_ = h_;
}

// Moving a std::array copies its bytes, so a moved-from object still holds the chaining key and
// this wipes that copy too.
SymmetricState::~SymmetricState() { OPENSSL_cleanse(ck_.data(), ck_.size()); }

// Besides replacing the key, InitializeKey restarts the counter at zero. In message 2 the static
// key and the payload are thus both encrypted with nonce 0, but under different keys.
Result<void> SymmetricState::MixKey(ByteSpan input_key_material) {
  EMB_TRY(out, Hkdf2(ck_, input_key_material));
  ck_ = out.first;
  Result<void> r = cipher_.InitializeKey(out.second);
  OPENSSL_cleanse(out.first.data(), out.first.size());
  OPENSSL_cleanse(out.second.data(), out.second.size());
  return r;
}

void SymmetricState::MixHash(ByteSpan data) { h_ = Sha256(h_, data); }

Result<size_t> SymmetricState::EncryptAndHash(std::span<uint8_t> buf, size_t len) {
  // The associated data is the hash from before this ciphertext, which is mixed in only
  // afterwards. DecryptAndHash keeps the same order, so both sides end with equal hashes. Without
  // a key, n equals len and the plain bytes are hashed.
  EMB_TRY(n, cipher_.EncryptWithAd(h_, buf, len));
  MixHash(buf.first(n));
  return n;
}

Result<size_t> SymmetricState::DecryptAndHash(std::span<uint8_t> buf) {
  // Decryption overwrites the ciphertext, so hash it first and keep the
  // result only if the message authenticates.
  Hash next = Sha256(h_, buf);
  EMB_TRY(n, cipher_.DecryptWithAd(h_, buf));
  h_ = next;
  return n;
}

Result<std::pair<CipherState, CipherState>> SymmetricState::Split() {
  // No new input goes in and ck_ is left as it was, so a repeated call yields the same keys.
  EMB_TRY(out, Hkdf2(ck_, {}));
  std::pair<CipherState, CipherState> cs;
  Result<void> r1 = cs.first.InitializeKey(out.first);
  Result<void> r2 = cs.second.InitializeKey(out.second);
  OPENSSL_cleanse(out.first.data(), out.first.size());
  OPENSSL_cleanse(out.second.data(), out.second.size());
  if (!r1) return Fail(r1.error());
  if (!r2) return Fail(r2.error());
  return cs;
}

// --------------------------------------------------------- HandshakeState

namespace {

// Appends len bytes of room to out and returns the span of the new tail,
// with space for a tag after the data.
std::span<uint8_t> Grow(Bytes& out, size_t len) {
  size_t at = out.size();
  out.resize(at + len + kTagLen);
  return std::span<uint8_t>(out).subspan(at);
}

}  // namespace

HandshakeState::HandshakeState(Role role, KeyPair s, ByteSpan prologue, std::optional<KeyPair> e)
    : role_(role), s_(std::move(s)), e_(std::move(e)) {
  // Done even for an empty prologue, since hashing nothing still changes h_. If the two sides pass
  // different prologues, the first encrypted field does not authenticate.
  ss_.MixHash(prologue);
}

bool HandshakeState::IsMyTurnToWrite() const {
  if (failed_ || step_ >= 3) return false;
  // Even steps belong to the initiator, odd ones to the responder. At step 1 the left side is
  // false, and so is the right side for the responder, so it writes.
  return (step_ % 2 == 0) == (role_ == Role::kInitiator);
}

Result<void> HandshakeState::MixDh(const KeyPair& local, const DhPublic& remote) {
  EMB_TRY(shared, local.Dh(remote));
  Result<void> r = ss_.MixKey(shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  return r;
}

// Builds the message at the end of out, which may reallocate, so payload must not point into out.
// If a step fails, out is cut back to its earlier length.
Result<void> HandshakeState::WriteMessage(ByteSpan payload, Bytes& out) {
  if (failed_) return Fail("handshake already failed");
  if (!IsMyTurnToWrite()) return Fail("not our turn to write a handshake message");
  // Bytes around the payload: 32 in message 1, where no key exists yet and so no tag is added, 96
  // in message 2 and 64 in message 3. Message 2 can therefore carry at most 65439 payload bytes.
  const size_t overhead = step_ == 0 ? kDhLen : step_ == 1 ? kDhLen + kDhLen + 2 * kTagLen : kDhLen + 2 * kTagLen;
  if (payload.size() > kMaxMessageLen - overhead) return Fail("handshake payload too large");

  failed_ = true;  // cleared again on success
  const size_t start = out.size();
  auto write_ephemeral = [&]() -> Result<void> {
    if (!e_) {
      EMB_TRY(e, KeyPair::Generate());
      e_ = std::move(e);
    }
    const DhPublic& pub = e_->public_key();
    out.insert(out.end(), pub.begin(), pub.end());
    ss_.MixHash(pub);
    return {};
  };
  auto write_encrypted = [&](ByteSpan data) -> Result<void> {
    size_t at = out.size();
    std::span<uint8_t> room = Grow(out, data.size());
    std::copy(data.begin(), data.end(), room.begin());
    EMB_TRY(n, ss_.EncryptAndHash(room, data.size()));
    // Drops the 16 bytes of tag room when no key is set, as for the payload of message 1.
    out.resize(at + n);
    return {};
  };

  Result<void> r;
  if (step_ == 0) {
    // -> e
    r = write_ephemeral();
  } else if (step_ == 1) {
    // <- e, ee, s, es
    r = write_ephemeral();
    // The order of these steps is fixed: ee yields the first cipher key, which encrypts the static
    // key, and es replaces it before the payload is encrypted. ReadMessage has to mix at the same
    // points.
    if (r) r = MixDh(*e_, *re_);
    if (r) r = write_encrypted(s_.public_key());
    if (r) r = MixDh(s_, *re_);
  } else {
    // -> s, se
    r = write_encrypted(s_.public_key());
    if (r) r = MixDh(s_, *re_);
  }
  if (r) r = write_encrypted(payload);
  if (!r) {
    out.resize(start);
    return r;
  }
  failed_ = false;
  ++step_;
  return {};
}

Result<Bytes> HandshakeState::ReadMessage(ByteSpan message) {
  if (failed_) return Fail("handshake already failed");
  if (step_ >= 3 || IsMyTurnToWrite()) return Fail("not expecting a handshake message");
  if (message.size() > kMaxMessageLen) return Fail("handshake message too large", ErrorKind::kInvalid);

  failed_ = true;  // cleared again on success
  // Decryption works in place, so it runs on a copy and the caller's message stays intact.
  Bytes buf(message.begin(), message.end());
  std::span<uint8_t> rest(buf);
  auto short_message = [] { return Fail("handshake message too short", ErrorKind::kInvalid); };

  auto read_ephemeral = [&]() -> Result<void> {
    if (rest.size() < kDhLen) return short_message();
    DhPublic re;
    std::copy_n(rest.begin(), kDhLen, re.begin());
    rest = rest.subspan(kDhLen);
    re_ = re;
    ss_.MixHash(re);
    return {};
  };
  auto read_static = [&]() -> Result<void> {
    // With a key set the field is 48 bytes, the static key and its tag, and n comes back as 32,
    // which exactly fills rs.
    const size_t len = kDhLen + (ss_.HasKey() ? kTagLen : 0);
    if (rest.size() < len) return short_message();
    EMB_TRY(n, ss_.DecryptAndHash(rest.first(len)));
    DhPublic rs;
    std::copy_n(rest.begin(), n, rs.begin());
    rest = rest.subspan(len);
    rs_ = rs;
    return {};
  };

  Result<void> r;
  if (step_ == 0) {
    // -> e
    r = read_ephemeral();
  } else if (step_ == 1) {
    // <- e, ee, s, es
    r = read_ephemeral();
    if (r) r = MixDh(*e_, *re_);
    if (r) r = read_static();
    // The responder computed this secret from its static key and our ephemeral one; we reach the
    // same value from the opposite halves, which needs rs_ to be read first.
    if (r) r = MixDh(*e_, *rs_);
  } else {
    // -> s, se
    r = read_static();
    if (r) r = MixDh(*e_, *rs_);
  }
  if (!r) return Fail(r.error().Wrap("read handshake message"));
  // All that remains is the payload. With a key set, even an empty one has a tag to check, and
  // that tag also confirms the hash of everything before it.
  auto n = ss_.DecryptAndHash(rest);
  if (!n) return Fail(n.error().Wrap("read handshake payload"));
  Bytes payload(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*n));
  failed_ = false;
  ++step_;
  return payload;
}

Result<std::pair<CipherState, CipherState>> HandshakeState::Split() {
  if (!IsFinished() || failed_) return Fail("handshake not finished");
  EMB_TRY(cs, ss_.Split());
  if (role_ == Role::kInitiator) return cs;
  // The pair comes ordered by direction, initiator to responder first, so the responder swaps it
  // to get its sending cipher in front.
  return std::make_pair(std::move(cs.second), std::move(cs.first));
}

}  // namespace emberlane::p2p::noise
