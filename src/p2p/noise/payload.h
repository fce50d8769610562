// The NoiseHandshakePayload protobuf carried in handshake messages 2 and 3:
//
//   message NoiseExtensions {
//     repeated bytes webtransport_certhashes = 1;
//     repeated string stream_muxers = 2;
//   }
//   message NoiseHandshakePayload {
//     optional bytes identity_key = 1;
//     optional bytes identity_sig = 2;
//     optional NoiseExtensions extensions = 4;
//   }
//
// Encoded and decoded by hand: the message is tiny and fixed. Empty
// identity fields are not written. Unknown fields are skipped; truncated
// or malformed input is an error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane::p2p::noise {

struct NoiseExtensions {
  std::vector<Bytes> webtransport_certhashes;
  std::vector<std::string> stream_muxers;

  bool operator==(const NoiseExtensions&) const = default;
};

struct HandshakePayload {
  Bytes identity_key;  // a marshalled libp2p public key
  Bytes identity_sig;
  // Written when set; on decode, set when the field was present.
  std::optional<NoiseExtensions> extensions;

  bool operator==(const HandshakePayload&) const = default;
};

Bytes EncodePayload(const HandshakePayload& p);
Result<HandshakePayload> DecodePayload(ByteSpan data);

}  // namespace emberlane::p2p::noise
