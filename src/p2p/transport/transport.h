// The transports the host dials with. A transport takes the addresses of
// one kind and turns one of them into either a byte stream, which the host
// upgrades (multistream-select, Noise, multistream-select, yamux), or a
// connection that the transport secured and multiplexed itself (QUIC and its
// kin bring their own security and streams). Either way the host ends up
// with the same connection and stream interfaces (net/muxed.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include "common/asio.h"
#include "common/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/net/conn.h"
#include "p2p/net/muxed.h"
#include "p2p/yamux/budget.h"

namespace emberlane::p2p::transport {

// One dial, as the host asks for it.
struct DialRequest {
  Multiaddr addr;  // without a trailing /p2p
  PeerId peer;     // the peer expected at addr
  std::chrono::steady_clock::time_point deadline;
  // What a transport that secures and multiplexes connections itself needs
  // to give them the host's identity and limits.
  const crypto::PrivateKey* identity = nullptr;
  size_t max_streams = 0;
  // The receive budget of a new connection to peer (see yamux/budget.h).
  std::function<std::shared_ptr<yamux::MemoryBudget>()> budget;
};

// A byte stream for the host to upgrade.
struct ByteStream {
  net::ConnPtr conn;
  Multiaddr local, remote;
};

// A connection secured and multiplexed by the transport, with the peer it
// authenticated (checked against DialRequest::peer by the transport).
struct SecuredConn {
  net::MuxedConnPtr conn;
  PeerId remote_peer;
  crypto::PublicKey remote_key;
  Multiaddr local, remote;
};

using Dialed = std::variant<ByteStream, SecuredConn>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Whether addr (without a trailing /p2p) is an address this transport dials.
  virtual bool CanDial(const Multiaddr& addr) const = 0;
  // Dials req.addr before req.deadline. Runs on the executor (a strand) the
  // connection will live on; the caller's cancellation stops it.
  virtual awaitable<Result<Dialed>> Dial(DialRequest req) = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

// Where an address stands in the order a peer's addresses are dialled in;
// lower goes first. The rule: what costs the fewest round trips and layers
// and is the most likely to get through goes first.
//   0  TCP: one round trip, then our own upgrade; works wherever TCP does.
//   1  QUIC: fewer round trips than TCP, but UDP is blocked more often.
//   2  WebSocket: TCP plus an HTTP upgrade and framing.
//   3  WebSocket over TLS: a TLS handshake on top of that; it gets through
//      networks that pass only web traffic, so it is kept, just later.
//   4  WebTransport: QUIC plus HTTP/3 and a second security handshake.
//   5  WebRTC-direct: ICE, DTLS and SCTP before the first byte.
//   6  anything else a transport may take.
// Relayed (circuit) addresses come after all of these; the host orders them
// itself. Within one rank the given order is kept.
int DialRank(const Multiaddr& addr);

}  // namespace emberlane::p2p::transport
