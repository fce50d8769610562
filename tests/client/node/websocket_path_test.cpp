// The SOCKS5 path when the exit is reachable only over WebSocket: a
// WebSocket front (as a reverse proxy would run one) carries the exit's TCP
// port, and the consumer knows nothing but the front's /ws address.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "client/node/exit.h"
#include "client/node/node.h"
#include "client/node/socks.h"
#include "common/runtime.h"
#include "exitpolicy/exitpolicy.h"

namespace emberlane::client {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

std::shared_ptr<Node> FreshNode(asio::any_io_executor ex) {
  auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
  Identity id(k, p2p::PeerId::FromPublicKey(k.GetPublic()).value());
  return Node::NewNode(ex, Context::Background(), id, {}, {WithListenPort(0)}).value();
}

// Accepts WebSocket connections on loopback and carries each, message by
// message, to and from a TCP connection to target.
class WebSocketFront {
 public:
  explicit WebSocketFront(tcp::endpoint target)
      : target_(target), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WebSocketFront() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(use_nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, Carry(std::move(s)), asio::detached);
    }
  }
  awaitable<void> Carry(tcp::socket s) {
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(s));
    auto [aec] = co_await ws->async_accept(use_nothrow);
    if (aec) co_return;
    ws->binary(true);
    auto up = std::make_shared<tcp::socket>(io_);
    auto [cec] = co_await up->async_connect(target_, use_nothrow);
    if (cec) co_return;
    asio::co_spawn(io_, ToTcp(ws, up), asio::detached);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await up->async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      auto [wec, w] = co_await ws->async_write(asio::buffer(buf.data(), n), use_nothrow);
      if (wec) break;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  }
  awaitable<void> ToTcp(std::shared_ptr<websocket::stream<tcp::socket>> ws, std::shared_ptr<tcp::socket> up) {
    beast::flat_buffer b;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(b, use_nothrow);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*up, b.data(), use_nothrow);
      if (wec) break;
      b.consume(b.size());
    }
    boost::system::error_code ignored;
    up->close(ignored);
  }

  tcp::endpoint target_;
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
};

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

TEST(SocksOverWebSocket, AnExitReachableOnlyOverWs) {
  Runtime rt(2);
  auto exit = FreshNode(rt.executor()), consumer = FreshNode(rt.executor());
  exit->SetAllowedPeers({consumer->Host()->ID()});
  // No policy: the destination is on loopback, which the default refuses.
  ASSERT_TRUE(EnableExit(exit, std::make_shared<const exitpolicy::Policy>()));
  uint16_t exit_port = exit->Host()->ListenAddrs().front().ToTcpEndpoint()->port;
  WebSocketFront front(tcp::endpoint(asio::ip::make_address("127.0.0.1"), exit_port));
  auto ws_addr = p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(front.port()) + "/ws");
  ASSERT_TRUE(ws_addr);
  consumer->Host()->peerstore().AddAddrs(exit->Host()->ID(), {*ws_addr}, p2p::kTempAddrTTL);

  auto socks = SocksServer::NewSocksServer(consumer, exit->Host()->ID());
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t socks_port = acc.local_endpoint().port();
  asio::co_spawn(rt.executor(), [](std::shared_ptr<SocksServer> s, tcp::acceptor& a) -> awaitable<void> {
    (void)co_await s->Serve(a);
  }(socks, acc), asio::detached);

  EchoServer dest;
  asio::io_context io;
  tcp::socket c(io);
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), socks_port));
  // No authentication; CONNECT 127.0.0.1:port.
  const uint8_t hello[] = {5, 1, 0};
  asio::write(c, asio::buffer(hello));
  uint8_t method[2];
  asio::read(c, asio::buffer(method));
  EXPECT_EQ(method[1], 0);
  const uint16_t p = dest.port();
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
  asio::write(c, asio::buffer(req));
  uint8_t reply[10];
  asio::read(c, asio::buffer(reply));
  ASSERT_EQ(reply[1], 0) << "SOCKS5 reply " << int(reply[1]);
  std::string data(100000, 'e');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  asio::write(c, asio::buffer(data));
  std::string back(data.size(), '\0');
  asio::read(c, asio::buffer(back.data(), back.size()));
  EXPECT_EQ(back, data);

  // The consumer's connection to the exit is the WebSocket one.
  auto conns = consumer->Host()->ConnsToPeer(exit->Host()->ID());
  ASSERT_FALSE(conns.empty());
  EXPECT_TRUE(conns.front().remote_addr.HasProtocol(p2p::ma::kWs)) << conns.front().remote_addr.ToString();
  c.close();
  std::promise<void> closed;
  asio::post(rt.executor(), [&] {
    boost::system::error_code ec;
    acc.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  consumer->Close();
  exit->Close();
  rt.Stop();
}

}  // namespace
}  // namespace emberlane::client
