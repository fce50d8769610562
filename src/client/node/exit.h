// The exit service: the proxy protocol ("/emberlane/proxy/1.0.0") on which a
// member asks this node to open a TCP connection, the dial of the
// destination under the exit policy, and the pipe that joins the two. The
// tunnel handler hands requests that arrived through relays to the same
// serveProxy.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/node/dns.h"
#include "client/node/node.h"
#include "common/asio.h"
#include "common/error.h"
#include "exitpolicy/exitpolicy.h"
#include "p2p/net/conn.h"

namespace emberlane::client {

// The limit on name resolution and on the dial of the destination, each.
inline constexpr std::chrono::seconds kExitDialTimeout{10};
// How long a member may take to send its connect request after opening the
// stream; a silent member is cut off then.
inline constexpr std::chrono::seconds kConnectRequestTimeout{30};

// Switches the exit on with policy and (re)registers the proxy handler. A
// policy is required: without one nothing is switched on.
Result<void> EnableExit(const std::shared_ptr<Node>& n, std::shared_ptr<const exitpolicy::Policy> policy);
// Switches it off for new requests; running connections go on.
void DisableExit(const std::shared_ptr<Node>& n);

// Serves one proxied connection for peer on conn, and ends conn.
awaitable<void> ServeProxy(std::shared_ptr<Node> n, net::ConnPtr conn, p2p::PeerId peer,
                           std::shared_ptr<const exitpolicy::Policy> policy);

// Opens the TCP connection to target ("host:port") under policy (none: no
// checks; the exit itself always has one): resolves the host within 10
// seconds, takes the first address the policy allows and dials exactly that
// one within 10 seconds. A host name with control characters is refused.
// Names are looked up as the system's resolver does, or as dns says.
awaitable<Result<std::shared_ptr<net::TcpConn>>> DialTarget(std::string target,
                                                            std::shared_ptr<const exitpolicy::Policy> policy);
awaitable<Result<std::shared_ptr<net::TcpConn>>> DialTarget(std::string target,
                                                            std::shared_ptr<const exitpolicy::Policy> policy,
                                                            ResolverConfig dns);

// Sets a deadline on the libp2p stream under c (through Noise layers); no
// effect on other connections.
void SetStreamDeadline(net::Conn& c, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace emberlane::client
