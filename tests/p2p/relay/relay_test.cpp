// Circuit relay v2 between our own hosts in one process over loopback: the
// relay's accounting, vouchers, hostile input, circuit limits, limited
// connections and the static-relay manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/runtime.h"
#include "p2p/crypto/varint.h"
#include "p2p/host/host.h"
#include "p2p/protocols/relay/client.h"
#include "p2p/protocols/relay/limits.h"
#include "p2p/protocols/relay/reservation.h"
#include "p2p/protocols/relay/server.h"
#include "p2p/protocols/relay/voucher.h"
#include "support/peers.h"
#include "support/wait.h"

namespace emberlane::p2p::relay {
namespace {

using namespace std::chrono_literals;
using testing::NewPeer;
using Clock = std::chrono::steady_clock;

TEST(ReservationTable, LimitsHold) {
  RelayLimits lim;
  lim.max_reservations = 3;
  lim.max_reservations_per_ip = 2;
  lim.max_reserve_requests_per_peer = 3;
  lim.reservation_ttl = 10s;
  lim.max_circuits = 2;
  lim.max_circuits_per_peer = 1;
  ReservationTable t(lim);
  PeerId a = NewPeer(), b = NewPeer(), c = NewPeer(), d = NewPeer();
  int64_t exp = 0;
  EXPECT_EQ(t.Reserve(a, "10.0.0.1", 100, &exp), ReserveVerdict::kOk);
  EXPECT_EQ(exp, 110);
  EXPECT_EQ(t.Reserve(b, "10.0.0.1", 100, &exp), ReserveVerdict::kOk);
  EXPECT_EQ(t.Reserve(c, "10.0.0.1", 100, &exp), ReserveVerdict::kTooManyForIp);
  EXPECT_EQ(t.Reserve(c, "10.0.0.2", 100, &exp), ReserveVerdict::kOk);
  EXPECT_EQ(t.Reserve(d, "10.0.0.3", 100, &exp), ReserveVerdict::kTooMany);
  // A renewal keeps one slot and moves the expiry.
  EXPECT_EQ(t.Reserve(a, "10.0.0.1", 105, &exp), ReserveVerdict::kOk);
  EXPECT_EQ(exp, 115);
  EXPECT_EQ(t.size(), 3u);
  // A third request within the minute is a flood; a minute later it is fine.
  EXPECT_EQ(t.Reserve(a, "10.0.0.1", 106, &exp), ReserveVerdict::kOk);
  EXPECT_EQ(t.Reserve(a, "10.0.0.1", 107, &exp), ReserveVerdict::kFlood);
  EXPECT_EQ(t.Reserve(a, "10.0.0.1", 170, &exp), ReserveVerdict::kOk);
  // Expiry and the keep predicate (the holder's connection) both drop.
  EXPECT_TRUE(t.Has(b, 109));
  EXPECT_FALSE(t.Has(b, 110));
  t.Sweep(111, [&](const PeerId& p) { return p != c; });
  EXPECT_EQ(t.size(), 1u);  // only a, renewed at 170
  // Circuits: per peer on either end, and in total.
  EXPECT_TRUE(t.AcquireCircuit(a, b));
  EXPECT_FALSE(t.AcquireCircuit(c, b));
  EXPECT_TRUE(t.AcquireCircuit(c, d));
  EXPECT_FALSE(t.AcquireCircuit(NewPeer(), NewPeer()));
  t.ReleaseCircuit(a, b);
  EXPECT_TRUE(t.AcquireCircuit(b, NewPeer()));
}

TEST(Voucher, SealedVouchersOpenAndTamperingIsCaught) {
  auto key = crypto::PrivateKey::GenerateEd25519().value();
  auto other = crypto::PrivateKey::GenerateEd25519().value();
  PeerId relay = PeerId::FromPublicKey(key.GetPublic()).value();
  Voucher v{relay, NewPeer(), 1234567};
  Bytes env = SealVoucher(key, v).value();
  auto opened = OpenVoucher(env);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->relay, v.relay);
  EXPECT_EQ(opened->peer, v.peer);
  EXPECT_EQ(opened->expiration, v.expiration);

