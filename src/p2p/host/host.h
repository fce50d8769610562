// The libp2p host: TCP listeners, the connection upgrade (multistream-select,
// Noise, multistream-select, yamux), outgoing connections over its
// transports (TCP, WebSocket, and any added) with one deadline around dial
// and upgrade, stream handlers by protocol ID, new streams,
// a peer store, a connection manager and resource limits. The host starts
// identify and ping on itself (see protocols/identify and protocols/ping).
//
// Threading: every connection lives on its own strand of the runtime's
// io_context; stream handlers run on their connection's strand. The public
// methods are safe to call from any coroutine; the host's own tables are
// guarded by a mutex that is never held across a suspension.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/deadline.h"
#include "common/error.h"
#include "common/tasks.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/host/peerstore.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/net/conn.h"
#include "p2p/net/muxed.h"
#include "p2p/transport/transport.h"
#include "p2p/yamux/budget.h"

namespace emberlane::p2p {

namespace identify {
class Service;
}  // namespace identify

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

enum class Direction { kInbound, kOutbound };

// One connection to a peer, as callers see it.
struct ConnInfo {
  uint64_t id = 0;
  PeerId remote_peer;
  Multiaddr local_addr;
  Multiaddr remote_addr;  // for a relayed connection, the circuit address
  Direction direction = Direction::kOutbound;
  bool limited = false;  // relayed with data or time limits
  std::chrono::steady_clock::time_point opened;
  size_t num_streams = 0;
};

// Resource limits that protect the host from its peers.
struct HostLimits {
  size_t max_connections = 1024;        // established connections, both directions
  // Inbound connections still upgrading. When all are taken, a new
  // connection takes the slot of the oldest handshake that has not sent a
  // byte yet (else of the oldest one), which is closed: connections that
  // never speak cannot keep real peers out for a whole handshake time-out.
  size_t max_pending_handshakes = 64;
  // The same per remote IP address, so that one address cannot hold every
  // slot; its own oldest handshake makes room when it is at the cap.
  size_t max_pending_per_address = 8;
  // yamux streams on one connection. A consumer sends every proxied
  // connection to its exit as a stream of one connection: this admits tens
  // of thousands of them while still bounding a peer.
  size_t max_streams_per_conn = 16384;
  size_t max_conns_per_peer = 8;
  size_t max_parallel_dials = 8;        // addresses one Connect dials at a time
  // Receive memory: what the peers may make us buffer without anyone reading
  // it (see yamux/budget.h). Each stream is promised a 256 KiB first window,
  // and a stream whose reader keeps up grows its window to 16 MiB to fill a
  // fast link; what counts is the bytes actually waiting to be read. A frame
  // that does not fit resets its stream.
  //  - A connection: 128 MiB, room for 512 streams that nobody reads, or
  //    for several streams at full speed beside thousands of quiet ones
  //    (a busy exit or relay carries all of one member's proxied
  //    connections on one connection). It must stay well above 16 MiB, or a
  //    single stream could not reach full speed.
  //  - A peer, over all its connections: 256 MiB, so that opening the
  //    allowed 8 connections does not multiply what one identity can hold.
  //  - The host: 1 GiB, the bound on the whole node whatever the number of
  //    identities; four peers at their cap reach it, after which streams
  //    that receive data are reset and windows stop growing until memory
  //    comes back.
  size_t max_conn_memory = 128u << 20;
  size_t max_peer_memory = 256u << 20;
  size_t max_memory = 1024u << 20;
  PeerstoreLimits peerstore;
  std::chrono::seconds handshake_timeout{15};     // dial + upgrade of one connection
  // An inbound connection must send its first bytes within this time: the
  // dialer speaks first in every upgrade, right after connecting.
  std::chrono::milliseconds first_bytes_timeout{5000};
  std::chrono::seconds negotiate_timeout{10};     // protocol selection on one stream
  // How long Close waits for the host's tasks to end before it names the
  // ones still running in the log and returns.
  std::chrono::milliseconds close_timeout{5000};
};

// Deadlines of the host's own operations and of the protocol exchanges
// that it and its services run over one stream.
struct HostTimeouts {
  std::chrono::seconds connect{30};        // Connect without a timeout of its own
  std::chrono::seconds identify{30};       // one identify or identify-push exchange
  std::chrono::seconds ping{30};           // one ping round trip
  std::chrono::seconds ping_idle{60};      // a served ping stream waiting for the next ping
  std::chrono::seconds relay_reserve{30};  // a reservation request and its answer
  std::chrono::seconds relay_stop{10};     // reading a relay's STOP request
  // How long a relayed connection outlives its circuit's duration limit
  // before this side closes it: the relay ends the circuit at the limit,
  // and this close only catches a relay that does not.
  std::chrono::milliseconds relay_limit_grace{2000};
};

struct HostConfig {
  crypto::PrivateKey identity;
  std::vector<Multiaddr> listen_addrs;    // "/ip4/0.0.0.0/tcp/0" and the like
  std::string agent_version = "emberlane";
  std::string protocol_version = "ipfs/0.1.0";
  HostLimits limits;
  HostTimeouts timeouts;
  size_t conn_low_water = 160;            // the connection manager trims down to this...
  size_t conn_high_water = 192;           // ...when there are more than this
  std::chrono::seconds conn_grace{20};    // new connections are not trimmed for this long
  // Event loops that new TCP connections are spread over in turn, each
  // connection living on one of them; empty: the host's own executor.
  std::vector<asio::any_io_executor> conn_executors;
};

class Stream;
using StreamPtr = std::shared_ptr<Stream>;
using StreamHandler = std::function<awaitable<void>(StreamPtr)>;

struct ConnectOptions {
  // nullopt: the host's timeouts.connect.
  std::optional<std::chrono::steady_clock::duration> timeout;
  bool force_direct = false;  // dial a direct address even when a relayed connection exists
};

struct NewStreamOptions {
  bool allow_limited = false;  // the stream may run over a limited (relayed) connection
};

// One upgraded connection held by the host.
class Connection {
 public:
  ConnInfo info() const;
  const net::MuxedConnPtr& mux() const { return mux_; }
  const crypto::PublicKey& remote_key() const { return remote_key_; }
  void Close();

