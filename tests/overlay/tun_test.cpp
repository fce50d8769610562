// The kernel TUN device, with and without segmentation offload, between two
// network namespaces: two interfaces joined by two routers in this process,
// as two members' meshes are joined by their streams. A TCP transfer runs
// through them (the kernel checks every checksum the device layer writes),
// and UDP datagrams probe the largest packet a read may bring.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "overlay/router.h"
#include "overlay/tun.h"

namespace emberlane::overlay {
namespace {

// True only if the shell command exits with status 0. Its output is discarded.
bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs fn on a thread of its own inside network namespace ns.
void InNs(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  t.join();
}

// Folds bytes one at a time into a running hash, so the result depends on their order but not on
// how the stream is cut up. The sender can hash 64 KiB chunks while the receiver hashes whatever
// each read returns.
uint64_t Mix(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

// The parameter turns segmentation offload on or off. Both routers run on the single io_ thread,
// so the batches they pass to each other need no lock.
class TunTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 || !Sh("ip netns list")) {
      GTEST_SKIP() << "needs root, /dev/net/tun and ip netns";
    }
    // The process ID keeps the namespaces of parallel runs apart.
    const std::string base = "emb-tun-" + std::to_string(::getpid());
    a_ = base + "-a";
    b_ = base + "-b";
    ASSERT_TRUE(Sh("ip netns add " + a_) && Sh("ip netns add " + b_));
    TunOptions opts;
    opts.name = "embt0";
    opts.offload = GetParam();
    for (auto [ns, dev, addr] : {std::tuple{a_, &dev_a_, "10.99.0.1"}, std::tuple{b_, &dev_b_, "10.99.0.2"}}) {
      // The interface is created in the network namespace of the calling thread, which is why this
      // runs through InNs.
      InNs(ns, [&, dev = dev] {
        auto d = NewKernelDevice(io_.get_executor(), 1280, opts);
        ASSERT_TRUE(d) << d.error().message();
        *dev = *d;
      });
      // The ASSERT inside the lambda cannot stop SetUp, so the device is checked again before it
      // is used.
      ASSERT_TRUE(*dev);
      ASSERT_TRUE(Sh("ip -n " + ns + " addr add " + addr + "/24 dev embt0") &&
                  Sh("ip -n " + ns + " link set embt0 up") && Sh("ip -n " + ns + " link set lo up"));
    }
    EXPECT_EQ(OffloadActive(*dev_a_), GetParam());
    r_a_ = Router::NewRouter(dev_a_);
    r_b_ = Router::NewRouter(dev_b_);
    // Routes and batch handlers are set before Run is spawned, and the io thread starts last, so
    // nothing changes under a running router.
    join(*r_a_, *r_b_, "10.99.0.2");
    join(*r_b_, *r_a_, "10.99.0.1");
    for (auto* r : {&r_a_, &r_b_}) asio::co_spawn(io_, (*r)->Run(ctx_), asio::detached);
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    cancel_();
    io_.stop();
    // The thread is joined before the namespaces are deleted. After a skipped SetUp it was never
    // started and the names are empty, hence the checks.
    if (io_thread_.joinable()) io_thread_.join();
    if (!a_.empty()) Sh("ip netns del " + a_);
    if (!b_.empty()) Sh("ip netns del " + b_);
  }

  // Packets from `from` to dst go into `to`'s device, a read batch at a
  // time, as the mesh hands them over.
  void join(Router& from, Router& to, const char* dst) {
    auto batch = std::make_shared<std::vector<ByteSpan>>();
    const size_t limit = static_cast<size_t>(from.mtu()) + Router::kHeadroom;
    from.SetRoute(boost::asio::ip::make_address(dst), [this, batch, limit](ByteSpan p) -> Result<void> {
      if (p.size() > limit) oversized_ = true;
      batch->push_back(p);
      return {};
    });
    from.SetBatchEnd([batch, &to]() -> awaitable<void> {
      if (!batch->empty()) (void)to.InboundBatch(*batch);
      batch->clear();
      co_return;
    });
  }

  std::string a_, b_;
  // Declared before the devices and routers so that it is destroyed after them, as the devices are
  // built on its executor.
  asio::io_context io_;
  std::shared_ptr<Device> dev_a_, dev_b_;
  std::shared_ptr<Router> r_a_, r_b_;
  // Must stay ahead of ctx_ and cancel_, whose initialisers read from it.
  std::pair<Context, Context::CancelFunc> cc_ = Context::WithCancel(Context::Background());
  Context ctx_ = cc_.first;
  Context::CancelFunc cancel_ = cc_.second;
  std::thread io_thread_;
  // Set on the io thread and read by the test thread, hence atomic.
  std::atomic<bool> oversized_{false};
};

