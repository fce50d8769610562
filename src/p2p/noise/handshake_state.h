// The Noise framework layer for Noise_XX_25519_ChaChaPoly_SHA256: X25519
// key pairs, the SymmetricState (chaining key, handshake hash, HKDF) and the
// HandshakeState that runs the XX pattern
//
//   -> e
//   <- e, ee, s, es
//   -> s, se
//
// It knows nothing of libp2p: payloads are opaque bytes. handshake.h puts
// the libp2p identity exchange on top.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/noise/cipher_state.h"

struct evp_pkey_st;

namespace emberlane::p2p::noise {

inline constexpr size_t kDhLen = 32;
inline constexpr size_t kHashLen = 32;
// The largest Noise message, handshake or transport.
inline constexpr size_t kMaxMessageLen = 65535;
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

using DhPublic = std::array<uint8_t, kDhLen>;
using Hash = std::array<uint8_t, kHashLen>;

// An X25519 key pair. Copies share the OpenSSL key.
class KeyPair {
 public:
  KeyPair() = default;
  // A fresh key pair from the cryptographic random source.
  static Result<KeyPair> Generate();
  // The key pair of a given 32-byte private key (fixed keys in tests).
  static Result<KeyPair> FromPrivate(ByteSpan priv);

  bool valid() const { return pkey_ != nullptr; }
  const DhPublic& public_key() const { return pub_; }
  // X25519 with the remote public key. An all-zero result (a low-order
  // remote point) is an error.
  Result<std::array<uint8_t, kDhLen>> Dh(ByteSpan remote_public) const;

 private:
  static Result<KeyPair> FromPkey(evp_pkey_st* pkey);
  std::shared_ptr<evp_pkey_st> pkey_;
  DhPublic pub_{};
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name = kProtocolName);
  ~SymmetricState();
  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;

  Result<void> MixKey(ByteSpan input_key_material);
  void MixHash(ByteSpan data);
  // Encrypts buf[0, len) in place (tag appended when a key is set) and
  // mixes the ciphertext into the hash; returns the ciphertext length.
  Result<size_t> EncryptAndHash(std::span<uint8_t> buf, size_t len);
  // Decrypts buf in place and mixes the ciphertext into the hash; returns
  // the plaintext length. The hash is unchanged when decryption fails.
  Result<size_t> DecryptAndHash(std::span<uint8_t> buf);
  // The two transport CipherStates: first for initiator to responder,
  // second for responder to initiator.
  Result<std::pair<CipherState, CipherState>> Split();

  bool HasKey() const { return cipher_.HasKey(); }
  const Hash& handshake_hash() const { return h_; }

 private:
  CipherState cipher_;
  Hash ck_{};
  Hash h_{};
};

enum class Role { kInitiator, kResponder };

// The XX HandshakeState. The initiator writes messages 1 and 3 and reads
// message 2; the responder the other way round.
class HandshakeState {
 public:
  // s is our static key pair. e is normally left empty (a fresh ephemeral
  // key is generated when message 1 or 2 is written); fixed ephemeral keys
  // are for test vectors.
  HandshakeState(Role role, KeyPair s, ByteSpan prologue, std::optional<KeyPair> e = std::nullopt);

  Role role() const { return role_; }
  // True when the next step is WriteMessage (false when finished).
  bool IsMyTurnToWrite() const;
  bool IsFinished() const { return step_ == 3; }
  // How many messages have been written or read so far (0 to 3).
  int message_index() const { return step_; }

  // Appends the next handshake message carrying payload to out.
  Result<void> WriteMessage(ByteSpan payload, Bytes& out);
  // Reads the next handshake message; returns its payload.
  Result<Bytes> ReadMessage(ByteSpan message);

  // The remote static key, known after message 2 (initiator) or 3 (responder).
  const std::optional<DhPublic>& remote_static() const { return rs_; }
  const KeyPair& local_static() const { return s_; }
  const Hash& handshake_hash() const { return ss_.handshake_hash(); }

  // After the last message: (send, recv) CipherStates for this side.
  Result<std::pair<CipherState, CipherState>> Split();

 private:
  Result<void> MixDh(const KeyPair& local, const DhPublic& remote);

  Role role_;
  SymmetricState ss_;
  KeyPair s_;
  std::optional<KeyPair> e_;
  std::optional<DhPublic> re_;
  std::optional<DhPublic> rs_;
  int step_ = 0;  // messages processed so far (0..3)
  bool failed_ = false;
};

}  // namespace emberlane::p2p::noise