  Bytes flipped = env;
  flipped[flipped.size() - 1] ^= 1;  // inside the signature
  Bytes forged = SealVoucher(other, v).value();  // names a relay that did not sign
  Bytes junk = {0xff, 0x01, 0x02};
  for (const Bytes* bad : {&flipped, &forged, &junk}) EXPECT_FALSE(OpenVoucher(*bad));
}

// ---- in-process hosts ------------------------------------------------------

struct Net {
  Runtime rt{2};
  std::vector<std::shared_ptr<Host>> hosts;
  ~Net() {
    for (auto& h : hosts) h->Close();
    rt.Stop();
  }
  std::shared_ptr<Host> NewHost(std::optional<crypto::PrivateKey> key = std::nullopt, std::string listen = "/ip4/127.0.0.1/tcp/0") {
    HostConfig cfg;
    cfg.identity = key ? *key : crypto::PrivateKey::GenerateEd25519().value();
    cfg.listen_addrs = {Multiaddr::Parse(listen).value()};
    auto h = Host::Create(rt.executor(), cfg).value();
    hosts.push_back(h);
    return h;
  }
  template <class T>
  Result<T> Run(awaitable<Result<T>> a) {
    return RunBlocking<T>(rt.executor(), std::move(a));
  }
};

PeerInfo InfoOf(const std::shared_ptr<Host>& h) { return {h->ID(), h->ListenAddrs()}; }

awaitable<void> Echo(StreamPtr s) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    if (!co_await s->Write(ByteSpan(buf.data(), *n))) co_return;
  }
  co_await s->CloseWrite();
}

// Echoes `bytes` through a stream; an error once the relay cuts the circuit.
// A 20 s stream deadline turns a hang into kTimeout.
awaitable<Result<size_t>> EchoBytes(std::shared_ptr<Host> h, PeerId peer, size_t bytes, bool allow_limited = true) {
  NewStreamOptions o;
  o.allow_limited = allow_limited;
  auto s = co_await h->NewStream(peer, std::string("/echo/1.0.0"), o);
  if (!s) co_return Fail(s.error());
  StreamPtr st = *s;
  st->SetDeadline(Clock::now() + 20s);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [](StreamPtr st, size_t bytes) -> awaitable<void> {
    std::vector<uint8_t> out(bytes, 7);
    if (co_await st->Write(out)) co_await st->CloseWrite();
  }(st, bytes), asio::detached);
  std::vector<uint8_t> buf(16384);
  size_t got = 0;
  for (;;) {
    auto n = co_await st->ReadSome(buf);
    if (!n) {
      if (n.error().is(ErrorKind::kEndOfStream)) break;
      co_return Fail(n.error());
    }
    got += *n;
  }
  if (got != bytes) co_return Fail("short echo");
  co_return got;
}

Multiaddr Circuit(const ReservationInfo& r, const PeerId& target) {
  return r.circuit_addrs.front().Encapsulate(Multiaddr::ForPeer(target).value());
}

// A relay, a target that reserved on it, and a dialer.
struct Trio {
  Net net;
  std::shared_ptr<Host> relay, target, dialer;
  std::shared_ptr<Server> server;
  std::shared_ptr<RelayClient> tc, dc;
  ReservationInfo rsvp;
  explicit Trio(ServerConfig cfg) {
    relay = net.NewHost();
    target = net.NewHost();
    dialer = net.NewHost();
    server = Server::Attach(relay, cfg);
    tc = RelayClient::Enable(target, {});
    dc = RelayClient::Enable(dialer, {});
    target->SetStreamHandler("/echo/1.0.0", Echo);
    auto r = net.Run(Reserve(target, InfoOf(relay)));
    EXPECT_TRUE(r) << r.error().message();
    if (r) rsvp = *r;
  }
  Result<void> Dial() { return net.Run(dialer->Connect(PeerInfo{target->ID(), {Circuit(rsvp, target->ID())}})); }
};

