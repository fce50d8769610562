// Unsigned varints (LEB128, at most 9 bytes for a 63-bit value, minimal
// encoding required on read) as used by multiformats and libp2p framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace emberlane::p2p {

inline constexpr size_t kMaxVarintLen = 9;

// Appends v (at most 2^63 - 1) to out.
void AppendUvarint(std::vector<uint8_t>& out, uint64_t v);
// Writes v into buf (at least kMaxVarintLen bytes); returns the length.
size_t PutUvarint(uint8_t* buf, uint64_t v);
size_t UvarintSize(uint64_t v);

enum class VarintStatus { kOk, kNeedMore, kOverflow, kNotMinimal };

struct VarintResult {
  VarintStatus status;
  uint64_t value = 0;
  size_t consumed = 0;  // bytes of the varint when status is kOk
};

// Reads one varint from the front of in.
VarintResult ReadUvarint(std::span<const uint8_t> in);

}  // namespace emberlane::p2p
