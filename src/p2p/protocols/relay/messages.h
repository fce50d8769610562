// Circuit relay v2 wire format: protocol IDs, uvarint-delimited protobuf
// messages (at most kMaxMessageSize bytes each), status names and limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "circuit.pb.h"
#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/net/conn.h"

namespace emberlane::p2p::relay {

inline constexpr const char* kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr const char* kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// The largest hop or stop message either side accepts.
inline constexpr size_t kMaxMessageSize = 4096;

// What a relay applies to one circuit; zero means no limit.
struct CircuitLimit {
  std::chrono::seconds duration{0};
  uint64_t data = 0;  // bytes in each direction
  bool unlimited() const { return duration.count() == 0 && data == 0; }
};

// The limit of a message, if it carries one.
std::optional<CircuitLimit> LimitFrom(const pb::Limit& l);
void ToProto(const CircuitLimit& l, pb::Limit* out);

// "OK", "NO_RESERVATION", ... or the number for a value we do not know.
std::string StatusName(int status);

// <uvarint length><message>.
Bytes EncodeDelimited(const google::protobuf::MessageLite& m);
awaitable<Result<void>> WriteMessage(net::Conn& c, const google::protobuf::MessageLite& m);

// Reads one delimited message into m. The length prefix is read byte by
// byte and the body exactly, so nothing past the message is consumed: after
// a STATUS OK the stream carries the relayed bytes. A length above max, a
// malformed varint or an unparseable body are kInvalid.
awaitable<Result<void>> ReadMessage(net::Conn& c, google::protobuf::MessageLite& m,
                                    size_t max = kMaxMessageSize);

// The peer ID of a Peer message (kInvalid when missing or malformed).
Result<PeerId> PeerFrom(const pb::Peer& p);

}  // namespace emberlane::p2p::relay
