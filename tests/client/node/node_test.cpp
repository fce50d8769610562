// The node's pieces over loopback: the tunnel header limits, the access
// check, address handling, the exit's refusals as a member sees them, and
// the tunnel semaphore.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "client/node/exit.h"
#include "client/node/node.h"
#include "client/node/tunnel.h"
#include "common/runtime.h"
#include "exitpolicy/exitpolicy.h"
#include "p2p/noise/secure_conn.h"
#include "p2p/protocols/relay/server.h"
#include "p2p/transport/tcp.h"
#include "proto/proxy.h"
#include "support/fds.h"
#include "support/peers.h"
#include "support/wait.h"

namespace emberlane::client {
namespace {

using namespace std::chrono_literals;
using testing::NewPeer;

// Two connected TCP ends on loopback.
struct TcpPair {
  std::shared_ptr<net::TcpConn> a, b;
};
TcpPair MakePair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket s1(io), s2(io);
  s1.connect(acc.local_endpoint());
  acc.accept(s2);
  return {std::make_shared<net::TcpConn>(std::move(s1)), std::make_shared<net::TcpConn>(std::move(s2))};
}

// A node on ex with a fresh identity, listening on every interface.
std::shared_ptr<Node> FreshNode(asio::any_io_executor ex) {
  auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
  Identity id(k, p2p::PeerId::FromPublicKey(k.GetPublic()).value());
  return Node::NewNode(ex, Context::Background(), id, {}, {WithListenPort(0)}).value();
}

using testing::OpenFds;

class NodeUnit : public ::testing::Test {
 protected:
  std::shared_ptr<Node> MakeNode() { return FreshNode(rt_.executor()); }

