/*
 * Tests a Router against an in-memory device instead of a kernel interface: route choice,
 * read-buffer sizes, the read loop and inbound writes. A test queues batches of packets in
 * FakeDevice, registers send functions that note what reaches them, and then drives Run on a
 * private io_context. The loop ends with an error in these tests, either because the queue is
 * empty and the next read fails or because the context was cancelled beforehand. Routes and
 * batches must therefore be in place before RunRouter is called.
 */
#include "overlay/router.h"

#include <gtest/gtest.h>

#include <deque>

#include "overlay/testing_packets.h"

namespace emberlane::overlay {
namespace {

// A device that hands out prepared batches, then fails its read.
class FakeDevice final : public Device {
 public:
  // A Result, so that a test can also make the MTU query itself fail.
  Result<int> mtu = 1280;
  int batch = 4;
  std::deque<std::vector<Bytes>> reads;
  std::vector<size_t> buffer_counts, buffer_sizes;
  std::vector<Bytes> written;
  bool fail_writes = false;

  Result<int> MTU() const override { return mtu; }
  int BatchSize() const override { return batch; }
  // Notes the buffer count and size before looking at the queue, so even a failing read leaves a
  // record. A queued batch must fit the buffers in number and in packet length, because the copy
  // checks neither.
  awaitable<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    buffer_counts.push_back(bufs.size());
    buffer_sizes.push_back(bufs[0].size());
    if (reads.empty()) co_return Fail("device gone");
    auto b = std::move(reads.front());
    reads.pop_front();
    for (size_t i = 0; i < b.size(); ++i) {
      std::copy(b[i].begin(), b[i].end(), bufs[i].begin());
      sizes[i] = b[i].size();
    }
    co_return b.size();
  }
  // Packets are recorded before the failure is reported, so a refused write still shows up in
  // written.
  Result<void> Write(std::span<const ByteSpan> packets) override {
    for (auto p : packets) written.emplace_back(p.begin(), p.end());
    if (fail_writes) return Fail("write refused");
    return {};
  }
};

// A colon in dst selects IPv6, and the source must then change too, since an IPv4 source cannot be
// converted to IPv6 bytes. The one payload byte equals tag, so two packets to the same destination
// can differ.
Bytes To(const std::string& dst, uint8_t tag = 0) {
  testing::PacketSpec s;
  s.proto = 17;
  s.payload = 1;
  s.fill = tag;
  s.dst = dst;
  if (dst.find(':') != std::string::npos) s.v6 = true, s.src = "fd00::1";
  return testing::BuildPacket(s);
}

// Routes that record the destination of every packet they get.
struct Sink {
  std::vector<std::string> got;
  SendFunc f(const std::string& name) {
    return [this, name](ByteSpan p) -> Result<void> {
      got.push_back(name + ">" + DestIP(p)->to_string());
      return {};
    };
  }
};

Result<void> RunRouter(Router& r, Context ctx = Context::Background()) {
  asio::io_context io;
  Result<void> out;
  asio::co_spawn(io, [&]() -> awaitable<void> { out = co_await r.Run(ctx); }, asio::detached);
  // Returns once the coroutine has finished, so out is set and the references it captured are
  // still alive until then.
  io.run();
  return out;
}

Addr A(const char* s) { return boost::asio::ip::make_address(s); }
Prefix P(const char* s) { return Prefix::Parse(s).value(); }

TEST(RouterTest, RouteSelection) {
  auto dev = std::make_shared<FakeDevice>();
  auto r = Router::NewRouter(dev);
  Sink sink;
  r->SetRoute(A("10.1.2.3"), sink.f("exact"));
  r->SetCIDRRoute(P("10.0.0.0/8"), sink.f("/8"));
  r->SetCIDRRoute(P("10.1.0.0/16"), sink.f("/16"));
  r->SetCIDRRoute(P("0.0.0.0/0"), sink.f("default4"));
  r->SetCIDRRoute(P("fd00::/8"), sink.f("fd/8"));
  r->SetRoute(A("100.64.0.9"), sink.f("first"));
  r->SetRoute(A("100.64.0.9"), sink.f("second"));  // replaces
  struct Case {
    const char* dst;
    const char* want;  // "" when there is no route
  } cases[] = {
      {"10.1.2.3", "exact"},     {"10.1.2.4", "/16"},   {"10.1.9.9", "/16"},        {"10.2.0.1", "/8"},
      {"8.8.8.8", "default4"},   {"fd12::1", "fd/8"},   {"2001:db8::1", ""},          // no IPv6 default
      {"::ffff:10.1.2.3", ""},   {"100.64.0.9", "second"},
  };
  for (const auto& c : cases) {
    auto f = r->route(A(c.dst));
    if (!*c.want) {
      EXPECT_EQ(f, nullptr) << c.dst;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.dst;
    sink.got.clear();
    (void)(*f)(To(c.dst));
    EXPECT_EQ(sink.got.at(0), std::string(c.want) + ">" + c.dst);
  }
}

TEST(RouterTest, RunDropsWhatItCannotRouteAndGoesOn) {
  auto dev = std::make_shared<FakeDevice>();
  Bytes v5 = To("100.64.0.2");
  // The high four bits of the first byte are the IP version, and 5 is neither 4 nor 6.
  v5[0] = 0x55;
  dev->reads.push_back({To("100.64.0.2", 1), Bytes{}, v5, To("100.64.0.99"), To("100.64.0.3")});
  dev->reads.push_back({To("100.64.0.2", 2)});
  dev->batch = 5;
  auto r = Router::NewRouter(dev);
  Sink sink;
  r->SetRoute(A("100.64.0.2"), sink.f("b"));
  r->SetRoute(A("100.64.0.3"), sink.f("c"));
  int batches = 0;
  r->SetBatchEnd([&]() -> awaitable<void> {
    ++batches;
    co_return;
  });
  auto res = RunRouter(*r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "device gone");
  EXPECT_EQ(sink.got, (std::vector<std::string>{"b>100.64.0.2", "c>100.64.0.3", "b>100.64.0.2"}));
  // Three reads took place, but the failing one does not trigger the batch-end handler.
  EXPECT_EQ(batches, 2);
}

TEST(RouterTest, BuffersFollowMTUAndBatchSize) {
  struct Case {
    Result<int> mtu;
    int batch;
    // The size is the MTU plus 128, so 1420 gives 1548. A zero or failed MTU counts as 1280, and a
    // batch size below one becomes 1.
    size_t want_size, want_count;
  } cases[] = {
      {1280, 4, 1408, 4},
      {0, 0, 1408, 1},
      {Fail("no such device"), -3, 1408, 1},
      {1420, 128, 1548, 128},
  };
  for (const auto& c : cases) {
    auto dev = std::make_shared<FakeDevice>();
    dev->mtu = c.mtu;
    dev->batch = c.batch;
    auto r = Router::NewRouter(dev);
    (void)RunRouter(*r);
    ASSERT_EQ(dev->buffer_sizes.size(), 1u);
    EXPECT_EQ(dev->buffer_sizes[0], c.want_size);
    EXPECT_EQ(dev->buffer_counts[0], c.want_count);
  }
}

// A packet that fills its read buffer exactly is routed whole.
TEST(RouterTest, PacketOfMtuPlusHeadroom) {
  auto dev = std::make_shared<FakeDevice>();
  testing::PacketSpec s;
  s.proto = 17;
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header, so the packet has 1408 bytes, the
  // buffer size for an MTU of 1280.
  s.payload = 1408 - 28;
  s.dst = "100.64.0.2";
  dev->reads.push_back({testing::BuildPacket(s)});
  auto r = Router::NewRouter(dev);
  size_t got = 0;
  r->SetRoute(A("100.64.0.2"), [&](ByteSpan p) -> Result<void> {
    got = p.size();
    return {};
  });
  (void)RunRouter(*r);
  EXPECT_EQ(got, 1408u);
}

TEST(RouterTest, CancelledLoopStopsBeforeReading) {
  auto dev = std::make_shared<FakeDevice>();
  dev->reads.push_back({To("100.64.0.2")});
  auto r = Router::NewRouter(dev);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto res = RunRouter(*r, ctx);
  ASSERT_FALSE(res);
  // A batch was waiting, so no recorded read proves that the context is checked before the device
  // is touched.
  EXPECT_TRUE(dev->buffer_counts.empty());
}

TEST(RouterTest, InboundWritesAndReportsTheDevice) {
  auto dev = std::make_shared<FakeDevice>();
  auto r = Router::NewRouter(dev);
  Bytes p = To("100.64.0.1");
  EXPECT_TRUE(r->Inbound(p));
  // An empty packet is no error, and it still reaches the device as an empty write.
  EXPECT_TRUE(r->Inbound(ByteSpan()));
  dev->fail_writes = true;
  auto res = r->Inbound(p);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "write refused");
  ASSERT_EQ(dev->written.size(), 3u);
  EXPECT_EQ(dev->written[0], p);
  EXPECT_TRUE(dev->written[1].empty());
}

}  // namespace
}  // namespace emberlane::overlay
