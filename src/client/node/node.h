// The member's peer node: one libp2p host built from the member's identity,
// the allowed-peer set that limits who may use this node's exit and relay
// services, traffic counters, the exit and relay switches, and the small
// ping protocol with which consumers measure and watch exits.
//
// Threading: the node's own state is guarded by small locks that are never
// held across a suspension; the counters and the relay switch are atomics.
// Coroutine operations run on the host's runtime; the free functions that
// talk to the coordinator (ConnectToMember, ReserveRelay) are blocking
// control-plane calls and must not run on a runtime thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/records.h"
#include "client/coord/coordinator.h"
#include "client/coord/identity.h"
#include "client/coord/state.h"
#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "client/node/relay_client.h"
#include "client/node/usage.h"
#include "p2p/host/host.h"

namespace emberlane::exitpolicy {
struct Policy;
}  // namespace emberlane::exitpolicy

namespace emberlane::client {

namespace net = p2p::net;

inline constexpr const char* kPingProtocol = "/emberlane/ping/1.0.0";
inline constexpr const char* kTunnelProtocol = "/emberlane/tunnel/1.0.0";
inline constexpr const char* kProxyProtocol = "/emberlane/proxy/1.0.0";

// The default listen address: all IPv4 interfaces, a port the system picks.
inline constexpr const char* kDefaultListenAddr = "/ip4/0.0.0.0/tcp/0";
// The slots of the tunnel semaphore: tunnel streams served at once.
inline constexpr size_t kTunnelSlots = 512;

// The allowed-peer set. Nobody is allowed until the first Set.
class Access {
 public:
  // Returns the peers that were allowed and are not any more.
  std::vector<p2p::PeerId> Set(const std::vector<p2p::PeerId>& peers);
  bool Allow(const p2p::PeerId& peer) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<p2p::PeerId> peers_;
  bool enabled_ = false;
};

// Traffic counters: payload bytes and connections of the proxied TCP
// connections, as a consumer and as an exit.
class Metrics {
 public:
  void ConsumerConn(bool open);
  void ExitConn(bool open);
  void AddConsumer(int64_t up, int64_t down);
  void AddExit(int64_t up, int64_t down);
  // Each counter is read atomically, not all eight together.
  api::Metrics Snapshot() const;

 private:
  std::atomic<int64_t> cons_up_{0}, cons_down_{0}, cons_active_{0}, cons_tot_{0};
  std::atomic<int64_t> exit_up_{0}, exit_down_{0}, exit_active_{0}, exit_tot_{0};
};

struct NodeConfig {
  std::vector<std::string> listen_addrs{kDefaultListenAddr};
  // Event loops the host spreads its connections over (empty: the node's
  // executor alone).
  std::vector<asio::any_io_executor> conn_loops;
};
// A node option adjusts the configuration before the host is built.
using NodeOption = std::function<void(NodeConfig&)>;

// Listen on "/ip4/0.0.0.0/tcp/PORT" only; a port of 0 or less changes nothing.
NodeOption WithListenPort(int port);

// Spread the host's connections over these event loops (Runtime::executors).
NodeOption WithConnectionLoops(std::vector<asio::any_io_executor> loops);

// Where the next hop of a relayed tunnel can be reached.
using HopResolver = std::function<std::vector<std::string>(const p2p::PeerId&)>;

class Node : public std::enable_shared_from_this<Node> {
 public:
  // Builds the host on ex and registers the tunnel and ping handlers. relays
  // are the network's static relays (empty, or RelaysFromState's entry).
  // ctx is not consulted while building.
  static Result<std::shared_ptr<Node>> NewNode(asio::any_io_executor ex, const Context& ctx, const Identity& id,
                                               const std::vector<p2p::PeerInfo>& relays,
                                               const std::vector<NodeOption>& opts = {});
  ~Node();

  const std::shared_ptr<p2p::Host>& Host() const { return h_; }
  asio::any_io_executor executor() const { return h_->executor(); }
  const std::vector<p2p::PeerInfo>& StaticRelays() const { return static_relays_; }
  // Ends everything the node started: the relay client's reservations, hole
  // punching, AutoNAT, then the host with its connections and tasks. Every
  // operation fails from now on.
  void Close();
  bool closed() const { return h_->closed(); }

