/*
 * Turns relayed connections into direct ones by having both peers dial each other at the same
 * moment. An accepted relayed connection leads through OnConnection and RunForConnection to
 * HolePunch, which repeats Attempt until a direct connection exists, the attempts run out or an
 * error rules out a retry. ServeStream is the answering side of the same exchange. Both sides end
 * in PunchDial, which races one DialOne task per address. The mutex guards the set of running
 * punches, the attempt counters and the result handler, and is not held across a suspension.
 */
#include "p2p/protocols/dcutr/holepunch.h"

#include "common/coro.h"
#include "p2p/host/delimited.h"
#include "p2p/transport/tcp.h"

namespace emberlane::p2p::dcutr {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Upper bound on the attempt counters ServeStream keeps, since a relayed connection that never
// gets upgraded leaves its counter behind.
constexpr size_t kMaxAnswered = 1024;

Result<tcp::endpoint> ToAsio(const Multiaddr& a) {
  auto ep = a.ToTcpEndpoint();
  if (!ep) return Fail(ep.error());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(ep->host, ec);
  if (ec) return Fail("bad address " + ep->host, ErrorKind::kInvalid);
  return tcp::endpoint(ip, ep->port);
}

// A failed conversion gives an empty address rather than an error.
Multiaddr FromAsio(const tcp::endpoint& ep) {
  TcpEndpoint t;
  t.ipv6 = ep.address().is_v6();
  if (t.ipv6) {
    auto b = ep.address().to_v6().to_bytes();
    t.ip.assign(b.begin(), b.end());
  } else {
    auto b = ep.address().to_v4().to_bytes();
    t.ip.assign(b.begin(), b.end());
  }
  t.host = ep.address().to_string();
  t.port = ep.port();
  auto m = Multiaddr::FromTcpEndpoint(t);
  return m ? *m : Multiaddr();
}

awaitable<Result<Message>> ReadMessage(net::Conn& c) {
  auto body = co_await ReadDelimitedMessage(c, kMaxMessageSize);
  if (!body) co_return Fail(body.error());
  co_return DecodeMessage(AsBytes(*body));
}

awaitable<Result<void>> WriteMessage(net::Conn& c, const Message& m) {
  std::string body = EncodeMessage(m);
  co_return co_await WriteDelimitedMessage(c, body);
}

awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

// One simultaneous dial race: done is set by the winner or the last loser.
struct Race {
  // The event is bound to the executor of the coroutine that waits on it, while the dials run on
  // strands of their own; that is why the two counters beside it are atomic.
  explicit Race(const asio::any_io_executor& ex) : done(ex) {}
  std::atomic<int> pending{0};
  std::atomic<bool> won{false};
  AsyncEvent done;
};

// Dials one address and upgrades the socket unless another dial has already won. A socket that
// connects after that is dropped without an upgrade. Two dials may both pass the check before
// either has finished upgrading, so more than one connection can result.
awaitable<void> DialOne(std::shared_ptr<Host> host, std::shared_ptr<Race> race, PeerId peer, tcp::endpoint ep,
                        std::optional<tcp::endpoint> local, Direction role, std::chrono::milliseconds timeout) {
  auto sock = co_await transport::Dial(ep, timeout, local);
  if (sock && !race->won) {
    auto conn = std::make_shared<net::TcpConn>(std::move(*sock));
    Multiaddr local_addr = FromAsio(conn->local_endpoint());
    Multiaddr remote_addr = FromAsio(conn->remote_endpoint());
    auto r = co_await host->Upgrade(conn, role, peer, local_addr, remote_addr, false);
    if (r) race->won = true;
  }
  // The decrement is atomic, so a single task sees zero. If three dials fail, left runs 2, 1, 0
  // and the last one wakes the waiter; a winner wakes it without waiting for the others.
  int left = --race->pending;
  if (race->won || left == 0) race->done.Set();
}

}  // namespace

bool Relayed(const ConnInfo& c) { return c.limited || c.remote_addr.IsCircuit(); }

