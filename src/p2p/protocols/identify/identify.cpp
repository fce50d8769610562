/*
 * Exchanges identity, protocols and addresses with connected peers and remembers how they see this
 * host. Each new connection starts IdentifyPeer, which requests the peer's message; Serve answers
 * such requests, and Push sends our message unasked to peers that support it. Requested and pushed
 * messages take the same path: Apply writes to the peer store, then RecordObservedAddr notes the
 * address the peer saw. That table is guarded by the mutex, and ObservedAddrs reads it back.
 */
#include "p2p/protocols/identify/identify.h"

#include <algorithm>

#include "identify.pb.h"
#include "p2p/host/delimited.h"
#include "p2p/multistream/async.h"
#include "p2p/yamux/muxed.h"

namespace emberlane::p2p::identify {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// An identify message is one varint-length-prefixed protobuf.
constexpr size_t kMaxMessage = 64 * 1024;
constexpr size_t kMaxObservedAddrs = 16;
constexpr auto kObservedAddrTTL = 30min;

// Records what a peer says of itself. A public key that does not match the
// peer we are connected to is ignored.
void Apply(Peerstore& ps, const PeerId& peer, const pb::Identify& m, bool connected_directly) {
  // The key is checked before anything is stored, so a mismatch discards the whole message. A
  // message without a key is still applied.
  if (m.has_publickey()) {
    auto key = crypto::UnmarshalPublicKey(AsBytes(m.publickey()));
    if (!key || !peer.MatchesPublicKey(*key)) return;
  }
  if (m.has_agentversion()) ps.SetAgentVersion(peer, m.agentversion());
  ps.SetProtocols(peer, {m.protocols().begin(), m.protocols().end()});
  std::vector<Multiaddr> addrs;
  for (const auto& raw : m.listenaddrs()) {
    auto a = Multiaddr::FromBytes(AsBytes(raw));
    if (a) addrs.push_back(*a);
  }
  // Addresses learnt over a limited connection are stored with the recently-connected lifetime
  // instead of the connected one.
  if (!addrs.empty()) ps.AddAddrs(peer, addrs, connected_directly ? kConnectedAddrTTL : kRecentlyConnectedAddrTTL);
}

}  // namespace

// The host keeps these callbacks, so they hold the service weakly, and the caller must keep the
// returned pointer for identify to go on working.
std::shared_ptr<Service> Service::Start(const std::shared_ptr<Host>& h) {
  std::shared_ptr<Service> svc(new Service(h));
  std::weak_ptr<Service> weak = svc;
  h->SetStreamHandler(kProtocol, [weak](StreamPtr s) -> awaitable<void> {
    if (auto self = weak.lock()) co_await self->Serve(std::move(s));
  });
  h->SetStreamHandler(kPushProtocol, [weak](StreamPtr s) -> awaitable<void> {
    if (auto self = weak.lock()) co_await self->ServePush(std::move(s));
  });
  h->AddConnectionListener([weak](const std::shared_ptr<Connection>& c) {
    auto self = weak.lock();
    auto host = self ? self->host_.lock() : nullptr;
    if (!host) return;
    // Runs on the muxer's own executor, because the task starts by opening a stream on that muxer.
    host->tasks().Spawn(c->mux()->executor(), "identify", self->IdentifyPeer(host, c));
  });
  return svc;
}

// Built afresh for each receiver, since the observed address is the one that this particular peer
// connects from.
std::string Service::Message(const Host& h, const ConnInfo& to) {
  pb::Identify m;
  m.set_protocolversion(h.config().protocol_version);
  m.set_agentversion(h.config().agent_version);
  Bytes pub = h.Key().GetPublic().Marshal();
  m.set_publickey(pub.data(), pub.size());
  for (const auto& a : h.Addrs()) m.add_listenaddrs(a.bytes().data(), a.bytes().size());
  // With no known remote address the field stays unset, which receivers detect with
  // has_observedaddr.
  if (!to.remote_addr.empty()) m.set_observedaddr(to.remote_addr.bytes().data(), to.remote_addr.bytes().size());
  for (const auto& p : h.Protocols()) m.add_protocols(p);
  return m.SerializeAsString();
}

namespace {

// Asks for the peer's identify message on a stream of ours.
awaitable<Result<std::string>> RequestIdentify(net::ConnPtr s) {
  std::vector<std::string> protos{kProtocol};
  auto neg = co_await multistream::SelectOutbound(std::move(s), std::move(protos));
  if (!neg) co_return Fail(neg.error());
  auto msg = co_await ReadDelimitedMessage(*neg->conn, kMaxMessage);
  co_return msg;
}

}  // namespace

