// The shared HTTP server on loopback: the route table's matching, what the
// server does on its own (a handler that throws, a connection handed to a
// stream, unread bodies, idle connections, the connection limit) and how
// it ends.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/http_server.h"
#include "common/runtime.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace emberlane {
namespace {

using namespace std::chrono_literals;
using testing::DialLocal;
using testing::ParseHttpReply;
using testing::ReadToEnd;
using testing::SendAll;

TEST(HttpRoutes, FindsTheRouteAndTheMethodsOfItsPath) {
  HttpRoutes<int> routes({{"GET", "/a", 1}, {"POST", "/a", 2}, {"POST", "/b", 3}});
  // Without HEAD answered by GET, HEAD finds no handler and is also missing from the allowed
  // methods.
  HttpRoutes<int> get_only({{"GET", "/a", 1}}, /*get_answers_head=*/false);
  struct Case {
    const HttpRoutes<int>* table;
    const char* method;
    const char* path;
    int handler;  // 0: none
    std::string allow;
  } cases[] = {
      {&routes, "GET", "/a", 1, "GET, HEAD, POST"},
      {&routes, "HEAD", "/a", 1, "GET, HEAD, POST"},
      {&routes, "POST", "/a", 2, "GET, HEAD, POST"},
      {&routes, "PUT", "/a", 0, "GET, HEAD, POST"},
      {&routes, "GET", "/b", 0, "POST"},
      {&routes, "GET", "/a/", 0, ""},
      {&routes, "get", "/a", 0, "GET, HEAD, POST"},
      {&get_only, "HEAD", "/a", 0, "GET"},
  };
  for (const auto& c : cases) {
    // An unknown path and a known path with the wrong method both lack a handler; the allowed
    // methods tell them apart. PUT on "/a" lists "GET, HEAD, POST", while "/a/" lists nothing, as
    // paths must match exactly. Methods are case-sensitive, so "get" finds no handler.
    auto m = c.table->Find(c.method, c.path);
    EXPECT_EQ(m.handler ? *m.handler : 0, c.handler) << c.method << " " << c.path;
    EXPECT_EQ(HttpRoutes<int>::Allow(m.allowed), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(m.path_known(), !c.allow.empty()) << c.method << " " << c.path;
  }
}

class HttpServerTest : public ::testing::Test {
 protected:
  // The acceptor is already listening when its constructor returns, on a port the system picked,
  // so a test may connect right after Start even if Serve has not run yet. Serve is waited for on
  // a thread of its own, leaving the test thread free to act as the client.
  void Start(HttpServerOptions opts, HttpHandler handler) {
    server_ = std::make_unique<HttpServer>(std::move(opts), std::move(handler));
    acceptor_ = std::make_unique<tcp::acceptor>(rt_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    served_ = std::async(std::launch::async, [this] { return RunBlocking<void>(rt_.executor(), server_->Serve(*acceptor_)); });
  }
  // Stops in two steps: closing the acceptor ends Serve with kCancelled, then Close ends the
  // connections still open. The acceptor is closed on the runtime's executor, where Serve uses it.
  // A test that has stopped the server itself resets server_ to skip all this.
  void TearDown() override {
    if (!server_) return;
    asio::post(rt_.executor(), [this] { acceptor_->close(); });
    auto r = served_.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kCancelled)) << r.error().message();
    EXPECT_TRUE(server_->Close("test", 5s)) << "open connections must end on Close";
  }

  // Declared first so that it is destroyed last, after the acceptor that runs on its executor.
  Runtime rt_{1};
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::future<Result<void>> served_;
};

awaitable<HttpResponse> Echo(HttpRequest& req) {
  co_return HttpResponse(200, {{"Content-Type", "text/plain"}}, req.method + " " + req.target + " " + req.body);
}

TEST_F(HttpServerTest, AThrowingHandlerGetsA500AndTheServerGoesOn) {
  Start({}, [](HttpRequest& req) -> awaitable<HttpResponse> {
    // This lambda is no coroutine, so the exception leaves the call itself before there is an
    // awaitable to wait on; that must end in a 500 as well.
    if (req.target == "/throw") throw std::runtime_error("boom");
    return Echo(req);
  });
  auto r = testing::HttpDo(port_, "GET", "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(testing::HttpDo(port_, "POST", "/x", {}, "b").body, "POST /x b");
}

TEST_F(HttpServerTest, RefusalsTakeTheOwnersForm) {
  HttpServerOptions opts;
  // The body sent below has 9 bytes, one over the limit, so the refusal answers and the handler's
  // echo does not appear.
  opts.max_body = 8;
  opts.refusal = [](int status) { return HttpResponse(status, {{"Content-Type", "application/json"}}, "{}"); };
  Start(std::move(opts), Echo);
  auto r = testing::HttpDo(port_, "POST", "/x", {}, "123456789");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{}");
}

TEST_F(HttpServerTest, AStreamTakesTheConnectionOver) {
  Start({}, [](HttpRequest&) -> awaitable<HttpResponse> {
    HttpResponse r;
    r.stream = [](std::shared_ptr<tcp::socket> s) -> awaitable<void> {
      // The buffer points at a string literal, which outlives the write.
      co_await asio::async_write(*s, asio::buffer(std::string_view("raw bytes")), use_nothrow);
    };
    co_return r;
  });
  int fd = DialLocal(port_);
  ASSERT_TRUE(SendAll(fd, testing::HttpRequestBytes("GET", "/", {}, "", true)));
  // Nothing precedes the stream's bytes, not even a status line, and the connection ends once the
  // stream is done, or this read would not return.
  EXPECT_EQ(ReadToEnd(fd), "raw bytes");
  ::close(fd);
}

TEST_F(HttpServerTest, AnUnreadBodyEndsTheConnectionAfterTheReply) {
  HttpServerOptions opts;
  opts.read_body = false;
  Start(std::move(opts), Echo);
  int fd = DialLocal(port_);
  // Were the body read as the next request, a second reply (or a 400)
  // would follow the first.
  std::string body = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, testing::HttpRequestBytes("POST", "/x", {}, body, true)));
  std::string rest;
  auto r = ParseHttpReply(ReadToEnd(fd), false, &rest);
  EXPECT_EQ(r.status, 200);
  // The handler sees an empty body, hence the trailing space with nothing after it.
  EXPECT_EQ(r.body, "POST /x ");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(rest, "");
  ::close(fd);
}