// The two sides must compute opposite roles for the same attempt, or the handshake would have two
// clients or two servers. In attempts 1 and 2 the initiator gets kInbound and the answerer
// kOutbound; in attempt 3 it is the reverse. From attempt 4 on the first assignment applies again.
Direction UpgradeRole(bool initiator, int attempt) {
  bool client = !initiator;
  if (attempt == 3) client = !client;
  return client ? Direction::kOutbound : Direction::kInbound;
}

// The stream handler and the connection listener both live in the host, so they hold the puncher
// weakly; the caller must keep the returned pointer for punching to go on.
std::shared_ptr<HolePuncher> HolePuncher::Start(const std::shared_ptr<Host>& host, Config cfg) {
  std::shared_ptr<HolePuncher> hp(new HolePuncher(host, cfg));
  std::weak_ptr<HolePuncher> weak = hp;
  host->SetStreamHandler(kProtocol, [weak](StreamPtr s) -> awaitable<void> {
    if (auto self = weak.lock()) co_await self->ServeStream(std::move(s));
    else s->Close();
  });
  host->AddConnectionListener([weak](const std::shared_ptr<Connection>& c) {
    if (auto self = weak.lock()) self->OnConnection(c);
  });
  return hp;
}

// The exchange lets only the first call remove the handler. The connection listener stays
// registered, which is why OnConnection tests closed_ itself.
void HolePuncher::Close() {
  if (closed_.exchange(true)) return;
  if (auto host = host_.lock()) host->RemoveStreamHandler(kProtocol);
}

void HolePuncher::OnResult(ResultHandler fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_result_ = std::move(fn);
}

bool HolePuncher::HasDirect(const Host& host, const PeerId& peer) {
  for (const auto& c : host.ConnsToPeer(peer))
    if (!Relayed(c)) return true;
  return false;
}

std::vector<Multiaddr> HolePuncher::OwnAddrs() const {
  auto host = host_.lock();
  if (!host) return {};
  // What peers saw of us is what the other NAT must let in; our own
  // interface addresses follow for peers on the same network.
  std::vector<Multiaddr> all = host->ObservedAddrs();
  for (auto& a : host->Addrs()) all.push_back(std::move(a));
  // The filter keeps the first kMaxAddrs usable entries, so when the list is too long it is the
  // interface addresses at the end that go.
  return FilterPunchAddrs(all, cfg_.allow_loopback);
}

// A relayed connection that is inbound here is outbound at the peer, so testing the direction
// makes just one of the two sides start a run.
void HolePuncher::OnConnection(const std::shared_ptr<Connection>& c) {
  ConnInfo info = c->info();
  if (closed_ || !Relayed(info) || info.direction != Direction::kInbound) return;
  auto host = host_.lock();
  if (!host) return;
  host->tasks().Spawn(asio::make_strand(host->executor()), "hole punch", RunForConnection(info.remote_peer));
}

awaitable<void> HolePuncher::RunForConnection(PeerId peer) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return;
  // Identify tells whether the peer speaks DCUtR at all.
  auto deadline = Clock::now() + cfg_.identify_wait;
  while (Clock::now() < deadline && host->peerstore().Protocols(peer).empty()) co_await Sleep(50ms);
  Result<void> r;
  auto protos = host->peerstore().Protocols(peer);
  // An empty list means identify has not delivered within the wait, not that the protocol is
  // missing, so the punch is tried anyway.
  if (!protos.empty() && !host->peerstore().SupportsProtocol(peer, kProtocol)) {
    r = Fail("peer does not support hole punching", ErrorKind::kRefused);
  } else {
    r = co_await HolePunch(peer);
  }
  ResultHandler fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock and called after its release, so the handler may itself call OnResult
    // without deadlocking.
    fn = on_result_;
  }
  if (fn) fn(peer, r);
}

