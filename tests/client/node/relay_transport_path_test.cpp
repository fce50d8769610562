// The SOCKS5 path when the only way to a peer on it is one of the UDP
// transports (QUIC, WebTransport, WebRTC-direct): a go-libp2p relay that
// listens on that transport alone is the exit's static relay, and the
// consumer reaches the exit through it.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "client/node/exit.h"
#include "client/node/node.h"
#include "common/files.h"
#include "common/runtime.h"
#include "exitpolicy/exitpolicy.h"
#include "socks_path.h"
#include "support/process.h"
#include "support/wait.h"

namespace emberlane::client {
namespace {

using namespace std::chrono_literals;
using socks_path::EchoThroughSocks;
using socks_path::FreshNode;
using socks_path::StartSocks;
using socks_path::StopSocks;

// The one transport the relay listens on.
struct RelayTransport {
  const char* name;    // the test's name suffix
  const char* listen;  // the relay's listen address
  uint32_t protocol;   // the multiaddr protocol every hop to the relay carries
};

void PrintTo(const RelayTransport& t, std::ostream* os) { *os << t.name; }

class SocksThroughRelay : public ::testing::TestWithParam<RelayTransport> {};

TEST_P(SocksThroughRelay, ReachableOnlyOverItsTransport) {
  const RelayTransport& t = GetParam();
  const std::string go = testing::SourceDir() + "/tests/interop/bin/go-peer";
  if (!FileExists(go)) GTEST_FAIL() << "missing " << go << ": run scripts/install-interop-deps";
  testing::BackgroundProcess relay_proc({go, "-mode", "serve", "-relay-server", "-relay-unlimited", "-listen", t.listen});
  auto ready = relay_proc.WaitForLine("READY ", 30s);
  ASSERT_TRUE(ready) << relay_proc.Stderr();
  auto f = testing::Fields(*ready);
  ASSERT_GE(f.size(), 3u);
  auto relay_id = p2p::PeerId::Decode(f[1]);
  auto relay_addr = p2p::Multiaddr::Parse(f[2]);
  ASSERT_TRUE(relay_id && relay_addr);
  ASSERT_TRUE(relay_addr->HasProtocol(t.protocol)) << f[2];

  Runtime rt(2);
  // The exit's static relay, known by that one address only.
  auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
  Identity id(k, p2p::PeerId::FromPublicKey(k.GetPublic()).value());
  p2p::PeerInfo relay{*relay_id, {relay_addr->WithoutPeerId()}};
  auto exit = Node::NewNode(rt.executor(), Context::Background(), id, {relay}, {WithListenPort(0)}).value();
  auto consumer = FreshNode(rt.executor());
  exit->SetAllowedPeers({consumer->Host()->ID()});
  ASSERT_TRUE(EnableExit(exit, std::make_shared<const exitpolicy::Policy>()));
  auto circuit = [&]() -> std::optional<p2p::Multiaddr> {
    for (const auto& a : exit->Host()->Addrs())
      if (a.IsCircuit()) return a;
    return std::nullopt;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return circuit().has_value(); }, 30s)) << relay_proc.Stderr();
  ASSERT_TRUE(circuit()->HasProtocol(t.protocol)) << circuit()->ToString();
  // The consumer knows the exit by that circuit address alone.
  consumer->Host()->peerstore().AddAddrs(exit->Host()->ID(), {*circuit()}, p2p::kTempAddrTTL);

  std::unique_ptr<tcp::acceptor> acc;
  const uint16_t socks_port = StartSocks(rt, consumer, exit->Host()->ID(), acc);
  EXPECT_EQ(EchoThroughSocks(socks_port), "");

  for (const auto& node : {exit, consumer}) {
    auto to_relay = node->Host()->ConnsToPeer(*relay_id);
    ASSERT_FALSE(to_relay.empty());
    EXPECT_TRUE(to_relay.front().remote_addr.HasProtocol(t.protocol)) << to_relay.front().remote_addr.ToString();
  }
  auto to_exit = consumer->Host()->ConnsToPeer(exit->Host()->ID());
  ASSERT_FALSE(to_exit.empty());
  EXPECT_TRUE(to_exit.front().remote_addr.IsCircuit()) << to_exit.front().remote_addr.ToString();
  StopSocks(rt, *acc);
  consumer->Close();
  exit->Close();
  rt.Stop();
  relay_proc.Stop();
}

INSTANTIATE_TEST_SUITE_P(, SocksThroughRelay,
                         ::testing::Values(RelayTransport{"Quic", "/ip4/127.0.0.1/udp/0/quic-v1", p2p::ma::kQuicV1},
                                           RelayTransport{"WebTransport", "/ip4/127.0.0.1/udp/0/quic-v1/webtransport",
                                                          p2p::ma::kWebtransport},
                                           RelayTransport{"WebRtcDirect", "/ip4/127.0.0.1/udp/0/webrtc-direct",
                                                          p2p::ma::kWebrtcDirect}),
                         [](const ::testing::TestParamInfo<RelayTransport>& info) { return info.param.name; });

}  // namespace
}  // namespace emberlane::client
