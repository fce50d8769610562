// DCUtR messages (/libp2p/dcutr, see libp2p-specs relay/DCUtR.md): CONNECT
// carries the sender's addresses, SYNC starts the simultaneous dial.
#pragma once

#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/multiaddr/multiaddr.h"

namespace emberlane::p2p::dcutr {

inline constexpr const char* kProtocol = "/libp2p/dcutr";
// Larger messages are refused.
inline constexpr size_t kMaxMessageSize = 4096;
// At most this many addresses go into one CONNECT.
inline constexpr size_t kMaxAddrs = 16;

enum class MessageType { kConnect = 100, kSync = 300 };

struct Message {
  MessageType type = MessageType::kConnect;
  std::vector<Multiaddr> addrs;
};

// The protobuf body (without the length prefix).
std::string EncodeMessage(const Message& m);
// Addresses that do not parse are dropped; an unknown type or a body that is
// not a HolePunch message is kInvalid.
Result<Message> DecodeMessage(ByteSpan body);

// The addresses worth punching to, in order: TCP over IPv4 or IPv6 with a
// real port, no circuits, no unspecified, link-local or multicast addresses,
// loopback only when allowed (tests on one machine). Duplicates go, and the
// list is cut at kMaxAddrs. Private ranges stay: a NAT's outside can be one.
std::vector<Multiaddr> FilterPunchAddrs(const std::vector<Multiaddr>& addrs, bool allow_loopback);

}  // namespace emberlane::p2p::dcutr