  Runtime rt_{1};
};

TEST_F(NodeUnit, TunnelHeaderLimitsAndKinds) {
  auto relay_of = [](size_t json_len) {
    // {"p":"X...","a":null} padded to exactly json_len bytes of JSON.
    size_t overhead = std::string(R"({"p":"","a":null})").size();
    return EncodeRelayHeader(std::string(json_len - overhead, 'x'), {});
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: accepted
    uint8_t kind = 0;
  };
  Bytes too_big = relay_of(8193);
  std::vector<Case> cases = {
      {"exit", {0x02}, "", 0x02},
      {"relay at the limit", relay_of(8192), "", 0x01},
      {"relay over the limit", too_big, "tunnel header too large: 8193"},
      {"unknown kind", {0x03}, "bad tunnel header 0x3"},
      {"kind zero", {0x00}, "bad tunnel header 0"},
      {"not json", {0x01, 0x00, 0x02, '{', '{'}, "*"},
      {"cut short", {0x01, 0x00, 0x10, '{'}, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakePair(rt_.io());
    auto r = RunBlocking<TunnelHeader>(rt_.executor(), [](TcpPair p, Bytes b) -> awaitable<Result<TunnelHeader>> {
      (void)co_await p.a->Write(b);
      (void)co_await p.a->CloseWrite();
      co_return co_await ReadTunnelHeader(*p.b);
    }(pair, c.bytes));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->kind, c.kind);
    } else {
      ASSERT_FALSE(r);
      if (c.error != "*") EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A relay header names the next hop and its addresses.
  Bytes h = EncodeRelayHeader("12D3KooWabc", {"/ip4/192.0.2.7/tcp/4001"});
  auto rh = DecodeRelayHeaderJson(std::string(h.begin() + 3, h.end()));
  ASSERT_TRUE(rh);
  EXPECT_EQ(rh->peer, "12D3KooWabc");
  EXPECT_EQ(rh->addrs, std::vector<std::string>{"/ip4/192.0.2.7/tcp/4001"});
}

TEST(Access, NobodyUntilSetThenExactlyTheListed) {
  Access a;
  auto p1 = NewPeer(), p2 = NewPeer();
  EXPECT_FALSE(a.Allow(p1));
  a.Set({});
  EXPECT_FALSE(a.Allow(p1));
  a.Set({p1});
  EXPECT_TRUE(a.Allow(p1));
  EXPECT_FALSE(a.Allow(p2));
  EXPECT_EQ(a.Set({p2}), std::vector<p2p::PeerId>{p1}) << "the peer that left";
  EXPECT_FALSE(a.Allow(p1));
  EXPECT_TRUE(a.Set({p2, p1}).empty());
}

TEST(Addresses, StripP2PAndAddrInfoFromAPI) {
  std::string id = NewPeer().ToString();
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"/ip4/192.0.2.7/tcp/4001/p2p/" + id, "/ip4/192.0.2.7/tcp/4001"},
           {"/ip4/192.0.2.7/tcp/4001", "/ip4/192.0.2.7/tcp/4001"},
           {"/p2p/" + id + "/p2p-circuit", "/p2p/" + id + "/p2p-circuit"},
           {"/p2p/" + id + "/p2p-circuit/p2p/" + id, "/p2p/" + id + "/p2p-circuit"},
       }) {
    EXPECT_EQ(StripP2P(c.in), c.out);
  }
  auto pi = AddrInfoFromApi(id, {"garbage", "/ip4/192.0.2.7/tcp/4001/p2p/" + id});
  ASSERT_TRUE(pi);
  ASSERT_EQ(pi->addrs.size(), 1u);
  EXPECT_EQ(pi->addrs[0].ToString(), "/ip4/192.0.2.7/tcp/4001");
  EXPECT_FALSE(AddrInfoFromApi("not-a-peer", {}));

  NodeConfig cfg;
  WithListenPort(0)(cfg);
  EXPECT_EQ(cfg.listen_addrs, std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"});
  WithListenPort(4001)(cfg);
  EXPECT_EQ(cfg.listen_addrs, std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001"});
}

// A member asks an exit over a real proxy stream: refusals read status 0x00
// and leave the exit serving.
TEST_F(NodeUnit, ExitRefusalsReadStatusZero) {
  auto exit = MakeNode(), member = MakeNode();
  exit->SetAllowedPeers({member->Host()->ID()});
  EnableExit(exit, std::make_shared<const exitpolicy::Policy>(exitpolicy::Default()));
  p2p::PeerInfo pi{exit->Host()->ID(), exit->Host()->ListenAddrs()};
  ASSERT_TRUE(RunBlocking<void>(rt_.executor(), member->Connect(Context::Background(), pi)));

  for (std::string target : {"192.0.2.1:25", "10.0.0.1:80", "127.0.0.1:80", "[::ffff:127.0.0.1]:80", "0.0.0.0:80",
                             "[::]:80", "", "nohost", "example.org:http"}) {
    SCOPED_TRACE(target);
    auto r = RunBlocking<bool>(rt_.executor(), [](std::shared_ptr<Node> m, p2p::PeerId e,
                                                  std::string t) -> awaitable<Result<bool>> {
      p2p::NewStreamOptions so;
      so.allow_limited = true;
      auto s = co_await m->Host()->NewStream(e, std::string(kProxyProtocol), so);
      if (!s) co_return Fail(s.error());
      (void)co_await proto::WriteConnect(**s, t);
      auto st = co_await proto::ReadStatus(**s);
      (*s)->Close();
      co_return st;
    }(member, exit->Host()->ID(), target));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
  }
  exit->Close();
  member->Close();
}

// Closing a node with a relay reservation, a live connection, a stream and
// a dial in flight ends every task it started (the reservation loop among
// them) before it returns and releases every descriptor; what is asked of
// it afterwards fails at once.
TEST(NodeClose, EndsReservationsConnectionsAndStreams) {
  Runtime rt(2);
  {
    // The event loops open their own descriptors on first use; they stay.
    auto warm = FreshNode(rt.executor());
    warm->Close();
  }
  const size_t fds_before = OpenFds();
  auto relay = FreshNode(rt.executor());
  auto server = p2p::relay::Server::Attach(relay->Host(), {});
  p2p::PeerInfo relay_info{relay->Host()->ID(), relay->Host()->ListenAddrs()};
  auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
  Identity id(k, p2p::PeerId::FromPublicKey(k.GetPublic()).value());
  auto n = Node::NewNode(rt.executor(), Context::Background(), id, {relay_info}, {WithListenPort(0)}).value();
  auto other = FreshNode(rt.executor());
  // The reservation shows as a circuit address.
  auto reserved = [&] {
    for (const auto& a : n->Host()->Addrs())
      if (a.IsCircuit()) return true;
    return false;
  };
  ASSERT_TRUE(testing::WaitUntil(reserved, 10s));
  p2p::PeerInfo other_info{other->Host()->ID(), other->Host()->ListenAddrs()};
  ASSERT_TRUE(RunBlocking<void>(rt.executor(), n->Connect(Context::Background(), other_info)));
  ASSERT_TRUE(RunBlocking<void>(rt.executor(), n->Ping(Context::Background(), other->Host()->ID())));
  // A stream that other's handler holds open, and a dial that hangs in the
  // handshake against a listener that never answers.
  other->Host()->SetStreamHandler("/hold/1.0.0", [](p2p::StreamPtr s) -> awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(use_nothrow);
    s->Close();
  });
  auto held = RunBlocking<p2p::StreamPtr>(rt.executor(), n->Host()->NewStream(other->Host()->ID(), std::string("/hold/1.0.0")));
  ASSERT_TRUE(held) << held.error().message();
  auto silent = p2p::transport::Listen(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(silent);
  auto nobody = p2p::crypto::PrivateKey::GenerateEd25519().value();
  p2p::PeerInfo silent_info{p2p::PeerId::FromPublicKey(nobody.GetPublic()).value(),
                            {p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(silent->local_endpoint().port())).value()}};
  auto hanging = std::async(std::launch::async, [&] {
    return RunBlocking<void>(rt.executor(), n->Connect(Context::Background(), silent_info));
  });
  auto dialling = [&] {
    for (const auto& name : n->Host()->tasks().Running())
      if (name == "dial") return true;
    return false;
  };
  ASSERT_TRUE(testing::WaitUntil(dialling, 20s));

  n->Close();
  EXPECT_TRUE(n->closed());
  EXPECT_EQ(n->Host()->tasks().size(), 0u) << ::testing::PrintToString(n->Host()->tasks().Running());
  ASSERT_EQ(hanging.wait_for(20s), std::future_status::ready) << "a dial outlived the node";
  EXPECT_FALSE(hanging.get());
  EXPECT_FALSE(RunBlocking<void>(rt.executor(), n->Connect(Context::Background(), other_info)));
  EXPECT_FALSE(RunBlocking<void>(rt.executor(), n->Ping(Context::Background(), other->Host()->ID())));
  State st;
  st.coordinator_url = "http://127.0.0.1:1";
  HttpCoordinator coord(st);
  auto r = ConnectToMember(Context::Background(), *n, coord, other->Host()->ID());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "node closed");
  other->Close();
  relay->Close();
  held->reset();
  silent->close();
  // A deadline timer cancelled as its task ended may hold a socket until
  // its cancellation has run on the loop.
  EXPECT_TRUE(testing::WaitUntil([&] { return OpenFds() == fds_before; }, 20s)) << OpenFds() << " open, " << fds_before << " before";
  rt.Stop();
}

