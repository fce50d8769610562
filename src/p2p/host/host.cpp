#include "p2p/host/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "p2p/multistream/async.h"
#include "p2p/noise/secure_conn.h"
#include "p2p/transport/tcp.h"
#include "p2p/yamux/muxed.h"

namespace emberlane::p2p {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoiseProtocol = "/noise";
constexpr const char* kYamuxProtocol = "/yamux/1.0.0";

Result<tcp::endpoint> ToEndpoint(const Multiaddr& a) {
  EMB_TRY(ep, a.WithoutPeerId().ToTcpEndpoint());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(ep.host, ec);
  if (ec) return Fail("bad address " + a.ToString(), ErrorKind::kInvalid);
  return tcp::endpoint(ip, ep.port);
}

Multiaddr FromEndpoint(const tcp::endpoint& ep) {
  TcpEndpoint t;
  auto addr = ep.address();
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    t.ip.assign(b.begin(), b.end());
  } else if (addr.to_v6().is_v4_mapped()) {
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_bytes();
    t.ip.assign(b.begin(), b.end());
  } else {
    t.ipv6 = true;
    auto b = addr.to_v6().to_bytes();
    t.ip.assign(b.begin(), b.end());
  }
  t.host = t.ipv6 ? addr.to_string() : asio::ip::address_v4(std::array<unsigned char, 4>{t.ip[0], t.ip[1], t.ip[2], t.ip[3]}).to_string();
  t.port = ep.port();
  auto m = Multiaddr::FromTcpEndpoint(t);
  return m ? *m : Multiaddr();
}

}  // namespace

// ---- Watchdog ----------------------------------------------------------------

Watchdog::Watchdog(const asio::any_io_executor& ex, Clock::time_point deadline, std::function<void()> on_expire)
    : timer_(std::make_shared<asio::steady_timer>(ex, deadline)), fired_(std::make_shared<std::atomic<bool>>(false)) {
  timer_->async_wait([fired = fired_, fn = std::move(on_expire)](const boost::system::error_code& ec) {
    if (ec) return;
    *fired = true;
    fn();
  });
}

Watchdog::~Watchdog() {
  // The timer's handler owns copies of everything it touches.
  asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
}

// ---- Connection and Stream ----------------------------------------------------

ConnInfo Connection::info() const {
  ConnInfo i = info_;
  i.num_streams = mux_ ? mux_->NumStreams() : 0;
  return i;
}

void Connection::Close() {
  if (mux_) mux_->Close();
}

Stream::Stream(net::ConnPtr io, std::shared_ptr<yamux::MuxedStream> mux, std::string protocol, ConnInfo conn)
    : io_(std::move(io)), mux_(std::move(mux)), protocol_(std::move(protocol)), conn_(std::move(conn)) {}

void Stream::SetDeadline(std::optional<Clock::time_point> deadline) {
  if (mux_) mux_->SetDeadline(deadline);
}

Stream* StreamUnder(net::Conn& c) {
  if (auto* s = dynamic_cast<Stream*>(&c)) return s;
  if (auto* sc = dynamic_cast<noise::SecureConn*>(&c)) return StreamUnder(*sc->inner());
  if (auto* pc = dynamic_cast<net::PrefixedConn*>(&c)) return StreamUnder(*pc->inner());
  return nullptr;
}

std::optional<asio::any_io_executor> DataExecutor(net::Conn& c) {
  auto* s = StreamUnder(c);
  if (!s || !s->mux()) return std::nullopt;
  return asio::any_io_executor(s->mux()->conn()->strand());
}

// ---- Host ----------------------------------------------------------------------