TEST_P(TunTest, TcpTransferAndLargestPacket) {
  // 25,165,824 bytes, which is exactly 384 chunks of 65,536, so the send loop does not overshoot
  // this total.
  constexpr size_t kBytes = 24 << 20;
  int lfd = -1;
  InNs(b_, [&] {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5201);
    inet_pton(AF_INET, "10.99.0.2", &sa.sin_addr);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Listening starts before the client connects, so the connection cannot be refused for want of
    // a listener. The socket remains in B's namespace although the server thread runs outside it.
    ASSERT_EQ(::listen(lfd, 1), 0);
  });
  uint64_t sent = 0xcbf29ce484222325ULL, got = sent;
  size_t received = 0;
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    std::vector<uint8_t> buf(1 << 16);
    ssize_t n;
    // Ends when the client closes its socket and read returns 0, or on an error.
    while (c >= 0 && (n = ::read(c, buf.data(), buf.size())) > 0) {
      got = Mix(got, buf.data(), static_cast<size_t>(n));
      received += static_cast<size_t>(n);
    }
    if (c >= 0) ::close(c);
  });
  InNs(a_, [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5201);
    inet_pton(AF_INET, "10.99.0.2", &sa.sin_addr);
    // A transfer that stalls for 60 seconds fails the write instead of hanging the test.
    timeval tv{60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::vector<uint8_t> chunk(1 << 16);
    for (size_t off = 0; off < kBytes; off += chunk.size()) {
      // Each byte depends on its offset in the stream, so lost or swapped pieces change the hash.
      // The division keeps the pattern from repeating every 256 bytes: offset 0 gives 0, while
      // offset 256 gives 1792 + 1, which is 1 as a byte.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((off + i) * 7 + (off + i) / 251);
      sent = Mix(sent, chunk.data(), chunk.size());
      size_t done = 0;
      while (done < chunk.size()) {
        // The kernel may take only part of the chunk, so the rest is offered again.
        ssize_t n = ::write(s, chunk.data() + done, chunk.size() - done);
        ASSERT_GT(n, 0) << "send stalled";
        done += static_cast<size_t>(n);
      }
    }
    ::close(s);
  });
  // The counters are plain variables, so they may be read only after this join.
  server.join();
  ::close(lfd);
  EXPECT_EQ(received, kBytes);
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(oversized_) << "the router saw a packet larger than its buffers";

  // Raise A's MTU past the router's buffers (sized for 1280): a datagram of
  // exactly mtu + 128 bytes still passes whole, one byte more is dropped.
  ASSERT_TRUE(Sh("ip -n " + a_ + " link set embt0 mtu 1500") && Sh("ip -n " + b_ + " link set embt0 mtu 1500"));
  int ufd = -1;
  InNs(b_, [&] {
    ufd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5202);
    inet_pton(AF_INET, "10.99.0.2", &sa.sin_addr);
    ASSERT_EQ(::bind(ufd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  });
  InNs(a_, [&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Forbids fragmentation, so each send is one IP packet of the payload plus 28 header bytes.
    int pmtu = IP_PMTUDISC_DO;
    ::setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5202);
    inet_pton(AF_INET, "10.99.0.2", &sa.sin_addr);
    std::vector<uint8_t> d(1408 - 28 + 1, 0x33);
    // The marker goes last because the receiver stops at it. Once it has arrived, an absent first
    // datagram counts as dropped.
    for (size_t len : {d.size(), d.size() - 1, size_t(1)}) {  // 1409-byte packet, 1408, end marker
      ASSERT_EQ(::sendto(s, d.data(), len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), ssize_t(len));
    }
    ::close(s);
  });
  std::vector<size_t> lens;
  // Larger than any datagram sent, so recv does not cut a length short.
  std::vector<uint8_t> buf(2048);
  while (lens.empty() || lens.back() != 1) {
    pollfd p{ufd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "datagrams lost";
    lens.push_back(static_cast<size_t>(::recv(ufd, buf.data(), buf.size(), 0)));
  }
  ::close(ufd);
  // 1380 + 28 = 1408 passes, while the payload of 1381 bytes made 1409 and does not appear.
  EXPECT_EQ(lens, (std::vector<size_t>{1380, 1}));
}

INSTANTIATE_TEST_SUITE_P(Modes, TunTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Offload" : "Plain"; });

}  // namespace
}  // namespace emberlane::overlay