// A start asks the network's relay once: the explicit reservation waits for
// the keeper's answer instead of making a second request, which would spend
// the relay's per-peer rate limit twice as fast on quick restarts. A refusal
// comes back as the relay's answer, not as a time-out.
TEST(NodeRelay, AStartSpendsOneReservationRequest) {
  for (bool admitted : {true, false}) {
    SCOPED_TRACE(admitted ? "admitted" : "refused");
    Runtime rt(2);
    auto relay = FreshNode(rt.executor());
    std::atomic<int> requests{0};
    p2p::relay::ServerConfig cfg;
    cfg.admit = [&](const p2p::PeerId&) {
      ++requests;
      return admitted;
    };
    auto server = p2p::relay::Server::Attach(relay->Host(), cfg);
    p2p::PeerInfo relay_info{relay->Host()->ID(), relay->Host()->ListenAddrs()};
    auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
    Identity id(k, p2p::PeerId::FromPublicKey(k.GetPublic()).value());
    auto n = Node::NewNode(rt.executor(), Context::Background(), id, {relay_info}, {WithListenPort(0)}).value();

    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto r = ReserveRelay(ctx, *n, relay_info);
    EXPECT_EQ(bool(r), admitted) << (r ? "" : r.error().message());
    if (!admitted) EXPECT_FALSE(ctx.Done()) << "the refusal, not the deadline, ended the wait";
    cancel();
    // Once both have closed (and waited for their tasks), no request is on
    // its way any more.
    n->Close();
    relay->Close();
    EXPECT_EQ(requests.load(), 1);
    rt.Stop();
  }
}

