// The node's use of the libp2p layer's NAT traversal: the circuit relay v2
// client (dialing through relays, accepting relayed connections, auto-relay
// with static relays), hole punching and the AutoNAT service, and asking a
// relay for a reservation.
#pragma once

#include <memory>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "p2p/host/host.h"

namespace emberlane::p2p {
namespace relay {
class RelayClient;
}
namespace dcutr {
class HolePuncher;
}
namespace autonat {
class Service;
}
}  // namespace emberlane::p2p

namespace emberlane::client {

class Node;

// What stays alive with the node for its traversal services.
struct Traversal {
  std::shared_ptr<p2p::relay::RelayClient> relay_client;
  std::shared_ptr<p2p::dcutr::HolePuncher> hole_puncher;
  std::shared_ptr<p2p::autonat::Service> autonat;
  // Ends all three: no more reservations, hole punches or dial-backs.
  void Close();
};

// Switches on the relay client on h, with relays as static relays (none:
// no auto-relay), hole punching and the AutoNAT service.
Result<Traversal> EnableRelayClient(const std::shared_ptr<p2p::Host>& h, const std::vector<p2p::PeerInfo>& relays);
// Requests a reservation on a relay the node is connected to, within ctx.
// Blocking.
Result<void> ReserveOnRelay(const Context& ctx, Node& n, const p2p::PeerInfo& relay);

}  // namespace emberlane::client