TEST(Relay, CircuitLimitsEndTheCircuitWithoutHanging) {
  struct Case {
    const char* name;
    uint64_t data;
    std::chrono::seconds duration;
    size_t bytes;
  };
  const Case cases[] = {
      {"data within limit", 64 * 1024, 0s, 16 * 1024},
      {"data over limit", 64 * 1024, 0s, 512 * 1024},
      {"duration", 0, 1s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg;
    cfg.limits.circuit_data = c.data;
    cfg.limits.circuit_duration = c.duration;
    Trio t(cfg);
    ASSERT_TRUE(t.Dial());
    EXPECT_EQ(t.rsvp.limit.has_value(), true);
    if (c.duration.count() > 0) {
      // An idle stream on the circuit fails once the relay's clock runs out.
      auto r = t.net.Run([](std::shared_ptr<Host> h, PeerId p) -> awaitable<Result<size_t>> {
        NewStreamOptions o;
        o.allow_limited = true;
        auto s = co_await h->NewStream(p, std::string("/echo/1.0.0"), o);
        if (!s) co_return Fail(s.error());
        (*s)->SetDeadline(Clock::now() + 20s);
        uint8_t b[1];
        auto n = co_await (*s)->ReadSome(b);
        if (!n) co_return Fail(n.error());
        co_return *n;
      }(t.dialer, t.target->ID()));
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().is(ErrorKind::kTimeout)) << r.error().message();
      continue;
    }
    auto r = t.net.Run(EchoBytes(t.dialer, t.target->ID(), c.bytes));
    if (c.bytes <= c.data) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().is(ErrorKind::kTimeout)) << r.error().message();
      testing::WaitUntil([&] { return t.server->NumCircuits() == 0; }, 20s);
      EXPECT_EQ(t.server->NumCircuits(), 0u) << "the slot is released";
    }
  }
}

// The local close of a connection whose circuit has a duration limit runs
// as a task of the host: it closes the connection once the limit and the
// configured grace have passed, and the host's close ends it before that.
TEST(Relay, CloseAfterLimitIsATaskOfTheHost) {
  Runtime rt(2);
  auto make = [&](std::chrono::milliseconds grace) {
    HostConfig cfg;
    cfg.identity = crypto::PrivateKey::GenerateEd25519().value();
    cfg.listen_addrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
    cfg.timeouts.relay_limit_grace = grace;
    return Host::Create(rt.executor(), cfg).value();
  };
  auto peer = make(2000ms);
  // Connects h to peer and hands back h's side of the connection.
  auto connect = [&](const std::shared_ptr<Host>& h) {
    struct First {
      std::mutex mu;
      std::shared_ptr<Connection> conn;
    };
    auto first = std::make_shared<First>();
    h->AddConnectionListener([first](const std::shared_ptr<Connection>& c) {
      std::lock_guard<std::mutex> lock(first->mu);
      if (!first->conn) first->conn = c;
    });
    EXPECT_TRUE(RunBlocking<void>(rt.executor(), h->Connect(InfoOf(peer))));
    std::lock_guard<std::mutex> lock(first->mu);
    return std::exchange(first->conn, nullptr);
  };
  CircuitLimit limit;
  limit.duration = 1s;

  auto brief = make(50ms);
  auto c = connect(brief);
  ASSERT_TRUE(c);
  CloseAfterLimit(brief, c, limit);
  EXPECT_TRUE(testing::WaitUntil([&] { return !brief->IsConnected(peer->ID()); }, 20s));

  auto patient = make(std::chrono::hours(1));
  auto d = connect(patient);
  ASSERT_TRUE(d);
  const size_t before = patient->tasks().size();
  CloseAfterLimit(patient, d, limit);
  EXPECT_EQ(patient->tasks().size(), before + 1);
  std::weak_ptr<Connection> held = d;
  d.reset();
  patient->Close();
  EXPECT_EQ(patient->tasks().size(), 0u);
  EXPECT_TRUE(held.expired());
  brief->Close();
  peer->Close();
  rt.Stop();
}

TEST(Relay, LimitedConnectionCarriesOnlyAllowedStreams) {
  Trio limited(ServerConfig{});
  ASSERT_TRUE(limited.Dial());
  auto conns = limited.dialer->ConnsToPeer(limited.target->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].limited);
  auto refused = limited.net.Run(EchoBytes(limited.dialer, limited.target->ID(), 10, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kRefused)) << refused.error().message();
  EXPECT_TRUE(limited.net.Run(EchoBytes(limited.dialer, limited.target->ID(), 10, true)));
  // The target's side of the circuit is limited too.
  auto back = limited.target->ConnsToPeer(limited.dialer->ID());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].limited);

  // A relay without limits announces none: an ordinary connection.
  ServerConfig open;
  open.limits.circuit_data = 0;
  open.limits.circuit_duration = 0s;
  Trio unlimited(open);
  EXPECT_FALSE(unlimited.rsvp.limit);
  ASSERT_TRUE(unlimited.Dial());
  EXPECT_TRUE(unlimited.net.Run(EchoBytes(unlimited.dialer, unlimited.target->ID(), 300000, false)));
}