asio::any_io_executor Host::NextConnExecutor() {
  const auto& loops = cfg_.conn_executors;
  if (loops.empty()) return ex_;
  return loops[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

Host::Host(asio::any_io_executor ex, HostConfig cfg, PeerId id)
    : ex_(std::move(ex)),
      cfg_(std::move(cfg)),
      id_(std::move(id)),
      peerstore_(cfg_.limits.peerstore),
      memory_(std::make_shared<yamux::MemoryBudget>(cfg_.limits.max_memory)) {}

std::shared_ptr<yamux::MemoryBudget> Host::ConnMemory(const PeerId& peer) {
  std::shared_ptr<yamux::MemoryBudget> pm;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = peer_memory_[peer];
    pm = slot.lock();
    if (!pm) {
      pm = std::make_shared<yamux::MemoryBudget>(cfg_.limits.max_peer_memory, memory_);
      slot = pm;
      // Peers without connections keep no budget.
      if (peer_memory_.size() > 2 * cfg_.limits.max_connections) {
        for (auto it = peer_memory_.begin(); it != peer_memory_.end();)
          it = it->second.expired() ? peer_memory_.erase(it) : std::next(it);
      }
    }
  }
  return std::make_shared<yamux::MemoryBudget>(cfg_.limits.max_conn_memory, std::move(pm));
}

size_t Host::ReceiveMemory(const PeerId& peer) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peer_memory_.find(peer);
  if (it == peer_memory_.end()) return 0;
  auto pm = it->second.lock();
  return pm ? pm->used() : 0;
}

Host::~Host() { Close(); }

Result<std::shared_ptr<Host>> Host::Create(asio::any_io_executor ex, HostConfig cfg) {
  if (!cfg.identity.valid()) return Fail("host: no identity key");
  EMB_TRY(id, PeerId::FromPublicKey(cfg.identity.GetPublic()));
  std::shared_ptr<Host> h(new Host(ex, std::move(cfg), std::move(id)));
  for (const auto& la : h->cfg_.listen_addrs) {
    auto ep = ToEndpoint(la);
    if (!ep) return Fail(ep.error().Wrap("listen " + la.ToString()));
    auto acc = transport::Listen(ex, *ep);
    if (!acc) return Fail(acc.error());
    auto shared = std::make_shared<tcp::acceptor>(std::move(*acc));
    boost::system::error_code ec;
    Multiaddr bound = FromEndpoint(shared->local_endpoint(ec));
    h->acceptors_.push_back(shared);
    h->listen_addrs_.push_back(bound);
  }
  for (size_t i = 0; i < h->acceptors_.size(); ++i) {
    h->tasks_.Spawn(asio::make_strand(ex), h->AcceptLoop(h->acceptors_[i], h->listen_addrs_[i]));
  }
  auto weak = std::weak_ptr<Host>(h);
  h->SetStreamHandler(kIdentifyProtocol, [weak](StreamPtr s) -> awaitable<void> {
    if (auto self = weak.lock()) co_await self->ServeIdentify(std::move(s));
  });
  h->SetStreamHandler(kIdentifyPushProtocol, [weak](StreamPtr s) -> awaitable<void> {
    if (auto self = weak.lock()) co_await self->ServeIdentifyPush(std::move(s));
  });
  h->SetStreamHandler(kPingProtocol, [weak](StreamPtr s) -> awaitable<void> {
    if (auto self = weak.lock()) co_await self->ServePing(std::move(s));
  });
  return h;
}

std::vector<Multiaddr> Host::ListenAddrs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listen_addrs_;
}

std::vector<Multiaddr> Host::Addrs() const {
  std::vector<Multiaddr> out;
  std::vector<Multiaddr> extra;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out = ExpandUnspecified(listen_addrs_);
    extra = extra_addrs_;
  }
  for (auto& a : extra)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

void Host::SetExtraAddrs(std::vector<Multiaddr> addrs) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    extra_addrs_ = std::move(addrs);
  }
  PushIdentify();
}

void Host::Close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  std::map<uint64_t, std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    accs.swap(acceptors_);
    conns.swap(conns_);
  }
  for (auto& a : accs) {
    asio::post(a->get_executor(), [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  for (auto& [id, c] : conns) c->Close();
  tasks_.CancelAll();
}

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
    HandshakeSlot slot = TryHandshakeSlot();
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      full = conns_.size() >= cfg_.limits.max_connections;
    }
    if (!slot || full) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    transport::TuneSocket(sock);
    auto ex = sock.get_executor();
    auto conn = std::make_shared<net::TcpConn>(std::move(sock));
    // Refused only by a closing host; the connection goes with the task.
    tasks_.Spawn(ex, HandleInbound(conn, local, std::move(slot)));
  }
}

