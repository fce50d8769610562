// The Noise CipherState for ChaChaPoly: a 32-byte key and a 64-bit message
// counter. Encryption and decryption work in place on the caller's buffer;
// one EVP_CIPHER_CTX per CipherState holds the key schedule, and each
// message only installs a new nonce, so the data path allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/encoding.h"
#include "common/error.h"

struct evp_cipher_ctx_st;

namespace emberlane::p2p::noise {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;
// The last nonce value is reserved: a CipherState whose counter reaches it
// refuses any further message.
inline constexpr uint64_t kMaxNonce = UINT64_MAX;

class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  // Installs key and sets the counter to zero.
  Result<void> InitializeKey(std::span<const uint8_t, kKeyLen> key);
  bool HasKey() const { return has_key_; }
  uint64_t nonce() const { return n_; }
  void SetNonce(uint64_t n) { n_ = n; }

  // Encrypts buf[0, len) in place and writes the tag at buf[len, len + 16).
  // buf must hold len + kTagLen bytes. Returns the ciphertext length
  // (len + kTagLen), or len unchanged when no key is set.
  Result<size_t> EncryptWithAd(ByteSpan ad, std::span<uint8_t> buf, size_t len);
  // Encrypts the concatenation of the parts into out, which must hold their
  // total length plus kTagLen bytes and either not overlap them or start
  // exactly where a single part lies (in place): the plaintext is read where
  // it lies instead of being gathered first. Returns the ciphertext length.
  // A key must be set.
  Result<size_t> EncryptPartsWithAd(ByteSpan ad, std::span<const ByteSpan> parts, std::span<uint8_t> out);
  // Decrypts ciphertext + tag in place; the plaintext is left at the front
  // of buf and its length returned. Without a key the bytes are returned
  // as they are. On an authentication failure the counter does not advance
  // and buf is wiped.
  Result<size_t> DecryptWithAd(ByteSpan ad, std::span<uint8_t> buf);

 private:
  Result<void> Start(ByteSpan ad, int enc);

  evp_cipher_ctx_st* ctx_ = nullptr;
  uint64_t n_ = 0;
  bool has_key_ = false;
};

}  // namespace emberlane::p2p::noise