  // The host's connect: nothing to do when connected, else a dial within
  // the context's deadline (30 seconds without one); cancelling the context
  // stops it.
  awaitable<Result<void>> Connect(Context ctx, p2p::PeerInfo pi, bool force_direct = false);
  // "direct", "relay" or "" (no connection).
  std::string RouteTo(const p2p::PeerId& peer) const;
  // One exchange of the ping protocol, bounded by ctx (deadline and
  // cancellation).
  awaitable<Result<void>> Ping(Context ctx, p2p::PeerId peer);

  // Replaces the allowed-peer set. A peer that leaves it loses what it holds
  // open here at once: its connections close, which resets every stream on
  // them (proxied connections, tunnels, mesh streams, relayed circuits);
  // new streams from it are refused by the handlers' checks.
  void SetAllowedPeers(const std::vector<p2p::PeerId>& peers);
  bool allow(const p2p::PeerId& peer) const { return access_.Allow(peer); }
  api::Metrics GetMetrics() const { return metrics_.Snapshot(); }
  Metrics& metrics() { return metrics_; }
  // What the exit counts per member, and its per-member pacing.
  UsageBook& usage() { return usage_; }

  // Multi-hop relaying; off at creation.
  void SetRelay(bool on) { relay_on_.store(on); }
  bool RelayOn() const { return relay_on_.load(); }
  void SetHopResolver(HopResolver r);
  // The next hop's addresses and whether any were found (see tunnel.cpp).
  std::pair<std::vector<std::string>, bool> NextAddrs(const p2p::PeerId& next,
                                                      const std::vector<std::string>& header_addrs) const;

  // A slot of the tunnel semaphore, without waiting; and its return.
  bool TryAcquireTunnel();
  void ReleaseTunnel();

  // The exit state, read together (exit.cpp).
  std::pair<bool, std::shared_ptr<const exitpolicy::Policy>> ExitState() const;

 private:
  friend Result<void> EnableExit(const std::shared_ptr<Node>& n, std::shared_ptr<const exitpolicy::Policy> policy);
  friend void DisableExit(const std::shared_ptr<Node>& n);
  friend Result<void> ReserveRelay(const Context& ctx, Node& n, const p2p::PeerInfo& relay);

  Node() = default;
  void RegisterTunnel();
  awaitable<Result<void>> PingOnce(Context ctx, p2p::PeerId peer);

  std::shared_ptr<p2p::Host> h_;
  Access access_;
  Metrics metrics_;
  UsageBook usage_;
  std::atomic<bool> relay_on_{false};
  mutable std::mutex exit_mu_;
  bool exit_on_ = false;
  std::shared_ptr<const exitpolicy::Policy> exit_pol_;
  mutable std::mutex hop_mu_;
  HopResolver hop_resolver_;
  std::atomic<size_t> tunnels_in_use_{0};
  std::vector<p2p::PeerInfo> static_relays_;
  Traversal traversal_;
};

// Turns a peer ID text and address texts into address info. Only a bad peer
// ID is an error; addresses that do not parse are dropped.
Result<p2p::PeerInfo> AddrInfoFromApi(const std::string& peer_id, const std::vector<std::string>& addrs);
// Drops a trailing /p2p/ID component, keeping everything else.
std::string StripP2P(const std::string& addr);

// Makes sure the node has a connection to target: directly when the
// directory lists usable addresses, else through the network's relay.
// Blocking (fetches the directory).
Result<void> ConnectToMember(const Context& ctx, Node& n, Coordinator& coord, const p2p::PeerId& target);
// Connects to the relay and requests a circuit relay v2 reservation.
// Blocking.
Result<void> ReserveRelay(const Context& ctx, Node& n, const p2p::PeerInfo& relay);
// The network's relay from the state: zero or one entries.
std::vector<p2p::PeerInfo> RelaysFromState(const State& st);
// The host's advertised addresses as multiaddress texts.
std::vector<std::string> HostAddrStrings(const Node& n);

// The connect timeout a context allows: its remaining time, or fallback.
std::chrono::steady_clock::duration Remaining(const Context& ctx, std::chrono::steady_clock::duration fallback);

}  // namespace emberlane::client
