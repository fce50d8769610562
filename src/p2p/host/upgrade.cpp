// Turning a byte stream into a connection of the host: the inbound accept
// path with its handshake slots, the upgrade (multistream-select, Noise,
// multistream-select, yamux) and the registration of the result.
#include <algorithm>

#include "p2p/transport/endpoint.h"
#include "p2p/host/host.h"
#include "p2p/multistream/async.h"
#include "p2p/noise/secure_conn.h"
#include "p2p/transport/tcp.h"
#include "p2p/yamux/muxed.h"

namespace emberlane::p2p {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the upgrade has agreed on once security and the multiplexer are
// chosen. Outside the anonymous namespace: g++ 12 with -fsanitize=thread
// crashes on a coroutine template instantiated with a type of internal
// linkage (WithDeadline<Handshaken>).
struct Handshaken {
  noise::SecureSession secure;
  net::ConnPtr muxed;
};

namespace {

constexpr const char* kNoiseProtocol = "/noise";
constexpr const char* kYamuxProtocol = "/yamux/1.0.0";

// One step of the upgrade: the dialer proposes the one protocol we speak,
// the listener accepts only that one.
awaitable<Result<multistream::Negotiated>> NegotiateOnly(net::ConnPtr c, const char* protocol, bool outbound) {
  if (outbound) return multistream::SelectOutbound(std::move(c), {protocol});
  return multistream::SelectInbound(std::move(c), [protocol](std::string_view p) { return p == protocol; });
}

// Security, then the multiplexer, each chosen through multistream-select.
// identity belongs to the host, which outlives the call.
awaitable<Result<Handshaken>> Handshake(net::ConnPtr raw, bool outbound, const crypto::PrivateKey& identity,
                                        std::optional<PeerId> expected) {
  auto sec_sel = co_await NegotiateOnly(raw, kNoiseProtocol, outbound);
  if (!sec_sel) co_return Fail(sec_sel.error().Wrap("failed to negotiate security protocol"));
  Result<noise::SecureSession> secure;
  if (outbound) {
    secure = co_await noise::SecureOutbound(sec_sel->conn, identity, expected);
  } else {
    secure = co_await noise::SecureInbound(sec_sel->conn, identity);
  }
  if (!secure) co_return Fail(secure.error());
  auto mux_sel = co_await NegotiateOnly(secure->conn, kYamuxProtocol, outbound);
  if (!mux_sel) co_return Fail(mux_sel.error().Wrap("failed to negotiate stream multiplexer"));
  co_return Handshaken{std::move(*secure), mux_sel->conn};
}

// Completes once the connection has something to read, without taking it.
awaitable<Result<void>> Readable(std::shared_ptr<net::TcpConn> conn) {
  auto [ec] = co_await conn->socket().async_wait(tcp::socket::wait_read, use_nothrow);
  if (ec) co_return Fail(ec.message());
  co_return Result<void>{};
}

}  // namespace

awaitable<void> Host::AcceptLoop(std::shared_ptr<tcp::acceptor> acc, Multiaddr local) {
  auto self = shared_from_this();
  for (;;) {
    // Each connection gets a strand of its own, on the next event loop.
    tcp::socket sock(asio::make_strand(NextConnExecutor()));
    auto [ec] = co_await acc->async_accept(sock, use_nothrow);
    if (closed_ || ec == asio::error::operation_aborted || !acc->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off a little, then go on.
      asio::steady_timer t(ex_, 50ms);
      co_await t.async_wait(use_nothrow);
      continue;
    }
    boost::system::error_code aec;
    auto from = sock.remote_endpoint(aec);
    if (aec) {
      sock.close(aec);
      continue;
    }
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      full = conns_.size() >= cfg_.limits.max_connections;
    }
    if (full) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    transport::TuneSocket(sock);
    auto ex = sock.get_executor();
    auto conn = std::make_shared<net::TcpConn>(std::move(sock));
    // TcpConn::Close is safe from any thread: a newer connection may end
    // this one's handshake from here.
    HandshakeSlot slot = TryHandshakeSlot(from.address().to_string(),
                                          [weak = std::weak_ptr<net::TcpConn>(conn)] {
                                            if (auto c = weak.lock()) c->Close();
                                          });
    if (!slot) {
      conn->Close();
      continue;
    }
    // Refused only by a closing host; the connection goes with the task.
    tasks_.Spawn(ex, "inbound upgrade", HandleInbound(conn, local, std::move(slot)));
  }
}

