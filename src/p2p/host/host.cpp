// The host itself: construction and listeners, the addresses it advertises,
// Close, and the inbound side of streams (protocol selection and handlers).
// The connection upgrade, dialling and the connection table live in
// upgrade.cpp, dial.cpp and connections.cpp.
#include "p2p/host/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "p2p/transport/endpoint.h"
#include "p2p/multistream/async.h"
#include "p2p/noise/secure_conn.h"
#include "p2p/protocols/identify/identify.h"
#include "p2p/protocols/ping/ping.h"
#include "p2p/transport/tcp.h"
#include "p2p/transport/websocket.h"
#include "p2p/quic/transport.h"
#include "p2p/webtransport/transport.h"
#include "p2p/webrtc/transport.h"
#include "p2p/yamux/muxed.h"

namespace emberlane::p2p {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Stream ------------------------------------------------------------------

Stream::Stream(net::ConnPtr io, net::MuxedStreamPtr mux, std::string protocol, ConnInfo conn)
    : io_(std::move(io)), mux_(std::move(mux)), protocol_(std::move(protocol)), conn_(std::move(conn)) {}

// The deadline goes to the multiplexed stream at the bottom, not to io_, the connection that
// protocol selection returned and that reads and writes go through.
void Stream::SetDeadline(std::optional<Clock::time_point> deadline) {
  if (mux_) mux_->SetDeadline(deadline);
}

// Peels one wrapper per call and recurses, so Noise over a prefix over a Stream still finds the
// Stream. The result is a plain pointer into c's layers and must not outlive them.
Stream* StreamUnder(net::Conn& c) {
  if (auto* s = dynamic_cast<Stream*>(&c)) return s;
  if (auto* sc = dynamic_cast<noise::SecureConn*>(&c)) return StreamUnder(*sc->inner());
  if (auto* pc = dynamic_cast<net::PrefixedConn*>(&c)) return StreamUnder(*pc->inner());
  return nullptr;
}

std::optional<asio::any_io_executor> DataExecutor(net::Conn& c) {
  auto* s = StreamUnder(c);
  if (!s || !s->mux()) return std::nullopt;
  return s->mux()->executor();
}

// ---- Host ----------------------------------------------------------------------

asio::any_io_executor Host::NextConnExecutor() {
  // Deals the loops out in turn: with three of them, successive calls pick 0, 1, 2, 0. Relaxed
  // order is enough because the counter guards no other data; it only has to hand each caller its
  // own number.
  const auto& loops = cfg_.conn_executors;
  if (loops.empty()) return ex_;
  return loops[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

// peerstore_ and memory_ read cfg_, not the moved-from parameter. That works because cfg_ is
// declared before both in the class, and members are initialised in declaration order.
Host::Host(asio::any_io_executor ex, HostConfig cfg, PeerId id)
    : ex_(std::move(ex)),
      cfg_(std::move(cfg)),
      id_(std::move(id)),
      peerstore_(cfg_.limits.peerstore),
      memory_(std::make_shared<yamux::MemoryBudget>(cfg_.limits.max_memory)) {}

// A ServeStream in progress holds a reference to the host, so this cannot run underneath it; a
// host that is still serving is ended by calling Close.
Host::~Host() { Close(); }

// Listening is all or nothing: the first address that fails to convert or bind returns its error,
// and dropping h runs Close on the acceptors opened so far. The ID is derived before cfg is moved
// into the host.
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
    // acceptors_ and listen_addrs_ grow together, since the accept loops below pair them by index.
    // The address stored is the one actually bound, so port 0 has become a real port.
    h->acceptors_.push_back(shared);
    h->listen_addrs_.push_back(bound);
  }
  // Dials over TCP leave from our listen port when we have one of the same
  // family, so the peer (and any NAT on the way) sees the port we listen on.
  std::weak_ptr<Host> weak = h;
  // The host owns this transport, so a shared pointer in the callback would form a cycle and keep
  // the host alive for good; hence the weak one.
  h->transports_.push_back(std::make_shared<transport::TcpTransport>(
      [weak](const tcp::endpoint& remote) -> std::optional<tcp::endpoint> {
        auto self = weak.lock();
        if (!self || remote.address().is_loopback()) return std::nullopt;
        std::lock_guard<std::mutex> lock(self->mu_);
        for (const auto& a : self->acceptors_) {
          boost::system::error_code ec;
          auto lep = a->local_endpoint(ec);
          if (ec || lep.address().is_v4() != remote.address().is_v4()) continue;
          // Only the port is taken over. The wildcard address leaves the choice of source address
          // to the system, even when the listener is bound to one interface.
          return lep.address().is_v4() ? tcp::endpoint(asio::ip::address_v4::any(), lep.port())
                                       : tcp::endpoint(asio::ip::address_v6::any(), lep.port());
        }
        return std::nullopt;
      }));
  h->transports_.push_back(std::make_shared<transport::WebSocketTransport>());
  h->transports_.push_back(std::make_shared<quic::QuicTransport>());
  h->transports_.push_back(std::make_shared<webtransport::WebTransportTransport>());
  h->transports_.push_back(std::make_shared<webrtc::WebRtcDirectTransport>());
  // identify and ping are in place before the first connection can arrive:
  // identify must be the first to hear of every connection.
  h->identify_ = identify::Service::Start(h);
  // The idle time is copied into the handler, so the handler does not need to hold the host that
  // stores it.
  h->SetStreamHandler(ping::kProtocol, [idle = h->cfg_.timeouts.ping_idle](StreamPtr s) {
    return ping::Serve(std::move(s), idle);
  });
  for (size_t i = 0; i < h->acceptors_.size(); ++i) {
    h->tasks_.Spawn(asio::make_strand(ex), "host accept", h->AcceptLoop(h->acceptors_[i], h->listen_addrs_[i]));
  }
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
    // Interfaces are read again on each call, so the result follows changes in the machine's
    // addresses. Listen addresses come first, and an extra address already among them is not
    // repeated.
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
  // Called with mu_ released, because ListenAddrs and Addrs lock it and the mutex is not
  // recursive.
  PushIdentify();
}

std::vector<Multiaddr> Host::ObservedAddrs() const { return identify_->ObservedAddrs(); }

void Host::PushIdentify() {
  // Null only while Create registers identify's own handlers.
  if (identify_) identify_->Push();
}

void Host::Close() {
  // A second Close (after one on a runtime thread, which could not wait)
  // still waits for the tasks.
  if (closed_.exchange(true)) {
    tasks_.Close("host", cfg_.limits.close_timeout);
    return;
  }
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  std::map<uint64_t, std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping the tables out lets the closing below run without mu_. Later lookups find no
    // connection, and RemoveConnection returns early for these ids.
    accs.swap(acceptors_);
    conns.swap(conns_);
  }
  for (auto& a : accs) {
    // The handler's copy of the pointer keeps the acceptor alive until it has been closed on its
    // executor.
    asio::post(a->get_executor(), [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  for (auto& [id, c] : conns) c->Close();
  // Waiting comes last, after the connections are closed, so that tasks blocked on them have a
  // reason to end.
  tasks_.Close("host", cfg_.limits.close_timeout);
}

void Host::OnInboundStream(const std::shared_ptr<Connection>& c, net::MuxedStreamPtr s) {
  // A closing host refuses the task, and the stream is reset as it goes.
  tasks_.Spawn(c->mux_->executor(), "inbound stream", ServeStream(c, std::move(s)));
}

// Runs as one task from protocol selection to the end of the handler, so the host's task group
// covers the handler as well. A failed or timed-out selection closes the stream without calling a
// handler.
awaitable<void> Host::ServeStream(std::shared_ptr<Connection> c, net::MuxedStreamPtr s) {
  // Keeps the host alive across the suspensions below; the supported callback captures a bare
  // this.
  auto self = shared_from_this();
  std::function<bool(std::string_view)> supported = [this](std::string_view p) {
    return FindHandler(std::string(p)) != nullptr;
  };
  auto select = multistream::SelectInbound(s, std::move(supported));
  auto bounded = WithDeadline(Clock::now() + cfg_.limits.negotiate_timeout, Error("timeout", ErrorKind::kTimeout),
                              std::move(select), [s] { s->Close(); });
  auto neg = co_await std::move(bounded);
  if (!neg) {
    s->Close();
    co_return;
  }
  // Looked up again because the handler may have been removed while the selection was suspended. h
  // is a copy, so a removal from here on does not disturb this stream.
  StreamHandler h = FindHandler(neg->protocol);
  if (!h) {
    s->Close();
    co_return;
  }
  auto stream = std::make_shared<Stream>(neg->conn, s, neg->protocol, c->info());
  co_await h(std::move(stream));
}

// Returns a copy, so the shared lock is gone before the handler runs and a handler may itself
// register or remove protocols. An unknown protocol gives an empty function, which callers test
// for.
StreamHandler Host::FindHandler(const std::string& protocol) const {
  std::shared_lock<std::shared_mutex> lock(handlers_mu_);
  auto it = handlers_.find(protocol);
  return it == handlers_.end() ? nullptr : it->second;
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  {
    std::unique_lock<std::shared_mutex> lock(handlers_mu_);
    // Replaces a handler already registered for the protocol; streams being served keep the copy
    // they started with.
    handlers_[protocol] = std::move(handler);
  }
  // Outside the lock: Protocols takes handlers_mu_ shared, which would deadlock on the same thread
  // while it is held exclusively.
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

// ---- addresses ----------------------------------------------------------------------

std::vector<Multiaddr> ExpandUnspecified(const std::vector<Multiaddr>& addrs) {
  // The machine's addresses by family, gathered once for the whole list. Loopback addresses are
  // kept; interfaces that are down or have no address are skipped.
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
        // A link-local IPv6 address means nothing without the interface it belongs to, and the
        // text form built here carries no zone.
        if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
        ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
        v6.emplace_back(buf);
      }
    }
    ::freeifaddrs(ifs);
  }
  std::vector<Multiaddr> out;
  // Keeps the first occurrence and the order, for instance when a wildcard and a specific listener
  // share a port.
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
    // Specific addresses pass through unchanged. A wildcard is replaced by one address per entry
    // of its family's list, so an empty list contributes nothing.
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
