// The harness of the p2p layer's socket tests: an io_context run by two
// threads, awaitables started and waited for from the test's thread, and
// connected TCP pairs on loopback. A run that hangs closes what the test
// registered (which must end every pending operation) and fails the test.
//
// What the test starts, and the sockets it makes, live on one strand of that
// context, so the test's own coroutines never run at the same time as each
// other; code under test that keeps its state on strands of its own (a yamux
// session) still runs on both threads.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/error.h"
#include "p2p/net/conn.h"
#include "p2p/transport/tcp.h"

namespace emberlane::p2p::testutil {

class LoopbackRuntime {
 public:
  explicit LoopbackRuntime(std::chrono::seconds hang_limit = std::chrono::seconds(30))
      : hang_limit_(hang_limit), guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopbackRuntime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  LoopbackRuntime(const LoopbackRuntime&) = delete;
  LoopbackRuntime& operator=(const LoopbackRuntime&) = delete;

  asio::io_context& context() { return io_; }
  // The test's strand.
  asio::any_io_executor executor() { return strand_; }

  // What a hang runs before the test fails.
  void OnHang(std::function<void()> fn) { on_hang_.push_back(std::move(fn)); }
  // A conn closed on a hang; Forget drops them all.
  void Track(net::ConnPtr c) { conns_.push_back(std::move(c)); }
  void Forget() { conns_.clear(); }

  // Starts a on ex and returns a future of its result.
  template <class T>
  std::future<T> Spawn(awaitable<T> a, asio::any_io_executor ex) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    auto body = [](awaitable<T> a, std::shared_ptr<std::promise<T>> p) -> awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
        p->set_value();
      } else {
        p->set_value(co_await std::move(a));
      }
    };
    asio::co_spawn(ex, body(std::move(a), p), [p](std::exception_ptr e) {
      if (e) p->set_exception(e);
    });
    return f;
  }

  // Waits for f, at most limit (the runtime's hang limit when zero).
  template <class T>
  T Wait(std::future<T> f, std::chrono::seconds limit = std::chrono::seconds(0)) {
    if (limit.count() == 0) limit = hang_limit_;
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation hung; closing what the test registered";
      for (auto& c : conns_) c->Close();
      for (auto& fn : on_hang_) fn();
      if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    }
    return f.get();
  }

  template <class T>
  T Run(awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(0)) {
    return Wait(Spawn(std::move(a), executor()), limit);
  }
  template <class T>
  T Run(awaitable<T> a, asio::any_io_executor ex) {
    return Wait(Spawn(std::move(a), std::move(ex)));
  }

  // A connected TCP pair: {dialer, acceptor}.
  std::pair<tcp::socket, tcp::socket> TcpSockets() {
    auto acc = transport::Listen(executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(acc.has_value());
    auto ep = acc->local_endpoint();
    auto accept = [&]() -> awaitable<Result<tcp::socket>> {
      auto [ec, s] = co_await acc->async_accept(use_nothrow);
      if (ec) co_return Fail("accept: " + ec.message());
      co_return std::move(s);
    };
    auto [in, out] = Run([&]() -> awaitable<std::tuple<Result<tcp::socket>, Result<tcp::socket>>> {
      using namespace asio::experimental::awaitable_operators;
      co_return co_await (accept() && transport::Dial(ep, std::chrono::seconds(5)));
    }());
    EXPECT_TRUE(in.has_value() && out.has_value());
    return {std::move(*out), std::move(*in)};
  }

  // The same as conns, both closed on a hang: {dialer, acceptor}.
  std::pair<net::ConnPtr, net::ConnPtr> TcpPair() {
    auto [out, in] = TcpSockets();
    auto a = std::make_shared<net::TcpConn>(std::move(out));
    auto b = std::make_shared<net::TcpConn>(std::move(in));
    Track(a);
    Track(b);
    return {a, b};
  }

 private:
  const std::chrono::seconds hang_limit_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(io_)};
  std::vector<std::thread> threads_;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::function<void()>> on_hang_;
};

}  // namespace emberlane::p2p::testutil
