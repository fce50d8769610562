/*
 * Builds a peer-to-peer node around a host and keeps the state its services consult: allowed
 * peers, traffic counters, the hop resolver, the exit state and tunnel slots. NewNode creates the
 * host first, then attaches the relay client and the stream handlers, and Close takes them down in
 * a fixed order. Connect and Ping are coroutines, whereas ConnectToMember and ReserveRelay block
 * their caller while such coroutines run on the node's executor, so they belong on a thread that
 * does not run it.
 */
#include "client/node/node.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "client/node/relay_client.h"
#include "client/node/tunnel.h"
#include "common/coro.h"
#include "common/runtime.h"
#include "common/text.h"
#include "p2p/net/conn.h"
#include "p2p/protocols/relay/reservation.h"

namespace emberlane::client {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Access ---------------------------------------------------------------------

std::vector<p2p::PeerId> Access::Set(const std::vector<p2p::PeerId>& peers) {
  // Built before the lock is taken, so readers wait only for the swap and the comparison.
  // Duplicates in the list collapse here.
  std::unordered_set<p2p::PeerId> next(peers.begin(), peers.end());
  std::unique_lock lock(mu_);
  peers_.swap(next);
  enabled_ = true;
  std::vector<p2p::PeerId> gone;
  // After the swap next holds the old set. Going from {A, B} to {B, C} returns only A, the peer
  // whose access ended.
  for (const auto& p : next)
    if (peers_.count(p) == 0) gone.push_back(p);
  return gone;
}

// While enabled_ is false the answer is no, whatever the set holds; after Set with an empty list
// it is still no. The shared lock lets checks run side by side.
bool Access::Allow(const p2p::PeerId& peer) const {
  std::shared_lock lock(mu_);
  return enabled_ && peers_.count(peer) > 0;
}

// ---- Metrics --------------------------------------------------------------------

void Metrics::ConsumerConn(bool open) {
  // Opening raises both counters and closing lowers only the active one, so the total counts
  // connections ever opened. Each call with true needs one later call with false.
  if (open) {
    cons_active_.fetch_add(1);
    cons_tot_.fetch_add(1);
  } else {
    cons_active_.fetch_sub(1);
  }
}

void Metrics::ExitConn(bool open) {
  if (open) {
    exit_active_.fetch_add(1);
    exit_tot_.fetch_add(1);
  } else {
    exit_active_.fetch_sub(1);
  }
}

void Metrics::AddConsumer(int64_t up, int64_t down) {
  cons_up_.fetch_add(up);
  cons_down_.fetch_add(down);
}

void Metrics::AddExit(int64_t up, int64_t down) {
  exit_up_.fetch_add(up);
  exit_down_.fetch_add(down);
}

// Each counter is loaded on its own, so under traffic the values need not belong to one instant.
api::Metrics Metrics::Snapshot() const {
  api::Metrics m;
  m.consumer_bytes_up = cons_up_.load();
  m.consumer_bytes_down = cons_down_.load();
  m.consumer_active = cons_active_.load();
  m.consumer_total = cons_tot_.load();
  m.exit_bytes_up = exit_up_.load();
  m.exit_bytes_down = exit_down_.load();
  m.exit_active = exit_active_.load();
  m.exit_total = exit_tot_.load();
  return m;
}

// ---- construction ---------------------------------------------------------------

NodeOption WithListenPort(int port) {
  return [port](NodeConfig& cfg) {
    // Replaces the whole address list; a port below 1 leaves the list as it was.
    if (port >= 1) cfg.listen_addrs = {"/ip4/0.0.0.0/tcp/" + std::to_string(port)};
  };
}

NodeOption WithConnectionLoops(std::vector<asio::any_io_executor> loops) {
  // The list is copied out of the closure, not moved, so one option can configure several nodes.
  return [loops = std::move(loops)](NodeConfig& cfg) { cfg.conn_loops = loops; };
}

namespace {

// The ping responder: one read of up to 4 bytes, "pong" if it worked. Any
// connected peer may ping; what it sent is not examined.
awaitable<void> ServePing(p2p::StreamPtr s) {
  uint8_t buf[4];
  auto r = co_await s->ReadSome(std::span<uint8_t>(buf, sizeof buf));
  if (r) {
    static const uint8_t kPong[4] = {'p', 'o', 'n', 'g'};
    (void)co_await s->Write(ByteSpan(kPong, 4));
    (void)co_await s->CloseWrite();
  }
  s->Close();
}

}  // namespace

Result<std::shared_ptr<Node>> Node::NewNode(asio::any_io_executor ex, const Context& /*ctx*/, const Identity& id,
                                            const std::vector<p2p::PeerInfo>& relays,
                                            const std::vector<NodeOption>& opts) {
  NodeConfig cfg;
  // Options run in the order given, so a later one overrides an earlier one that sets the same
  // field.
  for (const auto& o : opts) o(cfg);
  p2p::HostConfig hc;
  hc.identity = id.PrivKey();
  hc.conn_executors = cfg.conn_loops;
  for (const auto& text : cfg.listen_addrs) {
    auto m = p2p::Multiaddr::Parse(text);
    if (!m) return Fail(m.error().Wrap("new host"));
    hc.listen_addrs.push_back(*m);
  }
  auto h = p2p::Host::Create(ex, std::move(hc));
  if (!h) return Fail(h.error().Wrap("new host"));
  std::shared_ptr<Node> n(new Node());
  n->h_ = *h;
  n->static_relays_ = relays;
  // The relay client (dialing through relays, accepting relayed
  // connections, hole punching) and, with static relays, auto-relay.
  auto traversal = EnableRelayClient(n->h_, relays);
  if (!traversal) {
    // The host exists by now, so this failure has to close it; the earlier ones had nothing to
    // undo.
    n->h_->Close();
    return Fail(traversal.error().Wrap("new host"));
  }
  n->traversal_ = std::move(*traversal);
  // Has to wait until a shared_ptr owns the node, because it takes weak_from_this.
  n->RegisterTunnel();
  n->h_->SetStreamHandler(kPingProtocol, [](p2p::StreamPtr s) -> awaitable<void> { return ServePing(std::move(s)); });
  return n;
}

Node::~Node() = default;

void Node::Close() {
  // The relay client works on the host, so it is closed while the host is still open.
  traversal_.Close();
  h_->Close();
  // After the host: the proxied connections have ended and counted.
  usage_.Stop();
}

// The fallback applies only when the context has no deadline and is no upper bound: with 30
// seconds left and a fallback of 10 the result is 30. A deadline already passed gives zero, not a
// negative duration.
std::chrono::steady_clock::duration Remaining(const Context& ctx, std::chrono::steady_clock::duration fallback) {
  auto d = ctx.Deadline();
  if (!d) return fallback;
  auto left = *d - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

awaitable<Result<void>> Node::Connect(Context ctx, p2p::PeerInfo pi, bool force_direct) {
  // The coroutine frame otherwise holds only a raw this; self keeps the node alive across the
  // suspensions.
  auto self = shared_from_this();
  p2p::ConnectOptions opts;
  opts.timeout = Remaining(ctx, h_->config().timeouts.connect);
  opts.force_direct = force_direct;
  co_return co_await WithContext(ctx, h_->Connect(std::move(pi), opts));
}

std::string Node::RouteTo(const p2p::PeerId& peer) const {
  auto conns = h_->ConnsToPeer(peer);
  if (conns.empty()) return "";
  for (const auto& c : conns) {
    // One connection without a circuit in its address is enough for "direct"; "relay" means that
    // all of them go through one.
    if (c.remote_addr.ToString().find("p2p-circuit") == std::string::npos) return "direct";
  }
  return "relay";
}

awaitable<Result<void>> Node::Ping(Context ctx, p2p::PeerId peer) {
  auto self = shared_from_this();
  co_return co_await WithContext(ctx, PingOnce(std::move(ctx), std::move(peer)));
}

awaitable<Result<void>> Node::PingOnce(Context ctx, p2p::PeerId peer) {
  auto self = shared_from_this();
  p2p::NewStreamOptions o;
  // In libp2p a relayed connection can be limited, and streams on it need this opt-in; without it
  // a peer reached only through a relay could not be pinged.
  o.allow_limited = true;
  auto s = co_await h_->NewStream(peer, std::string(kPingProtocol), o);
  if (!s) co_return Fail(s.error());
  auto stream = *s;
  if (auto d = ctx.Deadline()) stream->SetDeadline(*d);
  static const uint8_t kPing[4] = {'p', 'i', 'n', 'g'};
  auto w = co_await stream->Write(ByteSpan(kPing, 4));
  if (!w) {
    stream->Close();
    co_return Fail(w.error());
  }
  // A single read may return fewer than 4 bytes. The zeroed buffer makes a short reply such as
  // "po" compare unequal instead of reading stale memory.
  uint8_t buf[4] = {0, 0, 0, 0};
  auto r = co_await stream->ReadSome(std::span<uint8_t>(buf, 4));
  stream->Close();
  if (!r) co_return Fail(r.error());
  if (std::memcmp(buf, "pong", 4) != 0) co_return Fail("unexpected ping reply: " + Quote(std::string_view(reinterpret_cast<const char*>(buf), 4)));
  co_return Result<void>{};
}

void Node::SetAllowedPeers(const std::vector<p2p::PeerId>& peers) {
  // The set changes first: a stream that the departed peer opens while its
  // connections close is refused already.
  for (const auto& gone : access_.Set(peers)) h_->ClosePeer(gone);
}

void Node::SetHopResolver(HopResolver r) {
  std::lock_guard lock(hop_mu_);
  hop_resolver_ = std::move(r);
}

std::pair<std::vector<std::string>, bool> Node::NextAddrs(const p2p::PeerId& next,
                                                          const std::vector<std::string>& header_addrs) const {
  HopResolver r;
  {
    std::lock_guard lock(hop_mu_);
    // Copied out so that the resolver runs without the lock: it may take its time, or call
    // SetHopResolver, without blocking or deadlocking others.
    r = hop_resolver_;
  }
  // With no resolver the header's addresses are accepted as they are, even an empty list. With one
  // they are ignored, and false means it found nothing.
  if (!r) return {header_addrs, true};
  auto found = r(next);
  // Taken before found is moved into the result.
  bool ok = !found.empty();
  return {std::move(found), ok};
}

// Both values are read under one lock so they match, and the returned pointer keeps the policy
// valid after the exit is switched off.
std::pair<bool, std::shared_ptr<const exitpolicy::Policy>> Node::ExitState() const {
  std::lock_guard lock(exit_mu_);
  return {exit_on_, exit_pol_};
}

bool Node::TryAcquireTunnel() {
  size_t cur = tunnels_in_use_.load();
  while (cur < kTunnelSlots) {
    // A failed exchange reloads cur, and the loop tests the limit again. If two callers race for
    // the last slot, one wins and the other sees the limit and gets false; a plain increment could
    // overshoot it.
    if (tunnels_in_use_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

// Call once for each successful TryAcquireTunnel. The counter is unsigned, so an extra release at
// zero would wrap it and every later acquire would be refused.
void Node::ReleaseTunnel() { tunnels_in_use_.fetch_sub(1); }

// ---- free functions ---------------------------------------------------------------

std::string StripP2P(const std::string& addr) {
  size_t i = addr.rfind("/p2p/");
  if (i == std::string::npos) return addr;
  // Only a trailing peer id is removed. ".../tcp/4001/p2p/ID" becomes ".../tcp/4001", while
  // "/p2p/ID/p2p-circuit" stays whole, because there the id names the relay and something follows
  // it.
  if (addr.find('/', i + 5) != std::string::npos) return addr;
  return addr.substr(0, i);
}

Result<p2p::PeerInfo> AddrInfoFromApi(const std::string& peer_id, const std::vector<std::string>& addrs) {
  auto id = p2p::PeerId::Decode(peer_id);
  if (!id) return Fail(id.error());
  p2p::PeerInfo pi{*id, {}};
  for (const auto& a : addrs) {
    auto m = p2p::Multiaddr::Parse(StripP2P(a));
    // An address that does not parse is skipped, so the call can succeed with no addresses at all;
    // only a bad peer id fails it. Callers that mean to dial must check for an empty list.
    if (m) pi.addrs.push_back(*m);
  }
  return pi;
}

std::vector<p2p::PeerInfo> RelaysFromState(const State& st) {
  auto pi = AddrInfoFromApi(st.relay.peer_id, st.relay.addrs.value_or(std::vector<std::string>{}));
  // The result has at most one relay. A missing or undecodable id gives an empty list, but a relay
  // without usable addresses is still returned.
  if (!pi || pi->id.empty()) return {};
  return {*pi};
}

std::vector<std::string> HostAddrStrings(const Node& n) {
  std::vector<std::string> out;
  for (const auto& a : n.Host()->Addrs()) out.push_back(a.ToString());
  return out;
}

// Tries the member's directory addresses directly, then a circuit through the relay. A failed
// directory request ends the call without trying the relay, but a target the directory does not
// list still goes through it.
Result<void> ConnectToMember(const Context& ctx, Node& n, Coordinator& coord, const p2p::PeerId& target) {
  if (n.closed()) return Fail("node closed", ErrorKind::kCancelled);
  const State& st = coord.Membership();
  auto dir = coord.Directory(ctx);
  if (!dir) return Fail(dir.error());
  std::string want = target.ToString();
  auto ex = n.executor();
  auto self = n.shared_from_this();
  for (const auto& m : dir->members.value_or(std::vector<api::MemberInfo>{})) {
    if (m.peer_id != want) continue;
    auto pi = AddrInfoFromApi(m.peer_id, m.addrs.value_or(std::vector<std::string>{}));
    if (pi && !pi->addrs.empty()) {
      // The last argument forces a direct connection. Its error is dropped because the relay is
      // tried next.
      auto r = RunBlocking<void>(ex, self->Connect(ctx, *pi, true));
      if (r) return {};
    }
    break;
  }
  // No usable direct route: go through the network's relay.
  auto relay = AddrInfoFromApi(st.relay.peer_id, st.relay.addrs.value_or(std::vector<std::string>{}));
  if (!relay || relay->addrs.empty()) return Fail("no direct route and no usable relay");
  if (auto r = RunBlocking<void>(ex, self->Connect(ctx, *relay)); !r) return Fail(r.error().Wrap("connect to relay"));
  // The circuit address names the relay by id alone, with no transport address, so it relies on
  // the connection to the relay made just above.
  auto circuit = p2p::Multiaddr::Parse("/p2p/" + relay->id.ToString() + "/p2p-circuit");
  if (!circuit) return Fail(circuit.error());
  p2p::PeerInfo via{target, {*circuit}};
  return RunBlocking<void>(ex, self->Connect(ctx, via));
}

Result<void> ReserveRelay(const Context& ctx, Node& n, const p2p::PeerInfo& relay) {
  auto self = n.shared_from_this();
  // A static relay already has a keeper that reserves as soon as the node
  // starts. Asking again would spend a second request of the relay's
  // per-peer rate limit at every start, so wait for the keeper's answer.
  auto keeper = n.traversal_.relay_client;
  const bool kept = keeper && keeper->Keeps(relay.id);
  if (auto r = RunBlocking<void>(n.executor(), self->Connect(ctx, relay)); !r) return r;
  // A relay that no keeper looks after has to be asked explicitly.
  if (!kept) return ReserveOnRelay(ctx, n, relay);
  // This runs once, at start, so the keeper's latest answer (often in by
  // the time we are connected) is this start's.
  for (;;) {
    auto o = keeper->LastOutcome(relay.id);
    if (o.reservation) return {};
    if (o.error) return Fail(*o.error);
    // Neither a reservation nor an error means the keeper has no answer yet. The context is
    // checked after the outcome, so an answer already in counts even if the context has just
    // ended.
    if (ctx.Done()) return Fail(ctx.Err());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace emberlane::client

namespace emberlane::client {

namespace {

awaitable<void> TunnelStream(std::weak_ptr<Node> wn, p2p::StreamPtr s) {
  auto n = wn.lock();
  if (!n) {
    s->Close();
    co_return;
  }
  co_await ServeTunnel(n, std::move(s));
}

}  // namespace

void Node::RegisterTunnel() {
  // The handler lives in the host that the node holds, so it must not own the node. A stream that
  // arrives after the node is gone is closed by TunnelStream.
  std::weak_ptr<Node> wn = weak_from_this();
  h_->SetStreamHandler(kTunnelProtocol,
                       [wn](p2p::StreamPtr s) -> awaitable<void> { return TunnelStream(wn, std::move(s)); });
}

}  // namespace emberlane::client