awaitable<void> Host::HandleInbound(std::shared_ptr<net::TcpConn> conn, Multiaddr local, HandshakeSlot slot) {
  auto self = shared_from_this();
  Multiaddr remote = FromEndpoint(conn->remote_endpoint());
  Multiaddr local_addr = FromEndpoint(conn->local_endpoint());
  auto r = co_await Upgrade(conn, Direction::kInbound, std::nullopt, local_addr, remote, false);
  slot.Release();
  if (!r) conn->Close();
}

Host::HandshakeSlot Host::TryHandshakeSlot() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || pending_handshakes_ >= cfg_.limits.max_pending_handshakes) return HandshakeSlot();
  ++pending_handshakes_;
  return HandshakeSlot(shared_from_this());
}

void Host::HandshakeSlot::Release() {
  if (!h_) return;
  {
    std::lock_guard<std::mutex> lock(h_->mu_);
    --h_->pending_handshakes_;
  }
  h_.reset();
}

size_t Host::PendingHandshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_handshakes_;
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
  Watchdog guard(ex, std::min(deadline, Clock::now() + cfg_.limits.handshake_timeout), [raw] { raw->Close(); });
  auto fail = [&](const Error& e) -> Result<std::shared_ptr<Connection>> {
    raw->Close();
    if (guard.fired()) return Fail(Error("handshake timeout", ErrorKind::kTimeout));
    return Fail(e);
  };
  bool outbound = dir == Direction::kOutbound;

  Result<multistream::Negotiated> sec_sel;
  if (outbound) {
    std::vector<std::string> protos{kNoiseProtocol};
    sec_sel = co_await multistream::SelectOutbound(raw, std::move(protos));
  } else {
    sec_sel = co_await multistream::SelectInbound(raw, [](std::string_view p) { return p == kNoiseProtocol; });
  }
  if (!sec_sel) co_return fail(sec_sel.error().Wrap("failed to negotiate security protocol"));
  Result<noise::SecureSession> secure;
  if (outbound) {
    secure = co_await noise::SecureOutbound(sec_sel->conn, cfg_.identity, expected);
  } else {
    secure = co_await noise::SecureInbound(sec_sel->conn, cfg_.identity);
  }
  if (!secure) co_return fail(secure.error());
  net::ConnPtr sconn = secure->conn;
  Result<multistream::Negotiated> mux_sel;
  if (outbound) {
    std::vector<std::string> protos{kYamuxProtocol};
    mux_sel = co_await multistream::SelectOutbound(sconn, std::move(protos));
  } else {
    mux_sel = co_await multistream::SelectInbound(sconn, [](std::string_view p) { return p == kYamuxProtocol; });
  }
  if (!mux_sel) co_return fail(mux_sel.error().Wrap("failed to negotiate stream multiplexer"));
  if (guard.fired()) co_return fail(Error("handshake timeout", ErrorKind::kTimeout));

  yamux::MuxedConfig mcfg;
  mcfg.session.max_streams = cfg_.limits.max_streams_per_conn;
  mcfg.session.budget = ConnMemory(secure->remote);
  auto mux = yamux::MuxedConn::Create(ex, mux_sel->conn, outbound ? yamux::Role::kClient : yamux::Role::kServer, mcfg);
  auto added = AddConnection(mux, secure->remote, secure->remote_key, local, remote, dir, limited);
  if (!added) {
    mux->Close();
    co_return fail(added.error());
  }
  co_return *added;
}

Result<std::shared_ptr<Connection>> Host::AddConnection(std::shared_ptr<yamux::MuxedConn> mux, PeerId remote,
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
  mux->SetInboundHandler([weak, wc](std::shared_ptr<yamux::MuxedStream> s) {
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
  StartIdentify(c);
  std::vector<ConnectionListener> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listeners = listeners_;
  }
  for (auto& fn : listeners) fn(c);
  TrimConnections();
  return c;
}

void Host::SetCircuitDialer(CircuitDialer fn) {
  std::lock_guard<std::mutex> lock(mu_);
  circuit_dialer_ = std::move(fn);
}

void Host::AddConnectionListener(ConnectionListener fn) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.push_back(std::move(fn));
}

