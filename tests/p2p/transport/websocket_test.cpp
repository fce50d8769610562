// WebSocket dialling: which addresses it takes, and how a connection reads
// what a server sends, against a small Beast server on loopback.
#include "p2p/transport/websocket.h"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "common/runtime.h"

namespace emberlane::p2p::transport {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// Parsing failure is recorded with EXPECT rather than ASSERT, because ASSERT needs a function
// returning void. The caller then goes on with an empty Multiaddr, and the test still fails.
Multiaddr Addr(const char* s) {
  auto a = Multiaddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : Multiaddr();
}

TEST(WebSocketAddr, FormsAndDefaults) {
  struct Case {
    const char* addr;
    // Expected of both CanDial and ParseWebSocketAddr. Rows with false leave the fields below at
    // their defaults, which are not compared.
    bool ok;
    const char* host = "";
    uint16_t port = 0;
    bool tls = false;
    const char* name = "";
  };
  const Case cases[] = {
      {"/ip4/192.0.2.1/tcp/1234/ws", true, "192.0.2.1", 1234, false, ""},
      {"/ip4/192.0.2.1/tcp/1234/tls/ws", true, "192.0.2.1", 1234, true, ""},
      {"/ip4/192.0.2.1/tcp/1234/tls/sni/foo.example.com/ws", true, "192.0.2.1", 1234, true, "foo.example.com"},
      {"/ip6/::1/tcp/8080/wss", true, "::1", 8080, true, ""},
      {"/dns/example.com/wss", true, "example.com", 443, true, "example.com"},
      {"/dns4/example.com/tcp/4001/ws/p2p/12D3KooWKAhVNgcysjtAYj3q5FBayZJ1qBp6G1LXNvCvS9HacJhr", true, "example.com",
       4001, false, ""},
      {"/dns6/example.com/tls/ws", true, "example.com", 443, true, "example.com"},
      {"/ip4/192.0.2.1/ws", true, "192.0.2.1", 80, false, ""},
      // Not WebSocket, or layers in an order that means something else.
      {"/ip4/192.0.2.1/tcp/1234", false},
      {"/ip4/192.0.2.1/tcp/1234/tls", false},
      {"/ip4/192.0.2.1/tcp/1234/ws/tls", false},
      {"/ip4/192.0.2.1/tcp/1234/sni/foo.example.com/ws", false},
      {"/ip4/192.0.2.1/tcp/1234/wss/ws", false},
      {"/ip4/192.0.2.1/udp/1234/ws", false},
      {"/ip4/192.0.2.1/tcp/1/p2p/12D3KooWKAhVNgcysjtAYj3q5FBayZJ1qBp6G1LXNvCvS9HacJhr/p2p-circuit/ws", false},
  };
  WebSocketTransport ws;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto t = ParseWebSocketAddr(Addr(c.addr));
    EXPECT_EQ(ws.CanDial(Addr(c.addr)), c.ok);
    // ASSERT, since t is dereferenced below; a mismatch here ends the whole test, not just this
    // row.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->server_name, c.name);
  }
}

TEST(DialRank, CheapestAndLikeliestFirst) {
  const char* in_order[] = {
      "/ip4/192.0.2.1/tcp/1",
      "/ip4/192.0.2.1/udp/1/quic-v1",
      "/ip4/192.0.2.1/tcp/1/ws",
      "/dns/example.com/wss",
      "/ip4/192.0.2.1/tcp/1/tls/sni/example.com/ws",
      "/ip4/192.0.2.1/udp/1/quic-v1/webtransport",
      "/ip4/192.0.2.1/udp/1/webrtc-direct",
  };
  // Comparing neighbours is enough, as "not greater" carries along the list. Equal ranks pass
  // here, so a DialRank that returned one constant would too; the strict checks after the loop
  // rule that out.
  for (size_t i = 1; i < std::size(in_order); ++i) {
    SCOPED_TRACE(in_order[i]);
    EXPECT_LE(DialRank(Addr(in_order[i - 1])), DialRank(Addr(in_order[i])));
  }
  EXPECT_LT(DialRank(Addr(in_order[0])), DialRank(Addr(in_order[2])));
  EXPECT_LT(DialRank(Addr(in_order[2])), DialRank(Addr(in_order[3])));
}

