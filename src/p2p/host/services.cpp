// identify (/ipfs/id/1.0.0, /ipfs/id/push/1.0.0) and ping (/ipfs/ping/1.0.0).
#include <algorithm>

#include "identify.pb.h"
#include "p2p/multistream/async.h"
#include "p2p/crypto/varint.h"
#include "p2p/host/delimited.h"
#include "p2p/host/host.h"
#include "p2p/yamux/muxed.h"

namespace emberlane::p2p {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// An identify message is one varint-length-prefixed protobuf.
constexpr size_t kMaxIdentifyMessage = 64 * 1024;
// Both ends must agree on this size: ServePing echoes nothing until a full block has arrived, and
// Ping waits for as many bytes back.
constexpr size_t kPingSize = 32;

}  // namespace

// Built anew for each recipient, because the observed address is the one this host sees that
// recipient under. An empty remote address leaves the field unset, which the receiving side tests
// before recording it.
std::string Host::IdentifyMessage(const ConnInfo& to) const {
  pb::Identify m;
  m.set_protocolversion(cfg_.protocol_version);
  m.set_agentversion(cfg_.agent_version);
  Bytes pub = cfg_.identity.GetPublic().Marshal();
  m.set_publickey(pub.data(), pub.size());
  for (const auto& a : Addrs()) m.add_listenaddrs(a.bytes().data(), a.bytes().size());
  if (!to.remote_addr.empty()) m.set_observedaddr(to.remote_addr.bytes().data(), to.remote_addr.bytes().size());
  for (const auto& p : Protocols()) m.add_protocols(p);
  return m.SerializeAsString();
}

namespace {

// Records what a peer says of itself. A public key that does not match the
// peer we are connected to is ignored.
void ApplyIdentify(Peerstore& ps, const PeerId& peer, const pb::Identify& m, bool connected_directly) {
  if (m.has_publickey()) {
    auto key = crypto::UnmarshalPublicKey(AsBytes(m.publickey()));
    // An unreadable or mismatched key ends the whole update, so the agent, protocols and addresses
    // of that message are dropped too. A message without a key is still applied.
    if (!key || !peer.MatchesPublicKey(*key)) return;
  }
  if (m.has_agentversion()) ps.SetAgentVersion(peer, m.agentversion());
  // This replaces the stored set, so a message listing no protocols empties it, while a missing
  // agent version leaves the old one in place.
  ps.SetProtocols(peer, {m.protocols().begin(), m.protocols().end()});
  std::vector<Multiaddr> addrs;
  for (const auto& raw : m.listenaddrs()) {
    auto a = Multiaddr::FromBytes(AsBytes(raw));
    if (a) addrs.push_back(*a);
  }
  // AddAddrs only adds or extends, so addresses missing from this message stay until they expire.
  // Peers reached over a limited connection get 15 minutes instead of 365 days.
  if (!addrs.empty()) ps.AddAddrs(peer, addrs, connected_directly ? kConnectedAddrTTL : kRecentlyConnectedAddrTTL);
}

}  // namespace

void Host::StartIdentify(std::shared_ptr<Connection> c) { tasks_.Spawn(c->mux_->strand(), IdentifyPeer(c)); }

awaitable<void> Host::IdentifyPeer(std::shared_ptr<Connection> c) {
  // Holds the host alive across the suspensions below, since its members are used after them.
  auto self = shared_from_this();
  auto s = co_await c->mux_->OpenStream();
  if (!s) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Set up before negotiation, so one 30-second limit covers both protocol selection and reading
  // the message.
  Watchdog guard(ex, Clock::now() + 30s, [st = *s] { st->Close(); });
  std::vector<std::string> protos{kIdentifyProtocol};
  auto neg = co_await multistream::SelectOutbound(*s, std::move(protos));
  if (!neg) {
    (*s)->Close();
    co_return;
  }
  auto msg = co_await ReadDelimitedMessage(*neg->conn, kMaxIdentifyMessage);
  (*s)->Close();
  if (!msg) co_return;
  pb::Identify m;
  if (!m.ParseFromString(*msg)) co_return;
  ApplyIdentify(peerstore_, c->info_.remote_peer, m, !c->info_.limited);
  if (m.has_observedaddr()) RecordObservedAddr(c->info_, m.observedaddr());
}

awaitable<void> Host::ServeIdentify(StreamPtr s) {
  auto r = co_await WriteDelimitedMessage(*s, IdentifyMessage(s->conn()));
  // Ending only the write side marks the message as complete; a failed write closes the whole
  // stream instead.
  if (r) co_await s->CloseWrite();
  else s->Close();
}

awaitable<void> Host::ServeIdentifyPush(StreamPtr s) {
  s->SetDeadline(Clock::now() + 30s);
  auto msg = co_await ReadDelimitedMessage(*s, kMaxIdentifyMessage);
  s->Close();
  if (!msg) co_return;
  pb::Identify m;
  if (!m.ParseFromString(*msg)) co_return;
  // The record to update is chosen by the stream's remote peer, not by anything the message
  // claims.
  ApplyIdentify(peerstore_, s->remote_peer(), m, !s->conn().limited);
  if (m.has_observedaddr()) RecordObservedAddr(s->conn(), m.observedaddr());
}