void Host::RemoveConnection(uint64_t id) {
  PeerId peer;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    peer = it->second->info_.remote_peer;
    conns_.erase(it);
    last = std::none_of(conns_.begin(), conns_.end(), [&](const auto& kv) { return kv.second->info_.remote_peer == peer; });
  }
  if (last) {
    peerstore_.UpdateTTL(peer, kRecentlyConnectedAddrTTL);
    peerstore_.SetConnected(peer, false);
  }
}

void Host::TrimConnections() {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conns_.size() <= cfg_.conn_high_water) return;
    auto now = Clock::now();
    std::vector<std::shared_ptr<Connection>> candidates;
    for (const auto& [id, c] : conns_)
      if (now - c->info_.opened >= cfg_.conn_grace) candidates.push_back(c);
    // Idle connections go first, then the oldest.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      size_t sa = a->mux_->NumStreams(), sb = b->mux_->NumStreams();
      if (sa != sb) return sa < sb;
      return a->info_.opened < b->info_.opened;
    });
    size_t excess = conns_.size() - cfg_.conn_low_water;
    for (size_t i = 0; i < candidates.size() && i < excess; ++i) victims.push_back(candidates[i]);
  }
  for (auto& v : victims) v->Close();
}

void Host::OnInboundStream(const std::shared_ptr<Connection>& c, std::shared_ptr<yamux::MuxedStream> s) {
  // A closing host refuses the task, and the stream is reset as it goes.
  tasks_.Spawn(c->mux_->strand(), ServeStream(c, std::move(s)));
}

awaitable<void> Host::ServeStream(std::shared_ptr<Connection> c, std::shared_ptr<yamux::MuxedStream> s) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::optional<multistream::Negotiated> neg;
  {
    Watchdog guard(ex, Clock::now() + cfg_.limits.negotiate_timeout, [s] { s->Close(); });
    auto r = co_await multistream::SelectInbound(s, [this](std::string_view p) {
      return FindHandler(std::string(p)) != nullptr;
    });
    if (!r) {
      s->Close();
      co_return;
    }
    neg = std::move(*r);
  }
  StreamHandler h = FindHandler(neg->protocol);
  if (!h) {
    s->Close();
    co_return;
  }
  auto stream = std::make_shared<Stream>(neg->conn, s, neg->protocol, c->info());
  co_await h(std::move(stream));
}

StreamHandler Host::FindHandler(const std::string& protocol) const {
  std::shared_lock<std::shared_mutex> lock(handlers_mu_);
  auto it = handlers_.find(protocol);
  return it == handlers_.end() ? nullptr : it->second;
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  {
    std::unique_lock<std::shared_mutex> lock(handlers_mu_);
    handlers_[protocol] = std::move(handler);
  }
  PushIdentify();
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  {
    std::unique_lock<std::shared_mutex> lock(handlers_mu_);
    handlers_.erase(protocol);
  }
  PushIdentify();
}

std::vector<std::string> Host::Protocols() const {
  std::shared_lock<std::shared_mutex> lock(handlers_mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

std::vector<ConnInfo> Host::ConnsToPeer(const PeerId& peer) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ConnInfo> out;
  for (const auto& [id, c] : conns_)
    if (c->info_.remote_peer == peer && !c->mux_->closed()) out.push_back(c->info());
  return out;
}

std::vector<ConnInfo> Host::Conns() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ConnInfo> out;
  for (const auto& [id, c] : conns_) out.push_back(c->info());
  return out;
}

bool Host::IsConnected(const PeerId& peer) const { return BestConn(peer, true) != nullptr; }

void Host::ClosePeer(const PeerId& peer) {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, c] : conns_)
      if (c->info_.remote_peer == peer) victims.push_back(c);
  }
  for (auto& v : victims) v->Close();
}