// A connect whose context is cancelled returns at once with the context's
// error, though the dial itself would hang until its deadline.
TEST(NodeClose, ACancelledContextEndsAConnect) {
  Runtime rt(2);
  auto n = FreshNode(rt.executor());
  auto silent = p2p::transport::Listen(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(silent);
  auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
  p2p::PeerInfo pi{p2p::PeerId::FromPublicKey(k.GetPublic()).value(),
                   {p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(silent->local_endpoint().port())).value()}};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled once the dial is under way.
  std::thread canceller([&n, cancel = cancel] {
    testing::WaitUntil(
        [&] {
          auto names = n->Host()->tasks().Running();
          return std::find(names.begin(), names.end(), "dial") != names.end();
        },
        20s);
    cancel();
  });
  auto r = RunBlocking<void>(rt.executor(), n->Connect(ctx, pi));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  n->Close();
  rt.Stop();
}

TEST_F(NodeUnit, AnExitNeedsAPolicy) {
  auto n = MakeNode();
  EXPECT_FALSE(EnableExit(n, nullptr));
  EXPECT_FALSE(n->ExitState().first);
  auto protocols = n->Host()->Protocols();
  EXPECT_EQ(std::find(protocols.begin(), protocols.end(), kProxyProtocol), protocols.end());
  n->Close();
}

// The exit policy against live listeners: every refused destination has a
// server behind it that an exit without checks reaches, so a refusal shows
// the policy at work and not a dead port. Runs in a network namespace of its
// own, where the loopback interface also carries an address of a public
// range (the exit's own address) and one of the local-use NAT64 prefix.
TEST(ExitPolicyLive, RefusedDestinationsHaveLiveListenersBehindThem) {
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 203.0.113.7/32 dev lo && "
                        "ip -6 addr add 64:ff9b:1::cb00:7107/128 dev lo nodad"),
            0);
  Runtime rt(1);  // its thread starts inside the namespace
  // Listeners on every address of the namespace, IPv4 and IPv6, one port.
  auto acc4 = p2p::transport::Listen(rt.executor(), tcp::endpoint(asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(acc4) << acc4.error().message();
  auto acc6 = p2p::transport::Listen(rt.executor(),
                                     tcp::endpoint(asio::ip::address_v6::any(), acc4->local_endpoint().port()));
  ASSERT_TRUE(acc6) << acc6.error().message();
  const std::string port = std::to_string(acc4->local_endpoint().port());

  auto none = std::make_shared<const exitpolicy::Policy>();
  auto standard = std::make_shared<const exitpolicy::Policy>(exitpolicy::Default());
  auto without_own = std::make_shared<exitpolicy::Policy>(exitpolicy::Default());
  without_own->block_own_addrs = false;
  auto dial = [&](const std::string& target, std::shared_ptr<const exitpolicy::Policy> p) {
    auto r = RunBlocking<std::shared_ptr<net::TcpConn>>(rt.executor(), DialTarget(target, p));
    if (r) (*r)->Close();
    return r ? std::string() : r.error().message();
  };
  struct Case {
    std::string target;
    bool refused_without_own;  // still refused when the own-address rule is off
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},  // a name that resolves to loopback
      {"[::1]:" + port, true},
      {"[::ffff:127.0.0.1]:" + port, true},
      {"0.0.0.0:" + port, true},
      {"203.0.113.7:" + port, false},                // the exit's own address, in a public range
      {"[64:ff9b:1::cb00:7107]:" + port, true},      // local-use NAT64
  };
  // The kernel finishes adding an IPv6 address a moment after `ip` returns:
  // a connect in between fails with "Network is unreachable". Every listener
  // answers without a policy before the policy is asked about it.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return std::all_of(std::begin(cases), std::end(cases),
                           [&](const Case& c) { return dial(c.target, none).empty(); });
      },
      10s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(dial(c.target, none), "") << "the listener must be reachable without a policy";
    EXPECT_NE(dial(c.target, standard).find("exit policy"), std::string::npos);
    EXPECT_EQ(dial(c.target, without_own).find("exit policy") != std::string::npos, c.refused_without_own);
  }
  // Names with control characters are no names, even where what precedes a
  // NUL would resolve and connect.
  for (const std::string& bad : {std::string("localhost\0.example.org:", sizeof("localhost\0.example.org:") - 1) + port, "local\nhost:" + port}) {
    EXPECT_NE(dial(bad, none).find("invalid character in host name"), std::string::npos);
  }
  rt.Stop();
}

