// DCUtR: the message codec and its framing, the address filter, the roles,
// and both sides punching through a simulated relayed connection on loopback.
#include "p2p/protocols/dcutr/holepunch.h"

#include <gtest/gtest.h>

#include <future>

#include "common/runtime.h"
#include "p2p/crypto/varint.h"
#include "p2p/host/delimited.h"
#include "p2p/transport/tcp.h"

namespace emberlane::p2p::dcutr {
namespace {

using namespace std::chrono_literals;

Multiaddr MA(const char* s) { return *Multiaddr::Parse(s); }

TEST(DcutrMessage, RoundTripAndFramingAtEveryCut) {
  Message m;
  m.type = MessageType::kConnect;
  m.addrs = {MA("/ip4/11.0.1.2/tcp/4001"), MA("/ip6/2001:db8::1/tcp/4002")};
  Bytes wire = EncodeDelimited(EncodeMessage(m));
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    auto f = ParseDelimited(ByteSpan(wire.data(), cut), kMaxMessageSize);
    EXPECT_EQ(f.status, FrameStatus::kNeedMore) << "cut at " << cut;
  }
  auto f = ParseDelimited(wire, kMaxMessageSize);
  ASSERT_EQ(f.status, FrameStatus::kOk);
  EXPECT_EQ(f.consumed, wire.size());
  auto back = DecodeMessage(f.body);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->type, MessageType::kConnect);
  EXPECT_EQ(back->addrs, m.addrs);

  Message sync;
  sync.type = MessageType::kSync;
  auto s = DecodeMessage(AsBytes(EncodeMessage(sync)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, MessageType::kSync);
  EXPECT_TRUE(s->addrs.empty());
}

TEST(DcutrMessage, HostileInputIsRefused) {
  struct Case {
    const char* name;
    Bytes body;
  };
  const Case cases[] = {
      {"no type (required)", {0x12, 0x00}},
      {"unknown type 7", {0x08, 0x07}},
      {"truncated address field", {0x08, 0x64, 0x12, 0x05, 0x04}},
      {"wire type garbage", {0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    // Refused quietly: nothing a peer sends may write to our standard error.
    testing::internal::CaptureStderr();
    auto r = DecodeMessage(c.body);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrorKind::kInvalid)) << c.name;
    }
  }
  // A CONNECT whose address bytes are not a multiaddr keeps the message, drops the address.
  Bytes junk_addr = {0x08, 0x64, 0x12, 0x02, 0xff, 0xff};
  auto r = DecodeMessage(junk_addr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->addrs.empty());

  // Frames: a length over the limit, a non-minimal or endless prefix.
  Bytes big;
  AppendUvarint(big, kMaxMessageSize + 1);
  EXPECT_EQ(ParseDelimited(big, kMaxMessageSize).status, FrameStatus::kError);
  Bytes non_minimal = {0x81, 0x00};
  EXPECT_EQ(ParseDelimited(non_minimal, kMaxMessageSize).status, FrameStatus::kError);
  Bytes endless(10, 0x80);
  EXPECT_EQ(ParseDelimited(endless, kMaxMessageSize).status, FrameStatus::kError);
}

TEST(DcutrAddrs, FilterKeepsWhatCanBePunched) {
  std::vector<Multiaddr> in = {
      MA("/ip4/11.0.1.2/tcp/4001"),                       // observed public side of a NAT
      MA("/ip4/10.0.1.2/tcp/4001"),                       // private: may be the NAT's outside
      MA("/ip4/11.0.1.2/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"),  // duplicate
      MA("/ip4/11.0.9.9/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/p2p-circuit"),
      MA("/ip4/0.0.0.0/tcp/4001"),
      MA("/ip4/127.0.0.1/tcp/4001"),
      MA("/ip4/169.254.3.4/tcp/4001"),
      MA("/ip4/11.0.1.2/tcp/0"),
      MA("/ip4/11.0.1.2/udp/4001/quic-v1"),
      MA("/dns4/example.com/tcp/4001"),
      MA("/ip6/::1/tcp/4001"),
      MA("/ip6/fe80::1/tcp/4001"),
      MA("/ip6/2001:db8::7/tcp/4001"),
  };
  std::vector<Multiaddr> want = {MA("/ip4/11.0.1.2/tcp/4001"), MA("/ip4/10.0.1.2/tcp/4001"),
                                 MA("/ip6/2001:db8::7/tcp/4001")};
  EXPECT_EQ(FilterPunchAddrs(in, false), want);
  auto with_loopback = FilterPunchAddrs(in, true);
  EXPECT_EQ(with_loopback.size(), want.size() + 2);

  std::vector<Multiaddr> many;
  for (int i = 1; i <= 40; ++i) many.push_back(MA(("/ip4/11.0.0.1/tcp/" + std::to_string(i)).c_str()));
  EXPECT_EQ(FilterPunchAddrs(many, false).size(), kMaxAddrs);
}

TEST(DcutrRoles, AcceptorOfTheRelayedConnectionIsTheServerUntilTheLastAttempt) {
  struct Case {
    bool initiator;
    int attempt;
    Direction want;
  };
  const Case cases[] = {
      {true, 1, Direction::kInbound},  {false, 1, Direction::kOutbound}, {true, 2, Direction::kInbound},
      {false, 2, Direction::kOutbound}, {true, 3, Direction::kOutbound}, {false, 3, Direction::kInbound},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpgradeRole(c.initiator, c.attempt), c.want) << c.initiator << " attempt " << c.attempt;
}