// A one-connection WebSocket server: it accepts, upgrades, reads one
// message (kept for the test), then runs its script.
class Server {
 public:
  // Port 0 lets the kernel pick a free port. The acceptor is already listening before the thread
  // starts, so a client may dial addr() at once and wait in the backlog until accept runs.
  explicit Server(std::function<void(websocket::stream<tcp::socket>&)> script)
      : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
      // An exception leaving a thread ends the process, so a failed handshake, read or script just
      // ends this one. If the read failed, got_ stays empty and the test's comparison shows it.
      try {
        tcp::socket s(io_);
        acc_.accept(s);
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.accept();
        beast::flat_buffer b;
        ws.read(b);
        got_ = beast::buffers_to_string(b.data());
        got_binary_ = ws.got_binary();
        script(ws);
      } catch (const std::exception&) {
      }
    });
  }
  // Destroying a joinable std::thread terminates the program, so early returns from a test rely on
  // this join. It waits for the thread, which blocks in accept until a client connects.
  ~Server() { Join(); }
  // Waits for the script to end; got() and got_binary() are read after.
  void Join() {
    // The check lets a test call Join itself and the destructor call it again.
    if (thread_.joinable()) thread_.join();
  }
  Multiaddr addr() const {
    return Addr(("/ip4/127.0.0.1/tcp/" + std::to_string(acc_.local_endpoint().port()) + "/ws").c_str());
  }
  std::string got() const { return got_; }
  bool got_binary() const { return got_binary_; }

 private:
  // Declared before acc_, which is built from it. Nothing runs this context, as the server uses
  // blocking calls alone.
  asio::io_context io_;
  tcp::acceptor acc_;
  // Written by the server thread without a lock; the join is what makes this and got_binary_
  // visible to the test thread.
  std::string got_;
  bool got_binary_ = false;
  std::thread thread_;
};

// What the client reads: the bytes until the stream ends, and how it ended.
struct Reading {
  std::string data;
  Error end;
};

// A failed dial or write comes back as the Result's error, while the error that ends reading is
// stored in Reading::end. A test can thus tell a connection that was not made from one that ended
// badly. The address is taken by value so that it lives in the coroutine's frame.
awaitable<Result<Reading>> DialWriteAndRead(Multiaddr addr) {
  WebSocketTransport t;
  DialRequest req;
  req.addr = addr;
  req.deadline = Clock::now() + 10s;
  auto d = co_await t.Dial(req);
  if (!d) co_return Fail(d.error());
  auto conn = std::get<ByteStream>(*d).conn;
  // Two parts, one message.
  std::string a = "hel", b = "lo";
  // The spans point into a and b, which stay in the coroutine frame while WriteV is suspended. The
  // server reads a single message, so parts sent as two messages would leave it with "hel".
  ByteSpan parts[] = {AsBytes(a), AsBytes(b)};
  if (auto w = co_await conn->WriteV(parts); !w) co_return Fail(w.error());
  Reading r;
  // Smaller than most messages on purpose of the check: 20000 bytes need at least 2858 reads of 7,
  // so the rest of a message must be kept from one read to the next.
  std::vector<uint8_t> buf(7);
  for (;;) {
    auto n = co_await conn->ReadSome(buf);
    // The sole way out of the loop. A read of 0 bytes would append nothing and go round again.
    if (!n) {
      r.end = n.error();
      break;
    }
    r.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  conn->Close();
  co_return r;
}

TEST(WebSocketConn, HowTheStreamEnds) {
  struct Case {
    const char* name;
    std::function<void(websocket::stream<tcp::socket>&)> script;
    std::string data;
    ErrorKind end;
  };
  const Case cases[] = {
      {"binary and text messages, an empty one, then a normal close",
       [](websocket::stream<tcp::socket>& ws) {
         ws.binary(true);
         ws.write(asio::buffer(std::string("binary ")));
         ws.text(true);
         ws.write(asio::buffer(std::string("text, ")));
         // More data follows the empty message, so a reader that took it for the end of the stream
         // would lose the 20000 bytes and fail.
         ws.write(asio::buffer(std::string()));
         ws.binary(true);
         ws.write(asio::buffer(std::string(20000, 'x')));
         ws.close(websocket::close_code::normal);
       },
       "binary text, " + std::string(20000, 'x'), ErrorKind::kEndOfStream},
      {"going away is an end too",
       [](websocket::stream<tcp::socket>& ws) {
         ws.write(asio::buffer(std::string("bye")));
         ws.close(websocket::close_code::going_away);
       },
       "bye", ErrorKind::kEndOfStream},
      {"an error code is no end of stream",
       [](websocket::stream<tcp::socket>& ws) {
         ws.write(asio::buffer(std::string("partial")));
         ws.close(websocket::close_reason(websocket::close_code::internal_error, "boom"));
       },
       "partial", ErrorKind::kReset},
      {"the peer goes in the middle of a frame",
       [](websocket::stream<tcp::socket>& ws) {
         // A binary frame announcing 100 bytes, of which 10 come.
         std::string raw = "\x82\x64" + std::string(10, 'z');
         // Goes to the TCP socket under the WebSocket stream, because ws.write would add a frame
         // header of its own.
         asio::write(ws.next_layer(), asio::buffer(raw));
         ws.next_layer().close();
       },
       "zzzzzzzzzz", ErrorKind::kReset},
      {"the peer goes without a close frame",
       [](websocket::stream<tcp::socket>& ws) {
         ws.write(asio::buffer(std::string("abc")));
         // TCP is shut down in order, yet no WebSocket close frame was sent, so the client must
         // report a reset and not an end of stream.
         ws.next_layer().shutdown(tcp::socket::shutdown_both);
         ws.next_layer().close();
       },
       "abc", ErrorKind::kReset},
  };
  Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, as one serves a single connection.
    Server srv(c.script);
    auto r = RunBlocking<Reading>(rt.executor(), DialWriteAndRead(srv.addr()));
    ASSERT_TRUE(r) << r.error().message();
    // Of a frame cut short, the bytes handed out (if any) are right, and
    // then the stream ends in an error.
    EXPECT_EQ(r->data, c.data.substr(0, r->data.size()));
    // A reset may overtake data, so those cases settle for the prefix check above, which even an
    // empty read passes. Extra bytes fail it: substr stops at the end of c.data, so reading "abcd"
    // would be compared with "abc".
    if (c.end != ErrorKind::kReset) {
      EXPECT_EQ(r->data, c.data);
    }
    EXPECT_TRUE(r->end.is(c.end)) << r->end.message();
    // Must come before got() and got_binary(), which the server thread writes.
    srv.Join();
    EXPECT_EQ(srv.got(), "hello");
    EXPECT_TRUE(srv.got_binary());
  }
}