// A tunnel stream from `from` to `to` with the first hop's Noise handshake
// done, as DialChain's first step does it.
awaitable<Result<net::ConnPtr>> HandshakenTunnel(std::shared_ptr<Node> from, p2p::PeerId to) {
  p2p::NewStreamOptions so;
  so.allow_limited = true;
  auto s = co_await from->Host()->NewStream(to, std::string(kTunnelProtocol), so);
  if (!s) co_return Fail(s.error());
  (*s)->SetDeadline(std::chrono::steady_clock::now() + 10s);
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  std::optional<p2p::PeerId> want = to;
  auto sec = co_await p2p::noise::SecureOutbound(*s, key, want);
  if (!sec) co_return Fail(sec.error().Wrap("noise"));
  (*s)->SetDeadline(std::nullopt);
  net::ConnPtr c = sec->conn;
  co_return c;
}

// Opens a tunnel stream, sends nothing and reads: true when the other side
// ends it without a byte, false when it is still waiting for a handshake
// after 5 seconds.
awaitable<Result<bool>> ClosedUnanswered(std::shared_ptr<Node> from, p2p::PeerId to) {
  p2p::NewStreamOptions so;
  so.allow_limited = true;
  auto s = co_await from->Host()->NewStream(to, std::string(kTunnelProtocol), so);
  if (!s) co_return Fail(s.error());
  (*s)->SetDeadline(std::chrono::steady_clock::now() + 5s);
  uint8_t b[64];
  auto r = co_await (*s)->ReadSome(std::span<uint8_t>(b, sizeof b));
  (*s)->Close();
  if (r) co_return Fail("read " + std::to_string(*r) + " bytes");
  co_return !r.error().is(ErrorKind::kTimeout);
}

// The exit's answer to a connect request for target through a tunnel.
awaitable<Result<bool>> AskThroughTunnel(std::shared_ptr<Node> from, p2p::PeerId to, std::string target) {
  auto c = co_await HandshakenTunnel(from, to);
  if (!c) co_return Fail(c.error());
  if (auto w = co_await WriteExitHeader(**c); !w) co_return Fail(w.error());
  if (auto w = co_await proto::WriteConnect(**c, target); !w) co_return Fail(w.error());
  auto st = co_await proto::ReadStatus(**c);
  (*c)->Close();
  co_return st;
}

