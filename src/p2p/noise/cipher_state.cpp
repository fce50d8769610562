/*
 * Encrypts and decrypts messages with ChaCha20-Poly1305 through one OpenSSL context that holds the
 * key from message to message. For each message Start loads a nonce made from n_ and the
 * associated data, then the payload goes through and the tag is written or checked. The counter
 * advances only on success, so both sides must process messages in the same order. Without a key,
 * EncryptWithAd and DecryptWithAd leave the data as it is, while EncryptPartsWithAd fails.
 */
#include "p2p/noise/cipher_state.h"

#include <climits>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace emberlane::p2p::noise {

namespace {
constexpr size_t kNonceLen = 12;
}  // namespace

CipherState::CipherState() = default;

CipherState::~CipherState() { EVP_CIPHER_CTX_free(ctx_); }

// Leaves o with no context and no key, so the context is freed once and two objects never encrypt
// with the same key and counter.
CipherState::CipherState(CipherState&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)),
      n_(std::exchange(o.n_, 0)),
      has_key_(std::exchange(o.has_key_, false)) {}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    n_ = std::exchange(o.n_, 0);
    has_key_ = std::exchange(o.has_key_, false);
  }
  return *this;
}

Result<void> CipherState::InitializeKey(std::span<const uint8_t, kKeyLen> key) {
  // Until the setup below succeeds the object counts as keyless, even if it held a key before.
  has_key_ = false;
  n_ = 0;
  if (ctx_ == nullptr) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return Fail("cipher context allocation failed");
  }
  // The key schedule is set up once here; Start() only installs nonces.
  if (EVP_CipherInit_ex2(ctx_, EVP_chacha20_poly1305(), key.data(), nullptr, 1, nullptr) != 1) {
    return Fail("cipher key setup failed");
  }
  has_key_ = true;
  return {};
}

// Installs the nonce for message n_ (four zero bytes, then the counter in
// little-endian order) and absorbs the associated data.
Result<void> CipherState::Start(ByteSpan ad, int enc) {
  // A nonce must not repeat under one key, so at this limit the key is finished until
  // InitializeKey resets the counter.
  if (n_ == kMaxNonce) return Fail("nonce exhausted");
  uint8_t iv[kNonceLen] = {0};
  // With n_ = 258, iv[4] becomes 2, iv[5] becomes 1 and the rest stay 0.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, enc, nullptr) != 1) {
    return Fail("cipher nonce setup failed");
  }
  if (!ad.empty()) {
    int outl = 0;
    // A null output pointer tells OpenSSL that these bytes are associated data, covered by the tag
    // but not encrypted.
    if (ad.size() > INT_MAX || EVP_CipherUpdate(ctx_, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1) {
      return Fail("cipher associated data failed");
    }
  }
  return {};
}

Result<size_t> CipherState::EncryptWithAd(ByteSpan ad, std::span<uint8_t> buf, size_t len) {
  if (len > buf.size()) return Fail("buffer too small");
  if (!has_key_) return len;
  // The part starts where the output does, so encryption is in place; buf must still have kTagLen
  // bytes free after len.
  const ByteSpan plain[1] = {ByteSpan(buf.data(), len)};
  return EncryptPartsWithAd(ad, plain, buf);
}

Result<size_t> CipherState::EncryptPartsWithAd(ByteSpan ad, std::span<const ByteSpan> parts,
                                               std::span<uint8_t> out) {
  if (!has_key_) return Fail("cipher has no key");
  size_t len = 0;
  for (const auto& p : parts) len += p.size();
  // Keeping the sum within INT_MAX also makes the int cast of each part's size below lossless.
  if (len > INT_MAX - kTagLen || out.size() < len + kTagLen) return Fail("buffer too small");
  EMB_CHECK(Start(ad, 1));
  size_t pos = 0;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    int outl = 0;
    if (EVP_CipherUpdate(ctx_, out.data() + pos, &outl, p.data(), static_cast<int>(p.size())) != 1 ||
        static_cast<size_t>(outl) != p.size()) {
      return Fail("encryption failed");
    }
    pos += p.size();
  }
  int finl = 0;
  if (EVP_CipherFinal_ex(ctx_, out.data() + pos, &finl) != 1 || finl != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + len) != 1) {
    return Fail("encryption failed");
  }
  ++n_;
  return len + kTagLen;
}

Result<size_t> CipherState::DecryptWithAd(ByteSpan ad, std::span<uint8_t> buf) {
  if (!has_key_) return buf.size();
  if (buf.size() < kTagLen) return Fail("message shorter than its tag", ErrorKind::kInvalid);
  if (buf.size() > INT_MAX) return Fail("message too large", ErrorKind::kInvalid);
  const size_t len = buf.size() - kTagLen;
  EMB_CHECK(Start(ad, 0));
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen, buf.data() + len) != 1) {
    return Fail("decryption failed");
  }
  int outl = 0;
  int finl = 0;
  // Plaintext overwrites the ciphertext before the tag is checked; only EVP_CipherFinal_ex
  // compares it with the tag set above, so no byte may be used until it succeeds.
  bool ok = (len == 0 || EVP_CipherUpdate(ctx_, buf.data(), &outl, buf.data(), static_cast<int>(len)) == 1) &&
            EVP_CipherFinal_ex(ctx_, buf.data() + outl, &finl) == 1 &&
            static_cast<size_t>(outl + finl) == len;
  if (!ok) {
    // Never leave unauthenticated plaintext behind.
    OPENSSL_cleanse(buf.data(), buf.size());
    ERR_clear_error();
    return Fail("message authentication failed", ErrorKind::kInvalid);
  }
  ++n_;
  return len;
}

}  // namespace emberlane::p2p::noise
