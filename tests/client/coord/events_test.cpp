#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/coord/http.h"
#include "client/coord/coordinator.h"
#include "client/coord/state.h"
#include "support/http_server.h"
#include "support/wait.h"

namespace emberlane::client {
namespace {

using namespace std::chrono_literals;
using emberlane::testing::Conn;
using emberlane::testing::HttpServer;
using emberlane::testing::RecordedRequest;
using Clock = std::chrono::steady_clock;

TEST(LineReader, SplitsLinesAndBoundsTheirLength) {
  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  LineReader r(16);
  std::string input = "a\r\nbb\n\ncc";
  // Every split of the input gives the same lines.
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    lines.clear();
    LineReader lr(16);
    ASSERT_TRUE(lr.Feed(input.substr(0, cut), collect));
    ASSERT_TRUE(lr.Feed(input.substr(cut), collect));
    ASSERT_TRUE(lr.Finish(collect));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "bb", "", "cc"})) << cut;
  }
  // 15 bytes and a line feed fit into 16; 16 bytes without a line end do not.
  lines.clear();
  EXPECT_TRUE(r.Feed(std::string(15, 'x') + "\n", collect));
  EXPECT_FALSE(r.Feed(std::string(16, 'y'), collect));
  EXPECT_EQ(lines.size(), 1u);
}

// Runs a subscription on a thread of its own until Cancel.
struct Subscription {
  Subscription(const State& s, std::atomic<int>& events) {
    auto [ctx, stop] = Context::WithCancel(Context::Background());
    cancel = stop;
    t = std::thread([&s, ctx = ctx, &events, this] {
      client::HttpCoordinator(s).SubscribeEvents(ctx, [&events] { ++events; });
      returned = true;
    });
  }
  ~Subscription() {
    cancel();
    t.join();
  }
  // Whether SubscribeEvents has returned, waiting up to bound for it.
  bool Returned(std::chrono::milliseconds bound = 10s) const {
    return testing::WaitUntil([this] { return returned.load(); }, bound);
  }
  Context::CancelFunc cancel;
  std::atomic<bool> returned{false};
  std::thread t;
};

// A coordinator whose event stream sends the given body and then closes or holds.
struct EventServer {
  std::string body;
  bool hold = false;
  int status = 200;
  bool once = false;  // later requests are refused
  std::atomic<int> served{0};
  HttpServer srv{[this](const RecordedRequest&, Conn& c) {
    if (once && served++ > 0) {
      c.Write("HTTP/1.1 401 X\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       " X\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    c.Write(head + (body.empty() ? "" : std::string(size) + body + "\r\n"));
    if (hold) {
      c.WaitClosed(srv.stopping());
    } else {
      c.Write("0\r\n\r\n");
    }
  }};
};

State StateFor(const HttpServer& srv) {
  State s;
  s.coordinator_url = srv.url();
  s.member_token = "m";
  return s;
}

TEST(SubscribeEvents, CallsBackOncePerDataLineAndReconnectsAfterThreeSeconds) {
  EventServer es;
  es.body = "data:\ndata: {\"x\":1}\nevent: y\n\n data:\n: keep-alive\ndata:z\r\nid: 4\ndata:last";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> events{0};
  State s = StateFor(es.srv);
  std::thread t([&, c = ctx] { client::HttpCoordinator(s).SubscribeEvents(c, [&] { ++events; }); });
  ASSERT_TRUE(es.srv.WaitForRequests(1, 5s));
  auto first = Clock::now();
  ASSERT_TRUE(es.srv.WaitForRequests(2, 10s));
  auto gap = Clock::now() - first;
  EXPECT_GE(gap, 2900ms);  // the pause; the wait above bounds it
  cancel();
  t.join();
  int n = events.load();
  EXPECT_GE(n, 4);  // four per attempt
  EXPECT_LE(n, 12);
  auto req = es.srv.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/events");
  EXPECT_EQ(req.Header("Authorization"), "Bearer m");
}

TEST(SubscribeEvents, CancelDuringTheStreamReturnsAtOnceWithoutRetrying) {
  EventServer es;
  es.body = "data:\n";
  es.hold = true;
  std::atomic<int> events{0};
  State s = StateFor(es.srv);
  Subscription sub(s, events);
  ASSERT_TRUE(testing::WaitUntil([&] { return events.load() != 0; }, 5s));
  EXPECT_EQ(events.load(), 1);
  // The server holds the stream open for as long as it runs: only the
  // cancellation can end the read.
  sub.cancel();
  EXPECT_TRUE(sub.Returned());
  // The subscription has returned: no request can follow.
  EXPECT_EQ(es.srv.request_count(), 1u);
  es.srv.Stop();
}

TEST(SubscribeEvents, CancelDuringThePauseAndRefusedStreams) {
  EventServer es;
  es.status = 401;
  es.body = "data:\n";
  std::atomic<int> events{0};
  State s = StateFor(es.srv);
  Subscription sub(s, events);
  ASSERT_TRUE(es.srv.WaitForRequests(1, 5s));
  // Cancelled in the refused attempt or in the pause after it: either way
  // the subscription returns and asks no more.
  sub.cancel();
  EXPECT_TRUE(sub.Returned());
  EXPECT_EQ(es.srv.request_count(), 1u);
  EXPECT_EQ(events.load(), 0);  // a refused stream's body is not read
}

TEST(SubscribeEvents, AnOverlongLineEndsTheAttempt) {
  EventServer es;
  es.body = "data:1\n" + std::string("data:") + std::string(70000, 'x') + "\ndata:after\n";
  es.once = true;
  std::atomic<int> events{0};
  State s = StateFor(es.srv);
  Subscription sub(s, events);
  // The second request comes once the first attempt has ended and its
  // pause passed.
  ASSERT_TRUE(es.srv.WaitForRequests(2, 10s));
  sub.cancel();
  EXPECT_TRUE(sub.Returned());
  EXPECT_EQ(events.load(), 1);  // "data:1", never "data:after"
}

}  // namespace
}  // namespace emberlane::client