awaitable<void> Host::HandleInbound(std::shared_ptr<net::TcpConn> conn, Multiaddr local, HandshakeSlot slot) {
  auto self = shared_from_this();
  Multiaddr remote = FromEndpoint(conn->remote_endpoint());
  Multiaddr local_addr = FromEndpoint(conn->local_endpoint());
  // The handshake time-out counts from the accept, the wait for the first
  // bytes included.
  const auto deadline = Clock::now() + cfg_.limits.handshake_timeout;
  const auto first_by =
      std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(cfg_.limits.first_bytes_timeout));
  auto readable = Readable(conn);
  auto spoke = WithDeadline(first_by, Error("first bytes: timeout", ErrorKind::kTimeout), std::move(readable),
                            [conn] { conn->Close(); });
  if (auto r = co_await std::move(spoke); !r) {
    conn->Close();
    co_return;
  }
  slot.MarkSpoke();
  auto r = co_await Upgrade(conn, Direction::kInbound, std::nullopt, local_addr, remote, false, deadline);
  slot.Release();
  if (!r) conn->Close();
}

Host::HandshakeSlot Host::TryHandshakeSlot(std::string source, std::function<void()> evict) {
  std::function<void()> evicted;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return HandshakeSlot();
    // The handshake whose slot a newcomer takes: among those that can be
    // taken over and match, the oldest that has not spoken, else the oldest.
    auto victim = [&](auto matches) {
      auto found = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (!it->evict || !matches(*it)) continue;
        if (!it->spoke) return it;
        if (found == pending_.end()) found = it;
      }
      return found;
    };
    auto take_over = [&](std::list<PendingHandshake>::iterator it) {
      evicted = std::move(it->evict);
      pending_.erase(it);
    };
    if (!source.empty()) {
      size_t from_source = 0;
      for (const auto& p : pending_) from_source += p.source == source;
      if (from_source >= cfg_.limits.max_pending_per_address) {
        auto it = victim([&](const PendingHandshake& p) { return p.source == source; });
        if (it == pending_.end()) return HandshakeSlot();
        take_over(it);
      }
    }
    if (pending_.size() >= cfg_.limits.max_pending_handshakes) {
      auto it = victim([](const PendingHandshake&) { return true; });
      if (it == pending_.end()) return HandshakeSlot();
      take_over(it);
    }
    id = next_pending_id_++;
    pending_.push_back(PendingHandshake{id, std::move(source), false, std::move(evict)});
  }
  if (evicted) evicted();
  return HandshakeSlot(shared_from_this(), id);
}

void Host::HandshakeSlot::MarkSpoke() {
  if (!h_) return;
  std::lock_guard<std::mutex> lock(h_->mu_);
  for (auto& p : h_->pending_) {
    if (p.id == id_) {
      p.spoke = true;
      break;
    }
  }
}

void Host::HandshakeSlot::Release() {
  if (!h_) return;
  {
    std::lock_guard<std::mutex> lock(h_->mu_);
    // Gone already when a newer connection took the slot over.
    for (auto it = h_->pending_.begin(); it != h_->pending_.end(); ++it) {
      if (it->id == id_) {
        h_->pending_.erase(it);
        break;
      }
    }
  }
  h_.reset();
}

size_t Host::PendingHandshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

