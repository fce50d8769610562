// Small byte and text encodings shared by every package.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace emberlane {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline ByteSpan AsBytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsString(ByteSpan b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Standard base64 with padding (RFC 4648 section 4).
std::string Base64Encode(ByteSpan data);
Result<Bytes> Base64Decode(std::string_view text);

std::string HexEncode(ByteSpan data);
Result<Bytes> HexDecode(std::string_view text);

}  // namespace emberlane
