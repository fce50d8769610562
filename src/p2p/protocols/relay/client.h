// The client side of circuit relay v2: reserving a slot on a relay (HOP
// RESERVE), dialing a peer through a relay (HOP CONNECT) and accepting
// relayed connections (STOP CONNECT). Both ends upgrade the circuit with
// Noise and yamux like any other byte stream; the hop dialer is the
// security initiator.
//
// Limited connections: a circuit is marked limited whenever the relay
// announced a Limit (even one of zeros), as go-libp2p does, so it carries
// only streams opened with NewStreamOptions::allow_limited. A relay that
// omits the Limit gives an ordinary connection: that is how a network's own
// relay, which carries members' traffic without caps, is used. When the
// relay announced a duration, our side also closes the connection shortly
// after it, so a relay that stops forwarding without a reset cannot leave
// streams hanging.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/asio.h"
#include "p2p/host/host.h"
#include "p2p/protocols/relay/circuit.h"

namespace emberlane::p2p::relay {

struct ReservationInfo {
  PeerId relay;
  std::chrono::system_clock::time_point expire;
  std::vector<Multiaddr> relay_addrs;    // each ending in /p2p/RELAY
  std::vector<Multiaddr> circuit_addrs;  // relay_addrs + /p2p-circuit
  std::optional<CircuitLimit> limit;
  Bytes voucher;  // the signed envelope, checked when present
};

// Connects to the relay (over a direct connection) and reserves a slot.
awaitable<Result<ReservationInfo>> Reserve(std::shared_ptr<Host> host, PeerInfo relay);

// Dials target through the relay named in addr (".../p2p/RELAY/p2p-circuit"
// with an optional "/p2p/TARGET") and upgrades the circuit.
awaitable<Result<std::shared_ptr<Connection>>> DialCircuit(std::shared_ptr<Host> host, PeerId target, Multiaddr addr,
                                                           std::chrono::steady_clock::time_point deadline);

// The STOP handler: accepts a circuit and hands the upgraded connection to
// the host.
awaitable<void> ServeStop(std::shared_ptr<Host> host, StreamPtr s);

// Closes the connection the configured grace (HostTimeouts::relay_limit_grace)
// after the relay's duration limit, as a task of the host.
void CloseAfterLimit(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c,
                     const std::optional<CircuitLimit>& limit);

}  // namespace emberlane::p2p::relay
