// The mesh transport between two nodes on loopback, each over a device that
// the test feeds and watches: streams per peer, the inbound checks, and that
// a peer whose stream cannot open holds up nobody else.
#include "client/mesh.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/runtime.h"
#include "overlay/frame.h"
#include "overlay/testing_packets.h"

namespace emberlane::client {
namespace {

using namespace std::chrono_literals;

// A TUN device stand-in: the test pushes the packets the router reads and
// looks at the packets the mesh writes.
class ChanDevice final : public overlay::Device {
 public:
  explicit ChanDevice(asio::any_io_executor ex) : in_(ex, 256) {}

  void Push(Bytes p) { in_.try_send(boost::system::error_code{}, std::move(p)); }
  // Waits (bounded) until n packets were written; returns them.
  std::vector<Bytes> WaitWritten(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return written_.size() >= n; });
    return written_;
  }
  std::vector<Bytes> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::atomic<bool> refuse{false};

  Result<int> MTU() const override { return 1280; }
  int BatchSize() const override { return 8; }
  awaitable<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    auto [ec, p] = co_await in_.async_receive(use_nothrow);
    if (ec) co_return Fail(ec.message());
    size_t n = 0;
    auto take = [&](const Bytes& b) {
      std::copy(b.begin(), b.end(), bufs[n].begin());
      sizes[n++] = b.size();
    };
    take(p);
    while (n < bufs.size() && in_.try_receive([&](boost::system::error_code, Bytes b) { take(b); })) {
    }
    co_return n;
  }
  Result<void> Write(std::span<const ByteSpan> packets) override {
    std::lock_guard lock(mu_);
    for (auto p : packets) written_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
    if (refuse) return Fail("device refused");
    return {};
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)> in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> written_;
};

Bytes PacketTo(const std::string& dst, uint8_t tag) {
  overlay::testing::PacketSpec s;
  s.proto = 17;
  s.payload = 100;
  s.fill = tag;
  s.dst = dst;
  return overlay::testing::BuildPacket(s);
}
uint8_t TagOf(const Bytes& p) { return p.size() > 28 ? p[28] : 0; }

std::shared_ptr<Node> FreshNode(asio::any_io_executor ex) {
  auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
  Identity id(k, p2p::PeerId::FromPublicKey(k.GetPublic()).value());
  return Node::NewNode(ex, Context::Background(), id, {}, {WithListenPort(0)}).value();
}

p2p::PeerInfo LoopbackInfo(const Node& n) {
  auto port = n.Host()->ListenAddrs().at(0).ValueForProtocol(p2p::ma::kTcp).value();
  return {n.Host()->ID(), {p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + port).value()}};
}

overlay::Addr Ip(const char* s) { return boost::asio::ip::make_address(s); }

class MeshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = FreshNode(rt_.executor());
    b_ = FreshNode(rt_.executor());
    ASSERT_TRUE(RunBlocking<void>(rt_.executor(), a_->Connect(Context::Background(), LoopbackInfo(*b_))));
    dev_a_ = std::make_shared<ChanDevice>(rt_.executor());
    dev_b_ = std::make_shared<ChanDevice>(rt_.executor());
  }
  void TearDown() override {
    cancel_();
    dev_a_->Push({});  // wakes the router to see the cancellation
    a_->Close();
    b_->Close();
    rt_.Stop();
  }

  std::shared_ptr<Mesh> StartMesh(const std::shared_ptr<Node>& n, const std::shared_ptr<ChanDevice>& dev) {
    auto m = Mesh::EnableMesh(n, overlay::Router::NewRouter(dev));
    asio::co_spawn(rt_.executor(), [m, c = ctx_]() -> awaitable<void> { (void)co_await m->Run(c); }, asio::detached);
    return m;
  }

  // A stream to b's mesh opened by hand, for frames the mesh would not send.
  p2p::StreamPtr RawStream() {
    auto s = RunBlocking<p2p::StreamPtr>(rt_.executor(), a_->Host()->NewStream(b_->Host()->ID(), kOverlayProtocol));
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }

  Runtime rt_{2};
  std::shared_ptr<Node> a_, b_;
  std::shared_ptr<ChanDevice> dev_a_, dev_b_;
  std::pair<Context, Context::CancelFunc> cc_ = Context::WithCancel(Context::Background());
  Context ctx_ = cc_.first;
  Context::CancelFunc cancel_ = cc_.second;
};

