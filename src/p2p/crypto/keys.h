// libp2p keys: the protobuf key serialisation (KeyType + Data), Ed25519
// generation, and signing/verification for Ed25519, RSA, secp256k1 and
// ECDSA (P-256) keys, all on OpenSSL 3.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane::p2p::crypto {

enum class KeyType : int { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

struct KeyImpl;  // wraps an EVP_PKEY

class PublicKey {
 public:
  PublicKey() = default;
  KeyType type() const { return type_; }
  bool valid() const { return impl_ != nullptr; }
  // The key bytes as carried in the protobuf Data field.
  const Bytes& raw() const { return raw_; }
  // The protobuf serialisation: field 1 = type (varint), field 2 = raw (bytes).
  Bytes Marshal() const;
  bool Verify(ByteSpan data, ByteSpan signature) const;
  bool operator==(const PublicKey& o) const { return type_ == o.type_ && raw_ == o.raw_; }

 private:
  friend class PrivateKey;
  friend Result<PublicKey> UnmarshalPublicKey(ByteSpan);
  KeyType type_ = KeyType::kEd25519;
  Bytes raw_;
  std::shared_ptr<KeyImpl> impl_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  // A new Ed25519 key from the operating system's random source.
  static Result<PrivateKey> GenerateEd25519();
  // For tests: an Ed25519 key from a 32-byte seed.
  static Result<PrivateKey> Ed25519FromSeed(ByteSpan seed);

  KeyType type() const { return type_; }
  bool valid() const { return impl_ != nullptr; }
  const PublicKey& GetPublic() const { return pub_; }
  // The key bytes as carried in the protobuf Data field (for Ed25519 the
  // 64 bytes seed || public key).
  const Bytes& raw() const { return raw_; }
  // The protobuf serialisation (for Ed25519: 08 01 12 40 + 64 bytes).
  Bytes Marshal() const;
  Result<Bytes> Sign(ByteSpan data) const;

 private:
  friend Result<PrivateKey> UnmarshalPrivateKey(ByteSpan);
  KeyType type_ = KeyType::kEd25519;
  Bytes raw_;
  PublicKey pub_;
  std::shared_ptr<KeyImpl> impl_;
};

// Decode the protobuf serialisation. Errors name what is wrong
// ("unmarshal private key: ..."), never crash on any input.
Result<PrivateKey> UnmarshalPrivateKey(ByteSpan data);
Result<PublicKey> UnmarshalPublicKey(ByteSpan data);

// SHA-256 of data.
Bytes Sha256(ByteSpan data);
// Fills out with bytes from the cryptographic random source.
Result<void> RandomBytes(std::span<uint8_t> out);

}  // namespace emberlane::p2p::crypto