// The peerstore remembers the circuit address without the target's ID, so
// the dialer knows it twice: one Connect must still open one circuit.
TEST(Relay, OneConnectOpensOneCircuit) {
  Trio t(ServerConfig{});
  std::atomic<int> inbound{0};
  t.target->AddConnectionListener([&](const std::shared_ptr<Connection>& c) {
    if (c->info().remote_peer == t.dialer->ID()) ++inbound;
  });
  ASSERT_TRUE(t.Dial());
  // A second dial would still be running on the dialer, or upgrading its
  // circuit on the target.
  auto running = [](const std::shared_ptr<Host>& h, const std::string& name) {
    auto names = h->tasks().Running();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return !running(t.dialer, "dial") && !running(t.target, "relay circuit"); }, 20s));
  EXPECT_EQ(inbound.load(), 1);
  EXPECT_EQ(t.server->NumCircuits(), 1u);
}

TEST(Relay, RefusalsCarryTheirStatus) {
  ServerConfig cfg;
  cfg.limits.max_reservations = 1;
  cfg.limits.max_circuits = 1;
  cfg.admit = [](const PeerId&) { return true; };
  Trio t(cfg);
  // No reservation for the dialer, a second reservation, the circuit cap,
  // an admission check that says no.
  auto no_rsvp = t.net.Run(t.target->Connect(PeerInfo{t.dialer->ID(), {Circuit(t.rsvp, t.dialer->ID())}}));
  ASSERT_FALSE(no_rsvp);
  EXPECT_NE(no_rsvp.error().message().find("NO_RESERVATION"), std::string::npos) << no_rsvp.error().message();
  auto full = t.net.Run(Reserve(t.dialer, InfoOf(t.relay)));
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("RESERVATION_REFUSED"), std::string::npos) << full.error().message();

  ASSERT_TRUE(t.Dial());
  // Hold the one circuit open with a stream, then try a second dialer.
  auto third = t.net.NewHost();
  RelayClient::Enable(third, {});
  auto busy = t.net.Run(third->Connect(PeerInfo{t.target->ID(), {Circuit(t.rsvp, t.target->ID())}}));
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find("RESOURCE_LIMIT_EXCEEDED"), std::string::npos) << busy.error().message();

  ServerConfig closed;
  closed.admit = [](const PeerId&) { return false; };
  auto relay2 = t.net.NewHost();
  Server::Attach(relay2, closed);
  auto denied = t.net.Run(Reserve(t.target, InfoOf(relay2)));
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("PERMISSION_DENIED"), std::string::npos) << denied.error().message();
}

// Raw bytes on a hop or stop stream: each is answered or the stream is
// closed, nothing hangs or crashes, and the relay still serves afterwards.
TEST(Relay, HostileInputClosesTheStream) {
  Bytes huge;  // a length prefix far above the 4 KiB cap
  AppendUvarint(huge, 1 << 20);
  huge.resize(huge.size() + 100, 0);
  Bytes bad_varint(10, 0xff);
  Bytes garbage = {0x05, 0xff, 0xff, 0xff, 0xff, 0xff};  // 5 bytes of broken protobuf
  Bytes status_msg = {0x02, 0x08, 0x02};              // HopMessage{type: STATUS}; StopMessage{type: 2 (unknown)}
  Bytes connect_no_peer = {0x02, 0x08, 0x01};         // CONNECT without a peer; StopMessage STATUS
  Bytes truncated = {0x10, 0x08};                     // the body never arrives (EOF)
  const Bytes* inputs[] = {&huge, &bad_varint, &garbage, &status_msg, &connect_no_peer, &truncated};

  Trio t(ServerConfig{});
  for (const char* proto : {kHopProtocol, kStopProtocol}) {
    std::shared_ptr<Host> victim = std::string(proto) == kHopProtocol ? t.relay : t.target;
    ASSERT_TRUE(t.net.Run(t.dialer->Connect(InfoOf(victim))));
    for (const Bytes* in : inputs) {
      SCOPED_TRACE(std::string(proto) + " input of " + std::to_string(in->size()) + " bytes");
      auto r = t.net.Run([](std::shared_ptr<Host> h, PeerId p, std::string proto, Bytes in) -> awaitable<Result<size_t>> {
        auto s = co_await h->NewStream(p, proto);
        if (!s) co_return Fail(s.error());
        (*s)->SetDeadline(Clock::now() + 15s);
        co_await (*s)->Write(in);
        co_await (*s)->CloseWrite();
        std::vector<uint8_t> buf(1024);
        size_t got = 0;
        for (;;) {
          auto n = co_await (*s)->ReadSome(buf);
          if (!n) {
            if (n.error().is(ErrorKind::kTimeout)) co_return Fail(n.error());
            break;
          }
          got += *n;
        }
        co_return got;
      }(t.dialer, victim->ID(), proto, *in));
      EXPECT_TRUE(r) << "stream must end, not hang: " << r.error().message();
      if (r) EXPECT_LT(*r, 64u);
    }
  }
  // Reservation floods hit the per-peer request cap and are refused.
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) refused = !t.net.Run(Reserve(t.dialer, InfoOf(t.relay)));
  EXPECT_TRUE(refused);
  EXPECT_LE(t.server->NumReservations(), 2u);
  // Still serving: the target's reservation stands and circuits work (from
  // a host that knows the target only by its circuit address).
  auto fresh = t.net.NewHost();
  auto fc = RelayClient::Enable(fresh, {});
  ASSERT_TRUE(t.net.Run(fresh->Connect(PeerInfo{t.target->ID(), {Circuit(t.rsvp, t.target->ID())}})));
  EXPECT_TRUE(t.net.Run(EchoBytes(fresh, t.target->ID(), 1000)));
}