TEST(WebSocketConn, DialErrors) {
  Runtime rt(1);
  // A port nobody listens on, and a server that is no WebSocket server.
  tcp::acceptor closed(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read while the acceptor is open, since a closed one has no local endpoint. Closing it then
  // leaves a port number that was just free, where a connect is refused.
  const uint16_t dead = closed.local_endpoint().port();
  closed.close();
  auto r = RunBlocking<Reading>(rt.executor(), DialWriteAndRead(Addr(("/ip4/127.0.0.1/tcp/" + std::to_string(dead) + "/ws").c_str())));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kRefused)) << r.error().message();

  asio::io_context io;
  tcp::acceptor http(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread th([&] {
    tcp::socket s(io);
    http.accept(s);
    char buf[1024];
    boost::system::error_code ec;
    // Takes in the upgrade request before answering, since closing a socket with unread input can
    // reset the connection and lose the 404.
    s.read_some(asio::buffer(buf), ec);
    asio::write(s, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")), ec);
  });
  r = RunBlocking<Reading>(rt.executor(), DialWriteAndRead(Addr(("/ip4/127.0.0.1/tcp/" + std::to_string(http.local_endpoint().port()) + "/ws").c_str())));
  // Joined before the assertion, which returns from the test on failure and would destroy a
  // joinable thread.
  th.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("websocket handshake"), std::string::npos) << r.error().message();

  // A server that takes the connection (the kernel does, for a listener
  // that never accepts) and never answers the handshake: the dial ends at
  // its deadline.
  tcp::acceptor silent(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Has its own short deadline of 300ms in place of the 10s in DialWriteAndRead. It captures
  // nothing, so the coroutine does not depend on the lambda object, and a dial that succeeds
  // returns an empty Reading, which fails the ASSERT_FALSE below.
  auto dial = [](Multiaddr addr) -> awaitable<Result<Reading>> {
    WebSocketTransport t;
    DialRequest req;
    req.addr = addr;
    req.deadline = Clock::now() + 300ms;
    auto d = co_await t.Dial(req);
    if (!d) co_return Fail(d.error());
    co_return Reading{};
  };
  r = RunBlocking<Reading>(rt.executor(), dial(Addr(("/ip4/127.0.0.1/tcp/" + std::to_string(silent.local_endpoint().port()) + "/ws").c_str())));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().message();
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace emberlane::p2p::transport