std::shared_ptr<Connection> Host::BestConn(const PeerId& peer, bool allow_limited) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Connection> best;
  for (const auto& [id, c] : conns_) {
    if (c->info_.remote_peer != peer || c->mux_->closed()) continue;
    if (c->info_.limited && !allow_limited) continue;
    // Prefer unlimited connections, then the newest.
    if (!best || (best->info_.limited && !c->info_.limited) ||
        (best->info_.limited == c->info_.limited && c->info_.opened > best->info_.opened)) {
      best = c;
    }
  }
  return best;
}

awaitable<Result<std::shared_ptr<Connection>>> Host::DialAddr(PeerId peer, Multiaddr addr, Clock::time_point deadline) {
  auto self = shared_from_this();
  if (addr.IsCircuit()) {
    CircuitDialer dial;
    {
      std::lock_guard<std::mutex> lock(mu_);
      dial = circuit_dialer_;
    }
    if (!dial) co_return Fail("no relay client for " + addr.ToString(), ErrorKind::kInvalid);
    co_return co_await dial(peer, addr, deadline);
  }
  auto ep = ToEndpoint(addr);
  if (!ep) co_return Fail(ep.error());
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining <= 0ms) co_return Fail(Error("dial timeout", ErrorKind::kTimeout));
  // Leave from our listen port when we have one of the same family, so the
  // peer (and any NAT on the way) sees the port we listen on.
  std::optional<tcp::endpoint> local;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& a : acceptors_) {
      boost::system::error_code ec;
      auto lep = a->local_endpoint(ec);
      if (!ec && lep.address().is_v4() == ep->address().is_v4() && !ep->address().is_loopback()) {
        local = tcp::endpoint(lep.address().is_v4() ? tcp::endpoint(asio::ip::address_v4::any(), lep.port())
                                                    : tcp::endpoint(asio::ip::address_v6::any(), lep.port()));
        break;
      }
    }
  }
  // This coroutine runs on the new connection's strand (see Connect).
  auto sock = co_await transport::Dial(*ep, remaining, local);
  if (!sock && local) {
    // The shared port may be unusable (an identical 4-tuple exists): dial from any port.
    sock = co_await transport::Dial(*ep, remaining, std::nullopt);
  }
  if (!sock) co_return Fail(sock.error());
  auto conn = std::make_shared<net::TcpConn>(std::move(*sock));
  Multiaddr local_addr = FromEndpoint(conn->local_endpoint());
  Multiaddr remote_addr = FromEndpoint(conn->remote_endpoint());
  co_return co_await Upgrade(conn, Direction::kOutbound, peer, local_addr, remote_addr, false, deadline);
}

namespace {

// The order addresses are dialled in: those the caller gave, in its order,
// then those the peer store holds; direct ones before circuits (a relay is
// the slower path and costs the relay). Duplicates and addresses we cannot
// dial go. At most limit addresses are kept.
std::vector<Multiaddr> DialOrder(const std::vector<Multiaddr>& given, const std::vector<Multiaddr>& known,
                                 bool circuits, size_t limit) {
  std::vector<Multiaddr> direct, relayed;
  auto seen = [&](const Multiaddr& a) {
    return std::find(direct.begin(), direct.end(), a) != direct.end() ||
           std::find(relayed.begin(), relayed.end(), a) != relayed.end();
  };
  for (const auto* list : {&given, &known}) {
    for (const auto& raw : *list) {
      if (direct.size() + relayed.size() >= limit) break;
      Multiaddr a = raw.GetPeerId() && !raw.IsCircuit() ? raw.WithoutPeerId() : raw;
      if (seen(a)) continue;
      if (a.IsCircuit()) {
        if (circuits) relayed.push_back(a);
      } else if (a.ToTcpEndpoint()) {
        direct.push_back(a);
      }
    }
  }
  direct.insert(direct.end(), relayed.begin(), relayed.end());
  return direct;
}

}  // namespace