// Static relays: the reservation is renewed before it expires, and a relay
// that goes away and comes back (same key, same port) gets a new one.
TEST(Relay, StaticRelayRenewsAndReReserves) {
  Net net;
  auto key = crypto::PrivateKey::GenerateEd25519().value();
  ServerConfig cfg;
  cfg.limits.reservation_ttl = 2s;
  cfg.limits.max_reserve_requests_per_peer = 100;
  auto relay = net.NewHost(key);
  Server::Attach(relay, cfg);
  std::string listen = relay->ListenAddrs().front().ToString();
  PeerInfo rinfo = InfoOf(relay);

  auto target = net.NewHost();
  target->SetStreamHandler("/echo/1.0.0", Echo);
  RelayClientConfig ccfg;
  ccfg.static_relays = {rinfo};
  ccfg.retry_interval = 200ms;
  ccfg.check_interval = 100ms;
  auto client = RelayClient::Enable(target, ccfg);
  auto dialer = net.NewHost();
  auto dc = RelayClient::Enable(dialer, {});

  auto wait_for = [](auto pred) { return testing::WaitUntil(pred, 10s); };
  ASSERT_TRUE(wait_for([&] { return client->ReservationOn(relay->ID()).has_value(); }));
  auto circuit = client->CircuitAddrs();
  ASSERT_FALSE(circuit.empty());
  auto advertised = target->Addrs();
  EXPECT_NE(std::find(advertised.begin(), advertised.end(), circuit.front()), advertised.end());

  // Past the first expiry the reservation still holds: it was renewed. (Wait
  // for the renewal itself rather than for a fixed time: on a loaded machine
  // it may come late, though well within the reservation's lifetime.)
  const auto first_expiry = client->ReservationOn(relay->ID())->expire;
  ASSERT_TRUE(wait_for([&] { return client->ReserveCount(relay->ID()) >= 2; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return std::chrono::system_clock::now() > first_expiry + 200ms; }, 20s));
  ASSERT_TRUE(client->ReservationOn(relay->ID()).has_value());
  PeerInfo via{target->ID(), {circuit.front().Encapsulate(Multiaddr::ForPeer(target->ID()).value())}};
  ASSERT_TRUE(net.Run(dialer->Connect(via)));
  EXPECT_TRUE(net.Run(EchoBytes(dialer, target->ID(), 100)));
  dialer->ClosePeer(target->ID());

  // The relay goes away: the reservation and the circuit address go too.
  relay->Close();
  ASSERT_TRUE(wait_for([&] { return !client->ReservationOn(relay->ID()).has_value(); }));
  EXPECT_TRUE(client->CircuitAddrs().empty());
  size_t before = client->ReserveCount(relay->ID());

  // It comes back with the same identity and port: a new reservation.
  auto again = net.NewHost(key, listen);
  Server::Attach(again, cfg);
  ASSERT_TRUE(wait_for([&] { return client->ReservationOn(again->ID()).has_value(); }));
  EXPECT_GT(client->ReserveCount(again->ID()), before);
  dialer->ClosePeer(relay->ID());
  ASSERT_TRUE(net.Run(dialer->Connect(via)));
  EXPECT_TRUE(net.Run(EchoBytes(dialer, target->ID(), 100)));
}

}  // namespace
}  // namespace emberlane::p2p::relay