// With every slot of the tunnel semaphore held (all but one through the
// node, the last by a real tunnel waiting for its header), one more tunnel
// stream is closed before its handshake; once the real tunnel ends, its slot
// is free again and a tunnel is served through to the exit's answer.
TEST_F(NodeUnit, ATunnelStreamBeyondTheSemaphoreIsClosedUntilASlotIsFree) {
  auto exit = MakeNode(), member = MakeNode();
  auto exit_id = exit->Host()->ID();
  exit->SetAllowedPeers({member->Host()->ID()});
  EnableExit(exit, std::make_shared<const exitpolicy::Policy>(exitpolicy::Default()));
  p2p::PeerInfo pi{exit_id, exit->Host()->ListenAddrs()};
  ASSERT_TRUE(RunBlocking<void>(rt_.executor(), member->Connect(Context::Background(), pi)));

  for (size_t i = 0; i + 1 < kTunnelSlots; ++i) ASSERT_TRUE(exit->TryAcquireTunnel()) << i;
  auto held = RunBlocking<net::ConnPtr>(rt_.executor(), HandshakenTunnel(member, exit_id));
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_FALSE(exit->TryAcquireTunnel()) << "the handshaken tunnel holds no slot";

  auto closed = RunBlocking<bool>(rt_.executor(), ClosedUnanswered(member, exit_id));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(*closed);

  (*held)->Close();
  ASSERT_TRUE(testing::WaitUntil([&] { return exit->TryAcquireTunnel(); }, 10s)) << "the ended tunnel kept its slot";
  exit->ReleaseTunnel();

  // 192.0.2.1:25 is refused by the default policy: status 0 is the exit's
  // own answer, read after the handshake and both headers went through.
  auto answer = RunBlocking<bool>(rt_.executor(), AskThroughTunnel(member, exit_id, "192.0.2.1:25"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_FALSE(*answer);
  exit->Close();
  member->Close();
}

awaitable<Result<size_t>> ReadOnce(net::ConnPtr c) {
  uint8_t b[16];
  co_return co_await c->ReadSome(b);
}

// A member that leaves the allowed set loses the streams it holds open: its
// connections close at once, while another member's stay.
TEST_F(NodeUnit, APeerThatLeavesTheAllowedSetLosesItsConnections) {
  auto exit = MakeNode(), member = MakeNode(), other = MakeNode();
  auto exit_id = exit->Host()->ID();
  exit->SetAllowedPeers({member->Host()->ID(), other->Host()->ID()});
  EnableExit(exit, std::make_shared<const exitpolicy::Policy>(exitpolicy::Default()));
  p2p::PeerInfo pi{exit_id, exit->Host()->ListenAddrs()};
  for (auto& n : {member, other}) ASSERT_TRUE(RunBlocking<void>(rt_.executor(), n->Connect(Context::Background(), pi)));
  auto held = RunBlocking<net::ConnPtr>(rt_.executor(), HandshakenTunnel(member, exit_id));
  ASSERT_TRUE(held) << held.error().message();

  exit->SetAllowedPeers({other->Host()->ID()});
  EXPECT_TRUE(exit->Host()->ConnsToPeer(member->Host()->ID()).empty());
  auto read = RunBlocking<size_t>(rt_.executor(), ReadOnce(*held));
  EXPECT_FALSE(read) << "the tunnel outlived its peer's membership";
  EXPECT_EQ(exit->Host()->ConnsToPeer(other->Host()->ID()).size(), 1u);
  EXPECT_FALSE(RunBlocking<net::ConnPtr>(rt_.executor(), HandshakenTunnel(member, exit_id)))
      << "a new tunnel from the departed peer";
  (*held)->Close();
  for (auto& n : {exit, member, other}) n->Close();
}

// A peer reachable at several addresses: the connect dials them all at once
// and returns with the first connection, closing the others as their dials
// finish. A stream opened right after the connect must get a connection
// that stays open.
TEST_F(NodeUnit, AStreamRightAfterAConnectOverSeveralAddressesIsServed) {
  // Two threads: the dials finish on one while the caller goes on on the other.
  Runtime rt(2);
  auto target = FreshNode(rt.executor());
  auto port = target->Host()->ListenAddrs().at(0).ValueForProtocol(p2p::ma::kTcp);
  ASSERT_TRUE(port);
  // The listener takes every interface: each loopback address reaches it.
  p2p::PeerInfo pi{target->Host()->ID(), {}};
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    pi.addrs.push_back(p2p::Multiaddr::Parse(std::string("/ip4/") + ip + "/tcp/" + *port).value());
  }
  int failed = 0;
  std::string first_error;
  for (int i = 0; i < 50; ++i) {
    auto member = FreshNode(rt.executor());
    ASSERT_TRUE(RunBlocking<void>(rt.executor(), member->Connect(Context::Background(), pi)));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto r = RunBlocking<void>(rt.executor(), member->Ping(ctx, target->Host()->ID()));
    cancel();
    if (!r && failed++ == 0) first_error = r.error().message();
    member->Close();
  }
  EXPECT_EQ(failed, 0) << "first error: " << first_error;
  target->Close();
  rt.Stop();
}

}  // namespace
}  // namespace emberlane::client