awaitable<Result<void>> Host::Connect(PeerInfo pi, ConnectOptions opts) {
  auto self = shared_from_this();
  if (closed_) co_return Fail("host closed", ErrorKind::kCancelled);
  if (pi.id == id_) co_return Fail("dial to self attempted", ErrorKind::kInvalid);
  if (auto c = BestConn(pi.id, true); c && (!opts.force_direct || !c->info_.limited)) co_return Result<void>{};
  if (!pi.addrs.empty()) peerstore_.AddAddrs(pi.id, pi.addrs, kTempAddrTTL);
  bool circuits = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    circuits = circuit_dialer_ != nullptr && !opts.force_direct;
  }
  const std::vector<Multiaddr> addrs =
      DialOrder(pi.addrs, peerstore_.Addrs(pi.id), circuits, cfg_.limits.peerstore.max_addrs_per_peer);
  if (addrs.empty()) co_return Fail("no good addresses", ErrorKind::kNotFound);
  const auto deadline = Clock::now() + opts.timeout;

  // Up to max_parallel_dials dials run at a time, each a task of the host on
  // the strand its connection will live on; each reports exactly once, even
  // when cancelled. The first upgraded connection wins; a connection that
  // completes after the race is over is closed.
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Race {
    std::mutex mu;
    bool over = false;
    std::shared_ptr<Connection> winner;
    Error last;
    Done done;
    Race(const asio::any_io_executor& ex, size_t n) : done(ex, n) {}
  };
  // Records one dial's outcome and wakes the Connect, unless the race is
  // over: then a connection is a spare and goes, and nobody waits any more.
  auto report = [](const std::shared_ptr<Race>& race, Result<std::shared_ptr<Connection>> r) {
    std::shared_ptr<Connection> loser;
    {
      std::lock_guard<std::mutex> lock(race->mu);
      if (!r) {
        race->last = r.error();
      } else if (race->over || race->winner) {
        loser = *r;
      } else {
        race->winner = *r;
      }
      if (!race->over) race->done.try_send(boost::system::error_code{});
    }
    if (loser) loser->Close();
  };
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, addrs.size());
  // However this coroutine ends (its frame may also be destroyed with its
  // event loop), the race is over for the dials still running.
  struct Leave {
    std::shared_ptr<Race> race;
    ~Leave() {
      std::lock_guard<std::mutex> lock(race->mu);
      race->over = true;
    }
  } leave{race};
  std::vector<TaskGroup::Ticket> tickets;
  size_t next = 0, running = 0;
  auto finish = [&] {
    std::lock_guard<std::mutex> lock(race->mu);
    race->over = true;
    return race->winner;
  };
  asio::steady_timer timer(ex, deadline);
  std::optional<Error> stop;
  for (;;) {
    while (running < cfg_.limits.max_parallel_dials && next < addrs.size() && Clock::now() < deadline) {
      // A cancelled dial still reports (the cancellation arrives as an
      // exception at its next suspension); only a dial torn down with its
      // event loop does not, and then nobody waits for it.
      auto dial = [](std::shared_ptr<Host> h, std::shared_ptr<Race> race, PeerId peer, Multiaddr a,
                     Clock::time_point deadline, decltype(report) report) -> awaitable<void> {
        Result<std::shared_ptr<Connection>> r = Fail(Error("dial canceled", ErrorKind::kCancelled));
        try {
          r = co_await h->DialAddr(std::move(peer), std::move(a), deadline);
        } catch (const std::exception&) {
        }
        report(race, std::move(r));
      };
      auto t = tasks_.Spawn(asio::make_strand(NextConnExecutor()), dial(self, race, pi.id, addrs[next++], deadline, report));
      if (!t) {
        // A closing host: the loop sees closed_ after this report.
        report(race, Fail("host closed", ErrorKind::kCancelled));
      }
      ++running;
      tickets.push_back(t);
    }
    if (running == 0) break;
    using namespace asio::experimental::awaitable_operators;
    auto woke = co_await (race->done.async_receive(use_nothrow) || timer.async_wait(use_nothrow));
    if (woke.index() == 1) {
      if (std::get<0>(std::get<1>(woke))) stop = Error("dial canceled", ErrorKind::kCancelled);
      else stop = Error("dial timeout", ErrorKind::kTimeout);
      break;
    }
    if (std::get<0>(std::get<0>(woke))) {
      stop = Error("dial canceled", ErrorKind::kCancelled);
      break;
    }
    --running;
    {
      std::lock_guard<std::mutex> lock(race->mu);
      if (race->winner) break;
    }
    if (closed_) {
      stop = Error("host closed", ErrorKind::kCancelled);
      break;
    }
  }
  auto winner = finish();
  for (auto& t : tickets) t.Cancel();
  if (winner) co_return Result<void>{};
  if (stop) co_return Fail(stop->Wrap("failed to dial " + pi.id.ToString()));
  std::lock_guard<std::mutex> lock(race->mu);
  co_return Fail(race->last.Wrap("failed to dial " + pi.id.ToString()));
}

