// Shared by the SOCKS5 path tests: fresh nodes, a loopback echo server
// and a SOCKS5 client that pushes bytes through the proxy and checks
// them back.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "client/node/node.h"
#include "client/node/socks.h"
#include "common/runtime.h"

namespace emberlane::client::socks_path {

inline std::shared_ptr<Node> FreshNode(asio::any_io_executor ex) {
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
inline std::string EchoThroughSocks(uint16_t socks_port) {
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
inline uint16_t StartSocks(Runtime& rt, std::shared_ptr<Node> consumer, p2p::PeerId exit,
                           std::unique_ptr<tcp::acceptor>& acc) {
  auto socks = SocksServer::NewSocksServer(consumer, exit);
  acc = std::make_unique<tcp::acceptor>(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(rt.executor(), [](std::shared_ptr<SocksServer> s, tcp::acceptor& a) -> awaitable<void> {
    (void)co_await s->Serve(a);
  }(socks, *acc), asio::detached);
  return acc->local_endpoint().port();
}

inline void StopSocks(Runtime& rt, tcp::acceptor& acc) {
  std::promise<void> closed;
  asio::post(rt.executor(), [&] {
    boost::system::error_code ec;
    acc.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace emberlane::client::socks_path