// Two hosts joined by a connection both mark limited (a stand-in for a
// relayed circuit): B accepted it, so B starts DCUtR and both end with a
// direct connection where A is the client.
struct Pair {
  Runtime rt{2};
  std::shared_ptr<Host> a, b;
  std::shared_ptr<HolePuncher> hpa, hpb;
  std::promise<Result<void>> outcome;

  explicit Pair(bool punch_b = true) {
    a = NewHost();
    b = NewHost();
    Config cfg;
    cfg.allow_loopback = true;
    cfg.identify_wait = 3s;
    hpa = HolePuncher::Start(a, cfg);
    if (punch_b) {
      hpb = HolePuncher::Start(b, cfg);
      hpb->OnResult([this](const PeerId&, const Result<void>& r) { outcome.set_value(r); });
    }
  }
  ~Pair() {
    a->Close();
    b->Close();
    rt.Stop();
  }

  std::shared_ptr<Host> NewHost() {
    HostConfig cfg;
    cfg.identity = *crypto::PrivateKey::GenerateEd25519();
    cfg.listen_addrs = {MA("/ip4/127.0.0.1/tcp/0")};
    auto h = Host::Create(rt.executor(), cfg);
    EXPECT_TRUE(h) << h.error().message();
    return *h;
  }

  // Connects a to b over a TCP connection that neither host's listener sees.
  Result<void> Relay() {
    return RunBlocking<void>(rt.executor(), [](std::shared_ptr<Host> a, std::shared_ptr<Host> b) -> awaitable<Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      auto acc = transport::Listen(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      if (!acc) co_return Fail(acc.error());
      auto ep = acc->local_endpoint();
      auto dialed = co_await transport::Dial(ep, 5000ms);
      if (!dialed) co_return Fail(dialed.error());
      tcp::socket accepted(asio::make_strand(ex));
      auto [ec] = co_await acc->async_accept(accepted, use_nothrow);
      if (ec) co_return Fail("accept failed");
      auto circuit = MA("/p2p-circuit");
      auto ca = std::make_shared<net::TcpConn>(std::move(*dialed));
      auto cb = std::make_shared<net::TcpConn>(std::move(accepted));
      PeerId bid = b->ID();
      asio::co_spawn(asio::make_strand(ex), b->Upgrade(cb, Direction::kInbound, std::nullopt, circuit, circuit, true),
                     asio::detached);
      auto r = co_await a->Upgrade(ca, Direction::kOutbound, bid, circuit, circuit, true);
      if (!r) co_return Fail(r.error());
      co_return Result<void>{};
    }(a, b));
  }
};

std::optional<ConnInfo> DirectConn(const std::shared_ptr<Host>& h, const PeerId& peer) {
  for (const auto& c : h->ConnsToPeer(peer))
    if (!c.limited) return c;
  return std::nullopt;
}

TEST(Dcutr, RelayedConnectionBecomesDirectWithTheRolesOfTheProtocol) {
  Pair p;
  auto fut = p.outcome.get_future();
  auto r = p.Relay();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto res = fut.get();
  ASSERT_TRUE(res) << res.error().message();
  // B's side may take a moment to finish its upgrade of the same connection.
  for (int i = 0; i < 50 && !DirectConn(p.a, p.b->ID()); ++i) std::this_thread::sleep_for(50ms);
  auto at_a = DirectConn(p.a, p.b->ID());
  auto at_b = DirectConn(p.b, p.a->ID());
  ASSERT_TRUE(at_a && at_b);
  EXPECT_EQ(at_a->direction, Direction::kOutbound);
  EXPECT_EQ(at_b->direction, Direction::kInbound);
  // The relayed connection is still there; new streams prefer the direct one.
  bool limited_left = false;
  for (const auto& c : p.a->ConnsToPeer(p.b->ID())) limited_left |= c.limited;
  EXPECT_TRUE(limited_left);
}

TEST(Dcutr, PeerWithoutTheProtocolEndsTheRunWithoutADirectConnection) {
  Pair p;
  p.a->RemoveStreamHandler(kProtocol);
  auto fut = p.outcome.get_future();
  auto r = p.Relay();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  EXPECT_FALSE(DirectConn(p.b, p.a->ID()));
}

// The answering side reads a hostile first message and closes the stream.
TEST(Dcutr, ResponderClosesTheStreamOnAnUnexpectedMessage) {
  Pair p(/*punch_b=*/false);
  auto r = p.Relay();
  ASSERT_TRUE(r) << r.error().message();
  auto got = RunBlocking<std::string>(p.rt.executor(), [](std::shared_ptr<Host> b, PeerId a) -> awaitable<Result<std::string>> {
    NewStreamOptions opts;
    opts.allow_limited = true;
    auto s = co_await b->NewStream(a, std::string(kProtocol), opts);
    if (!s) co_return Fail(s.error());
    Message sync;
    sync.type = MessageType::kSync;  // SYNC where CONNECT belongs
    std::string body = EncodeMessage(sync);
    if (auto w = co_await WriteDelimitedMessage(**s, body); !w) co_return Fail(w.error());
    (*s)->SetDeadline(std::chrono::steady_clock::now() + 10s);
    co_return co_await ReadDelimitedMessage(**s, kMaxMessageSize);
  }(p.b, p.a->ID()));
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is(ErrorKind::kTimeout)) << got.error().message();
}

}  // namespace
}  // namespace emberlane::p2p::dcutr