awaitable<Result<StreamPtr>> Host::NewStream(PeerId peer, std::vector<std::string> protocols, NewStreamOptions opts) {
  auto self = shared_from_this();
  if (closed_) co_return Fail("host closed", ErrorKind::kCancelled);
  auto c = BestConn(peer, opts.allow_limited);
  if (!c) {
    if (BestConn(peer, true)) co_return Fail("transient connection: stream not allowed on a limited connection", ErrorKind::kRefused);
    PeerInfo pi{peer, {}};
    ConnectOptions dial_opts;
    auto r = co_await Connect(std::move(pi), std::move(dial_opts));
    if (!r) co_return Fail(r.error());
    c = BestConn(peer, opts.allow_limited);
    if (!c) co_return Fail("transient connection: stream not allowed on a limited connection", ErrorKind::kRefused);
  }
  // A connection can close between being chosen and carrying the stream: the
  // spare connections of a dial race close just after they are registered,
  // and any connection may go down. Then the stream moves to the next best
  // connection; a stream the peer itself refused does not.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto s = co_await c->mux_->OpenStream();
    Error err;
    if (s) {
      auto ex = co_await asio::this_coro::executor;
      Watchdog guard(ex, Clock::now() + cfg_.limits.negotiate_timeout, [st = *s] { st->Close(); });
      auto neg = co_await multistream::SelectOutbound(*s, protocols);
      if (neg) co_return std::make_shared<Stream>(neg->conn, *s, neg->protocol, c->info());
      (*s)->Close();
      if (guard.fired()) co_return Fail(Error("failed to negotiate protocol: timeout", ErrorKind::kTimeout));
      err = neg.error().Wrap("failed to negotiate protocol");
    } else {
      err = s.error().Wrap("failed to open stream");
    }
    if (attempt == kAttempts || !c->mux_->closed()) co_return Fail(err);
    auto next = BestConn(peer, opts.allow_limited);
    if (!next) co_return Fail(err);
    c = next;
  }
}

// ---- addresses ----------------------------------------------------------------------

std::vector<Multiaddr> ExpandUnspecified(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> v4, v6;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      char buf[INET6_ADDRSTRLEN] = {0};
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        v4.emplace_back(buf);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
        ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
        v6.emplace_back(buf);
      }
    }
    ::freeifaddrs(ifs);
  }
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& m) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  for (const auto& a : addrs) {
    auto ip4 = a.ValueForProtocol(ma::kIp4);
    auto ip6 = a.ValueForProtocol(ma::kIp6);
    const std::vector<std::string>* list = nullptr;
    const char* proto = nullptr;
    if (ip4 && *ip4 == "0.0.0.0") list = &v4, proto = "/ip4/";
    if (ip6 && *ip6 == "::") list = &v6, proto = "/ip6/";
    if (!list) {
      add(a);
      continue;
    }
    // Replace the first component, keep the rest (/tcp/PORT...).
    std::string text = a.ToString();
    size_t value_start = text.find('/', 1);
    size_t tail_start = value_start == std::string::npos ? value_start : text.find('/', value_start + 1);
    std::string tail = tail_start == std::string::npos ? std::string() : text.substr(tail_start);
    for (const auto& ip : *list) {
      auto m = Multiaddr::Parse(proto + ip + tail);
      if (m) add(*m);
    }
  }
  return out;
}

}  // namespace emberlane::p2p