namespace {
constexpr size_t kMaxObservedAddrs = 16;
constexpr auto kObservedAddrTTL = 30min;
}  // namespace

void Host::RecordObservedAddr(const ConnInfo& via, const std::string& raw) {
  // Through a relay the peer sees the relay, not us.
  if (via.limited || via.remote_addr.IsCircuit()) return;
  auto a = Multiaddr::FromBytes(AsBytes(raw));
  if (!a || a->IsCircuit() || !a->ToTcpEndpoint()) return;
  auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  // Seeing an address again renews its time. Inserting before trimming is fine because the new
  // entry carries the latest time: a 17th address pushes out the one seen longest ago.
  observed_addrs_[*a] = now;
  for (auto it = observed_addrs_.begin(); it != observed_addrs_.end();) {
    if (now - it->second > kObservedAddrTTL) it = observed_addrs_.erase(it);
    else ++it;
  }
  while (observed_addrs_.size() > kMaxObservedAddrs) {
    auto oldest = std::min_element(observed_addrs_.begin(), observed_addrs_.end(),
                                   [](const auto& x, const auto& y) { return x.second < y.second; });
    observed_addrs_.erase(oldest);
  }
}

std::vector<Multiaddr> Host::ObservedAddrs() const {
  std::vector<std::pair<Clock::time_point, Multiaddr>> v;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = Clock::now();
    // Old entries are pruned only when a new observation is recorded, so age has to be checked
    // here as well.
    for (const auto& [a, t] : observed_addrs_)
      if (now - t <= kObservedAddrTTL) v.emplace_back(t, a);
  }
  // Most recently observed addresses come first.
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<Multiaddr> out;
  for (auto& [t, a] : v) out.push_back(std::move(a));
  return out;
}

void Host::PushIdentify() {
  if (closed_) return;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    // The connections are copied so that mu_ is free again before the peerstore is queried and
    // tasks are spawned.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, c] : conns_) conns.push_back(c);
  }
  for (auto& c : conns) {
    // The protocol list comes from an earlier identify exchange, so a peer that has not completed
    // one is skipped.
    if (!peerstore_.SupportsProtocol(c->info_.remote_peer, kIdentifyPushProtocol)) continue;
    // The host and connection are passed as parameters, not captures: parameters are copied into
    // the coroutine frame, while the lambda object is gone once this statement ends, before the
    // coroutine finishes.
    tasks_.Spawn(c->mux_->strand(), [](std::shared_ptr<Host> h, std::shared_ptr<Connection> c) -> awaitable<void> {
      std::vector<std::string> protos{kIdentifyPushProtocol};
      NewStreamOptions opts;
      opts.allow_limited = true;
      auto s = co_await h->NewStream(c->info_.remote_peer, std::move(protos), opts);
      if (!s) co_return;
      (*s)->SetDeadline(Clock::now() + 30s);
      // The message is built after the stream opens, so it carries the addresses and protocols
      // current at that moment.
      auto r = co_await WriteDelimitedMessage(**s, h->IdentifyMessage((*s)->conn()));
      if (r) co_await (*s)->CloseWrite();
      else (*s)->Close();
    }(shared_from_this(), c));
  }
}

awaitable<void> Host::ServePing(StreamPtr s) {
  uint8_t buf[kPingSize];
  for (;;) {
    // The deadline is renewed every round, so a peer may keep pinging on one stream as long as
    // each round finishes within 60 seconds.
    s->SetDeadline(Clock::now() + 60s);
    auto r = co_await net::ReadFull(*s, buf);
    if (!r) break;
    auto w = co_await s->Write(ByteSpan(buf, sizeof buf));
    if (!w) break;
  }
  s->Close();
}

awaitable<Result<std::chrono::nanoseconds>> Host::Ping(PeerId peer) {
  std::vector<std::string> protos{kPingProtocol};
  NewStreamOptions opts;
  opts.allow_limited = true;
  auto s = co_await NewStream(peer, std::move(protos), opts);
  if (!s) co_return Fail(s.error());
  (*s)->SetDeadline(Clock::now() + 30s);
  uint8_t out[kPingSize], in[kPingSize];
  if (auto r = crypto::RandomBytes(out); !r) co_return Fail(r.error());
  // Timing starts after the stream is negotiated and the random block is made, so the result
  // covers only the write and the echo.
  auto start = Clock::now();
  auto w = co_await (*s)->Write(ByteSpan(out, sizeof out));
  if (!w) {
    (*s)->Close();
    co_return Fail(w.error());
  }
  auto r = co_await net::ReadFull(**s, in);
  auto rtt = Clock::now() - start;
  (*s)->Close();
  if (!r) co_return Fail(r.error());
  // The random payload ties the reply to this request; a wrong echo is an error even though a time
  // was measured.
  if (!std::equal(std::begin(in), std::end(in), std::begin(out))) co_return Fail("ping packet was incorrect");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
}

}  // namespace emberlane::p2p
