// The SOCKS5 path when the only way to a peer on it is WebRTC-direct: a
// go-libp2p relay that listens on WebRTC-direct alone is the exit's static
// relay, and the consumer reaches the exit through it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client/node/exit.h"
#include "client/node/node.h"
#include "client/node/socks.h"
#include "common/files.h"
#include "common/runtime.h"
#include "exitpolicy/exitpolicy.h"
#include "support/process.h"
#include "support/wait.h"

namespace emberlane::client {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Node> FreshNode(asio::any_io_executor ex) {
  auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
  Identity id(k, p2p::PeerId::FromPublicKey(k.GetPublic()).value());
  return Node::NewNode(ex, Context::Background(), id, {}, {WithListenPort(0)}).value();
}

// An echo server on loopback, one connection at a time.
class EchoServer {
 public:
  EchoServer() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acc_.accept(s, ec);
      if (ec) return;
      conn_fd_ = s.native_handle();
      char buf[4096];
      for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec || !asio::write(s, asio::buffer(buf, n), ec) || ec) return;
      }
    });
  }
  ~EchoServer() {
    // Wakes an accept or a read still waiting (the exit's side of the
    // connection may outlive the test's event loops).
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    if (int fd = conn_fd_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::atomic<int> conn_fd_{-1};
  std::thread thread_;
};

// Echoes 100,000 bytes off a server on loopback through the SOCKS5 proxy
// on socks_port; empty when every byte came back.
std::string EchoThroughSocks(uint16_t socks_port) {
  EchoServer dest;
  asio::io_context io;
  tcp::socket c(io);
  boost::system::error_code ec;
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), socks_port), ec);
  if (ec) return "connect: " + ec.message();
  // No authentication; CONNECT 127.0.0.1:port.
  const uint8_t hello[] = {5, 1, 0};
  asio::write(c, asio::buffer(hello));
  uint8_t method[2];
  asio::read(c, asio::buffer(method), ec);
  if (ec || method[1] != 0) return "no method";
  const uint16_t p = dest.port();
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
  asio::write(c, asio::buffer(req));
  uint8_t reply[10];
  asio::read(c, asio::buffer(reply), ec);
  if (ec) return "no reply";
  if (reply[1] != 0) return "SOCKS5 reply " + std::to_string(reply[1]);
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  asio::write(c, asio::buffer(data));
  std::string back(data.size(), '\0');
  asio::read(c, asio::buffer(back.data(), back.size()), ec);
  if (ec) return "echo: " + ec.message();
  return back == data ? "" : "echo differs";
}

// SOCKS5 on loopback for consumer, aimed at exit; its port.
uint16_t StartSocks(Runtime& rt, std::shared_ptr<Node> consumer, p2p::PeerId exit, std::unique_ptr<tcp::acceptor>& acc) {
  auto socks = SocksServer::NewSocksServer(consumer, exit);
  acc = std::make_unique<tcp::acceptor>(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(rt.executor(), [](std::shared_ptr<SocksServer> s, tcp::acceptor& a) -> awaitable<void> {
    (void)co_await s->Serve(a);
  }(socks, *acc), asio::detached);
  return acc->local_endpoint().port();
}

void StopSocks(Runtime& rt, tcp::acceptor& acc) {
  std::promise<void> closed;
  asio::post(rt.executor(), [&] {
    boost::system::error_code ec;
    acc.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

TEST(SocksOverWebRtcDirect, ThroughARelayReachableOnlyOverWebRtcDirect) {
  const std::string go = std::string(EMBERLANE_SOURCE_DIR) + "/tests/interop/bin/go-peer";
  if (!FileExists(go)) GTEST_FAIL() << "missing " << go << ": run scripts/install-interop-deps";
  testing::BackgroundProcess relay_proc(
      {go, "-mode", "serve", "-relay-server", "-relay-unlimited", "-listen", "/ip4/127.0.0.1/udp/0/webrtc-direct"});
  auto ready = relay_proc.WaitForLine("READY ", 30s);
  ASSERT_TRUE(ready) << relay_proc.Stderr();
  auto f = testing::Fields(*ready);
  ASSERT_GE(f.size(), 3u);
  auto relay_id = p2p::PeerId::Decode(f[1]);
  auto relay_addr = p2p::Multiaddr::Parse(f[2]);
  ASSERT_TRUE(relay_id && relay_addr);
  ASSERT_TRUE(relay_addr->HasProtocol(p2p::ma::kWebrtcDirect)) << f[2];

  Runtime rt(2);
  // The exit's static relay, known by its WebRTC-direct address only.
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
  ASSERT_TRUE(circuit()->HasProtocol(p2p::ma::kWebrtcDirect)) << circuit()->ToString();
  // The consumer knows the exit by that circuit address alone.
  consumer->Host()->peerstore().AddAddrs(exit->Host()->ID(), {*circuit()}, p2p::kTempAddrTTL);

  std::unique_ptr<tcp::acceptor> acc;
  const uint16_t socks_port = StartSocks(rt, consumer, exit->Host()->ID(), acc);
  EXPECT_EQ(EchoThroughSocks(socks_port), "");

  for (const auto& node : {exit, consumer}) {
    auto to_relay = node->Host()->ConnsToPeer(*relay_id);
    ASSERT_FALSE(to_relay.empty());
    EXPECT_TRUE(to_relay.front().remote_addr.HasProtocol(p2p::ma::kWebrtcDirect)) << to_relay.front().remote_addr.ToString();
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

}  // namespace
}  // namespace emberlane::client