TEST_F(MeshTest, PacketsReachTheMembersDeviceByVirtualIPAndSubnet) {
  b_->SetAllowedPeers({a_->Host()->ID()});
  auto ma = StartMesh(a_, dev_a_);
  auto mb = StartMesh(b_, dev_b_);
  ma->AddPeer(b_->Host()->ID(), Ip("100.64.0.2"));
  ma->AddPeerSubnets(b_->Host()->ID(), {Prefix::Parse("192.168.1.0/24").value()});
  for (uint8_t i = 1; i <= 20; ++i) dev_a_->Push(PacketTo(i % 2 ? "100.64.0.2" : "192.168.1.7", i));
  dev_a_->Push(PacketTo("100.64.0.9", 99));  // no route: dropped
  auto got = dev_b_->WaitWritten(20);
  ASSERT_EQ(got.size(), 20u);
  for (uint8_t i = 1; i <= 20; ++i) EXPECT_EQ(TagOf(got[i - 1]), i) << "in order, whole";
  EXPECT_EQ(got[0], PacketTo("100.64.0.2", 1));
}

// b counts the streams a opens and can reset the one it reads.
TEST_F(MeshTest, OneStreamPerPeerAndANewOneAfterAFailedWrite) {
  struct Seen {
    std::mutex mu;
    std::vector<std::vector<uint8_t>> tags_per_stream;
    bool reset_next = false;
  };
  auto seen = std::make_shared<Seen>();
  b_->Host()->SetStreamHandler(kOverlayProtocol, [seen](p2p::StreamPtr s) -> awaitable<void> {
    size_t idx;
    {
      std::lock_guard lock(seen->mu);
      idx = seen->tags_per_stream.size();
      seen->tags_per_stream.emplace_back();
    }
    while (true) {
      auto p = co_await overlay::ReadPacket(*s);
      if (!p) break;
      std::lock_guard lock(seen->mu);
      seen->tags_per_stream[idx].push_back(TagOf(*p));
      if (seen->reset_next) {
        seen->reset_next = false;
        break;
      }
    }
    s->Close();
  });
  auto ma = StartMesh(a_, dev_a_);
  ma->AddPeer(b_->Host()->ID(), Ip("100.64.0.2"));
  auto snapshot = [&] {
    std::lock_guard lock(seen->mu);
    return seen->tags_per_stream;
  };
  dev_a_->Push(PacketTo("100.64.0.2", 1));
  dev_a_->Push(PacketTo("100.64.0.2", 2));
  for (int i = 0; i < 400 && (snapshot().empty() || snapshot()[0].size() < 2); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(snapshot().size(), 1u);
  EXPECT_EQ(snapshot()[0], (std::vector<uint8_t>{1, 2}));

  // b resets the stream after the next packet; a finds out on a later write
  // and opens a new stream for the packet after that.
  {
    std::lock_guard lock(seen->mu);
    seen->reset_next = true;
  }
  uint8_t tag = 3;
  for (int i = 0; i < 400 && snapshot().size() < 2; ++i, ++tag) {
    dev_a_->Push(PacketTo("100.64.0.2", tag));
    std::this_thread::sleep_for(25ms);
  }
  dev_a_->Push(PacketTo("100.64.0.2", 200));
  for (int i = 0; i < 400 && (snapshot().size() < 2 || snapshot()[1].empty() || snapshot()[1].back() != 200); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  auto streams = snapshot();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0], (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_FALSE(streams[1].empty());
  EXPECT_EQ(streams[1].back(), 200);
}

TEST_F(MeshTest, AStreamFromAPeerOutsideTheAllowedSetIsClosedUnread) {
  b_->SetAllowedPeers({});
  auto mb = StartMesh(b_, dev_b_);
  auto s = RawStream();
  ASSERT_TRUE(s);
  Bytes frames;
  ASSERT_TRUE(overlay::AppendFrame(frames, PacketTo("100.64.0.2", 1)));
  (void)RunBlocking<void>(rt_.executor(), s->Write(frames));
  uint8_t b;
  auto r = RunBlocking<size_t>(rt_.executor(), s->ReadSome(std::span(&b, 1)));
  EXPECT_FALSE(r) << "b closes the stream";
  EXPECT_TRUE(dev_b_->Written().empty());
}

TEST_F(MeshTest, AnEmptyFrameAndARefusingDeviceKeepTheStream) {
  b_->SetAllowedPeers({a_->Host()->ID()});
  auto mb = StartMesh(b_, dev_b_);
  dev_b_->refuse = true;
  auto s = RawStream();
  ASSERT_TRUE(s);
  ASSERT_TRUE(RunBlocking<void>(rt_.executor(), overlay::WritePacket(*s, ByteSpan())));
  ASSERT_TRUE(RunBlocking<void>(rt_.executor(), overlay::WritePacket(*s, PacketTo("100.64.0.2", 1))));
  ASSERT_EQ(dev_b_->WaitWritten(2).size(), 2u);
  ASSERT_TRUE(RunBlocking<void>(rt_.executor(), overlay::WritePacket(*s, PacketTo("100.64.0.2", 2))));
  auto got = dev_b_->WaitWritten(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].empty());
  EXPECT_EQ(TagOf(got[2]), 2);
}

// A member whose stream cannot open (its address accepts TCP and then says
// nothing, as a sleeping laptop behind a live NAT mapping does) must not
// hold up packets to another member.
TEST_F(MeshTest, APeerWhoseStreamHangsHoldsUpNobody) {
  tcp::acceptor silent(rt_.io(), tcp::endpoint(Ip("127.0.0.1"), 0));
  auto ghost_key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  auto ghost = p2p::PeerId::FromPublicKey(ghost_key.GetPublic()).value();
  a_->Host()->peerstore().AddAddrs(
      ghost, {p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(silent.local_endpoint().port())).value()},
      10min);

  b_->SetAllowedPeers({a_->Host()->ID()});
  auto ma = StartMesh(a_, dev_a_);
  auto mb = StartMesh(b_, dev_b_);
  ma->AddPeer(b_->Host()->ID(), Ip("100.64.0.2"));
  ma->AddPeer(ghost, Ip("100.64.0.3"));

  for (uint8_t i = 0; i < 100; ++i) dev_a_->Push(PacketTo("100.64.0.3", i));  // far more than its queue holds
  tcp::socket held(rt_.io());
  silent.accept(held);  // a's dial to the ghost is under way and stays so
  for (uint8_t i = 1; i <= 10; ++i) {
    dev_a_->Push(PacketTo("100.64.0.3", i));
    dev_a_->Push(PacketTo("100.64.0.2", i));
  }
  auto got = dev_b_->WaitWritten(10);
  ASSERT_EQ(got.size(), 10u);
  // The dial to the ghost is still waiting for its handshake: what it sent
  // is there to read, and no end after it.
  held.non_blocking(true);
  uint8_t buf[512];
  boost::system::error_code ec;
  while (!ec) held.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::would_block) << ec.message();
}

// After a failed open the peer's packets are dropped for a while instead of
// each one dialling again.
TEST_F(MeshTest, AFailedOpenIsNotRetriedForEveryPacket) {
  tcp::acceptor refusing(rt_.io(), tcp::endpoint(Ip("127.0.0.1"), 0));
  auto ghost_key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  auto ghost = p2p::PeerId::FromPublicKey(ghost_key.GetPublic()).value();
  a_->Host()->peerstore().AddAddrs(
      ghost, {p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(refusing.local_endpoint().port())).value()},
      10min);
  auto ma = StartMesh(a_, dev_a_);
  ma->AddPeer(ghost, Ip("100.64.0.3"));
  dev_a_->Push(PacketTo("100.64.0.3", 1));
  {
    tcp::socket s(rt_.io());
    refusing.accept(s);  // the first packet's dial; hung up on at once
  }
  for (uint8_t i = 2; i < 30; ++i) {
    dev_a_->Push(PacketTo("100.64.0.3", i));
    std::this_thread::sleep_for(5ms);
  }
  refusing.non_blocking(true);
  tcp::socket again(rt_.io());
  boost::system::error_code ec;
  refusing.accept(again, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a second dial within the back-off";
}

}  // namespace
}  // namespace emberlane::client