awaitable<Result<void>> HolePuncher::HolePunch(PeerId peer) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return Fail("host closed", ErrorKind::kCancelled);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The entry marks the run as active. Every path after this point must reach the erase below,
    // or the peer could not be punched again.
    if (!active_.insert(peer).second) co_return Fail("hole punch already running", ErrorKind::kRefused);
  }
  Result<void> result = Fail("hole punch failed");
  for (int attempt = 1; attempt <= cfg_.max_attempts; ++attempt) {
    // Tested before each attempt, because the peer's dial from the previous one may have come
    // through after PunchDial gave up.
    if (HasDirect(*host, peer)) {
      result = Result<void>{};
      break;
    }
    auto r = co_await Attempt(host, peer, attempt);
    if (r) {
      result = Result<void>{};
      break;
    }
    result = Fail(r.error().Wrap("hole punch failed after " + std::to_string(attempt) + " attempts"));
    // A peer that answers "na" or has gone will not do better next time.
    if (r.error().is(ErrorKind::kRefused) || r.error().is(ErrorKind::kCancelled) || host->closed()) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    active_.erase(peer);
  }
  co_return result;
}

awaitable<Result<void>> HolePuncher::Attempt(std::shared_ptr<Host> host, PeerId peer, int attempt) {
  Message connect;
  connect.type = MessageType::kConnect;
  connect.addrs = OwnAddrs();
  // HolePunch stops at kRefused, so an empty offer ends the run without further attempts.
  if (connect.addrs.empty()) co_return Fail("no addresses to offer", ErrorKind::kRefused);

  NewStreamOptions opts;
  // The exchange has to travel over the relayed connection, which may be a limited one.
  opts.allow_limited = true;
  auto s = co_await host->NewStream(peer, std::string(kProtocol), opts);
  if (!s) co_return Fail(s.error().Wrap("opening hole punch stream"));
  StreamPtr st = *s;
  st->SetDeadline(Clock::now() + cfg_.exchange_timeout);

  // Timed from before the write until the reply has been read, which makes rtt a full trip through
  // the relay. If it measures 80 ms, SYNC needs about 40 ms to arrive, and the sleep of rtt / 2
  // makes both sides dial together.
  auto start = Clock::now();
  if (auto w = co_await WriteMessage(*st, connect); !w) {
    st->Close();
    co_return Fail(w.error().Wrap("sending CONNECT"));
  }
  auto reply = co_await ReadMessage(*st);
  auto rtt = Clock::now() - start;
  if (!reply) {
    st->Close();
    co_return Fail(reply.error().Wrap("reading CONNECT"));
  }
  if (reply->type != MessageType::kConnect) {
    st->Close();
    co_return Fail("expected CONNECT, got SYNC", ErrorKind::kInvalid);
  }
  auto addrs = FilterPunchAddrs(reply->addrs, cfg_.allow_loopback);
  if (addrs.empty()) {
    st->Close();
    co_return Fail("peer offered no addresses to punch to");
  }
  Message sync;
  sync.type = MessageType::kSync;
  if (auto w = co_await WriteMessage(*st, sync); !w) {
    st->Close();
    co_return Fail(w.error().Wrap("sending SYNC"));
  }
  co_await st->CloseWrite();
  // The peer dials when SYNC arrives, half a round trip from now.
  co_await Sleep(rtt / 2);
  bool ok = co_await PunchDial(host, peer, std::move(addrs), UpgradeRole(true, attempt));
  st->Close();
  // kTimeout is not among the errors that end the loop in HolePunch, so the next attempt follows.
  if (!ok) co_return Fail("no direct connection", ErrorKind::kTimeout);
  co_return Result<void>{};
}

