// identify between two of our hosts over loopback: what changes later
// reaches connected peers, and the observed addresses a peer reports back.
#include "p2p/protocols/identify/identify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/runtime.h"
#include "identify.pb.h"
#include "p2p/host/delimited.h"
#include "support/wait.h"

namespace emberlane::p2p {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Host> NewHost(Runtime& rt, HostConfig cfg = {}) {
  cfg.identity = *crypto::PrivateKey::GenerateEd25519();
  cfg.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  cfg.agent_version = "test/1.0";
  auto h = Host::Create(rt.executor(), cfg);
  EXPECT_TRUE(h) << h.error().message();
  return *h;
}

// Two hosts, a connected to b, each having identified the other.
struct Pair {
  Runtime rt{2};
  std::shared_ptr<Host> a = NewHost(rt), b = NewHost(rt);
  Pair() {
    auto r = RunBlocking<void>(rt.executor(), a->Connect(PeerInfo{b->ID(), b->ListenAddrs()}));
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(testing::WaitUntil([&] {
      return !a->peerstore().AgentVersion(b->ID()).empty() && !b->peerstore().AgentVersion(a->ID()).empty();
    }, 5s));
  }
  ~Pair() {
    a->Close();
    b->Close();
  }
  bool AKnowsAddrOfB(const Multiaddr& m) const {
    auto addrs = a->peerstore().Addrs(b->ID());
    return std::find(addrs.begin(), addrs.end(), m) != addrs.end();
  }
};

// A peer that takes the identify request and never answers: the request
// ends at the identify deadline and its stream is closed, rather than
// waiting for as long as the connection lasts.
TEST(Identify, APeerThatNeverAnswersIsLeftAtTheDeadline) {
  Runtime rt(2);
  HostConfig cfg;
  cfg.timeouts.identify = 1s;
  auto a = NewHost(rt, cfg), b = NewHost(rt);
  std::atomic<int> closed_by_peer{0}, own_deadline{0};
  b->SetStreamHandler(identify::kProtocol, [&](StreamPtr s) -> awaitable<void> {
    s->SetDeadline(std::chrono::steady_clock::now() + 30s);
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (n) continue;
      ++(n.error().is(ErrorKind::kTimeout) ? own_deadline : closed_by_peer);
      break;
    }
    s->Close();
  });
  auto r = RunBlocking<void>(rt.executor(), a->Connect(PeerInfo{b->ID(), b->ListenAddrs()}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(testing::WaitUntil([&] { return closed_by_peer + own_deadline > 0; }, 40s));
  EXPECT_EQ(closed_by_peer.load(), 1);
  EXPECT_EQ(own_deadline.load(), 0);
  EXPECT_TRUE(a->peerstore().AgentVersion(b->ID()).empty());
  a->Close();
  b->Close();
}

// Handlers and advertised addresses that change after the connection are
// pushed to the peer, without a new connection.
TEST(Identify, LaterChangesArePushedToConnectedPeers) {
  Pair p;
  EXPECT_TRUE(p.a->peerstore().SupportsProtocol(p.b->ID(), identify::kProtocol));
  EXPECT_FALSE(p.a->peerstore().SupportsProtocol(p.b->ID(), "/late/1.0.0"));

  p.b->SetStreamHandler("/late/1.0.0", [](StreamPtr s) -> awaitable<void> { s->Close(); co_return; });
  EXPECT_TRUE(testing::WaitUntil([&] { return p.a->peerstore().SupportsProtocol(p.b->ID(), "/late/1.0.0"); }, 5s));
  p.b->RemoveStreamHandler("/late/1.0.0");
  EXPECT_TRUE(testing::WaitUntil([&] { return !p.a->peerstore().SupportsProtocol(p.b->ID(), "/late/1.0.0"); }, 5s));

  auto relay = *PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519()->GetPublic());
  auto circuit = *Multiaddr::Parse("/ip4/192.0.2.1/tcp/4001/p2p/" + relay.ToString() + "/p2p-circuit");
  p.b->SetExtraAddrs({circuit});
  EXPECT_TRUE(testing::WaitUntil([&] { return p.AKnowsAddrOfB(circuit); }, 5s));
  EXPECT_EQ(p.a->ConnsToPeer(p.b->ID()).size(), 1u);
}

// Each side learns the address the other saw it come from.
TEST(Identify, ObservedAddressIsWhatThePeerSaw) {
  Pair p;
  const Multiaddr seen_by_b = p.b->ConnsToPeer(p.a->ID()).at(0).remote_addr;
  const Multiaddr seen_by_a = p.a->ConnsToPeer(p.b->ID()).at(0).remote_addr;
  EXPECT_TRUE(testing::WaitUntil([&] { return !p.a->ObservedAddrs().empty() && !p.b->ObservedAddrs().empty(); }, 5s));
  EXPECT_EQ(p.a->ObservedAddrs(), std::vector<Multiaddr>{seen_by_b});
  EXPECT_EQ(p.b->ObservedAddrs(), std::vector<Multiaddr>{seen_by_a});
}

// A peer that reports many observed addresses by push, some of them of no
// use, leaves a bounded table of the usable ones, newest first.
TEST(Identify, ObservedAddressesAreBoundedAndNewestFirst) {
  Pair p;
  ASSERT_TRUE(testing::WaitUntil([&] { return !p.a->ObservedAddrs().empty(); }, 5s));
  auto push = [&](const Multiaddr& observed) {
    pb::Identify m;
    m.set_observedaddr(observed.bytes().data(), observed.bytes().size());
    auto r = RunBlocking<void>(p.rt.executor(), [](std::shared_ptr<Host> h, PeerId to, std::string body) -> awaitable<Result<void>> {
      auto s = co_await h->NewStream(to, std::string(identify::kPushProtocol));
      if (!s) co_return Fail(s.error());
      auto w = co_await WriteDelimitedMessage(**s, body);
      if (w) co_await (*s)->CloseWrite();
      co_return w;
    }(p.b, p.a->ID(), m.SerializeAsString()));
    ASSERT_TRUE(r) << r.error().message();
  };
  auto tcp = [](int i) { return *Multiaddr::Parse("/ip4/198.51.100." + std::to_string(i) + "/tcp/4001"); };
  auto has = [&](const Multiaddr& m) {
    auto v = p.a->ObservedAddrs();
    return std::find(v.begin(), v.end(), m) != v.end();
  };
  // Pushes are applied in the background, in no promised order: each one
  // is awaited, which also makes its timestamp newer than the last.
  for (int i = 1; i <= 40; ++i) {
    push(tcp(i));
    ASSERT_TRUE(testing::WaitUntil([&] { return has(tcp(i)); }, 5s)) << i;
    std::this_thread::sleep_for(1ms);
  }
  const std::vector<Multiaddr> useless = {
      *Multiaddr::Parse("/ip4/198.51.100.200/tcp/4001/p2p/" + p.b->ID().ToString() + "/p2p-circuit"),
      *Multiaddr::Parse("/ip4/198.51.100.201/udp/4001"),
  };
  for (const auto& m : useless) push(m);
  // A last usable one shows that the pushes before it were handled.
  push(tcp(41));
  ASSERT_TRUE(testing::WaitUntil([&] { return has(tcp(41)); }, 5s));
  for (const auto& m : useless) EXPECT_FALSE(has(m)) << m.ToString();

  auto v = p.a->ObservedAddrs();
  ASSERT_EQ(v.size(), 16u);
  for (size_t k = 0; k < v.size(); ++k) EXPECT_EQ(v[k], tcp(41 - static_cast<int>(k))) << k;
}

}  // namespace
}  // namespace emberlane::p2p
