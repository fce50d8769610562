// Circuit relay v2 wire format: uvarint-delimited protobuf messages (at
// most kMaxMessageSize bytes each) and the conversions of their fields.
#pragma once

#include <optional>

#include "circuit.pb.h"
#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/net/conn.h"
#include "p2p/protocols/relay/circuit.h"

namespace emberlane::p2p::relay {

// The limit of a message, if it carries one.
std::optional<CircuitLimit> LimitFrom(const pb::Limit& l);
void ToProto(const CircuitLimit& l, pb::Limit* out);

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
