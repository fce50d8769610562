// libp2p keys: the protobuf key serialisation (KeyType + Data), key
// generation, and signing/verification for Ed25519, RSA, secp256k1 and ECDSA
// keys, all on OpenSSL 3.
//
// Data field per type (what raw() returns):
//   Ed25519    public: 32 bytes; private: 32-byte seed || 32-byte public key
//              (the older 96-byte form with the public key twice is read too)
//   RSA        public: DER SubjectPublicKeyInfo; private: DER PKCS#1
//              RSAPrivateKey; 2048 to 8192 bits
//   Secp256k1  public: 33-byte compressed point (65-byte uncompressed is read
//              too); private: 32-byte big-endian scalar
//   ECDSA      public: DER SubjectPublicKeyInfo; private: DER SEC1
//              ECPrivateKey; curves P-224, P-256, P-384, P-521
// Keys that are read are written back in these canonical forms, so a peer ID
// derived from a key never depends on how the key was encoded when it came in.
//
// Signatures: Ed25519 as RFC 8032; RSA as RSASSA-PKCS1-v1_5 over SHA-256;
// secp256k1 and ECDSA as DER-encoded ECDSA over SHA-256 (secp256k1 signatures
// are produced with low S, which every verifier accepts).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane::p2p::crypto {

enum class KeyType : int { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

// "RSA", "Ed25519", "Secp256k1", "ECDSA" (the protobuf enum's names).
std::string_view KeyTypeName(KeyType type);

inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 8192;

struct KeyImpl;  // wraps an EVP_PKEY

class PublicKey {
 public:
  PublicKey() = default;
  // A key from its Data field bytes (the layout depends on the type).
  static Result<PublicKey> FromRaw(KeyType type, ByteSpan data);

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
  KeyType type_ = KeyType::kEd25519;
  Bytes raw_;
  std::shared_ptr<KeyImpl> impl_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  // A new Ed25519 key from the cryptographic random source.
  static Result<PrivateKey> GenerateEd25519();
  // A new key of any type (rsa_bits only for RSA; ECDSA keys are P-256).
  static Result<PrivateKey> Generate(KeyType type, int rsa_bits = kMinRsaBits);
  // For tests: an Ed25519 key from a 32-byte seed.
  static Result<PrivateKey> Ed25519FromSeed(ByteSpan seed);
  // A key from its Data field bytes (the layout depends on the type).
  static Result<PrivateKey> FromRaw(KeyType type, ByteSpan data);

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