 private:
  friend class Host;
  net::MuxedConnPtr mux_;
  crypto::PublicKey remote_key_;
  ConnInfo info_;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Binds every listen address and starts accepting.
  static Result<std::shared_ptr<Host>> Create(asio::any_io_executor ex, HostConfig cfg);
  ~Host();

  const PeerId& ID() const { return id_; }
  const crypto::PrivateKey& Key() const { return cfg_.identity; }
  asio::any_io_executor executor() const { return ex_; }
  // The bound listen addresses (port 0 resolved).
  std::vector<Multiaddr> ListenAddrs() const;
  // The addresses to advertise: unspecified listen addresses expanded to the
  // addresses of the machine's interfaces, plus extra ones (circuit addresses).
  std::vector<Multiaddr> Addrs() const;
  void SetExtraAddrs(std::vector<Multiaddr> addrs);
  // Our own addresses as peers reported them back in identify over direct
  // connections (the public side of a NAT), newest first.
  std::vector<Multiaddr> ObservedAddrs() const;

  // Connects to the peer unless a usable connection exists. The addresses
  // given come first, then the peer store's, circuit addresses last; at most
  // max_parallel_dials of them are dialled at a time, all within the one
  // deadline, and the first upgraded connection wins. Fails at once on a
  // closed host; the caller's cancellation stops the dials.
  awaitable<Result<void>> Connect(PeerInfo pi, ConnectOptions opts = {});
  // Opens a stream for the first protocol of protocols that the peer accepts.
  awaitable<Result<StreamPtr>> NewStream(PeerId peer, std::vector<std::string> protocols,
                                         NewStreamOptions opts = {});
  // The same for one protocol. (GCC 12 miscompiles braced lists in the
  // arguments of a co_await expression, so callers prefer this form.)
  awaitable<Result<StreamPtr>> NewStream(PeerId peer, std::string protocol, NewStreamOptions opts = {}) {
    std::vector<std::string> protocols;
    protocols.push_back(std::move(protocol));
    return NewStream(std::move(peer), std::move(protocols), opts);
  }

  void SetStreamHandler(const std::string& protocol, StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);
  std::vector<std::string> Protocols() const;

  std::vector<ConnInfo> ConnsToPeer(const PeerId& peer) const;
  std::vector<ConnInfo> Conns() const;
  bool IsConnected(const PeerId& peer) const;
  void ClosePeer(const PeerId& peer);

