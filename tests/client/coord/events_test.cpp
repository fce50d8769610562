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

// A coordinator whose event stream sends the given body and then closes or holds.
struct EventServer {
  std::string body;
  bool hold = false;
  int status = 200;
  HttpServer srv{[this](const RecordedRequest&, Conn& c) {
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
  s.CoordinatorURL = srv.url();
  s.MemberToken = "m";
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
  EXPECT_GE(gap, 2900ms);
  EXPECT_LT(gap, 6s);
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
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> events{0};
  State s = StateFor(es.srv);
  std::thread t([&, c = ctx] { client::HttpCoordinator(s).SubscribeEvents(c, [&] { ++events; }); });
  testing::WaitUntil([&] { return events.load() != 0; }, 5s);
  EXPECT_EQ(events.load(), 1);
  auto start = Clock::now();
  cancel();
  t.join();
  EXPECT_LT(Clock::now() - start, 1s);
  // The subscription has returned: no request can follow.
  EXPECT_EQ(es.srv.request_count(), 1u);
}

TEST(SubscribeEvents, CancelDuringThePauseAndRefusedStreams) {
  EventServer es;
  es.status = 401;
  es.body = "data:\n";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> events{0};
  State s = StateFor(es.srv);
  std::thread t([&, c = ctx] { client::HttpCoordinator(s).SubscribeEvents(c, [&] { ++events; }); });
  ASSERT_TRUE(es.srv.WaitForRequests(1, 5s));
  std::this_thread::sleep_for(300ms);
  auto start = Clock::now();
  cancel();
  t.join();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(events.load(), 0);  // a refused stream's body is not read
}

TEST(SubscribeEvents, AnOverlongLineEndsTheAttempt) {
  EventServer es;
  es.body = "data:1\n" + std::string("data:") + std::string(70000, 'x') + "\ndata:after\n";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> events{0};
  State s = StateFor(es.srv);
  std::thread t([&, c = ctx] { client::HttpCoordinator(s).SubscribeEvents(c, [&] { ++events; }); });
  ASSERT_TRUE(es.srv.WaitForRequests(1, 5s));
  std::this_thread::sleep_for(500ms);
  cancel();
  t.join();
  EXPECT_EQ(events.load(), 1);
}

}  // namespace
}  // namespace emberlane::client