awaitable<Result<std::shared_ptr<Connection>>> Host::Upgrade(net::ConnPtr raw, Direction dir,
                                                             std::optional<PeerId> expected, Multiaddr local,
                                                             Multiaddr remote, bool limited, Clock::time_point deadline) {
  auto self = shared_from_this();
  if (closed_) {
    raw->Close();
    co_return Fail("host closed", ErrorKind::kCancelled);
  }
  auto ex = co_await asio::this_coro::executor;
  const bool outbound = dir == Direction::kOutbound;
  // Security and the multiplexer are chosen within the handshake time-out;
  // its end closes the raw connection under whatever step is running.
  auto handshake = Handshake(raw, outbound, cfg_.identity, expected);
  auto bounded = WithDeadline(std::min(deadline, Clock::now() + cfg_.limits.handshake_timeout),
                              Error("handshake timeout", ErrorKind::kTimeout), std::move(handshake),
                              [raw] { raw->Close(); });
  auto done = co_await std::move(bounded);
  if (!done) {
    raw->Close();
    co_return Fail(done.error());
  }
  const noise::SecureSession& secure = done->secure;

  yamux::MuxedConfig mcfg;
  mcfg.session.max_streams = cfg_.limits.max_streams_per_conn;
  mcfg.session.budget = ConnMemory(secure.remote);
  auto mux = yamux::MuxedConn::Create(ex, done->muxed, outbound ? yamux::Role::kClient : yamux::Role::kServer, mcfg);
  auto added = AddConnection(yamux::AsMuxedConn(mux), secure.remote, secure.remote_key, local, remote, dir, limited);
  if (!added) {
    mux->Close();
    raw->Close();
    co_return Fail(added.error());
  }
  co_return *added;
}

Result<std::shared_ptr<Connection>> Host::AddConnection(net::MuxedConnPtr mux, PeerId remote,
                                                        crypto::PublicKey remote_key, Multiaddr local,
                                                        Multiaddr remote_addr, Direction dir, bool limited) {
  auto c = std::make_shared<Connection>();
  c->mux_ = mux;
  c->remote_key_ = remote_key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail("host closed", ErrorKind::kCancelled);
    if (conns_.size() >= cfg_.limits.max_connections) return Fail("connection limit reached", ErrorKind::kRefused);
    size_t per_peer = 0;
    for (const auto& [id, other] : conns_)
      if (other->info_.remote_peer == remote) ++per_peer;
    if (per_peer >= cfg_.limits.max_conns_per_peer) return Fail("too many connections to peer", ErrorKind::kRefused);
    c->info_.id = next_conn_id_++;
    c->info_.remote_peer = remote;
    c->info_.local_addr = local;
    c->info_.remote_addr = remote_addr;
    c->info_.direction = dir;
    c->info_.limited = limited;
    c->info_.opened = Clock::now();
    conns_[c->info_.id] = c;
  }
  peerstore_.SetPublicKey(remote, remote_key);
  peerstore_.SetConnected(remote, true);
  if (!limited && !remote_addr.empty() && !remote_addr.IsCircuit() && dir == Direction::kOutbound) {
    peerstore_.AddAddrs(remote, {remote_addr}, kConnectedAddrTTL);
  }
  std::weak_ptr<Host> weak = shared_from_this();
  std::weak_ptr<Connection> wc = c;
  uint64_t id = c->info_.id;
  mux->SetInboundHandler([weak, wc](net::MuxedStreamPtr s) {
    auto self = weak.lock();
    auto conn = wc.lock();
    if (!self || !conn) {
      s->Close();
      return;
    }
    self->OnInboundStream(conn, std::move(s));
  });
  mux->OnClosed([weak, id](const Error&) {
    if (auto self = weak.lock()) self->RemoveConnection(id);
  });
  // The connection's loops are tasks of the host: closing the host closes
  // the connection, and the host's group counts them until they return.
  mux->Start(&tasks_);
  // identify, started by Create, is the first listener.
  std::vector<ConnectionListener> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listeners = listeners_;
  }
  for (auto& fn : listeners) fn(c);
  TrimConnections();
  return c;
}

void Host::AddConnectionListener(ConnectionListener fn) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.push_back(std::move(fn));
}

}  // namespace emberlane::p2p