  Peerstore& peerstore() { return peerstore_; }

  // Calls fn for every new connection (on the connection's strand, after
  // identify has started). Services such as hole punching hook in here.
  using ConnectionListener = std::function<void(const std::shared_ptr<Connection>&)>;
  void AddConnectionListener(ConnectionListener fn);

  // Dials a circuit address (one containing /p2p-circuit) for Connect. The
  // relay client installs it; without one, circuit addresses are skipped.
  using CircuitDialer = std::function<awaitable<Result<std::shared_ptr<Connection>>>(
      PeerId peer, Multiaddr addr, std::chrono::steady_clock::time_point deadline)>;
  void SetCircuitDialer(CircuitDialer fn);

  // Adds a transport for Connect. A direct address is dialled by the first
  // transport, in the order added, that can dial it; Create adds TCP and
  // WebSocket. Addresses no transport can dial are skipped.
  void AddTransport(transport::TransportPtr t);

  // Closes listeners and connections, cancels the host's tasks (the loops
  // of every connection among them) and waits until they have all ended,
  // within close_timeout (the stragglers are named in the log). Called on
  // a runtime thread, where it cannot wait, it only cancels and tasks()
  // empties as they return. Every operation fails from now on.
  void Close();
  bool closed() const { return closed_; }

  // Hands a secured, multiplexed connection to the host (the upgrade and
  // the transports that bring their own streams use it).
  Result<std::shared_ptr<Connection>> AddConnection(net::MuxedConnPtr mux, PeerId remote,
                                                    crypto::PublicKey remote_key, Multiaddr local,
                                                    Multiaddr remote_addr, Direction dir, bool limited);

  // Upgrades an established byte stream into a connection (used for TCP and
  // for relayed circuits), within handshake_timeout or the deadline, the
  // earlier of the two.
  awaitable<Result<std::shared_ptr<Connection>>> Upgrade(
      net::ConnPtr raw, Direction dir, std::optional<PeerId> expected, Multiaddr local, Multiaddr remote,
      bool limited, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // One of the max_pending_handshakes slots of inbound upgrades, held until
  // the object is destroyed (whatever ends the upgrade, a cancellation
  // included) or the slot is taken over by a newer connection. Empty when
  // none can be had or the host is closed.
  class HandshakeSlot {
   public:
    HandshakeSlot() = default;
    HandshakeSlot(std::shared_ptr<Host> h, uint64_t id) : h_(std::move(h)), id_(id) {}
    HandshakeSlot(HandshakeSlot&& o) noexcept = default;
    HandshakeSlot& operator=(HandshakeSlot&& o) noexcept {
      Release();
      h_ = std::move(o.h_);
      id_ = o.id_;
      return *this;
    }
    ~HandshakeSlot() { Release(); }
    explicit operator bool() const { return h_ != nullptr; }
    // The connection sent its first bytes: a newer one takes its slot only
    // when no silent connection holds one.
    void MarkSpoke();
    void Release();

   private:
    std::shared_ptr<Host> h_;
    uint64_t id_ = 0;
  };
  // A slot for a handshake from source (a remote IP address; empty: not
  // counted per address). evict closes the handshake when a newer one takes
  // its slot; without it the slot is never taken over.
  HandshakeSlot TryHandshakeSlot(std::string source = {}, std::function<void()> evict = nullptr);
  size_t PendingHandshakes() const;

  // Received bytes not yet read, over every connection, and over a peer's
  // connections.
  size_t ReceiveMemory() const { return memory_->used(); }
  size_t ReceiveMemory(const PeerId& peer) const;

  TaskGroup& tasks() { return tasks_; }
  const HostConfig& config() const { return cfg_; }

 private:
  Host(asio::any_io_executor ex, HostConfig cfg, PeerId id);
  // The executor for a new connection (see HostConfig::conn_executors).
  asio::any_io_executor NextConnExecutor();
  // Inbound streams (host.cpp).
  void OnInboundStream(const std::shared_ptr<Connection>& c, net::MuxedStreamPtr s);
  awaitable<void> ServeStream(std::shared_ptr<Connection> c, net::MuxedStreamPtr s);
  StreamHandler FindHandler(const std::string& protocol) const;
  // The accept path (upgrade.cpp).
  awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc, Multiaddr local);
  awaitable<void> HandleInbound(std::shared_ptr<net::TcpConn> conn, Multiaddr local, HandshakeSlot slot);
  // The transport that dials addr, or null (dial.cpp).
  transport::TransportPtr TransportFor(const Multiaddr& addr) const;
  // One address dialled and upgraded (dial.cpp).
  awaitable<Result<std::shared_ptr<Connection>>> DialAddr(PeerId peer, Multiaddr addr,
                                                          std::chrono::steady_clock::time_point deadline);
  // The connection table (connections.cpp).
  void RemoveConnection(uint64_t id);
  std::shared_ptr<Connection> BestConn(const PeerId& peer, bool allow_limited) const;
  void TrimConnections();
  // Tells connected peers that our addresses or protocols changed.
  void PushIdentify();

