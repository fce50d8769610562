// AutoNAT v1 messages (/libp2p/autonat/1.0.0, see libp2p-specs
// autonat/autonat-v1.md): a DIAL request naming the requester and the
// addresses it wants tested, a DIAL_RESPONSE with a status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"

namespace emberlane::p2p::autonat {

inline constexpr const char* kProtocol = "/libp2p/autonat/1.0.0";
inline constexpr size_t kMaxMessageSize = 4096;

enum class Status { kOk = 0, kDialError = 100, kDialRefused = 101, kBadRequest = 200, kInternalError = 300 };

struct DialRequest {
  Bytes peer_id;  // as sent; checked against the connection's peer
  std::vector<Multiaddr> addrs;
};

struct DialResponse {
  Status status = Status::kOk;
  std::string text;
  std::optional<Multiaddr> addr;  // the address dialled, with kOk
};

std::string EncodeDialRequest(const DialRequest& r);
// kInvalid unless the body is a DIAL message with a peer. Addresses that do
// not parse are dropped.
Result<DialRequest> DecodeDialRequest(ByteSpan body);

std::string EncodeDialResponse(const DialResponse& r);
Result<DialResponse> DecodeDialResponse(ByteSpan body);

// Whether an IP (4 or 16 bytes, network order) is reachable from the
// internet: not private, shared (CGNAT), loopback, link-local, unspecified,
// multicast or reserved.
bool IsPublicIp(const Bytes& ip);

}  // namespace emberlane::p2p::autonat
