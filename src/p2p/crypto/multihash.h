// Multihash: <uvarint hash code><uvarint digest length><digest>. Peer IDs are
// multihashes, either "identity" (the digest is the data itself) or sha2-256.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane::p2p::multihash {

inline constexpr uint64_t kIdentity = 0x00;
inline constexpr uint64_t kSha2_256 = 0x12;

// A decoded multihash; digest points into the decoded buffer.
struct View {
  uint64_t code = 0;
  ByteSpan digest;
};

// Decodes a buffer that holds exactly one multihash (minimal varints, the
// stated digest length equal to what follows). Any hash code is accepted.
Result<View> Decode(ByteSpan mh);

// The multihash of a digest that is already computed.
Bytes Encode(uint64_t code, ByteSpan digest);

// Hashes data with identity or sha2-256. length, if not kFullLength, truncates
// the digest to that many bytes (it may not exceed the full digest).
inline constexpr size_t kFullLength = static_cast<size_t>(-1);
Result<Bytes> Sum(uint64_t code, ByteSpan data, size_t length = kFullLength);

}  // namespace emberlane::p2p::multihash