  asio::any_io_executor ex_;
  std::atomic<size_t> next_loop_{0};
  HostConfig cfg_;
  PeerId id_;
  Peerstore peerstore_;
  TaskGroup tasks_;
  std::atomic<bool> closed_{false};
  // A new connection's budget, drawing from its peer's and the host's.
  std::shared_ptr<yamux::MemoryBudget> ConnMemory(const PeerId& peer);
  const std::shared_ptr<yamux::MemoryBudget> memory_;
  std::map<PeerId, std::weak_ptr<yamux::MemoryBudget>> peer_memory_;  // guarded by mu_

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<Multiaddr> listen_addrs_;
  std::vector<Multiaddr> extra_addrs_;
  std::map<uint64_t, std::shared_ptr<Connection>> conns_;
  uint64_t next_conn_id_ = 1;
  struct PendingHandshake {
    uint64_t id = 0;
    std::string source;
    bool spoke = false;
    std::function<void()> evict;
  };
  std::list<PendingHandshake> pending_;  // oldest first
  uint64_t next_pending_id_ = 1;

  std::vector<ConnectionListener> listeners_;  // guarded by mu_
  CircuitDialer circuit_dialer_;               // guarded by mu_
  std::vector<transport::TransportPtr> transports_;  // guarded by mu_

  mutable std::shared_mutex handlers_mu_;
  std::map<std::string, StreamHandler> handlers_;

  // Set once by Create, before any connection exists.
  std::shared_ptr<identify::Service> identify_;
};

// A negotiated stream on one of the host's connections.
class Stream : public net::Conn {
 public:
  Stream(net::ConnPtr io, net::MuxedStreamPtr mux, std::string protocol, ConnInfo conn);

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override { return io_->ReadSome(buf); }
  awaitable<Result<ByteSpan>> ReadView(std::span<uint8_t> scratch) override { return io_->ReadView(scratch); }
  awaitable<Result<void>> Write(ByteSpan data) override { return io_->Write(data); }
  awaitable<Result<void>> WriteV(std::span<const ByteSpan> parts) override { return io_->WriteV(parts); }
  awaitable<Result<void>> CloseWrite() override { return io_->CloseWrite(); }
  // Resets the stream.
  void Close() override { io_->Close(); }

  const std::string& protocol() const { return protocol_; }
  const PeerId& remote_peer() const { return conn_.remote_peer; }
  const ConnInfo& conn() const { return conn_; }
  const net::MuxedStreamPtr& mux() const { return mux_; }
  // Reads and writes pending at the deadline fail with kTimeout; nullopt clears it.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  net::ConnPtr io_;
  net::MuxedStreamPtr mux_;
  std::string protocol_;
  ConnInfo conn_;
};

// The libp2p stream that c is or runs on (under Noise layers or a prefix),
// or null when c is something else.
Stream* StreamUnder(net::Conn& c);

// The strand of the libp2p connection that carries c (see StreamUnder), or
// nullopt. Stream operations called from a coroutine running there take no
// detour through another thread, which is where a data path copying to and
// from a stream belongs.
std::optional<asio::any_io_executor> DataExecutor(net::Conn& c);

// Expands unspecified addresses (0.0.0.0, ::) to the machine's interface
// addresses, keeping the rest of each address.
std::vector<Multiaddr> ExpandUnspecified(const std::vector<Multiaddr>& addrs);

}  // namespace emberlane::p2p
