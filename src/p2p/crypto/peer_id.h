// Peer IDs: the multihash of a serialised public key (identity multihash
// when the serialisation is at most 42 bytes, else SHA-256), written in
// base58btc; the CIDv1 (libp2p-key) text form is accepted on input in any
// multibase we read, and can be written in base32.
#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/keys.h"

namespace emberlane::p2p {

class PeerId {
 public:
  // Serialised keys up to this size are inlined (identity multihash).
  static constexpr size_t kMaxInlineKeyLength = 42;

  PeerId() = default;
  static Result<PeerId> FromPublicKey(const crypto::PublicKey& key);
  // From the binary multihash (as in a /p2p/ multiaddr component): an
  // identity multihash, or a sha2-256 one with a 32-byte digest.
  static Result<PeerId> FromBytes(ByteSpan multihash);
  // From base58btc ("12D3KooW...", "Qm...") or CIDv1 text ("bafz...").
  static Result<PeerId> Decode(std::string_view text);

  bool empty() const { return mh_.empty(); }
  const Bytes& bytes() const { return mh_; }
  std::string ToString() const;  // base58btc
  // The CIDv1 text form: multibase base32 of <1><libp2p-key><multihash>.
  std::string ToCidString() const;
  // The public key inlined in an identity multihash, if any.
  Result<crypto::PublicKey> ExtractPublicKey() const;
  bool MatchesPublicKey(const crypto::PublicKey& key) const;

  auto operator<=>(const PeerId& o) const = default;
  bool operator==(const PeerId& o) const = default;

 private:
  Bytes mh_;
};

}  // namespace emberlane::p2p

template <>
struct std::hash<emberlane::p2p::PeerId> {
  size_t operator()(const emberlane::p2p::PeerId& p) const noexcept {
    return std::hash<std::string_view>()(emberlane::AsString(p.bytes()));
  }
};
