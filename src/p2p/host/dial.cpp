// Outgoing connections and streams: one address dialled and upgraded, the
// order addresses are tried in, the race of parallel dials in Connect, and
// NewStream on the best connection to a peer.
#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/tasks.h"
#include "p2p/host/host.h"
#include "p2p/multistream/async.h"
#include "p2p/transport/tcp.h"
#include "p2p/yamux/muxed.h"

namespace emberlane::p2p {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Host::SetCircuitDialer(CircuitDialer fn) {
  std::lock_guard<std::mutex> lock(mu_);
  circuit_dialer_ = std::move(fn);
}

void Host::AddTransport(transport::TransportPtr t) {
  std::lock_guard<std::mutex> lock(mu_);
  transports_.push_back(std::move(t));
}

transport::TransportPtr Host::TransportFor(const Multiaddr& addr) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& t : transports_)
    if (t->CanDial(addr)) return t;
  return nullptr;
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
  auto t = TransportFor(addr);
  if (!t) co_return Fail("no transport for " + addr.ToString(), ErrorKind::kInvalid);
  if (Clock::now() >= deadline) co_return Fail(Error("dial timeout", ErrorKind::kTimeout));
  transport::DialRequest req;
  req.addr = addr;
  req.peer = peer;
  req.deadline = deadline;
  req.identity = &cfg_.identity;
  req.max_streams = cfg_.limits.max_streams_per_conn;
  req.budget = [this, peer] { return ConnMemory(peer); };
  // This coroutine runs on the new connection's strand (see Connect).
  auto dialed = co_await t->Dial(std::move(req));
  if (!dialed) co_return Fail(dialed.error());
  if (auto* bs = std::get_if<transport::ByteStream>(&*dialed)) {
    co_return co_await Upgrade(bs->conn, Direction::kOutbound, peer, bs->local, bs->remote, false, deadline);
  }
  auto& sc = std::get<transport::SecuredConn>(*dialed);
  if (sc.remote_peer != peer) {
    sc.conn->Close();
    co_return Fail("peer id mismatch: dialled " + peer.ToString() + ", reached " + sc.remote_peer.ToString(),
                   ErrorKind::kRefused);
  }
  auto added = AddConnection(sc.conn, sc.remote_peer, sc.remote_key, sc.local, sc.remote, Direction::kOutbound, false);
  if (!added) sc.conn->Close();
  co_return added;
}

namespace {

// The order addresses are dialled in: direct ones by transport, the
// cheapest and likeliest to work first (see transport::DialRank), then
// circuits (a relay is the slower path and costs the relay). Within a rank,
// those the caller gave come first, in its order, then those the peer store
// holds. Duplicates and addresses no transport can dial go. At most limit
// addresses are kept.
std::vector<Multiaddr> DialOrder(const std::vector<Multiaddr>& given, const std::vector<Multiaddr>& known,
                                 bool circuits, size_t limit, const std::function<bool(const Multiaddr&)>& dialable) {
  std::vector<Multiaddr> direct, relayed;
  // The peerstore keeps addresses without their trailing /p2p, so a given
  // circuit address ending in the target's ID is one it knows without it:
  // compare the bare forms, or the same circuit would be dialled twice.
  std::vector<Multiaddr> bare;
  for (const auto* list : {&given, &known}) {
    for (const auto& raw : *list) {
      if (direct.size() + relayed.size() >= limit) break;
      Multiaddr a = raw.GetPeerId() && !raw.IsCircuit() ? raw.WithoutPeerId() : raw;
      Multiaddr key = a.WithoutPeerId();
      if (std::find(bare.begin(), bare.end(), key) != bare.end()) continue;
      bare.push_back(std::move(key));
      if (a.IsCircuit()) {
        if (circuits) relayed.push_back(a);
      } else if (dialable(a)) {
        direct.push_back(a);
      }
    }
  }
  std::stable_sort(direct.begin(), direct.end(), [](const Multiaddr& x, const Multiaddr& y) {
    return transport::DialRank(x) < transport::DialRank(y);
  });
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
      DialOrder(pi.addrs, peerstore_.Addrs(pi.id), circuits, cfg_.limits.peerstore.max_addrs_per_peer,
                [this](const Multiaddr& a) { return TransportFor(a) != nullptr; });
  if (addrs.empty()) co_return Fail("no good addresses", ErrorKind::kNotFound);
  const auto deadline = Clock::now() + opts.timeout.value_or(cfg_.timeouts.connect);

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
      auto t = tasks_.Spawn(asio::make_strand(NextConnExecutor()), "dial", dial(self, race, pi.id, addrs[next++], deadline, report));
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
      auto select = multistream::SelectOutbound(*s, protocols);
      auto bounded = WithDeadline(Clock::now() + cfg_.limits.negotiate_timeout, Error("timeout", ErrorKind::kTimeout),
                                  std::move(select), [st = *s] { st->Close(); });
      auto neg = co_await std::move(bounded);
      if (neg) co_return std::make_shared<Stream>(neg->conn, *s, neg->protocol, c->info());
      (*s)->Close();
      err = neg.error().Wrap("failed to negotiate protocol");
      // The peer let the selection run out: no other connection would help.
      if (neg.error().is(ErrorKind::kTimeout)) co_return Fail(err);
    } else {
      err = s.error().Wrap("failed to open stream");
    }
    if (attempt == kAttempts || !c->mux_->closed()) co_return Fail(err);
    auto next = BestConn(peer, opts.allow_limited);
    if (!next) co_return Fail(err);
    c = next;
  }
}

}  // namespace emberlane::p2p