TEST_F(HttpServerTest, AnIdleConnectionIsClosed) {
  HttpServerOptions opts;
  opts.idle_timeout = 100ms;
  Start(std::move(opts), Echo);
  // One request answered, then nothing sent: the server closes.
  int fd = DialLocal(port_);
  ASSERT_TRUE(SendAll(fd, testing::HttpRequestBytes("GET", "/", {}, "", true)));
  EXPECT_EQ(ParseHttpReply(ReadToEnd(fd)).status, 200);
  ::close(fd);
  // A request that never ends is not waited for either.
  fd = DialLocal(port_);
  // The blank line that ends the headers is left out, so there is no complete request to answer
  // and the connection closes without a reply.
  ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
  // The client can see the close before the server has updated its count, so the count is polled.
  EXPECT_TRUE(testing::WaitUntil([&] { return server_->connections() == 0; }, 10s));
}

TEST_F(HttpServerTest, AtTheConnectionLimitTheNextWaitsForOneToEnd) {
  HttpServerOptions opts;
  opts.max_connections = 1;
  std::atomic<int> served{0};
  Start(std::move(opts), [&served](HttpRequest& req) -> awaitable<HttpResponse> {
    ++served;
    return Echo(req);
  });
  int first = DialLocal(port_);
  ASSERT_TRUE(SendAll(first, testing::HttpRequestBytes("GET", "/1", {}, "", true)));
  // The first connection must hold the only slot before the second one dials; otherwise either
  // could be served first.
  ASSERT_TRUE(testing::WaitUntil([&] { return served == 1; }, 10s));
  // The dial succeeds although the server has not accepted it: the system completes the connection
  // in the listen queue, and the request waits there.
  int second = DialLocal(port_);
  ASSERT_TRUE(SendAll(second, testing::HttpRequestBytes("GET", "/2", {}, "")));
  // The first connection is still open, so the second is not taken yet.
  EXPECT_EQ(server_->connections(), 1u);
  EXPECT_EQ(served, 1);
  ::shutdown(first, SHUT_WR);
  // Ending the first client's sending side lets the server finish with that connection and free
  // the slot, so the queued request now gets its reply.
  EXPECT_EQ(ParseHttpReply(ReadToEnd(second)).body, "GET /2 ");
  EXPECT_EQ(served, 2);
  ::close(first);
  ::close(second);
}

TEST_F(HttpServerTest, CloseEndsOpenConnections) {
  Start({}, Echo);
  int fd = DialLocal(port_);
  ASSERT_TRUE(SendAll(fd, testing::HttpRequestBytes("GET", "/", {}, "", true)));
  // Until the connection is counted, Close might find nothing open and the test would prove
  // nothing.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->connections() == 1; }, 10s));
  // TearDown closes the acceptor and the server; the kept-alive connection
  // must not hold it.
  asio::post(rt_.executor(), [this] { acceptor_->close(); });
  // Takes the result that TearDown would otherwise take; a future gives its result only once.
  EXPECT_FALSE(served_.get());
  EXPECT_TRUE(server_->Close("test", 5s));
  // The reply arrives whole, and the read returning shows that Close really ended the connection.
  EXPECT_EQ(ParseHttpReply(ReadToEnd(fd)).status, 200);
  ::close(fd);
  // Makes TearDown return at once, so that it does not call get() on the used future.
  server_.reset();
}

}  // namespace
}  // namespace emberlane
