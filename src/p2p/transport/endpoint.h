// Conversions between TCP multiaddresses and socket endpoints, for the
// host's listeners and the transports.
#pragma once

#include "common/asio.h"
#include "common/error.h"
#include "p2p/multiaddr/multiaddr.h"

namespace emberlane::p2p {

// The endpoint of an /ip4 or /ip6 .../tcp address (a trailing /p2p is ignored).
Result<tcp::endpoint> ToEndpoint(const Multiaddr& a);
// The address of ep; an IPv4-mapped IPv6 address becomes plain /ip4.
Multiaddr FromEndpoint(const tcp::endpoint& ep);

}  // namespace emberlane::p2p