awaitable<void> Service::IdentifyPeer(std::shared_ptr<Host> h, std::shared_ptr<Connection> c) {
  auto self = shared_from_this();
  // Opened on this connection's muxer rather than through the host, which could choose another
  // connection to the same peer. The observed address in the answer then belongs to the connection
  // whose info is used below.
  auto s = co_await c->mux()->OpenStream();
  if (!s) co_return;
  auto request = RequestIdentify(*s);
  // One deadline covers both negotiation and reading, so a peer that stalls in either cannot hold
  // the task. The callback has its own copy of the stream pointer, as the request was given
  // another.
  auto bounded = WithDeadline(Clock::now() + h->config().timeouts.identify,
                              Error("identify: timeout", ErrorKind::kTimeout), std::move(request),
                              [st = *s] { st->Close(); });
  auto msg = co_await std::move(bounded);
  (*s)->Close();
  if (!msg) co_return;
  pb::Identify m;
  if (!m.ParseFromString(*msg)) co_return;
  const ConnInfo info = c->info();
  Apply(h->peerstore(), info.remote_peer, m, !info.limited);
  if (m.has_observedaddr()) RecordObservedAddr(info, m.observedaddr());
}

awaitable<void> Service::Serve(StreamPtr s) {
  auto h = host_.lock();
  if (!h) {
    s->Close();
    co_return;
  }
  auto r = co_await WriteDelimitedMessage(*s, Message(*h, s->conn()));
  if (r) co_await s->CloseWrite();
  else s->Close();
}

awaitable<void> Service::ServePush(StreamPtr s) {
  auto h = host_.lock();
  if (!h) {
    s->Close();
    co_return;
  }
  // Set before the read because here the peer opened the stream and may never send anything.
  s->SetDeadline(Clock::now() + h->config().timeouts.identify);
  auto msg = co_await ReadDelimitedMessage(*s, kMaxMessage);
  s->Close();
  if (!msg) co_return;
  pb::Identify m;
  if (!m.ParseFromString(*msg)) co_return;
  Apply(h->peerstore(), s->remote_peer(), m, !s->conn().limited);
  if (m.has_observedaddr()) RecordObservedAddr(s->conn(), m.observedaddr());
}

void Service::RecordObservedAddr(const ConnInfo& via, const std::string& raw) {
  // Through a relay the peer sees the relay, not us.
  if (via.limited || via.remote_addr.IsCircuit()) return;
  auto a = Multiaddr::FromBytes(AsBytes(raw));
  // Only direct TCP addresses are kept.
  if (!a || a->IsCircuit() || !a->ToTcpEndpoint()) return;
  auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  // Keyed by address, so a repeated sighting renews the time instead of adding an entry.
  observed_[*a] = now;
  for (auto it = observed_.begin(); it != observed_.end();) {
    if (now - it->second > kObservedAddrTTL) it = observed_.erase(it);
    else ++it;
  }
  // Runs after the expired entries are gone, so live ones are evicted only if the table is still
  // too large. With 16 live entries, a new address makes 17 and the one seen longest ago goes.
  while (observed_.size() > kMaxObservedAddrs) {
    auto oldest = std::min_element(observed_.begin(), observed_.end(),
                                   [](const auto& x, const auto& y) { return x.second < y.second; });
    observed_.erase(oldest);
  }
}

std::vector<Multiaddr> Service::ObservedAddrs() const {
  std::vector<std::pair<Clock::time_point, Multiaddr>> v;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Age is tested here as well, because entries are erased only when a new sighting is recorded;
    // on a quiet host they would otherwise be returned long after expiry.
    auto now = Clock::now();
    for (const auto& [a, t] : observed_)
      if (now - t <= kObservedAddrTTL) v.emplace_back(t, a);
  }
  // Newest first, so a caller that cuts the list keeps the latest sightings.
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<Multiaddr> out;
  for (auto& [t, a] : v) out.push_back(std::move(a));
  return out;
}

void Service::Push() {
  auto h = host_.lock();
  if (!h || h->closed()) return;
  for (const auto& c : h->Conns()) {
    // Relies on the protocols stored by an earlier identify, so a peer that has not been
    // identified yet is skipped.
    if (!h->peerstore().SupportsProtocol(c.remote_peer, kPushProtocol)) continue;
    h->tasks().Spawn(asio::make_strand(h->executor()), "identify push", PushTo(h, c.remote_peer));
  }
}

awaitable<void> Service::PushTo(std::shared_ptr<Host> h, PeerId peer) {
  auto self = shared_from_this();
  NewStreamOptions opts;
  // Lets peers reached only through a limited relayed connection get the update too.
  opts.allow_limited = true;
  auto s = co_await h->NewStream(std::move(peer), std::string(kPushProtocol), opts);
  if (!s) co_return;
  (*s)->SetDeadline(Clock::now() + h->config().timeouts.identify);
  // Built from the connection the stream was opened on, so the observed address matches the path
  // the message takes.
  auto r = co_await WriteDelimitedMessage(**s, Message(*h, (*s)->conn()));
  if (r) co_await (*s)->CloseWrite();
  else (*s)->Close();
}

}  // namespace emberlane::p2p::identify