// Answers one attempt: reads CONNECT, counts it, replies with our addresses, waits for SYNC and
// dials. A failure on the way closes the stream, and the initiator learns of it only through that.
awaitable<void> HolePuncher::ServeStream(StreamPtr s) {
  auto self = shared_from_this();
  auto host = host_.lock();
  // Hole punching upgrades relayed connections; on a direct one there is nothing to do.
  if (!host || !Relayed(s->conn())) {
    s->Close();
    co_return;
  }
  s->SetDeadline(Clock::now() + cfg_.exchange_timeout);
  auto connect = co_await ReadMessage(*s);
  if (!connect || connect->type != MessageType::kConnect) {
    s->Close();
    co_return;
  }
  int attempt = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A connection that already has a counter does not grow the map and so evicts nothing.
    // Otherwise the lowest connection id goes, and that connection would count from 1 again.
    if (answered_.size() >= kMaxAnswered && !answered_.count(s->conn().id)) answered_.erase(answered_.begin());
    // CONNECT carries no attempt number, so it is inferred by counting streams on the relayed
    // connection. A new entry starts at 0 and becomes 1, in step with the initiator's loop;
    // UpgradeRole depends on the two agreeing.
    attempt = ++answered_[s->conn().id];
  }
  Message reply;
  reply.type = MessageType::kConnect;
  reply.addrs = OwnAddrs();
  if (reply.addrs.empty()) {
    s->Close();
    co_return;
  }
  if (auto w = co_await WriteMessage(*s, reply); !w) {
    s->Close();
    co_return;
  }
  auto sync = co_await ReadMessage(*s);
  s->Close();
  if (!sync || sync->type != MessageType::kSync) co_return;
  auto addrs = FilterPunchAddrs(connect->addrs, cfg_.allow_loopback);
  if (addrs.empty()) co_return;
  // The initiator waits half a round trip after SYNC; we dial at once.
  bool ok = co_await PunchDial(host, s->remote_peer(), std::move(addrs), UpgradeRole(false, attempt));
  // The initiator's next run starts at attempt 1, so after a success the count must start over
  // too.
  if (ok) {
    std::lock_guard<std::mutex> lock(mu_);
    answered_.erase(s->conn().id);
  }
}

awaitable<bool> HolePuncher::PunchDial(std::shared_ptr<Host> host, PeerId peer, std::vector<Multiaddr> addrs,
                                       Direction role) {
  auto ex = co_await asio::this_coro::executor;
  // Taken before the dials start, so the polling at the end gets only what the race has left of
  // dial_timeout.
  auto deadline = Clock::now() + cfg_.dial_timeout;
  auto listen = host->ListenAddrs();
  // Shared with the dial tasks, because losing dials can outlive this coroutine once a winner has
  // woken it.
  auto race = std::make_shared<Race>(ex);
  std::vector<std::pair<tcp::endpoint, std::optional<tcp::endpoint>>> dials;
  for (const auto& a : addrs) {
    auto ep = ToAsio(a);
    if (!ep) continue;
    // Leave from the listen port of the same family: that is the port the
    // NAT mapped for us and the one the peer dials.
    std::optional<tcp::endpoint> local;
    for (const auto& l : listen) {
      auto lep = ToAsio(l);
      if (!lep || lep->address().is_v4() != ep->address().is_v4()) continue;
      // The wildcard address leaves the choice of interface to the system and fixes only the port:
      // a listener on port 4001 makes the dial leave from 4001.
      local = tcp::endpoint(lep->address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::address(asio::ip::address_v6::any()),
                            lep->port());
      break;
    }
    dials.emplace_back(*ep, local);
  }
  if (dials.empty()) co_return false;
  // Set before the first spawn. A dial that finished earlier would take the count from 0 to -1,
  // and the last loser would no longer see 0.
  race->pending = static_cast<int>(dials.size());
  for (auto& [ep, local] : dials) {
    host->tasks().Spawn(asio::make_strand(host->executor()), "hole punch dial",
                        DialOne(host, race, peer, ep, local, role, cfg_.dial_timeout));
  }
  co_await race->done.Wait();
  if (race->won) co_return true;
  // Our own dial may lose to the peer's SYN reaching our listener instead:
  // then the host accepts the connection and it shows up here.
  while (Clock::now() < deadline && !host->closed()) {
    if (HasDirect(*host, peer)) co_return true;
    co_await Sleep(100ms);
  }
  // Checked once more, since a connection may have arrived during the last sleep.
  co_return HasDirect(*host, peer);
}

}  // namespace emberlane::p2p::dcutr
