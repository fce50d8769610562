// multistream-select over TCP loopback: our dialer against our listener,
// each side against a scripted peer that sends fixed bytes (bytes of the
// next protocol behind the last message, malformed or endless answers),
// and a stalled negotiation ended by closing the conn.
#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include "common/asio.h"
#include "p2p/loopback.h"
#include "p2p/multistream/async.h"
#include "p2p/multistream/message.h"
#include "p2p/net/conn.h"

namespace emberlane::p2p::multistream {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using testutil::LoopbackRuntime;

Bytes Msgs(std::initializer_list<std::string_view> msgs) {
  Bytes out;
  for (auto m : msgs) AppendMessage(out, m);
  return out;
}

Bytes Cat(Bytes a, std::string_view b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads exactly n bytes as text, or the error text.
awaitable<std::string> ReadText(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  if (!r) co_return "error: " + r.error().message();
  co_return s;
}

std::function<bool(std::string_view)> Accepting(std::vector<std::string> ids) {
  return [ids](std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
}

TEST(MultistreamAsync, DialerAgainstListener) {
  struct Case {
    std::string name;
    std::vector<std::string> proposals;
    std::vector<std::string> supported;
    std::string want;  // the agreed protocol; empty when the dialer is refused
  };
  const std::vector<Case> cases = {
      {"first proposal accepted", {"/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"na then accepted", {"/mplex/6.7.0", "/yamux/1.0.0"}, {"/noise", "/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"none accepted", {"/mplex/6.7.0", "/tls/1.0.0"}, {"/noise"}, ""},
  };
  LoopbackRuntime rt{20s};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [d, l] = rt.TcpPair();
    auto [out, in] = rt.Run([&]() -> awaitable<std::tuple<Result<Negotiated>, Result<Negotiated>>> {
      auto dial = [&]() -> awaitable<Result<Negotiated>> {
        auto r = co_await SelectOutbound(d, tc.proposals);
        if (!r) d->Close();  // what a caller does; the listener must see it
        co_return r;
      };
      co_return co_await (dial() && SelectInbound(l, Accepting(tc.supported)));
    }());
    if (tc.want.empty()) {
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(out.error().is(ErrorKind::kRefused)) << out.error().message();
      ASSERT_FALSE(in.has_value());
      EXPECT_EQ(in.error().message().rfind("multistream: ", 0), 0u) << in.error().message();
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_TRUE(in.has_value()) << in.error().message();
    EXPECT_EQ(out->protocol, tc.want);
    EXPECT_EQ(in->protocol, tc.want);
    // The negotiated conns carry the protocol both ways.
    auto [got_in, got_out] = rt.Run([&]() -> awaitable<std::tuple<std::string, std::string>> {
      auto talk = [](net::ConnPtr c, std::string_view say) -> awaitable<std::string> {
        co_await c->Write(AsBytes(say));
        co_return co_await ReadText(*c, 5);
      };
      co_return co_await (talk(in->conn, "hello") && talk(out->conn, "world"));
    }());
    EXPECT_EQ(got_in, "world");
    EXPECT_EQ(got_out, "hello");
  }
}

// One side is ours, the other a peer that writes a fixed script at once
// and ends its direction.
TEST(MultistreamAsync, AgainstScriptedPeer) {
  const std::string big(100, 'x');
  Bytes many_proposals = Msgs({kProtocolId});
  for (int i = 0; i <= 32; ++i) AppendMessage(many_proposals, "/unknown/" + std::to_string(i));
  struct Case {
    std::string name;
    bool inbound;  // our side is the listener (else the dialer)
    Bytes script;
    std::string want;  // agreed protocol; empty for an error
    ErrorKind want_kind = ErrorKind::kGeneric;
    std::string next;  // what the negotiated conn then reads
  };
  const std::vector<Case> cases = {
      {"inbound, data behind the proposal", true, Cat(Msgs({kProtocolId, "/noise"}), "early"), "/noise", {},
       "early"},
      {"inbound, data beyond one read", true, Cat(Msgs({kProtocolId, "/noise"}), big), "/noise", {}, big},
      {"outbound, data behind the echo", false, Cat(Msgs({kProtocolId, "/tls/1.0.0"}), "early"), "/tls/1.0.0",
       {}, "early"},
      {"outbound, na then echo ahead of our proposal", false,
       Cat(Msgs({kProtocolId, kNotAvailable, "/noise"}), big), "/noise", {}, big},
      {"inbound, not multistream", true, Cat({}, "GET / HTTP/1.1\r\n\r\n"), "", ErrorKind::kInvalid, ""},
      {"outbound, unexpected answer", false, Msgs({kProtocolId, "/other"}), "", ErrorKind::kInvalid, ""},
      {"outbound, length over the limit", false, Cat(Msgs({kProtocolId}), "\x80\x10"), "", ErrorKind::kInvalid,
       ""},
      {"outbound, every proposal refused", false, Msgs({kProtocolId, kNotAvailable, kNotAvailable}), "",
       ErrorKind::kRefused, ""},
      {"inbound, endless unsupported proposals", true, many_proposals, "", ErrorKind::kRefused, ""},
      {"inbound, peer ends inside the header", true, Cat({}, "\x13/multi"), "", ErrorKind::kEndOfStream, ""},
      {"outbound, peer ends before answering", false, Msgs({kProtocolId}), "", ErrorKind::kEndOfStream, ""},
  };
  const std::vector<std::string> inbound_ids = {"/noise"};
  const std::vector<std::string> outbound_ids = {"/tls/1.0.0", "/noise"};
  LoopbackRuntime rt{20s};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ours, peer] = rt.TcpPair();
    auto res = rt.Run([&]() -> awaitable<std::tuple<Result<Negotiated>, Result<void>>> {
      auto script = [&]() -> awaitable<Result<void>> {
        if (auto w = co_await peer->Write(tc.script); !w) co_return w;
        co_return co_await peer->CloseWrite();
      };
      if (tc.inbound) co_return co_await (SelectInbound(ours, Accepting(inbound_ids)) && script());
      co_return co_await (SelectOutbound(ours, outbound_ids) && script());
    }());
    auto& got = std::get<0>(res);
    if (tc.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is(tc.want_kind)) << got.error().message();
      EXPECT_EQ(got.error().message().rfind("multistream: ", 0), 0u) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->protocol, tc.want);
    EXPECT_EQ(rt.Run(ReadText(*got->conn, tc.next.size())), tc.next);
  }
}

// Neither side has a timer: a silent peer is cut off by the caller closing
// the conn, which must end the pending negotiation.
TEST(MultistreamAsync, CloseEndsStalledNegotiation) {
  LoopbackRuntime rt{20s};
  for (bool inbound : {true, false}) {
    SCOPED_TRACE(inbound ? "inbound" : "outbound");
    auto [ours, silent] = rt.TcpPair();
    auto res = rt.Run([&]() -> awaitable<Result<Negotiated>> {
      auto closer = [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        co_await t.async_wait(use_nothrow);
        ours->Close();
      };
      const std::vector<std::string> ids = {"/noise"};
      auto select = inbound ? SelectInbound(ours, Accepting(ids)) : SelectOutbound(ours, ids);
      co_return co_await (std::move(select) && closer());
    }());
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is(ErrorKind::kCancelled)) << res.error().message();
  }
}

}  // namespace
}  // namespace emberlane::p2p::multistream
